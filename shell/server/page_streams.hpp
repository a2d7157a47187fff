// The browser mode's page streams: the server-sent event stream of each browser tab's page, the
// one-use tickets that let a tab open one, and the page coming back after a failure.
//
// A page load has a stream id of its own (32 hexadecimal digits, made by the page) and, made on
// first use, the route that its calls carry through the gateway. The gateway's messages for a
// route are queued as whole events (`id: <n>` and `data: [channel, sequence, text]`) and written
// to the page's event stream while it is connected; a page that comes back names the last event
// it received and gets the recent events after it again first. A page with no event stream and
// no call in progress for `quiet` is forgotten once another page turns up, and its route goes
// back to the gateway.
//
// Threading: every method may be called from any thread; one mutex guards all the state, because
// the gateway queues from the command threads while each stream is written on its connection's
// own thread. `serve` holds its calling thread for as long as the stream is served, waking at
// least every 250 ms to notice a peer that went away. The clock is read on all of those threads.
//
// Time: the quiet limit and the keep-alive pause are measured on the clock given (the steady
// clock when none is), so tests can move time on instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/server/http_server.hpp"

namespace noxel_app::browser {

// The clock the page streams read; the steady clock when empty.
using StreamClock = std::function<std::chrono::steady_clock::time_point()>;

// The event streams of the pages, one per page load (its stream id), each with the route its
// calls carry through the gateway.
class PageStreams {
 public:
  // A page that has had no event stream and no call in progress for `quiet` is forgotten.
  explicit PageStreams(std::chrono::seconds quiet = std::chrono::seconds(60), StreamClock clock = {});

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
  // (`last_seen`, the Last-Event-ID header) gets the recent events after it again first. A stream
  // with nothing to write for 15 seconds gets a comment line, so that nothing between closes it.
  void serve(std::string_view stream_id, http::Exchange& exchange, std::optional<std::uint64_t> last_seen = {});
  // Ends every stream being served; one served after it ends at once.
  void stop();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Stream {
    std::uint64_t route = 0;
    std::deque<std::string> held;    // whole events, ready to write
    std::deque<std::string> recent;  // the last events written, for a page that comes back
    std::uint64_t written = 0;       // the id of the last event written
    std::uint64_t next_event = 1;
    std::uint64_t generation = 0;
    bool connected = false;
    unsigned calls = 0;
    TimePoint quiet_since;
  };

  TimePoint now() const;
  Stream& stream_locked(std::string_view stream_id);

  std::chrono::seconds quiet_;
  StreamClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Stream, std::less<>> by_id_;
  std::map<std::uint64_t, std::string> ids_;  // route → stream id
  std::uint64_t next_route_ = 1;
  bool stopping_ = false;
};

// The stream tickets: each one use, within its lifetime; at most `kTicketsHeld` wait at once
// (one more drops the oldest). A browser's event stream cannot carry the token in a header, so a
// call that carries it asks for a ticket, and the stream shows that in its address.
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

}  // namespace noxel_app::browser
