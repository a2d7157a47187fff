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
// checks, a call counts as window "main" with a local page. The printed address itself stays in
// the browser's history like any other: it is made to be opened again (until the next start).
//
// What is served. The page's files with their per-load policy header and the bridge script tag
// put before the module script; `/__bridge.js`; `POST /ipc/<command>` to the gateway, with the
// page's stream (header `x-fernhive-stream`) as the call's route and, when the page gives one, the
// call's id (header `x-fernhive-call`), under which a call sent again gets the answer of its first
// sending instead of running twice (see CallRecord); `POST /ticket`, a stream ticket
// as JSON {"ticket": …}; `GET /channel/<stream>?ticket=…`, the page's channel messages as
// server-sent events `[channel, sequence, text]`, held until the page connects. An address of the
// earlier form (`?token=…` on any path) is sent on to `/#token=…`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/gateway.hpp"
#include "shell/server/call_record.hpp"
#include "shell/server/http_server.hpp"
#include "shell/server/page_streams.hpp"
#include "util/hash.hpp"
#include "util/result.hpp"

namespace noxel_app {
class HeadlessShell;
}

namespace noxel_app::browser {

// Whether two secrets are equal, in time that depends only on their lengths.
using noxel_core::hash::same_secret;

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
  assets::Unpacked files_;
  CallRecord calls_;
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
