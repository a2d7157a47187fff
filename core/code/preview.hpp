// The local preview server: serves one prototype folder read-only over plain HTTP/1.1 on
// 127.0.0.1, so the person can open a prototype that passed its checks in the browser.
//
// Only GET and HEAD are answered, only with the right Host header (127.0.0.1:{port} or
// localhost:{port}, which keeps other web pages from reaching it through a rebound name), and only
// below a path token of 32 random hexadecimal digits. Paths are resolved strictly: percent-decoded
// once, and refused when they are not UTF-8, hold a NUL, a backslash, a doubly encoded byte, an
// empty, "." or ".." segment, or a symbolic link at any level. Every answer carries the same
// strict content security policy and closes the connection.
//
// The server is the loopback door (util/http_door) on a thread of its own: it reads every request
// head without a thread per connection and answers the request line, the method, the Host and the
// token from the head; a file below the token is read and sent on a short-lived thread of its own.
// At most `max_connections` wait at the door for their heads, and as many files are sent at once.
// A head is read until its blank line, until 8,192 bytes have come, until the peer stops sending
// or until `head_time` (one deadline for the whole head) has passed; whatever came is the request
// and is answered. A connection that the door's seats cannot hold is closed without an answer:
// connections that never send a head cannot keep the person's own browser out, since they make
// room only among themselves. `stop` closes the listener before it returns:
// from then on the port refuses connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace noxel_core::preview {

namespace fs = std::filesystem;

// Named files larger than this are answered with 413.
inline constexpr std::uintmax_t kMaxServedBytes = 20ull * 1024 * 1024;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "worker-src 'none'; object-src 'none'; base-uri 'none'";

struct Options {
  // Connections waiting for their heads at once, and files sent at once.
  std::size_t max_connections = 32;
  // How long a connection may take to send its whole request head.
  std::chrono::milliseconds head_time{10'000};
  // Where the 16 bytes of the path token come from; `start` fails when they cannot be had.
  std::function<Result<std::string>(std::size_t)> random_source;
};

struct Server;  // the state shared by the handle, the accept thread and the connections

class Preview {
 public:
  // Serves `folder` (made canonical now) on a port the system chooses. Fails with the system's
  // error text when the folder cannot be made canonical or the listener cannot be set up, or with
  // the random source's error when the token cannot be made.
  static Result<Preview> start(const fs::path& folder, Options options = {});

  // "http://127.0.0.1:{port}/{token}/".
  std::string url() const;
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  // Ends the server: the listener is closed when this returns; connections already being served
  // finish their one request. Calling it again does nothing. Dropping a Preview does not stop it.
  void stop() const;

 private:
  Preview(std::string token, std::uint16_t port, std::shared_ptr<Server> server)
      : token_(std::move(token)), port_(port), server_(std::move(server)) {}

  std::string token_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Server> server_;
};

// The content type served for a file name, by its extension (case-sensitive).
std::string_view content_type(const fs::path& file);

}  // namespace noxel_core::preview
