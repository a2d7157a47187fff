// A small HTTP/1.1 server on the loopback address for the browser mode: one thread per
// connection (a call that runs for minutes holds only its own connection), requests with a
// Content-Length body, keep-alive, and answers that are either whole or streamed until the
// connection closes (server-sent events). It binds 127.0.0.1 only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace noxel_app::http {

using noxel_core::Result;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it
  Headers headers;     // names in lower case, in order
  std::string body;

  // The first header of that lower-case name, or none.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The reason phrase of a status code.
std::string_view reason(int status);

// The way back to the client for one request: one whole answer, or a stream.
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

// Handles one request on its connection's thread; it may block (the connection waits).
using Handler = std::function<void(const Request&, Exchange&)>;

struct Limits {
  std::size_t head_bytes = 64 * 1024;
  std::size_t body_bytes = std::size_t{512} * 1024 * 1024;
  std::size_t connections = 128;
  // How long a kept-alive connection may wait for its next request, and a request for its bytes.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

class Server {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and serves on threads of its own. Fails with a
  // sentence when the port cannot be had.
  static Result<std::unique_ptr<Server>> listen(std::uint16_t port, Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting, closes every connection and waits for their threads.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  Server(int listener, std::uint16_t port, Handler handler, Limits limits);
  void accept_loop();
  void serve_connection(Connection* connection);
  void reap_locked();

  int listener_;
  int wake_[2] = {-1, -1};
  std::uint16_t port_;
  Handler handler_;
  Limits limits_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace noxel_app::http
