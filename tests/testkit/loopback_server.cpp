#include "testkit/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testkit {

namespace {

// Callers fail in either OpenSSL or a system call, so the message carries both the oldest queued
// OpenSSL error and errno; only one of the two need be relevant.
[[noreturn]] void die(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf + " / " + std::strerror(errno));
}

// Frees an OpenSSL object at the end of its scope, also when a later step throws. A null pointer
// throws from the constructor, so a finished Owned holds a real object and Free never sees null.
// Copying is barred because two owners would free twice.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* raw) : p(raw) {
    if (!p) die("allocation failed");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return p; }
};

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// `value` is in OpenSSL's configuration syntax. The context names both certificates because "hash"
// is computed from the subject's key and "keyid" is copied from the issuer, so those must be
// filled in before this call. X509_add_ext stores a copy, hence the free at the end.
void add_extension(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("certificate extension");
  X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
}

// Sets all but the issuer, the extensions and the signature, which the caller adds in that order.
// Version 2 means X.509 v3, as the field counts from zero, and extensions need v3. Validity starts
// an hour ago, so a slightly slow clock still accepts it, and ends 172,800 seconds (two days) from
// now.
void fill(X509* cert, EVP_PKEY* key, long serial, const char* common_name) {
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) die("writing a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so the server can load it
  // without a prompt.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) die("writing a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Folds ASCII letters only, whatever the locale: 'H' (72) becomes 'h' (104).
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// SSL_write has no counterpart to MSG_NOSIGNAL, so a client that hangs up early could end the test
// process with SIGPIPE. The setting holds for the whole process and is made once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

TestCa TestCa::make() {
  // Shared by all calls, so no two certificates in a run have the same serial: the first call uses
  // 1000 and 1001.
  static std::atomic<long> serial{1000};
  Key ca_key(EVP_EC_gen("P-256"));
  Cert ca(X509_new());
  fill(ca.get(), ca_key.get(), serial++, "Fernhive throw-away test authority");
  // The authority is its own issuer, which makes it a root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers every field and extension, so signing comes last.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) die("signing the authority");

  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  fill(cert.get(), key.get(), serial++, "127.0.0.1");
  // Must equal the authority's subject, or a client cannot link the two certificates.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(ca.get(), cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(ca.get(), cert.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host they asked for against these entries; the IP entry is what makes the
  // addresses from `url` verify.
  add_extension(ca.get(), cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:one.example,DNS:two.example");
  add_extension(ca.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) die("signing the server certificate");

  // The authority's private key is not handed out and is freed here, so nothing further can be
  // signed by it.
  return TestCa{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

// Gives the first match when a header is repeated.
std::optional<std::string> Received::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (equal_ignoring_case(n, name)) return v;
  return std::nullopt;
}

// Content-Length and Connection are added here, so callers leave them out of `headers`. Closing
// fits `serve`, which handles one request per connection.
std::string answer(int status, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// A null `tls_` is what marks a plain HTTP server; `url` and `serve` both branch on it.
struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// `mutex` guards `workers` and `open`. `open` holds the sockets still being served, so the
// destructor can wake workers blocked on them.
struct LoopbackServer::Threads {
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::set<int> open;
};

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) { start(); }

LoopbackServer::LoopbackServer(const TestCa& ca, Handler handler) : handler_(std::move(handler)) {
  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) die("TLS context");
  Bio cert_bio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Bio key_bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local certificate and key may be freed on return.
  if (SSL_CTX_use_certificate(tls_->ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, key.get()) != 1)
    die("TLS certificate");
  start();
}

void LoopbackServer::start() {
  ignore_sigpipe();
  threads_ = std::make_unique<Threads>();
  if (pipe(stop_pipe_) != 0) die("pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the sockets and the pipe at once. Clients can connect even
  // before it runs, because the socket is already listening.
  threads_->acceptor = std::thread([this] { accept_loop(); });
}

// The order matters. The byte is never read, so the pipe stays readable for every thread that
// polls it. Once the acceptor is joined no worker can be added, so the list can be walked without
// the lock. The lock must be released before joining, because each worker takes it in `finish`.
// The descriptors go last, when no thread uses them. A handler that does not return holds this up.
LoopbackServer::~LoopbackServer() {
  if (write(stop_pipe_[1], "x", 1) < 0) { /* the threads also stop on shutdown below */ }
  if (threads_->acceptor.joinable()) threads_->acceptor.join();
  {
    std::lock_guard lock(threads_->mutex);
    for (int fd : threads_->open) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_->workers) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string LoopbackServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + host() + path;
}

// Returns a copy, as workers may still be adding. A request is recorded before its handler runs,
// so a client that has its answer will find its request here.
std::vector<Received> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted connections, including those that later fail the TLS handshake or never send
    // a full request.
    ++connections_;
    // Held over both steps, so the destructor sees the socket and its worker together.
    std::lock_guard lock(threads_->mutex);
    threads_->open.insert(fd);
    threads_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  SSL* ssl = nullptr;
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      // Taken off the list before the close: the kernel may reuse the number at once, and the
      // destructor must not shut down someone else's socket.
      std::lock_guard lock(threads_->mutex);
      threads_->open.erase(fd);
    }
    close(fd);
  };
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // Cleared so that `finish` skips SSL_shutdown, which must not follow a failed handshake.
      ssl = nullptr;
      return finish();
    }
  }
  auto read_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(fd, buf, static_cast<std::size_t>(n), 0));
  };
  auto write_all = [&](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // SSL_write takes an int length, so large answers go in pieces: 150,000 bytes are offered as
      // 65,536, 65,536 and 18,928 if each is taken whole.
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
      int n = ssl ? SSL_write(ssl, bytes.data() + done, chunk)
                  : static_cast<int>(send(fd, bytes.data() + done, static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };

  std::string data;
  char buf[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = read_some(buf, sizeof buf);
    if (n <= 0) return finish();
    data.append(buf, static_cast<std::size_t>(n));
  }
  Received r;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  r.method = request_line.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving two characters from 4: "/a".
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  // Reads do not stop at the blank line, so the start of the body may already be here.
  std::string body = data.substr(head_end + 4);
  if (auto length = r.header("Content-Length")) {
    r.has_body = true;
    std::size_t want = std::stoul(*length);
    while (body.size() < want) {
      int n = read_some(buf, sizeof buf);
      // A client that stops early still gets its request recorded, with the shorter body.
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
  } else if (r.header("Transfer-Encoding")) {
    r.has_body = true;
  }
  r.body = body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }
  // Called without a lock, so handlers for different connections can run at the same time.
  if (auto reply = handler_(r)) {
    write_all(*reply);
  } else {
    // Silent: hold the connection until the server stops or the client goes away.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents) break;
      if (fds[0].revents) {
        // Reads and drops what arrives, or poll would keep returning at once; zero or less means
        // the client has gone.
        int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
      }
    }
  }
  finish();
}

// The port was free a moment ago and nothing listens on it, so a connection is refused. Nothing
// reserves it after the close, so use it soon.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends the bytes as given, so a test can try malformed requests. It reads until the peer closes,
// so it suits servers that close after answering.
std::string loopback_exchange(std::uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

StalledListener::StalledListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 0) != 0)
    die("stalled listener");
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A queue of length 0 holds one finished handshake; a few more attempts fill what is left.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even when the queue is full. Results are ignored,
    // as unfinished attempts are expected, and the sockets stay open to keep their places.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) close(fd);
  close(fd_);
}

std::string StalledListener::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testkit
