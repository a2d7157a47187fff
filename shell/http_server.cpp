/*
 * Serves HTTP over loopback TCP with one accepting thread and one thread for each connection.
 * `Server::listen` binds the port, `accept_loop` starts `serve_connection` for each client, and
 * that reads requests one after another and gives each to the handler with an Exchange to answer
 * through. The mutex guards the connection list, the `done` marks and the stopping flag. `stop`
 * shuts the sockets down to wake blocked threads, then joins the acceptor before the connection
 * threads, since the acceptor can still add to the list.
 */
#include "shell/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_app::http {

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error here instead of a SIGPIPE that would end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Leaves out the blank line that ends a head, so that the caller can add its own last header
// first.
std::string head_text(int status, const Headers& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  return head;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Closed ends the connection without an answer; the other failures are answered with an error
// status first.
enum class ReadEnd { Ok, Closed, TooLarge, Bad, Unsupported };

struct ReadOutcome {
  ReadEnd end = ReadEnd::Ok;
  std::string why;
};

// Reads more bytes into `buffer`; false at the peer's close, a failure or the idle limit.
bool read_more(int fd, std::string& buffer, std::chrono::milliseconds idle) {
  pollfd waiting{fd, POLLIN, 0};
  for (;;) {
    // The idle limit covers each wait on its own, not the whole request, so a client that keeps
    // sending starts it anew with every piece.
    int ready = ::poll(&waiting, 1, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  char chunk[16384];
  for (;;) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

// Parses one request from `buffer` (reading more as needed); the bytes after it stay there.
ReadOutcome read_request(int fd, std::string& buffer, const Limits& limits, Request& request) {
  std::size_t end = std::string::npos;
  for (;;) {
    end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) break;
    // Bounds what is buffered while the end of the head has not come; the check after the loop
    // catches a long head that arrived together with its end.
    if (buffer.size() > limits.head_bytes) return {ReadEnd::TooLarge, "The request's head is too large."};
    if (!read_more(fd, buffer, limits.idle)) return {ReadEnd::Closed, {}};
  }
  if (end > limits.head_bytes) return {ReadEnd::TooLarge, "The request's head is too large."};
  std::string_view head(buffer.data(), end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first = line.find(' ');
  // Without a first space there is no second one either, so one check below covers both. For "GET
  // /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target "/a?b=1", the path "/a"
  // and the query "b=1".
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return {ReadEnd::Bad, "The request line is not understood."};
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {ReadEnd::Bad, "Only HTTP/1.1 is spoken here."};
  if (request.target.empty() || request.target.front() != '/') return {ReadEnd::Bad, "The request's target is not a path."};
  std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);

  // A head of only the request line has no line break in it, and so no headers.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return {ReadEnd::Bad, "A request header is not understood."};
    // Names are stored in lower case because `Request::header` compares them exactly.
    request.headers.emplace_back(noxel_core::text::ascii_lower(field.substr(0, colon)),
                                 std::string(trim_blanks(field.substr(colon + 1))));
  }
  // `head`, `line` and `rest` look into the buffer, so none of them may be used after this; the
  // request holds copies.
  buffer.erase(0, end + 4);

  // Without a length the end of the body would be unknown, and its bytes would be taken for the
  // next request.
  if (request.header("transfer-encoding") != nullptr) {
    return {ReadEnd::Unsupported, "Request bodies must come with a Content-Length."};
  }
  std::size_t length = 0;
  const std::string* declared = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    // A length repeated with the same text is accepted; two different texts are refused, as they
    // would put the end of the body in two places.
    if (declared != nullptr && *declared != value) return {ReadEnd::Bad, "The request has two different lengths."};
    declared = &value;
  }
  if (declared != nullptr) {
    auto [stop, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // The number must fill the whole value: "12a" stops at the "a", an empty value or "-1" does
    // not parse, and a number too big for `length` gives a range error.
    if (error != std::errc() || stop != declared->data() + declared->size()) {
      return {ReadEnd::Bad, "The request's Content-Length is not a number."};
    }
  }
  // Checked before any more is read, so a declared size over the limit is never buffered.
  if (length > limits.body_bytes) {
    return {ReadEnd::TooLarge, fmt::format("The request's body is larger than {} MiB.", limits.body_bytes >> 20)};
  }
  while (buffer.size() < length) {
    if (!read_more(fd, buffer, limits.idle)) return {ReadEnd::Closed, {}};
  }
  // Bytes past the body belong to the next request: with a length of 5, "helloGET" gives the body
  // "hello" and leaves "GET" in the buffer.
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return {};
}

// After a refusal: ends our side and reads what the client still sends (a while, a little), so
// that closing does not reset the connection before the client read the answer.
void drain_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char chunk[16384];
  std::size_t total = 0;
  pollfd waiting{fd, POLLIN, 0};
  // Stops after 4 MiB, or once the client has sent nothing for 500 ms, so a refused client cannot
  // hold the thread for an endless upload.
  while (total < (std::size_t{4} << 20) && ::poll(&waiting, 1, 500) > 0) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
}

bool keeps_alive(const Request& request) {
  const std::string* connection = request.header("connection");
  if (connection != nullptr && noxel_core::text::ascii_lower(*connection) == "close") return false;
  return true;
}

}  // namespace

// Gives the first header of that name, or null. `name` must be in lower case, and the pointer is
// good only while the request's headers stay unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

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
  // Marked before sending, so that a failed send is not followed by a second answer from
  // `serve_connection`.
  answered_ = true;
  std::string head = head_text(response.status, response.headers);
  // The length is that of the full body even when `head_only` leaves the body out. It is added
  // here, so `headers` should not carry one.
  head += fmt::format("Content-Length: {}\r\n\r\n", response.body.size());
  if (!send_all(fd_, head)) return false;
  return head_only || send_all(fd_, response.body);
}

bool Exchange::open_stream(int status, const Headers& headers) {
  answered_ = true;
  streaming_ = true;
  std::string head = head_text(status, headers);
  // A stream has no length, so only the close of the connection tells the client where it ends;
  // `streaming_` makes `serve_connection` close it after the handler returns.
  head += "Connection: close\r\n\r\n";
  return send_all(fd_, head);
}

bool Exchange::write(std::string_view bytes) { return send_all(fd_, bytes); }

bool Exchange::peer_gone(std::chrono::milliseconds wait) const {
  pollfd waiting{fd_, POLLIN | POLLRDHUP, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
  // Silence for the whole wait means the peer is still there; a failed poll counts the same.
  if (ready <= 0) return false;
  if ((waiting.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Anything the client sends on a stream is not ours to read; a peer that closed reads 0.
  char byte;
  // Peeking leaves the byte in the socket, and MSG_DONTWAIT keeps the check from blocking.
  ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Handler handler, Limits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return noxel_core::fail(fmt::format("could not open a socket: {}", std::strerror(errno)));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because `close` may change errno before the message is built.
    int error = errno;
    ::close(fd);
    return noxel_core::fail(fmt::format("The port {} on 127.0.0.1 cannot be used: {}.", port, std::strerror(error)));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // The port is read back from the socket, so for port 0 the server knows the one the system
  // chose.
  return std::unique_ptr<Server>(new Server(fd, ntohs(address.sin_port), std::move(handler), limits));
}

Server::Server(int listener, std::uint16_t port, Handler handler, Limits limits)
    : listener_(listener), port_(port), handler_(std::move(handler)), limits_(limits) {
  // Without the pipe the accept loop still notices a stop, but only when its one-second poll runs
  // out.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() { stop(); }

// Waits for running handlers to finish, so it must not be called from one: that thread would have
// to join itself. A repeated call returns at once.
void Server::stop() {
  {
    std::lock_guard held(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& connection : connections_) {
      // Wakes a thread blocked in reading or sending. A connection that is done has closed its
      // descriptor, and the number may already belong to another file.
      if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  if (wake_[1] >= 0) {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> ending;
  {
    std::lock_guard held(mutex_);
    // Taken out of the list and joined without the mutex, which the connection threads need in
    // order to finish. Swapping a list does not move its elements, so their pointers stay good.
    ending.swap(connections_);
  }
  for (auto& connection : ending) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// The caller holds the mutex. Joining under it does not block for long, because a thread sets
// `done` as its last step before it releases the lock.
void Server::reap_locked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::accept_loop() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second limit also lets finished connections be reaped while no new client comes.
    int ready = ::poll(waiting, wake_[0] >= 0 ? 2 : 1, 1000);
    {
      std::lock_guard held(mutex_);
      if (stopping_) return;
      reap_locked();
    }
    if (ready <= 0 || (waiting[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard held(mutex_);
    // A stop since the check above has already gone through the list, so a connection added now
    // would not be shut down by it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (connections_.size() >= limits_.connections) {
      Exchange busy(fd);
      busy.respond({503, {{"Connection", "close"}}, "Too many connections are open."});
      ::close(fd);
      continue;
    }
    // The thread keeps a pointer to its element, which a list leaves in place as others come and
    // go. `fd` is set before the thread starts, because the thread reads it without the lock.
    auto& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve_connection(&connection); });
  }
}

void Server::serve_connection(Connection* connection) {
  const int fd = connection->fd;
  // Lives as long as the connection, so bytes that came early for the next request are kept
  // between rounds.
  std::string buffer;
  for (;;) {
    Request request;
    ReadOutcome read = read_request(fd, buffer, limits_, request);
    if (read.end != ReadEnd::Ok) {
      if (read.end != ReadEnd::Closed) {
        // The method is still empty when the head itself was too large, which gives 431; once it
        // is parsed, the body was the cause, which gives 413.
        int status = read.end == ReadEnd::TooLarge ? (request.method.empty() ? 431 : 413)
                     : read.end == ReadEnd::Unsupported ? 501
                                                        : 400;
        Exchange refused(fd);
        refused.respond({status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, read.why});
        drain_before_close(fd);
      }
      break;
    }
    Exchange exchange(fd);
    try {
      handler_(request, exchange);
    } catch (const std::exception&) {
      // If the handler had already begun an answer, a second head would land in the middle of it,
      // so nothing more is sent.
      if (!exchange.answered()) {
        exchange.respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "The request could not be answered."});
      }
    }
    if (!exchange.answered()) {
      exchange.respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "The request was not answered."});
    }
    if (exchange.streaming() || !keeps_alive(request)) break;
    std::lock_guard held(mutex_);
    if (stopping_) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Closing and marking happen under one lock, so `stop` never shuts down a descriptor number that
  // has been given to something else.
  std::lock_guard held(mutex_);
  ::close(fd);
  connection->done = true;
}

}  // namespace noxel_app::http
