#include "code/preview.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_core::preview {

struct Server {
  fs::path root;  // canonical, fixed at start
  std::string token;
  std::uint16_t port = 0;
  std::size_t max_connections = 0;
  std::chrono::milliseconds head_time{0};

  fd::Fd listener;  // closed by the accept thread when it ends
  fd::Fd wake;      // an eventfd that `stop` signals; closed with the Server
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> active{0};

  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // the accept thread has closed the listener

  // The connections still waiting for their heads, oldest first (guarded by `mutex`). A
  // connection leaves the list (under the lock) before its socket closes, so a socket pushed out
  // by the accept thread is always still its own.
  struct Waiting {
    int socket = -1;
    bool pushed_out = false;
  };
  std::deque<std::shared_ptr<Waiting>> waiting;
};

namespace {

constexpr std::size_t kPreviewHeadEnough = 8192;
constexpr std::size_t kPreviewReadPiece = 1024;
constexpr std::size_t kPreviewTokenBytes = 16;
constexpr std::string_view kPreviewPlainType = "text/plain; charset=utf-8";

struct Response {
  std::string type;
  std::string body;
  std::uint64_t length = 0;
  std::uint16_t status = 200;
};

Response plain(std::uint16_t status) { return Response{std::string(kPreviewPlainType), {}, 0, status}; }

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// Sends every byte; a peer that went away ends it quietly (no SIGPIPE).
void send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_response(int socket, const Response& response) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Security-Policy: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Connection: close\r\n\r\n",
      response.status, reason(response.status), response.type, response.length, kContentSecurityPolicy);
  send_all(socket, head);
  send_all(socket, response.body);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_escape_at(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// "%" and two hex digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (percent_escape_at(s, i)) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The file that a request path below the token names, or the status of the refusal.
std::expected<fs::path, std::uint16_t> resolve(const fs::path& served_root, std::string_view request_path) {
  const std::string decoded = percent_decode(request_path);
  if (!text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::unexpected(404);
  for (std::size_t i = 0; i < decoded.size(); ++i)
    if (percent_escape_at(decoded, i)) return std::unexpected(404);
  if (decoded.find('\\') != std::string::npos || decoded.starts_with('/')) return std::unexpected(404);

  std::error_code ec;
  const fs::path root = fs::canonical(served_root, ec);
  if (ec) return std::unexpected(404);

  std::string_view rest = decoded;
  bool folder_asked = rest.empty();
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
    folder_asked = true;
  }

  struct stat st;
  fs::path current = root;
  if (!rest.empty()) {
    std::size_t from = 0;
    while (true) {
      std::size_t slash = rest.find('/', from);
      std::string_view segment = rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
      if (segment.empty() || segment == "." || segment == "..") return std::unexpected(404);
      current /= std::string(segment);
      if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::unexpected(404);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  }

  if (::lstat(current.c_str(), &st) != 0) return std::unexpected(404);
  if (S_ISDIR(st.st_mode)) {
    fs::path page = current / "index.html";
    if (::lstat(page.c_str(), &st) != 0) return std::unexpected(403);
    if (S_ISLNK(st.st_mode)) return std::unexpected(404);
    if (!S_ISREG(st.st_mode)) return std::unexpected(403);
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxServedBytes) return std::unexpected(413);
    return page;
  }
  if (folder_asked || !S_ISREG(st.st_mode)) return std::unexpected(404);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxServedBytes) return std::unexpected(413);
  fs::path real = fs::canonical(current, ec);
  if (ec || !inside(real, root)) return std::unexpected(404);
  return current;
}

Response respond(const Server& server, std::string_view method, std::string_view target, std::string_view host) {
  if (method != "GET" && method != "HEAD") return plain(405);
  if (host != fmt::format("127.0.0.1:{}", server.port) && host != fmt::format("localhost:{}", server.port))
    return plain(403);

  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.starts_with('/')) return plain(404);
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos || path.substr(1, slash - 1) != server.token) return plain(404);

  auto file = resolve(server.root, path.substr(slash + 1));
  if (!file) return plain(file.error());
  auto bytes = fd::read_regular(*file, fd::ReadLimit{static_cast<std::size_t>(kMaxServedBytes)});
  if (!bytes) return plain(bytes.error().kind == fd::ReadError::TooLarge ? 413 : 404);

  Response response{std::string(content_type(*file)), std::move(*bytes), 0, 200};
  response.length = response.body.size();
  if (method == "HEAD") response.body.clear();
  return response;
}

// The request head, or nothing when it did not arrive in time. A peer that closes early or a
// failed read ends the head with what came so far.
std::optional<std::string> read_head(int socket, std::chrono::milliseconds head_time) {
  const auto deadline = std::chrono::steady_clock::now() + head_time;
  std::string head;
  char piece[kPreviewReadPiece];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kPreviewHeadEnough) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{socket, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    if (polled == 0) continue;  // the deadline is checked above
    ssize_t n = ::read(socket, piece, sizeof piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    head.append(piece, static_cast<std::size_t>(n));
  }
  return head;
}

std::string_view host_of(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line.find(':') == 4 && text::ascii_lower(line.substr(0, 4)) == "host") return text::trim(line.substr(5));
  }
  return {};
}

void handle(const std::shared_ptr<Server>& server, int raw_socket, const std::shared_ptr<Server::Waiting>& waiting) {
  fd::Fd socket(raw_socket);
  auto head = read_head(socket.get(), server->head_time);
  {
    std::lock_guard lock(server->mutex);
    if (waiting->pushed_out) return;  // made room for a newcomer: closed without an answer
    std::erase(server->waiting, waiting);
  }
  if (!head) return;  // too slow: closed without an answer

  const std::string text = text::valid_utf8(*head);
  std::vector<std::string_view> lines;
  std::string_view all = text;
  while (true) {
    std::size_t end = all.find("\r\n");
    lines.push_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 2);
  }

  std::vector<std::string_view> parts;
  std::string_view request_line = lines.front();
  while (true) {
    std::size_t space = request_line.find(' ');
    parts.push_back(request_line.substr(0, space));
    if (space == std::string_view::npos) break;
    request_line.remove_prefix(space + 1);
  }
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) {
    write_response(socket.get(), plain(400));
    return;
  }
  write_response(socket.get(), respond(*server, parts[0], parts[1], host_of(lines)));
}

void accept_loop(const std::shared_ptr<Server>& server) {
  while (true) {
    pollfd watched[2] = {{server->listener.get(), POLLIN, 0}, {server->wake.get(), POLLIN, 0}};
    int polled = ::poll(watched, 2, -1);
    if (server->stopping.load()) break;
    if (polled <= 0 || !(watched[0].revents & POLLIN)) continue;

    int connection = ::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (server->stopping.load()) {
      ::close(connection);
      break;
    }
    auto waiting = std::make_shared<Server::Waiting>();
    waiting->socket = connection;
    {
      std::lock_guard lock(server->mutex);
      if (server->active.load() >= server->max_connections) {
        if (server->waiting.empty()) {
          ::close(connection);  // full of answers: closed at once, so the accept thread never waits
          continue;
        }
        // The connection that has waited longest for its head makes room.
        server->waiting.front()->pushed_out = true;
        ::shutdown(server->waiting.front()->socket, SHUT_RDWR);
        server->waiting.pop_front();
      }
      server->waiting.push_back(waiting);
    }
    server->active.fetch_add(1);
    try {
      std::thread([server, connection, waiting] {
        handle(server, connection, waiting);
        server->active.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      server->active.fetch_sub(1);
      std::lock_guard lock(server->mutex);
      std::erase(server->waiting, waiting);
      ::close(connection);
    }
  }
  server->listener.reset();
  std::lock_guard lock(server->mutex);
  server->ended = true;
  server->ended_signal.notify_all();
}

}  // namespace

std::string_view content_type(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".md" || extension == ".txt" || extension == ".csv") return kPreviewPlainType;
  if (extension == ".json") return "application/json";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  if (extension == ".ico") return "image/x-icon";
  if (extension == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

Result<Preview> Preview::start(const fs::path& folder, Options options) {
  auto server = std::make_shared<Server>();
  std::error_code ec;
  server->root = fs::canonical(folder, ec);
  if (ec) return fail(oserror::text(ec));

  server->listener = fd::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->listener.ok()) return fail(oserror::last());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(server->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listener.get(), SOMAXCONN) != 0)
    return fail(oserror::last());
  socklen_t length = sizeof address;
  if (::getsockname(server->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(oserror::last());
  server->port = ntohs(address.sin_port);

  auto random_source = options.random_source ? options.random_source : random::random_bytes;
  std::string bytes = TRY(random_source(kPreviewTokenBytes));
  if (bytes.size() != kPreviewTokenBytes)
    return fail(fmt::format("the random source gave {} of {} bytes", bytes.size(), kPreviewTokenBytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    server->token += kDigits[byte >> 4];
    server->token += kDigits[byte & 0xF];
  }

  server->max_connections = options.max_connections;
  server->head_time = options.head_time;
  server->wake = fd::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake.ok()) return fail(oserror::last());
  try {
    std::thread([server] { accept_loop(server); }).detach();
  } catch (const std::system_error& e) {
    return fail(oserror::text(e.code()));
  }
  return Preview(server->token, server->port, server);
}

std::string Preview::url() const { return fmt::format("http://127.0.0.1:{}/{}/", port_, token_); }

void Preview::stop() const {
  if (!server_) return;
  server_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(server_->wake.get(), &one, sizeof one);
  std::unique_lock lock(server_->mutex);
  server_->ended_signal.wait(lock, [this] { return server_->ended; });
}

}  // namespace noxel_core::preview
