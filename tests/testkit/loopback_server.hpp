// Small HTTP servers on 127.0.0.1 for tests of network clients: plain HTTP or real TLS with a
// certificate from a throw-away certificate authority made at run time. Nothing here reaches
// beyond this machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A certificate authority made for one test run, and a server certificate for 127.0.0.1 signed
// by it (also valid for the names one.example and two.example, which tests pin to it). Everything
// is PEM text.
struct TestCa {
  std::string ca_pem;    // the authority's certificate: the trust anchor a client is given
  std::string cert_pem;  // the server's certificate (subject alternative name IP 127.0.0.1)
  std::string key_pem;   // the server's private key

  static TestCa make();
};

// One request as the server read it.
struct Received {
  std::string method;
  std::string target;  // the path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool has_body = false;  // Content-Length or Transfer-Encoding was sent

  // The first header of that name (ASCII case ignored), or none.
  std::optional<std::string> header(const std::string& name) const;
};

// What the server does with a request: send these bytes and close, or (nullopt) stay silent and
// keep the connection open until the server stops.
using Handler = std::function<std::optional<std::string>(const Received&)>;

// A complete HTTP/1.1 answer with Content-Length and "Connection: close".
std::string answer(int status, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

class LoopbackServer {
 public:
  // Plain HTTP.
  explicit LoopbackServer(Handler handler);
  // TLS with the test authority's server certificate.
  LoopbackServer(const TestCa& ca, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the host entry a client is given.
  std::string host() const;
  // "http://127.0.0.1:PORT" or "https://..." followed by the path.
  std::string url(const std::string& path) const;

  // The requests read so far, in arrival order.
  std::vector<Received> requests() const;
  // The number of connections accepted so far (also those that never sent a request).
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Tls;
  void start();
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then closed).
std::uint16_t closed_port();

// Sends `request` to 127.0.0.1:port as a client, closes the sending side and reads the answer to
// its end; "connect failed" when nothing listens there.
std::string loopback_exchange(std::uint16_t port, const std::string& request);

// A listener on 127.0.0.1 that never accepts and whose queue is full, so a new connection
// attempt hangs in its handshake until the client gives up.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // "127.0.0.1:PORT".
  std::string host() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testkit
