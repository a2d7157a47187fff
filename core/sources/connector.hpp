// How readers of outside content and the provider checks reach the network and the keyring.
//
// Nothing that reads a web address or a stored key opens a connection or talks to the keyring
// itself: it is handed a `Transport` (one GET) and a `Credentials` (one named secret) by its
// caller. The host-limited HTTPS client implements `Transport`; the keychain implements
// `Credentials`; tests pass objects that answer from memory.
//
// The interfaces keep no state of their own. Their operations are const, and an implementation
// may be called from several threads at once.
//
// `Connectors` is the registry of the read-only connectors (GitHub, Notion): each is registered
// once with a fixed host, the name of its credential, the scopes a read-only credential may carry
// and the headers its API needs. Before every read it checks the path and the credential's
// declared scopes; a credential that could write, or one the service refuses, blocks the
// connector until the person unblocks it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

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

// What `Credentials::get` answers.
using Lookup = Result<std::optional<Credential>>;

class Credentials {
 public:
  virtual ~Credentials();
  // The credential stored under the name (a keyring account name), or none when none is stored:
  // each caller says what is missing itself. When the store cannot be read (not reachable, or
  // locked), a credential may well be stored: that is the error, with the sentence that says so,
  // and no caller may send a request as if there were none.
  virtual Lookup get(std::string_view name) const = 0;
};


// ---- Read-only connectors ----

// A connector's fixed description; every text is a constant of the program.
struct Spec {
  std::string name;                      // the connector's name ("github")
  std::string host;                      // the API host every request goes to
  std::string credential;                // the name `Credentials::get` finds its credential under
  std::vector<std::string> read_scopes;  // the scopes a read-only credential may carry
  std::vector<Header> headers;           // added to every request, in this order
};

// The two connectors registered at start-up, in this order: github, then notion.
std::vector<Spec> builtin_specs();

// Why a read failed. Kinds with a value carry it in `text` (a name, a reason, a scope, a path's
// first 40 characters, the transport's description) or in `status`.
struct Failure {
  enum class Kind {
    UnknownConnector,  // text: the name asked for
    Blocked,           // text: the stored reason
    NoCredential,
    UnreadableCredential,  // text: why the store could not be read
    NotReadOnly,       // text: the offending scope
    BadPath,           // text: the path's first 40 characters
    Revoked,           // status: 401 or 403
    RateLimited,
    Unavailable,       // status: any other answer outside 200 to 299
    NotFound,
    Network,           // text: why no answer came
  };
  Kind kind = Kind::UnknownConnector;
  std::string text;
  std::uint16_t status = 0;

  // The form callers put into their messages: the kind's name, followed for a kind with a value
  // by the value in parentheses, a text quoted with backslash escapes, a status in decimal:
  // `NotReadOnly("issues:write")`, `Revoked(401)`, `NoCredential`.
  std::string to_string() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The registry. It has no lock of its own: the application keeps it behind the connectors lock
// and holds that lock for a whole read, so a block is never lost between a read and an unblock.
// States live in memory only; every start begins unblocked.
class Connectors {
 public:
  // A registry holding the built-in connectors, both unblocked.
  static Connectors builtin();

  // Stores the connector under its name, replacing an earlier one, and unblocks that name.
  void register_connector(Spec spec);
  // Blocks the name with the reason (also a name no connector has).
  void block(std::string_view name, std::string reason);
  // Clears the name's block and answers true when the name has a state; otherwise changes
  // nothing and answers false.
  bool unblock(std::string_view name);
  // The reason the name is blocked, or none while it may read (or is unknown).
  std::optional<std::string> blocked(std::string_view name) const;

  // Reads `path` (beginning with "/", query allowed) from the named connector's host with its
  // credential. The body of any 2xx answer is given as it came: it is outside text, read on the
  // person's behalf, and enters a project only as a source that passes the injection guard.
  // A credential declaring a writing scope, or a 401 or 403 answer, blocks the connector; a
  // blocked connector answers `Blocked` without reading the credential or calling the network.
  std::expected<std::string, Failure> read(const Transport& transport, const Credentials& credentials,
                                           std::string_view name, std::string_view path);

 private:
  std::map<std::string, Spec, std::less<>> specs_;
  // name -> the blocked reason; none while the connector may read.
  std::map<std::string, std::optional<std::string>, std::less<>> states_;
};

// Whether a connector may request `path`: non-empty, starting with "/" (not "//"), free of "://",
// ".." and "//", made only of ASCII letters, digits and "/-_.~%:@,=&?+", and without an encoded
// dot, slash or backslash (%2e, %2f, %5c in any case) before the first "?", which would let a
// server that decodes before routing see a different path.
bool path_allowed(std::string_view path);

}  // namespace noxel_core::connector
