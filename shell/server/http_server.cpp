#include "shell/server/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_app::http {

namespace {

using Clock = std::chrono::steady_clock;
namespace head = noxel_core::http_head;

// New connections taken per turn of the door, so that the heads already there are read in between.
constexpr std::size_t kAcceptsPerTurn = 16;
// The most a refused client's further bytes are read (and dropped) before the close.
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
constexpr std::size_t kReadPiece = 16384;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string head_text(int status, const Headers& headers) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  return text;
}

// A whole answer's bytes, its Content-Length added (and, for HEAD, its body left out).
std::string answer_bytes(const Response& response, bool head_only) {
  std::string bytes = head_text(response.status, response.headers);
  bytes += fmt::format("Content-Length: {}\r\n\r\n", response.body.size());
  if (!head_only) bytes += response.body;
  return bytes;
}

Response plain(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, std::move(text)};
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  (void)::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool keeps_alive(const head::Head& request) {
  const std::string* connection = request.header("connection");
  return connection == nullptr || noxel_core::text::ascii_lower(*connection) != "close";
}

int wait_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1000));
}

// One connection at the door.
struct DoorSeat {
  enum class Phase { Head, Answer, Linger };
  int fd = -1;
  Phase phase = Phase::Head;
  std::string in;   // the head so far (and whatever came after it)
  std::string out;  // an answer being sent
  std::size_t sent = 0;
  bool close_after = false;
  bool started = false;  // the current head's deadline runs (a kept-alive connection's starts with its first byte)
  std::size_t dropped = 0;
  Clock::time_point since;
  Clock::time_point deadline;
};

}  // namespace

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool Exchange::respond(const Response& response, bool head_only) {
  answered_ = true;
  return send_all(fd_, answer_bytes(response, head_only));
}

bool Exchange::open_stream(int status, const Headers& headers) {
  answered_ = true;
  streaming_ = true;
  std::string text = head_text(status, headers);
  text += "Connection: close\r\n\r\n";
  return send_all(fd_, text);
}

bool Exchange::write(std::string_view bytes) { return send_all(fd_, bytes); }

bool Exchange::peer_gone(std::chrono::milliseconds wait) const {
  pollfd waiting{fd_, POLLIN | POLLRDHUP, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return false;
  if ((waiting.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Anything the client sends on a stream is not ours to read; a peer that closed reads 0.
  char byte;
  ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Limits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return noxel_core::fail(fmt::format("could not open a socket: {}", std::strerror(errno)));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return noxel_core::fail(fmt::format("The port {} on 127.0.0.1 cannot be used: {}.", port, std::strerror(error)));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return std::unique_ptr<Server>(new Server(fd, ntohs(address.sin_port), limits));
}

Server::Server(int listener, std::uint16_t port, Limits limits) : listener_(listener), port_(port), limits_(limits) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Server::~Server() { stop(); }

void Server::serve(Judge judge, Handler handler) {
  judge_ = std::move(judge);
  handler_ = std::move(handler);
  door_ = std::thread([this] { run_door(); });
}

void Server::stop() {
  {
    std::lock_guard held(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& worker : workers_) {
      if (!worker.done) ::shutdown(worker.fd, SHUT_RDWR);
    }
  }
  if (wake_[1] >= 0) {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (door_.joinable()) door_.join();
  std::list<Worker> ending;
  std::vector<Returned> returned;
  {
    std::lock_guard held(mutex_);
    ending.swap(workers_);
    returned.swap(returned_);
  }
  for (auto& worker : ending) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  for (auto& back : returned) ::close(back.fd);
  ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::run_door() {
  std::vector<DoorSeat> seats;

  auto close_seat = [](DoorSeat& seat) {
    if (seat.fd >= 0) ::close(seat.fd);
    seat.fd = -1;
  };
  // Makes room for one more: the seat that came first leaves, unanswered.
  auto push_out_oldest = [&] {
    auto oldest = std::min_element(seats.begin(), seats.end(), [](const DoorSeat& a, const DoorSeat& b) {
      if ((a.fd < 0) != (b.fd < 0)) return a.fd >= 0;
      return a.since < b.since;
    });
    if (oldest != seats.end()) close_seat(*oldest);
  };
  auto seated = [&] {
    return static_cast<std::size_t>(std::count_if(seats.begin(), seats.end(), [](const DoorSeat& s) { return s.fd >= 0; }));
  };
  auto wait_for_head = [&](DoorSeat& seat, Clock::time_point now) {
    seat.phase = DoorSeat::Phase::Head;
    seat.out.clear();
    seat.sent = 0;
    seat.started = !seat.in.empty();
    seat.since = now;
    seat.deadline = now + (seat.started ? limits_.head_time : limits_.idle);
  };

  // Sends what it can of the seat's answer; once all is sent, the seat waits for its next head
  // or lingers before its close.
  auto flush = [&](DoorSeat& seat, Clock::time_point now) {
    while (seat.sent < seat.out.size()) {
      ssize_t n = ::send(seat.fd, seat.out.data() + seat.sent, seat.out.size() - seat.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close_seat(seat);
        return;
      }
      seat.sent += static_cast<std::size_t>(n);
    }
    if (seat.close_after) {
      ::shutdown(seat.fd, SHUT_WR);
      seat.phase = DoorSeat::Phase::Linger;
      seat.in.clear();
      seat.out.clear();
      seat.deadline = now + limits_.linger;
    } else {
      wait_for_head(seat, now);
    }
  };

  auto answer = [&](DoorSeat& seat, std::string bytes, bool close_after, Clock::time_point now) {
    seat.phase = DoorSeat::Phase::Answer;
    seat.out = std::move(bytes);
    seat.sent = 0;
    seat.close_after = close_after;
    if (close_after) seat.in.clear();
    seat.deadline = now + limits_.head_time;
    flush(seat, now);
  };

  // Judges every whole head the seat holds, one after another.
  auto advance = [&](DoorSeat& seat, Clock::time_point now) {
    while (seat.fd >= 0 && seat.phase == DoorSeat::Phase::Head) {
      Next next = next_request(seat.in);
      switch (next.kind) {
        case Next::Kind::More:
          return;
        case Next::Kind::Answer:
          answer(seat, std::move(next.bytes), next.close_after, now);
          continue;
        case Next::Kind::Work:
          if (!start_work(seat.fd, next.head, seat.in)) {
            answer(seat, answer_bytes(plain(503, "Fernhive is too busy to take this request now."), false), true, now);
            return;
          }
          seat.fd = -1;  // the worker has it now
          return;
      }
    }
  };

  auto read_head = [&](DoorSeat& seat, Clock::time_point now) {
    char chunk[kReadPiece];
    while (seat.in.size() <= limits_.head_bytes) {
      ssize_t got = ::recv(seat.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        close_seat(seat);
        return;
      }
      if (!seat.started) {
        seat.started = true;
        seat.deadline = now + limits_.head_time;
      }
      seat.in.append(chunk, static_cast<std::size_t>(got));
    }
    advance(seat, now);
  };

  auto drop_input = [&](DoorSeat& seat) {
    char chunk[kReadPiece];
    for (;;) {
      ssize_t got = ::recv(seat.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0 || (seat.dropped += static_cast<std::size_t>(got)) > kLingerBytes) {
        close_seat(seat);
        return;
      }
    }
  };

  // A connection comes to the door: new (its whole head is due within `head_time` from now), or
  // back from a worker with the bytes it read past its request.
  auto seat_new = [&](int fd, std::string bytes, bool kept_alive, Clock::time_point now) {
    if (seated() >= std::max<std::size_t>(limits_.heads, 1)) push_out_oldest();
    DoorSeat seat;
    seat.fd = fd;
    seat.in = std::move(bytes);
    wait_for_head(seat, now);
    if (!kept_alive) {
      seat.started = true;
      seat.deadline = now + limits_.head_time;
    }
    seats.push_back(std::move(seat));
    advance(seats.back(), now);
  };

  std::vector<pollfd> polled;
  for (;;) {
    std::vector<Returned> back;
    {
      std::lock_guard held(mutex_);
      if (stopping_) break;
      reap_locked();
      back.swap(returned_);
    }
    auto now = Clock::now();
    for (auto& returned : back) {
      set_blocking(returned.fd, false);
      seat_new(returned.fd, std::move(returned.bytes), true, now);
    }
    std::erase_if(seats, [](const DoorSeat& s) { return s.fd < 0; });

    polled.clear();
    polled.push_back({listener_, POLLIN, 0});
    polled.push_back({wake_[0], POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& seat : seats) {
      polled.push_back({seat.fd, static_cast<short>(seat.phase == DoorSeat::Phase::Answer ? POLLOUT : POLLIN), 0});
      next = std::min(next, seat.deadline);
    }
    int ready = ::poll(polled.data(), polled.size(), wait_ms(next - now));
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();
    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      char sink[64];
      while (::read(wake_[0], sink, sizeof sink) > 0) {
      }
    }
    // The seats that were polled come first; the new ones are read when their turn comes.
    const std::size_t polled_seats = seats.size();
    for (std::size_t i = 0; ready > 0 && i < polled_seats; ++i) {
      DoorSeat& seat = seats[i];
      const short events = polled[i + 2].revents;
      if (seat.fd < 0 || events == 0) continue;
      switch (seat.phase) {
        case DoorSeat::Phase::Head: read_head(seat, now); break;
        case DoorSeat::Phase::Answer: flush(seat, now); break;
        case DoorSeat::Phase::Linger: drop_input(seat); break;
      }
    }
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
      for (std::size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors: the seat that came first gives up its own.
          if ((errno == EMFILE || errno == ENFILE) && seated() > 0) {
            push_out_oldest();
            continue;
          }
          break;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        seat_new(fd, {}, false, now);
      }
    }
    for (auto& seat : seats) {
      if (seat.fd >= 0 && seat.deadline <= now) close_seat(seat);
    }
  }
  for (auto& seat : seats) close_seat(seat);
}

Server::Next Server::next_request(std::string& in) const {
  Next next;
  auto refuse = [&](const Response& response) {
    next.kind = Next::Kind::Answer;
    next.bytes = answer_bytes(response, false);
    next.close_after = true;
    in.clear();
    return next;
  };
  auto length = head::head_length(in);
  if (!length && in.size() <= limits_.head_bytes) return next;
  if (!length || *length > limits_.head_bytes + 4) return refuse(plain(431, "The request's head is too large."));
  auto parsed = head::parse(std::string_view(in).substr(0, *length - 4));
  if (!parsed) return refuse(plain(parsed.error().status, parsed.error().why));
  in.erase(0, *length);
  Verdict verdict;
  try {
    verdict = judge_(*parsed);
  } catch (const std::exception&) {
    return refuse(plain(500, "The request could not be answered."));
  }
  if (verdict.answer) {
    next.kind = Next::Kind::Answer;
    next.bytes = answer_bytes(*verdict.answer, parsed->method == "HEAD");
    // A body that was not read leaves no way to find the next request: such a connection closes.
    next.close_after = verdict.answer->status >= 400 || parsed->content_length > 0 || !keeps_alive(*parsed);
    if (next.close_after) in.clear();
    return next;
  }
  if (parsed->content_length > limits_.body_bytes) {
    return refuse(plain(413, fmt::format("The request's body is larger than the {} bytes one call may carry.",
                                         limits_.body_bytes)));
  }
  next.kind = Next::Kind::Work;
  next.head = std::move(*parsed);
  return next;
}

bool Server::start_work(int fd, const Head& head, std::string& rest) {
  std::lock_guard held(mutex_);
  if (stopping_) return false;
  reap_locked();
  if (workers_.size() >= limits_.workers) return false;
  auto& worker = workers_.emplace_back();
  worker.fd = fd;
  Request request;
  static_cast<Head&>(request) = head;
  try {
    worker.thread = std::thread([this, &worker, request = std::move(request), rest = std::move(rest)]() mutable {
      work(&worker, std::move(request), std::move(rest));
    });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void Server::work(Worker* worker, Request request, std::string rest) {
  const int fd = worker->fd;
  set_blocking(fd, true);
  char chunk[kReadPiece];
  // Waits until the connection has bytes to read, at most `wait`; false when none came.
  auto readable = [fd](Clock::duration wait) {
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  };
  for (;;) {
    // The body: what came with the head, then the rest as it arrives (each piece within `idle`).
    const auto length = static_cast<std::size_t>(request.content_length);
    const std::size_t first = std::min(length, rest.size());
    request.body.assign(rest, 0, first);
    rest.erase(0, first);
    request.body.reserve(length);
    while (request.body.size() < length) {
      ssize_t got = readable(limits_.idle) ? ::recv(fd, chunk, std::min(sizeof chunk, length - request.body.size()), 0) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return finish_work(worker, false, {});
      request.body.append(chunk, static_cast<std::size_t>(got));
    }

    Exchange exchange(fd);
    try {
      handler_(request, exchange);
    } catch (const std::exception&) {
      if (!exchange.answered()) exchange.respond(plain(500, "The request could not be answered."));
    }
    if (!exchange.answered()) exchange.respond(plain(500, "The request was not answered."));
    if (exchange.streaming() || !keeps_alive(request)) return finish_work(worker, false, {});

    // The page's next request on this connection is read here while it comes soon (a connection
    // that presented the token keeps its worker); a quiet connection goes back to the door.
    std::optional<Clock::time_point> due;  // the head's deadline, from its first byte
    for (;;) {
      Next next = next_request(rest);
      if (next.kind == Next::Kind::Work) {
        request = Request{};
        static_cast<Head&>(request) = std::move(next.head);
        break;
      }
      if (next.kind == Next::Kind::Answer) {
        if (!send_all(fd, next.bytes)) return finish_work(worker, false, {});
        if (next.close_after) {
          // As at the door: what the client still sends is dropped for a while before the close.
          ::shutdown(fd, SHUT_WR);
          std::size_t dropped = 0;
          for (const auto end = Clock::now() + limits_.linger; dropped <= kLingerBytes;) {
            const auto left = end - Clock::now();
            ssize_t got = left > Clock::duration::zero() && readable(left) ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            dropped += static_cast<std::size_t>(got);
          }
          return finish_work(worker, false, {});
        }
        due.reset();
        continue;
      }
      if (!due && rest.empty() && !readable(limits_.keep)) return finish_work(worker, true, std::move(rest));
      if (!due) due = Clock::now() + limits_.head_time;
      const auto left = *due - Clock::now();
      ssize_t got = left > Clock::duration::zero() && readable(left) ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return finish_work(worker, false, {});
      rest.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

void Server::finish_work(Worker* worker, bool keep, std::string rest) {
  std::lock_guard held(mutex_);
  if (keep && !stopping_) {
    returned_.push_back({worker->fd, std::move(rest)});
    if (wake_[1] >= 0) {
      char byte = 0;
      (void)!::write(wake_[1], &byte, 1);
    }
  } else {
    ::shutdown(worker->fd, SHUT_RDWR);
    ::close(worker->fd);
  }
  worker->done = true;
}

}  // namespace noxel_app::http
