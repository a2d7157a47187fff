// The browser mode: the page and the program's calls served to a web browser on 127.0.0.1.
//
// Who may come in. Every request must name the server's own host (`127.0.0.1:<port>` or
// `localhost:<port>`), so a foreign name that resolves here (DNS rebinding) is refused; a request
// with any other Origin is refused, and a POST must carry the server's own Origin. Calls
// (`POST /ipc/`) need the token printed at the start in their `x-fernhive-token` header, compared
// in constant time. Nothing a browser attaches by itself carries it: no cookie (every port of
// 127.0.0.1 would receive it), and the printed address holds it in its fragment, which a browser
// never sends; the page keeps it in its tab's session storage. An event stream (`GET /channel/`),
// which a browser opens without headers of its own, comes with a ticket instead: one use, within
// 30 seconds, made by `POST /ticket` with the token. The page itself (public build output) needs
// no token. Every request is judged on its head, before any of its body is read. Passing all
// checks, a call counts as window "main" with a local page.
//
// What is served. The page's files with their per-load policy header and the bridge script tag
// put before the module script; `/__bridge.js`; `POST /ipc/<command>` to the gateway, with the
// page's stream (header `x-fernhive-stream`) as the call's route; `POST /ticket`, a stream ticket
// as JSON {"ticket": …}; `GET /channel/<stream>?ticket=…`, the page's channel messages as
// server-sent events `[channel, sequence, text]`, held until the page connects. An address of the
// earlier form `/?token=…` is sent on to `/#token=…`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/gateway.hpp"
#include "shell/server/http_server.hpp"
#include "util/hash.hpp"
#include "util/result.hpp"

namespace noxel_app {
class HeadlessShell;
}

namespace noxel_app::browser {

// Whether two secrets are equal, in time that depends only on their lengths.
using noxel_core::hash::same_secret;

// The event streams of the pages, one per page load (its stream id), each with the route its
// calls carry through the gateway.
class PageStreams {
 public:
  // A page that has had no event stream and no call in progress this long is forgotten.
  explicit PageStreams(std::chrono::seconds quiet = std::chrono::seconds(60)) : quiet_(quiet) {}

  // The route of a page's stream id, made on first use; with `calling`, a call of it begins (a
  // page with a call in progress is kept). `forgotten` receives the routes of the pages forgotten
  // meanwhile (for the gateway to close their channels).
  std::uint64_t route_of(std::string_view stream_id, std::vector<std::uint64_t>& forgotten, bool calling = false);
  // A call that `route_of` began has ended.
  void call_ended(std::uint64_t route);
  // The gateway's sink: queues one message for the route's page (route 0: a caller without a
  // stream, whose messages go nowhere). Only queues.
  void queue(std::uint64_t route, std::uint64_t channel, std::uint64_t sequence, std::string_view text);
  // Serves the event stream of `stream_id` until the peer goes, a newer connection of the same
  // page takes over, or `stop`. A page that comes back naming the last event it received
  // (`last_seen`, the Last-Event-ID header) gets the recent events after it again first.
  void serve(std::string_view stream_id, http::Exchange& exchange, std::optional<std::uint64_t> last_seen = {});
  void stop();

 private:
  struct Stream {
    std::uint64_t route = 0;
    std::deque<std::string> held;    // whole events, ready to write
    std::deque<std::string> recent;  // the last events written, for a page that comes back
    std::uint64_t written = 0;       // the id of the last event written
    std::uint64_t next_event = 1;
    std::uint64_t generation = 0;
    bool connected = false;
    unsigned calls = 0;
    std::chrono::steady_clock::time_point quiet_since;
  };

  Stream& stream_locked(std::string_view stream_id);

  std::chrono::seconds quiet_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Stream, std::less<>> by_id_;
  std::map<std::uint64_t, std::string> ids_;  // route → stream id
  std::uint64_t next_route_ = 1;
  bool stopping_ = false;
};

// The stream tickets: each one use, within its lifetime; at most `kTicketsHeld` wait at once
// (one more drops the oldest).
class Tickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kTicketsHeld = 64;

  explicit Tickets(Clock::duration lifetime = std::chrono::seconds(30)) : lifetime_(lifetime) {}
  // A new ticket (32 hexadecimal digits), or none when the random source fails.
  std::optional<std::string> issue(Clock::time_point now = Clock::now());
  // Whether `ticket` was issued and is still within its lifetime; it is used up either way.
  bool redeem(std::string_view ticket, Clock::time_point now = Clock::now());

 private:
  Clock::duration lifetime_;
  std::mutex mutex_;
  std::deque<std::pair<std::string, Clock::time_point>> held_;  // oldest first, with its end
};

// The server's limits in the program: a call's body may carry a source file at the intake's
// limit, with room to spare for JSON arguments.
http::Limits call_limits();

struct ServeOptions {
  std::uint16_t port = 0;       // 0: any free port
  std::string token;            // 32 lower-case hexadecimal digits
  const assets::Table* assets = nullptr;
  std::string policy;           // the page's content security policy
  std::string bridge;           // the bridge script's text
  http::Limits limits = call_limits();
};

class BrowserServer {
 public:
  // Binds the port and serves; fails with a sentence when the port cannot be had.
  static Result<std::unique_ptr<BrowserServer>> start(const acl::Authority& authority, ServeOptions options);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // The door of the calls: give it the invoke handler; the window shell's `send` goes to it.
  Gateway& gateway() { return gateway_; }
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/#token=<token>".
  std::string address() const;
  // Stops serving: closes every connection and waits for its thread.
  void stop();

 private:
  BrowserServer(const acl::Authority& authority, ServeOptions options);

  // At the door: every check, and every answer that needs no work.
  http::Verdict judge(const http::Head& head);
  // The work of a call or a stream that passed `judge`.
  void handle(const http::Request& request, http::Exchange& exchange);
  void call(const http::Request& request, http::Exchange& exchange);
  void stream(const http::Request& request, http::Exchange& exchange);
  http::Response file(const http::Head& head) const;
  bool own_host(std::string_view host) const;
  bool own_origin(std::string_view origin) const;
  bool has_token(const http::Head& head) const;

  acl::Authority authority_;
  ServeOptions options_;
  PageStreams streams_;
  Tickets tickets_;
  Gateway gateway_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
};

// Joins the shell and the server: the gateway's calls go to the shell's invoke handler, and the
// shell's channel messages go to the gateway.
void connect(BrowserServer& server, const std::shared_ptr<HeadlessShell>& shell);

}  // namespace noxel_app::browser
