#include "util/http_door.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <tuple>

#include "util/http_head.hpp"
#include "util/oserror.hpp"

namespace noxel_core::http_door {

namespace {

// New connections taken per turn of the loop, so that the heads already there are read in between.
constexpr std::size_t kDoorAcceptsPerTurn = 16;
// The most a closing client's further bytes are read (and dropped) before the close.
constexpr std::size_t kDoorLingerBytes = std::size_t{4} << 20;
constexpr std::size_t kDoorReadPiece = 16384;
// How long the loop waits at most between turns when nothing is due.
constexpr auto kDoorLongestWait = std::chrono::seconds(1);
// After the system runs out of descriptors and no seat can make room: how long the listener rests.
constexpr auto kDoorAcceptRest = std::chrono::milliseconds(100);

int door_wait_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
}

// Whether bytes of the peer wait in the system, unread.
bool door_bytes_waiting(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// Accept errors after which the listener is still good: the next turn tries again.
bool door_passing_accept_error(int error) {
  return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS ||
         error == ENOMEM || error == EPROTO || error == EPERM || error == EMFILE || error == ENFILE;
}

// Ends the sending side of a connection whose work is done, then reads and drops what the client
// still sends, until it closes, until `linger` passes or past `kDoorLingerBytes`: a close with
// unread bytes would reset the connection before the client read its answer.
void door_linger(int fd, std::chrono::milliseconds linger) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + linger;
  std::size_t dropped = 0;
  char chunk[kDoorReadPiece];
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, door_wait_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0 || (dropped += static_cast<std::size_t>(got)) > kDoorLingerBytes) return;
  }
}

// The two classes of seats (see the header): connections that have sent nothing yet, with those
// lingering before their close (ranks 0 and 1), and all the others.
bool door_silent_class(int rank) { return rank <= 1; }

}  // namespace

std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog) {
  Listener out;
  out.fd = fd::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.fd.ok()) return std::unexpected(errno);
  int on = 1;
  ::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(out.fd.get(), backlog) != 0) {
    return std::unexpected(errno);
  }
  socklen_t size = sizeof address;
  if (::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::unexpected(errno);
  out.port = ntohs(address.sin_port);
  return out;
}

bool Exchange::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool Exchange::peer_gone(std::chrono::milliseconds wait) const {
  pollfd waiting{fd_.get(), POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return false;
  if ((waiting.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Anything the client sends is not ours to read; a peer that closed reads 0.
  char byte;
  const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One connection at the door.
struct Door::Seat {
  enum class Phase { Head, Answer, Linger };
  fd::Fd fd;
  Phase phase = Phase::Head;
  std::string in;  // the head so far (and whatever came after it)
  Answer out;      // an answer being sent
  std::size_t sent = 0;
  bool started = false;  // the current head's deadline runs (a kept-alive connection's starts with its first byte)
  bool trusted = false;  // it came back from work
  bool ended = false;    // the peer stopped sending
  bool last = false;     // the run ends once `out` is sent
  std::size_t dropped = 0;
  Clock::time_point since;
  Clock::time_point deadline;

  // The seat's rank when room is made (see the header): lower ranks leave first.
  int rank() const {
    if (phase == Phase::Linger) return 0;
    if (phase == Phase::Head && in.empty()) return trusted ? 3 : 1;
    if (phase == Phase::Head) return 2;
    return 3;
  }
};

// The loop of one run: its seats, and every step a seat goes through.
class Door::Loop {
 public:
  // A loop of the door itself, or (`worker`) of one worker's kept-alive connection, where work
  // is handed back to the worker instead of starting a thread.
  explicit Loop(Door& door, bool worker = false) : door_(door), limits_(door.limits_), worker_(worker) {}

  RunEnd run(std::optional<Clock::time_point> until);

  enum class Next { Work, Door, Closed };
  // On a worker's thread: serves the connection's next requests while they come within
  // `Limits::keep`, with the same head rules as the door. Gives Work (in `work`; the seat keeps
  // the connection and the bytes past the head), Door (it fell quiet: back to the door), or
  // Closed.
  Next next_on_worker(Seat& seat, Work& work);

 private:
  void close(Seat& seat) {
    if (seat.last) last_sent_ = true;
    seat.fd.reset();
  }

  void wait_for_head(Seat& seat, Clock::time_point now) {
    seat.phase = Seat::Phase::Head;
    seat.out = {};
    seat.sent = 0;
    seat.started = !seat.in.empty();
    seat.deadline = now + (seat.started ? limits_.head_time : limits_.idle);
  }

  // Sends what it can of the seat's answer; once all is sent, the seat waits for its next head or
  // lingers before its close.
  void flush(Seat& seat, Clock::time_point now) {
    const std::size_t head = seat.out.head.size();
    const std::size_t body = seat.out.body ? seat.out.body->size() : 0;
    while (seat.sent < head + body) {
      iovec parts[2];
      std::size_t count = 0;
      if (seat.sent < head) parts[count++] = {seat.out.head.data() + seat.sent, head - seat.sent};
      const std::size_t body_sent = seat.sent > head ? seat.sent - head : 0;
      if (body_sent < body) parts[count++] = {const_cast<char*>(seat.out.body->data()) + body_sent, body - body_sent};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      const ssize_t n = ::sendmsg(seat.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(seat);
        return;
      }
      seat.sent += static_cast<std::size_t>(n);
    }
    if (seat.last) {
      // The run ends now: what the client already sent is read away so that the close does not
      // reset the connection before the answer is read.
      ::shutdown(seat.fd.get(), SHUT_WR);
      drop_input(seat);
      close(seat);
    } else if (seat.out.close || seat.ended) {
      ::shutdown(seat.fd.get(), SHUT_WR);
      seat.phase = Seat::Phase::Linger;
      seat.in.clear();
      seat.out = {};
      seat.deadline = now + limits_.linger;
    } else {
      wait_for_head(seat, now);
    }
  }

  // Carries out a verdict on the head that `end` says how it came.
  void apply(Seat& seat, Verdict verdict, End end, Clock::time_point now) {
    const bool whole = end == End::Whole;
    switch (verdict.kind) {
      case Verdict::Kind::Close:
        close(seat);
        return;
      case Verdict::Kind::Work:
        if (!whole) {
          // Nothing tells a body from the rest of a head that did not arrive whole: such work has
          // none, and its connection closes after it.
          if (verdict.work.body_bytes > 0) {
            close(seat);
            return;
          }
          seat.in.clear();
          verdict.work.run = [run = std::move(verdict.work.run)](Exchange& exchange, std::string body) {
            if (run) run(exchange, std::move(body));
            return false;
          };
          verdict.work.cut = true;
        }
        if (verdict.work.body_bytes > limits_.body_bytes) {
          refuse(seat, door_.rules_.too_large, now);
          return;
        }
        if (worker_) {
          pending_ = std::move(verdict.work);
          return;
        }
        if (!door_.start_work(seat, verdict.work)) refuse(seat, door_.rules_.busy, now);
        return;
      case Verdict::Kind::Answer:
        seat.phase = Seat::Phase::Answer;
        seat.out = std::move(verdict.answer);
        if (!whole) seat.out.close = true;
        if (seat.out.close) seat.in.clear();
        seat.sent = 0;
        seat.last = verdict.last;
        seat.deadline = now + limits_.head_time;
        flush(seat, now);
        return;
    }
  }

  void refuse(Seat& seat, const std::optional<Answer>& answer, Clock::time_point now) {
    if (!answer) {
      close(seat);
      return;
    }
    Verdict verdict = Verdict::answering(*answer);
    verdict.answer.close = true;
    apply(seat, std::move(verdict), End::Whole, now);
  }

  Verdict judge(std::string_view bytes, End end) {
    try {
      return door_.judge_(Arrival{bytes, end});
    } catch (const std::exception&) {
      return Verdict::closing();
    }
  }

  // Judges every head the seat holds, one after another, while it waits for heads.
  void advance(Seat& seat, Clock::time_point now) {
    while (seat.fd.ok() && seat.phase == Seat::Phase::Head && !pending_) {
      const auto end = door_.rules_.head_end ? door_.rules_.head_end(seat.in) : http_head::head_length(seat.in);
      End how = End::Whole;
      std::size_t length = 0;
      if (end && *end <= limits_.head_bytes) {
        length = *end;
      } else if (seat.in.size() >= limits_.head_bytes) {
        how = End::Full;
        length = limits_.head_bytes;
      } else if (seat.ended) {
        if (seat.in.empty() && !seat.started) {
          close(seat);  // a kept-alive connection that ended between requests
          return;
        }
        how = End::Ended;
        length = seat.in.size();
      } else {
        return;
      }
      Verdict verdict = judge(std::string_view(seat.in).substr(0, length), how);
      seat.in.erase(0, how == End::Whole ? length : seat.in.size());
      apply(seat, std::move(verdict), how, now);
    }
  }

  // Reads what the seat's peer has sent (at most a head's worth) and judges it.
  void read_head(Seat& seat, Clock::time_point now) {
    char chunk[kDoorReadPiece];
    while (!seat.ended && seat.in.size() < limits_.head_bytes) {
      const std::size_t want = std::min(sizeof chunk, limits_.head_bytes - seat.in.size());
      const ssize_t got = ::recv(seat.fd.get(), chunk, want, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) {
        close(seat);
        return;
      }
      if (got == 0) {
        seat.ended = true;
        break;
      }
      if (!seat.started) {
        seat.started = true;
        seat.deadline = now + limits_.head_time;
      }
      seat.in.append(chunk, static_cast<std::size_t>(got));
    }
    advance(seat, now);
  }

  void drop_input(Seat& seat) {
    char chunk[kDoorReadPiece];
    for (;;) {
      const ssize_t got = ::recv(seat.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0 || (seat.dropped += static_cast<std::size_t>(got)) > kDoorLingerBytes) {
        close(seat);
        return;
      }
    }
  }

  // What the seat waits for.
  static short wanted(const Seat& seat) { return seat.phase == Seat::Phase::Answer ? POLLOUT : POLLIN; }

  // The seat's socket is ready for what it waits for.
  void step(Seat& seat, Clock::time_point now) {
    switch (seat.phase) {
      case Seat::Phase::Head: read_head(seat, now); break;
      case Seat::Phase::Answer:
        flush(seat, now);
        if (seat.fd.ok() && seat.phase == Seat::Phase::Head) advance(seat, now);
        break;
      case Seat::Phase::Linger: drop_input(seat); break;
    }
  }

  // The seat's deadline passed.
  void overdue(Seat& seat, Clock::time_point now) {
    if (seat.phase != Seat::Phase::Head || !seat.started) {
      close(seat);
      return;
    }
    Verdict verdict = judge(seat.in, End::Late);
    seat.in.clear();
    apply(seat, std::move(verdict), End::Late, now);
  }

  // Makes room for a newcomer of rank `rank`: pushes out the seat of the lowest rank in the
  // newcomer's own class, oldest first, unless that rank is above the newcomer's. A seat that
  // seems silent but whose bytes wait in the system is read (and its head judged) instead of
  // being pushed out.
  bool make_room(int rank, Clock::time_point now) {
    for (;;) {
      Seat* lowest = nullptr;
      for (auto& seat : seats_) {
        if (!seat.fd.ok() || door_silent_class(seat.rank()) != door_silent_class(rank)) continue;
        if (lowest == nullptr || std::tuple(seat.rank(), seat.since) < std::tuple(lowest->rank(), lowest->since)) {
          lowest = &seat;
        }
      }
      if (lowest == nullptr || lowest->rank() > rank) return false;
      if (lowest->rank() == 1 && door_bytes_waiting(lowest->fd.get())) {
        read_head(*lowest, now);
        continue;
      }
      close(*lowest);
      return true;
    }
  }

  // A connection comes to the door: new (its whole head is due within `head_time` from now), or
  // back from its work with the bytes read past its request.
  void take_seat(fd::Fd fd, std::string bytes, bool returned, Clock::time_point now) {
    Seat seat;
    seat.fd = std::move(fd);
    seat.in = std::move(bytes);
    seat.trusted = returned;
    seat.since = now;
    wait_for_head(seat, now);
    if (returned) {
      advance(seat, now);
    } else {
      seat.started = true;
      seat.deadline = now + limits_.head_time;
      read_head(seat, now);
    }
    if (!seat.fd.ok()) return;
    // Connections that have sent nothing compete for seats only among themselves, so that heads
    // that began can never keep a newcomer out before its first bytes arrive; the rest share the
    // other seats by rank.
    const int rank = seat.rank();
    const auto in_class = static_cast<std::size_t>(std::count_if(seats_.begin(), seats_.end(), [&](const Seat& s) {
      return s.fd.ok() && door_silent_class(s.rank()) == door_silent_class(rank);
    }));
    if (in_class >= std::max<std::size_t>(limits_.seats, 1) && !make_room(rank, now)) return;
    seats_.push_back(std::move(seat));
  }

  void accept_some(Clock::time_point now) {
    for (std::size_t taken = 0; taken < kDoorAcceptsPerTurn; ++taken) {
      fd::Fd fd(::accept4(door_.listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.ok()) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        // Out of descriptors: a seat of the lowest rank gives up its own, else the listener rests.
        if ((error == EMFILE || error == ENFILE) && make_room(1, now)) continue;
        if (error == EMFILE || error == ENFILE) resting_until_ = now + kDoorAcceptRest;
        if (!door_passing_accept_error(error)) failed_ = error;
        return;
      }
      int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      take_seat(std::move(fd), {}, false, now);
    }
  }

  Door& door_;
  const Limits& limits_;
  const bool worker_;
  std::optional<Work> pending_;  // worker mode: the work a head came to
  std::vector<Seat> seats_;
  bool last_sent_ = false;
  int failed_ = 0;
  Clock::time_point resting_until_{};
};

RunEnd Door::Loop::run(std::optional<Clock::time_point> until) {
  RunEnd end;
  std::vector<pollfd> polled;
  for (;;) {
    std::vector<Returned> back;
    {
      std::lock_guard held(door_.mutex_);
      if (door_.stopping_) break;
      door_.reap_locked();
      back.swap(door_.returned_);
    }
    auto now = Clock::now();
    for (auto& returned : back) take_seat(std::move(returned.fd), std::move(returned.bytes), true, now);
    std::erase_if(seats_, [](const Seat& s) { return !s.fd.ok(); });
    if (last_sent_) {
      end.why = RunEnd::Why::Last;
      break;
    }
    if (failed_ != 0) {
      end = {RunEnd::Why::Failed, failed_};
      break;
    }
    if (until && now >= *until) {
      end.why = RunEnd::Why::Deadline;
      break;
    }

    polled.clear();
    const bool resting = now < resting_until_;
    polled.push_back({resting ? -1 : door_.listener_.get(), POLLIN, 0});
    polled.push_back({door_.wake_.get(), POLLIN, 0});
    Clock::time_point next = now + kDoorLongestWait;
    if (until) next = std::min(next, *until);
    if (resting) next = std::min(next, resting_until_);
    for (const auto& seat : seats_) {
      polled.push_back({seat.fd.get(), wanted(seat), 0});
      next = std::min(next, seat.deadline);
    }
    const int ready = ::poll(polled.data(), polled.size(), door_wait_ms(next - now));
    if (ready < 0 && errno != EINTR) {
      end = {RunEnd::Why::Failed, errno};
      break;
    }
    now = Clock::now();
    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(door_.wake_.get(), &count, sizeof count);
    }
    // The seats that were polled come first; the new ones are read when they are taken.
    const std::size_t polled_seats = seats_.size();
    for (std::size_t i = 0; ready > 0 && i < polled_seats; ++i) {
      Seat& seat = seats_[i];
      if (seat.fd.ok() && polled[i + 2].revents != 0) step(seat, now);
    }
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) accept_some(now);
    for (auto& seat : seats_) {
      if (seat.fd.ok() && seat.deadline <= now) overdue(seat, now);
    }
  }
  seats_.clear();
  return end;
}

Door::Loop::Next Door::Loop::next_on_worker(Seat& seat, Work& work) {
  auto now = Clock::now();
  const auto quiet = now + limits_.keep;
  seat.phase = Seat::Phase::Head;
  seat.started = !seat.in.empty();
  seat.deadline = seat.started ? now + limits_.head_time : quiet;
  advance(seat, now);
  for (;;) {
    if (pending_) {
      work = std::move(*pending_);
      pending_.reset();
      return Next::Work;
    }
    if (!seat.fd.ok()) return Next::Closed;
    {
      std::lock_guard held(door_.mutex_);
      if (door_.stopping_) return Next::Closed;
    }
    if (seat.phase == Seat::Phase::Head && !seat.started && now >= quiet) return Next::Door;
    // Waits in short turns, so that a stopping door is noticed soon.
    pollfd waiting{seat.fd.get(), wanted(seat), 0};
    const int ready = ::poll(&waiting, 1, std::min(door_wait_ms(seat.deadline - now), 200));
    if (ready < 0 && errno != EINTR) return Next::Closed;
    now = Clock::now();
    if (ready > 0) step(seat, now);
    if (seat.fd.ok() && !pending_ && seat.deadline <= now) {
      if (seat.phase == Seat::Phase::Head && !seat.started) return Next::Door;
      overdue(seat, now);
    }
  }
}

Result<std::unique_ptr<Door>> Door::open(fd::Fd listener, Limits limits, Rules rules, Judge judge) {
  fd::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.ok()) return fail(oserror::last());
  (void)fd::set_blocking(listener.get(), false);
  return std::unique_ptr<Door>(
      new Door(std::move(listener), limits, std::move(rules), std::move(judge), std::move(wake)));
}

Door::Door(fd::Fd listener, Limits limits, Rules rules, Judge judge, fd::Fd wake)
    : listener_(std::move(listener)), limits_(limits), rules_(std::move(rules)), judge_(std::move(judge)), wake_(std::move(wake)) {}

Door::~Door() = default;

void Door::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Door::stop() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  wake();
}

RunEnd Door::run(std::optional<Clock::time_point> until) {
  RunEnd end = Loop(*this).run(until);
  listener_.reset();
  // Every connection in work ends too, and its worker with it.
  std::list<Worker> ending;
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
    for (auto& worker : workers_) {
      if (!worker.done && worker.fd.ok()) ::shutdown(worker.fd.get(), SHUT_RDWR);
    }
    ending.swap(workers_);
    returned_.clear();
  }
  for (auto& worker : ending) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  return end;
}

void Door::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Door::start_work(Seat& seat, Work& work) {
  std::lock_guard held(mutex_);
  if (stopping_) return false;
  reap_locked();
  if (workers_.size() >= limits_.workers) return false;
  auto& worker = workers_.emplace_back();
  worker.fd = std::move(seat.fd);
  try {
    worker.thread = std::thread([this, &worker, task = std::move(work), leftover = std::move(seat.in)]() mutable {
      run_work(&worker, std::move(task), std::move(leftover));
    });
  } catch (const std::system_error&) {
    seat.fd = std::move(worker.fd);
    workers_.pop_back();
    return false;
  }
  return true;
}

void Door::run_work(Worker* worker, Work work, std::string rest) {
  Loop loop(*this, true);
  for (;;) {
    const int fd = worker->fd.get();
    (void)fd::set_blocking(fd, true);
    // The body: what came with the head, then the rest as it arrives (each piece within `idle`).
    const auto length = static_cast<std::size_t>(work.body_bytes);
    const std::size_t first = std::min(length, rest.size());
    std::string body(rest, 0, first);
    rest.erase(0, first);
    body.reserve(length);
    char chunk[kDoorReadPiece];
    while (body.size() < length) {
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(limits_.idle.count()));
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t got = ready > 0 ? ::recv(fd, chunk, std::min(sizeof chunk, length - body.size()), 0) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return finish_work(worker, false, {});
      body.append(chunk, static_cast<std::size_t>(got));
    }
    Exchange exchange(worker->fd);
    bool keep = false;
    try {
      keep = work.run(exchange, std::move(body));
    } catch (const std::exception&) {
      keep = false;
    }
    if (!keep) {
      // Nothing more is due after a whole request: with none of the client's bytes unread, the
      // close cannot reset the connection, and the thread is not held until the client closes.
      if (work.cut || !rest.empty() || door_bytes_waiting(fd)) door_linger(fd, limits_.linger);
      return finish_work(worker, false, {});
    }

    // The connection's next request is read here while it comes soon, with the door's own rules:
    // a connection whose request was work keeps its thread; a quiet one goes back to the door.
    (void)fd::set_blocking(fd, false);
    Seat seat;
    {
      std::lock_guard held(mutex_);
      seat.fd = std::move(worker->fd);
    }
    seat.in = std::move(rest);
    seat.trusted = true;
    const Loop::Next next = loop.next_on_worker(seat, work);
    {
      std::lock_guard held(mutex_);
      worker->fd = std::move(seat.fd);
    }
    rest = std::move(seat.in);
    if (next == Loop::Next::Closed) return finish_work(worker, false, {});
    if (next == Loop::Next::Door) return finish_work(worker, true, std::move(rest));
  }
}

void Door::finish_work(Worker* worker, bool keep, std::string rest) {
  std::lock_guard held(mutex_);
  if (keep && !stopping_ && worker->fd.ok()) {
    (void)fd::set_blocking(worker->fd.get(), false);
    returned_.push_back({std::move(worker->fd), std::move(rest)});
    wake();
  } else {
    worker->fd.reset();
  }
  worker->done = true;
}

}  // namespace noxel_core::http_door
