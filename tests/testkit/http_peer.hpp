// A small HTTP/1.1 client over one loopback connection, for tests and benchmarks of a server of
// ours: raw requests, answers with a Content-Length body, and streamed answers read as
// server-sent events. Nothing here reaches beyond this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// One request's bytes: the method, the target, the headers as given, a Content-Length for a body.
inline std::string http_request(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

class HttpPeer {
 public:
  explicit HttpPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~HttpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Ends this side's sending (the server reads the end); answers can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads one whole answer (its body by Content-Length); none on a close or after `wait`.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto reply = read_head(wait);
    if (!reply) return std::nullopt;
    std::size_t length = 0;
    if (auto declared = reply->header("content-length")) length = std::strtoull(declared->c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!fill(wait)) return std::nullopt;
    }
    reply->body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Reads the status line and headers only (a streamed answer's body follows).
  std::optional<HttpReply> read_head(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(wait)) return std::nullopt;
    }
    HttpReply reply;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    std::size_t space = status_line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    reply.status = std::atoi(status_line.c_str() + space + 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string field = head.substr(at, next - at);
      at = next + 2;
      std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value = field.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(name, value == std::string::npos ? std::string() : field.substr(value));
    }
    return reply;
  }

  // The next block of a streamed answer (the text up to a blank line), as it stands: comments and
  // `retry:` lines included. None on a close or after `wait`.
  std::optional<std::string> read_block(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) == std::string::npos) {
      if (!fill(wait)) return std::nullopt;
    }
    std::string block = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return block;
  }

  // The next server-sent event of a streamed answer as (id, data); comments and `retry:` lines
  // are skipped. None on a close or after `wait`.
  std::optional<std::pair<std::string, std::string>> read_event(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      std::optional<std::string> block = read_block(wait);
      if (!block) return std::nullopt;
      std::pair<std::string, std::string> event;
      bool has_data = false;
      std::size_t at = 0;
      while (at <= block->size()) {
        std::size_t next = block->find('\n', at);
        if (next == std::string::npos) next = block->size();
        std::string_view line(block->data() + at, next - at);
        at = next + 1;
        if (line.starts_with("id: ")) event.first = std::string(line.substr(4));
        if (line.starts_with("data: ")) {
          event.second = std::string(line.substr(6));
          has_data = true;
        }
      }
      if (has_data) return event;
    }
  }

  // Whether the server closed the connection (within `wait`).
  bool closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (;;) {
      if (!fill(wait)) return last_read_closed_;
    }
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    last_read_closed_ = false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[16384];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      last_read_closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool last_read_closed_ = false;
};

}  // namespace testkit
