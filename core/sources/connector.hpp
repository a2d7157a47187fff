// How readers of outside content and the provider checks reach the network and the keyring.
//
// Nothing that reads a web address or a stored key opens a connection or talks to the keyring
// itself: it is handed a `Transport` (one GET) and a `Credentials` (one named secret) by its
// caller. The host-limited HTTPS client implements `Transport`; the keychain implements
// `Credentials`; tests pass objects that answer from memory.
//
// The interfaces keep no state of their own. Their operations are const, and an implementation
// may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noxel_core::connector {

// A request header, sent as given: (name, value).
using Header = std::pair<std::string, std::string>;

// One GET: the full address and the headers to send, in this order.
struct Request {
  std::string url;
  std::vector<Header> headers;
};

// The answer to a GET, whatever its status.
struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// Why no answer came.
struct TransportError {
  enum Kind { Network };
  Kind kind = Network;
  std::string text;

  static TransportError network(std::string text) { return {Network, std::move(text)}; }
};

class Transport {
 public:
  virtual ~Transport();
  // One GET of the request's url with exactly its headers (besides the client's own). Any status
  // is an answer; only when no answer comes is this an error.
  virtual std::expected<Response, TransportError> get(const Request& request) const = 0;
};

// A named secret and the scopes it declares (may be empty).
struct Credential {
  std::string secret;
  std::vector<std::string> scopes;

  friend bool operator==(const Credential&, const Credential&) = default;
};

class Credentials {
 public:
  virtual ~Credentials();
  // The credential stored under the name (a keyring account name), or none when it is missing or
  // cannot be read. Why it is missing is not passed on: each caller says what is missing itself.
  virtual std::optional<Credential> get(std::string_view name) const = 0;
};

}  // namespace noxel_core::connector
