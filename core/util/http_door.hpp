// The one door of the loopback HTTP servers (the browser mode, the prototype preview and the
// Google sign-in listener): it takes connections from a listener on 127.0.0.1, reads each request
// head within one deadline, has its server judge the head before a byte of any body is read, sends
// the answers given from a head, and hands the requests of work to threads of their own, each with
// a body of bounded length. What a head means, and every answer's bytes, belong to the server.
//
// The door's loop (`run`) reads every head on non-blocking sockets, so an open connection costs no
// thread. A head has one deadline as a whole (`Limits::head_time`): from the connection's start,
// or from the first byte of a kept-alive connection's next request, however its bytes drip in.
//
// Seats. Seats come in two classes, each of at most `Limits::seats`: connections that have sent
// nothing yet (with those closing after an answer), and all the others (heads that began, answers,
// kept-alive connections after work). One more of a class makes room by pushing out, unanswered,
// the seat of its own class that matters least, oldest first in its rank:
//   0. a connection closing after an answer (silent class);
//   1. one that has sent nothing yet (its bytes waiting in the system are read first: a head that
//      has arrived is judged, never pushed out), or waits kept alive after an answer from the door
//      (silent class);
//   2. one whose head has begun to arrive;
//   3. one taking an answer, or waiting kept alive after a request of work (which its server let
//      through, so it is the person's own).
// A newcomer never pushes out a seat of the other class, nor one of a higher rank than its own: it
// leaves instead. So connections that send nothing, however many and however fast, push out only
// each other, never a head that has begun to arrive nor the connections that carried the person's
// calls; and heads that began, however many, push out only each other, never a new connection
// that has not sent its head yet.
//
// Work. A request that the judge makes work runs on a thread of its own, which reads its body (at
// most `Limits::body_bytes`, each piece within `Limits::idle`) and runs it; at most
// `Limits::workers` run at once, and only requests the judge let through ever count against them.
// A connection that its work leaves open stays with its worker while its next request comes within
// `Limits::keep` (read and judged there by the same rules), and comes back to the door when it
// falls quiet.
//
// Every descriptor is owned (`fd::Fd`); nothing is closed by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::http_door {

using Clock = std::chrono::steady_clock;

// A TCP listener bound to 127.0.0.1.
struct Listener {
  fd::Fd fd;
  std::uint16_t port = 0;
};

// Binds and listens on 127.0.0.1:`port` (0: a port the system picks), close-on-exec and
// non-blocking; fails with the errno of the step that failed.
std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog);

// An answer the door sends: its head and a body that many answers may share (a page file, say).
struct Answer {
  std::string head;                          // status line and fields, the blank line included
  std::shared_ptr<const std::string> body;   // none: no body
  bool close = true;                         // the connection ends after it (else the next head may follow)
};

// How the bytes of one head came to the judge.
enum class End {
  Whole,  // its end arrived: the bytes are the head, its end included
  Full,   // `Limits::head_bytes` arrived without the end: the bytes are those
  Ended,  // the peer stopped sending before the end: the bytes are what came (perhaps none)
  Late,   // the head's deadline passed: the bytes are what came (perhaps none)
};

struct Arrival {
  std::string_view bytes;
  End end = End::Whole;
};

// The way back to the client for one request of work, on a blocking socket. It borrows the
// connection, which its worker owns, for as long as the work runs.
class Exchange {
 public:
  explicit Exchange(const fd::Fd& connection) : fd_(connection) {}
  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes);
  // Whether the peer closed its side (or the connection failed); waits at most `wait`. Bytes the
  // peer sends meanwhile are left unread.
  bool peer_gone(std::chrono::milliseconds wait) const;

 private:
  const fd::Fd& fd_;
};

struct Work {
  // The length of the body that follows the head (read whole before `run`).
  std::uint64_t body_bytes = 0;
  // Runs on a thread of its own and answers through the exchange; may block (only its own
  // connection waits). Gives whether the connection may carry a next request.
  std::function<bool(Exchange&, std::string body)> run;
  // Set by the door for work on a head that did not arrive whole: its client may still be sending.
  bool cut = false;
};

// What becomes of a head: the connection closes unanswered, an answer is sent at the door, or the
// request is work. An answer or work for a head that did not arrive whole closes after it; such
// work has no body (nothing tells one from the rest of the head), so work that declares one closes
// unanswered. A connection that closes after work, while its client may still be sending (the head
// was cut, or bytes past the request came or wait unread), first reads and drops what the client
// sends, for at most `Limits::linger`, so that its answer is not lost to a reset; after a whole
// request with nothing past it, the connection closes at once.
struct Verdict {
  enum class Kind { Close, Answer, Work };
  Kind kind = Kind::Close;
  Answer answer;
  Work work;
  // The door's run ends once this answer is sent (a one-shot listener's last request).
  bool last = false;

  static Verdict closing() { return {}; }
  static Verdict answering(Answer given, bool ends = false) {
    Verdict verdict;
    verdict.kind = Kind::Answer;
    verdict.answer = std::move(given);
    verdict.last = ends;
    return verdict;
  }
  static Verdict working(Work given) {
    Verdict verdict;
    verdict.kind = Kind::Work;
    verdict.work = std::move(given);
    return verdict;
  }
};

// Judges one head. It runs on the door's thread, and on a worker's for the next request of a
// connection it keeps, so it must be safe on several threads at once and must not block; it must
// not throw (a throw closes the connection unanswered).
using Judge = std::function<Verdict(const Arrival&)>;

struct Limits {
  // The most bytes of one head, its end included.
  std::size_t head_bytes = 16 * 1024;
  // The most bytes of one request body (work only).
  std::size_t body_bytes = std::size_t{1} << 20;
  // Connections at the door at once (see Seats above).
  std::size_t seats = 256;
  // Requests of work at once.
  std::size_t workers = 128;
  // How long a head may take as a whole; also how long an answer from the door may take to be taken.
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request, and a body for its next bytes.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // How long a worker keeps its connection for the next request before the door takes it back.
  std::chrono::milliseconds keep = std::chrono::seconds(2);
  // After an answer that closes the connection: how long what the client still sends is read and
  // dropped, so that the close does not reset the connection before the answer is read.
  std::chrono::milliseconds linger = std::chrono::seconds(1);
};

struct Rules {
  // Where a head ends in the bytes so far: its length, its end included; none while it has not.
  // Without one, a head ends at its blank line (CR LF CR LF).
  std::function<std::optional<std::size_t>(std::string_view)> head_end;
  // Sent when every worker is busy; none: the connection closes unanswered.
  std::optional<Answer> busy;
  // Sent for work whose body is longer than `Limits::body_bytes`; none: closes unanswered.
  std::optional<Answer> too_large;
};

// Why `run` returned.
struct RunEnd {
  enum class Why { Stopped, Last, Deadline, Failed };
  Why why = Why::Stopped;
  int error = 0;  // the errno of a failed wait or accept
};

class Door {
 public:
  // A door on `listener` (bound and listening; made non-blocking here). The door owns it and
  // closes it when its run ends, so no connection is taken after that. Fails with the system's
  // text when its wake-up descriptor cannot be made (the listener is closed then too).
  static Result<std::unique_ptr<Door>> open(fd::Fd listener, Limits limits, Rules rules, Judge judge);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Serves until `stop`, until an answer marked last is sent, until `until` passes, or until the
  // listener fails. On its way out it closes the listener and every connection at the door and
  // in work, and waits for every worker. A door runs once; the door must outlive its run.
  RunEnd run(std::optional<Clock::time_point> until = std::nullopt);
  // Makes `run` return soon, from any thread; a run that starts afterwards returns at once.
  void stop();

 private:
  struct Seat;
  struct Worker {
    fd::Fd fd;
    std::thread thread;
    bool done = false;
  };
  // A connection that its work leaves open, with the bytes read past its request.
  struct Returned {
    fd::Fd fd;
    std::string bytes;
  };
  class Loop;

  Door(fd::Fd listener, Limits limits, Rules rules, Judge judge, fd::Fd wake);
  // Starts `work` for the seat's connection, which leaves the door with the bytes past its head;
  // false, with the seat untouched, when every worker is busy or the door stops.
  bool start_work(Seat& seat, Work& work);
  void run_work(Worker* worker, Work work, std::string rest);
  void finish_work(Worker* worker, bool keep, std::string rest);
  void reap_locked();
  void wake();

  fd::Fd listener_;  // used by the run's thread alone
  Limits limits_;
  Rules rules_;
  Judge judge_;
  fd::Fd wake_;
  std::mutex mutex_;
  std::list<Worker> workers_;       // guarded by mutex_ (a list: a worker's address stays put)
  std::vector<Returned> returned_;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
};

}  // namespace noxel_core::http_door
