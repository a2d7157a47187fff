// A small HTTP/1.1 server on the loopback address for the browser mode. It binds 127.0.0.1 only.
//
// Two kinds of work, kept apart so that whoever merely connects can never hold up the page:
//   - The door: one thread of the server's own reads every request head (and answers what can be
//     answered from the head alone) on non-blocking sockets, so an open connection costs no
//     thread. A head has one deadline as a whole (`Limits::head_time`), however its bytes drip in;
//     at most `Limits::heads` connections wait at the door, and the newest pushes out the oldest.
//     Each head is judged (`Judge`) before any of its body is read: an answer given there (a
//     refusal, a page file, a redirect) is sent without reading the body, which is never stored.
//   - The work: a request that the judge lets through (an authorised call or stream) gets a thread
//     of its own, which reads its body (at most `Limits::body_bytes`) and runs the `Handler`; a
//     call that runs for minutes holds only its own connection. At most `Limits::workers` run at
//     once, and only requests the judge let through ever count against them.
// A kept-alive connection stays with its worker while its next request comes within
// `Limits::keep` (judged there the same way), and goes back to the door when it falls quiet.
// Streamed answers (server-sent events) run until the connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
};

// The reason phrase of a status code.
std::string_view reason(int status);

// The way back to the client for one request of work: one whole answer, or a stream.
class Exchange {
 public:
  explicit Exchange(int fd) : fd_(fd) {}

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
  int fd_;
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

struct Limits {
  // The most bytes of one request head.
  std::size_t head_bytes = 16 * 1024;
  // The most bytes of one request body (work only; a larger declared body is answered 413).
  std::size_t body_bytes = std::size_t{1} << 20;
  // Connections at the door at once (waiting for or sending a head, or taking an answer given
  // from it); one more pushes out the one that came first.
  std::size_t heads = 256;
  // Requests of work at once; one more is answered 503.
  std::size_t workers = 128;
  // How long a request head may take as a whole: from the connection's start, or from the first
  // byte of a kept-alive connection's next request. Also the time an answer given at the door
  // may take to be taken.
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request, and a body for its next bytes.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // How long a worker keeps its connection for the next request before the door takes it back.
  std::chrono::milliseconds keep = std::chrono::seconds(2);
  // After a refusal that closes the connection: how long what the client still sends is read and
  // dropped, so that the close does not reset the connection before the answer is read.
  std::chrono::milliseconds linger = std::chrono::seconds(1);
};

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: any free port). Fails with a sentence when the port cannot be had.
  // Nothing is served before `serve`.
  static Result<std::unique_ptr<Server>> listen(std::uint16_t port, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts serving on threads of its own. Called once.
  void serve(Judge judge, Handler handler);
  // Stops accepting, closes every connection and waits for every thread.
  void stop();

 private:
  struct Worker {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  // A kept-alive connection that a worker gives back to the door, with the bytes it read past
  // its request.
  struct Returned {
    int fd = -1;
    std::string bytes;
  };
  // What the next whole head in a connection's bytes comes to: more bytes needed, an answer given
  // from the head (its bytes, and whether the connection closes after it), or work.
  struct Next {
    enum class Kind { More, Answer, Work };
    Kind kind = Kind::More;
    std::string bytes;
    bool close_after = true;
    Head head;
  };

  Server(int listener, std::uint16_t port, Limits limits);
  void run_door();
  // Takes the next whole head off `in` (and, for a refusal, everything after it) and judges it.
  Next next_request(std::string& in) const;
  // Starts the work of `request` on `fd`, which leaves the door (`rest`: the bytes read past its
  // head); false, with `fd` still the door's, when every worker is busy or the server stops.
  bool start_work(int fd, const Head& head, std::string& rest);
  void work(Worker* worker, Request request, std::string rest);
  // The end of a worker's connection: back to the door (kept alive) or closed.
  void finish_work(Worker* worker, bool keep, std::string rest);
  void reap_locked();

  int listener_;
  int wake_[2] = {-1, -1};
  std::uint16_t port_;
  Limits limits_;
  Judge judge_;
  Handler handler_;
  std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_ (a list: a worker's address stays put)
  std::vector<Returned> returned_;
  bool stopping_ = false;
  std::thread door_;
};

}  // namespace noxel_app::http
