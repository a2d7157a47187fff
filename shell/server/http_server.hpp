// The browser mode's HTTP/1.1 server on 127.0.0.1: the loopback door (util/http_door) with
// HTTP's own rules on top. Every head is read by the door and parsed here (util/http_head), then
// judged (`Judge`) before any of its body is read: an answer given there (a refusal, a page file,
// a redirect) is sent by the door without reading the body, which is never stored. A request that
// the judge lets through (an authorised call or stream) is work: a thread of its own reads its
// body (at most `Limits::body_bytes`) and runs the `Handler`; a call that runs for minutes holds
// only its own connection, and at most `Limits::workers` run at once. A kept-alive connection
// stays with its worker while its next request comes within `Limits::keep` (judged there by the
// same rules) and otherwise goes back to the door, where it keeps its seat ahead of connections
// that never sent a head. Streamed answers (server-sent events) run until the connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/fd.hpp"
#include "util/http_door.hpp"
#include "util/http_head.hpp"
#include "util/result.hpp"

namespace noxel_app::http {

using noxel_core::Result;
using noxel_core::http_head::Head;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request: its head, and (for work only) its body.
struct Request : Head {
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is these bytes instead, shared with other answers (a page file).
  std::shared_ptr<const std::string> shared;
};

// The reason phrase of a status code.
std::string_view reason(int status);

// The way back to the client for one request of work: one whole answer, or a stream.
class Exchange {
 public:
  explicit Exchange(noxel_core::http_door::Exchange& way) : way_(way) {}

  // Sends the answer (Content-Length added); false when the connection failed.
  bool respond(const Response& response, bool head_only = false);
  // Sends the head of an answer whose body runs until the connection closes.
  bool open_stream(int status, const Headers& headers);
  // Writes more of a streamed body; false when the connection failed.
  bool write(std::string_view bytes);
  // Whether the peer closed its side (or the connection failed); waits at most `wait`.
  bool peer_gone(std::chrono::milliseconds wait) const;

  bool answered() const { return answered_; }
  bool streaming() const { return streaming_; }

 private:
  noxel_core::http_door::Exchange& way_;
  bool answered_ = false;
  bool streaming_ = false;
};

// What becomes of a request whose head has arrived: an answer given at once from the head (its
// body, if any, is never read), or, with no answer, work for the `Handler`.
struct Verdict {
  std::optional<Response> answer;
};

// Judges one head. It runs on the door's thread, and on a worker's for the next request of a
// kept-alive connection, so it must be safe on several threads at once and must not block.
using Judge = std::function<Verdict(const Head&)>;
// Handles one request of work on its own thread; it may block (only its connection waits).
using Handler = std::function<void(const Request&, Exchange&)>;

// The door's limits (util/http_door); here `head_bytes` counts a head without its closing blank
// line, and a larger declared body is answered 413, every worker busy 503. A head that does not
// arrive whole is refused on what came: 431 past `head_bytes`, 400 when the peer ends it early,
// 408 when `head_time` passes first; a connection that sent nothing closes unanswered.
using Limits = noxel_core::http_door::Limits;

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: any free port). Fails with a sentence when the port cannot be had.
  // Nothing is served before `serve`.
  static Result<std::unique_ptr<Server>> listen(std::uint16_t port, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts serving on threads of its own. Called once; fails with the system's text when the
  // door cannot be opened.
  Result<void> serve(Judge judge, Handler handler);
  // Stops accepting, closes every connection and waits for every thread.
  void stop();

 private:
  Server(noxel_core::fd::Fd listener, std::uint16_t port, Limits limits);
  // The door's verdict on a head: HTTP's refusals, then the judge's.
  noxel_core::http_door::Verdict admit(const noxel_core::http_door::Arrival& arrival) const;

  noxel_core::fd::Fd listener_;  // until `serve` hands it to the door, which closes it when its run ends
  std::uint16_t port_;
  Limits limits_;
  Judge judge_;
  Handler handler_;
  std::unique_ptr<noxel_core::http_door::Door> door_;
  std::thread thread_;
};

}  // namespace noxel_app::http
