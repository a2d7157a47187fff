#include "code/preview.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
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
#include "util/http_door.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_core::preview {

struct Server {
  folder::Folder root;  // opened at start: every file is reached below it, whatever its path becomes
  std::string token;
  std::uint16_t port = 0;

  std::unique_ptr<http_door::Door> door;  // owns the listener and reads the heads; its run ends at `stop`

  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // the door's run has ended and the listener is closed
};

namespace {

constexpr std::size_t kPreviewHeadEnough = 8192;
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

std::string preview_response_head(const Response& response) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Security-Policy: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Connection: close\r\n\r\n",
      response.status, reason(response.status), response.type, response.length, kContentSecurityPolicy);
}

// Writes the head, then the body; a peer that went away ends it quietly.
void preview_write(http_door::Exchange& exchange, const Response& response) {
  if (exchange.send(preview_response_head(response))) exchange.send(response.body);
}

// An answer with an empty body, given at the door.
http_door::Verdict preview_refusal(std::uint16_t status) {
  http_door::Answer answer;
  answer.head = preview_response_head(plain(status));
  return http_door::Verdict::answering(std::move(answer));
}

// The name below the served folder that a request path below the token names, or the status of
// the refusal. Every entry is looked at below the open folder without following a link.
std::expected<std::string, std::uint16_t> resolve(const folder::Folder& root, std::string_view request_path) {
  const std::string decoded = text::percent_decode(request_path);
  if (!text::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::unexpected(404);
  for (std::size_t i = 0; i < decoded.size(); ++i)
    if (text::percent_escape_at(decoded, i)) return std::unexpected(404);
  if (decoded.find('\\') != std::string::npos || decoded.starts_with('/')) return std::unexpected(404);

  std::string_view rest = decoded;
  bool folder_asked = rest.empty();
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
    folder_asked = true;
  }

  // What the entry at a name is, a link as a link (the served folder itself for no name); false
  // when nothing can be looked at there.
  struct stat st {};
  auto look = [&](const std::string& name) {
    auto seen = name.empty() ? fd::status(root.get()) : root.look(name);
    if (seen) st = *seen;
    return seen.has_value();
  };
  std::string current;
  if (!rest.empty()) {
    std::size_t from = 0;
    while (true) {
      std::size_t slash = rest.find('/', from);
      std::string_view segment = rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
      if (segment.empty() || segment == "." || segment == "..") return std::unexpected(404);
      if (!current.empty()) current += '/';
      current += segment;
      if (!look(current) || S_ISLNK(st.st_mode)) return std::unexpected(404);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  }

  if (!look(current)) return std::unexpected(404);
  if (S_ISDIR(st.st_mode)) {
    const std::string page = current.empty() ? std::string("index.html") : current + "/index.html";
    if (!look(page)) return std::unexpected(403);
    if (S_ISLNK(st.st_mode)) return std::unexpected(404);
    if (!S_ISREG(st.st_mode)) return std::unexpected(403);
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxServedBytes) return std::unexpected(413);
    return page;
  }
  if (folder_asked || !S_ISREG(st.st_mode)) return std::unexpected(404);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxServedBytes) return std::unexpected(413);
  return current;
}

// The file answer for the path after the token (on a thread of its own: it reads the disk). The
// file is read through the served folder, never through a link, so one swapped in since the look
// is refused.
Response preview_respond_file(const Server& server, std::string_view method, std::string_view rest) {
  auto file = resolve(server.root, rest);
  if (!file) return plain(file.error());
  auto bytes = server.root.read(*file, fd::ReadLimit{static_cast<std::size_t>(kMaxServedBytes)});
  if (!bytes) return plain(bytes.error().kind == fd::ReadError::TooLarge ? 413 : 404);

  Response response{std::string(content_type(fs::path(*file))), std::move(*bytes), 0, 200};
  response.length = response.body.size();
  if (method == "HEAD") response.body.clear();
  return response;
}

std::string_view host_of(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line.find(':') == 4 && text::ascii_lower(line.substr(0, 4)) == "host") return text::trim(line.substr(5));
  }
  return {};
}

// Judges a request head at the door: the request line, the method, the Host and the token are
// answered from the head; a path below the token is work, which reads the file. Whatever arrived
// is the request, however its reading ended: at its blank line, at the head's limit, at the
// peer's end or at the deadline.
http_door::Verdict preview_judge(const Server& server, const http_door::Arrival& arrival) {
  const std::string text = text::valid_utf8(arrival.bytes);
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
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return preview_refusal(400);
  const std::string_view method = parts[0];
  const std::string_view target = parts[1];
  if (method != "GET" && method != "HEAD") return preview_refusal(405);
  const std::string_view host = host_of(lines);
  if (host != fmt::format("127.0.0.1:{}", server.port) && host != fmt::format("localhost:{}", server.port))
    return preview_refusal(403);

  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.starts_with('/')) return preview_refusal(404);
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos || path.substr(1, slash - 1) != server.token) return preview_refusal(404);

  http_door::Work work;
  work.run = [&server, asked = std::string(method), below = std::string(path.substr(slash + 1))](
                 http_door::Exchange& exchange, std::string) {
    preview_write(exchange, preview_respond_file(server, asked, below));
    return false;  // one request per connection
  };
  return http_door::Verdict::working(std::move(work));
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
  server->root = TRY(folder::Folder::open_following(folder));

  auto bound = http_door::listen_loopback(0, SOMAXCONN);
  if (!bound) return fail(oserror::text(bound.error()));
  server->port = bound->port;

  auto random_source = options.random_source ? options.random_source : random::random_bytes;
  std::string bytes = TRY(random_source(kPreviewTokenBytes));
  if (bytes.size() != kPreviewTokenBytes)
    return fail(fmt::format("the random source gave {} of {} bytes", bytes.size(), kPreviewTokenBytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    server->token += kDigits[byte >> 4];
    server->token += kDigits[byte & 0xF];
  }

  http_door::Limits limits;
  limits.head_bytes = kPreviewHeadEnough;
  limits.body_bytes = 0;
  limits.seats = options.max_connections;
  limits.workers = options.max_connections;
  limits.head_time = options.head_time;
  Server* served = server.get();
  server->door = TRY(http_door::Door::open(std::move(bound->fd), limits, {},
                                           [served](const http_door::Arrival& arrival) { return preview_judge(*served, arrival); }));
  try {
    std::thread([server] {
      server->door->run();  // closes the listener as it ends
      std::lock_guard lock(server->mutex);
      server->ended = true;
      server->ended_signal.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(oserror::text(e.code()));
  }
  return Preview(server->token, server->port, server);
}

std::string Preview::url() const { return fmt::format("http://127.0.0.1:{}/{}/", port_, token_); }

void Preview::stop() const {
  if (!server_) return;
  server_->door->stop();
  std::unique_lock lock(server_->mutex);
  server_->ended_signal.wait(lock, [this] { return server_->ended; });
}

}  // namespace noxel_core::preview
