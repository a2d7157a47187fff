// The GitHub and Notion sender: carries out one approved write over a `WriteTransport` (the
// host-limited HTTPS client) with a key read through the credentials interface (the keyring).
//
// A GitHub write becomes a new branch from the repository's default branch with one commit per
// file; a Notion write becomes a new page under its parent, or a section appended to the parent.
// Requests go strictly one after another and are never retried; a failure ends the send where it
// stands and nothing is undone. The key travels only in the Authorization header: it is never
// written to a file, a log or a message. The sender keeps no state and writes nothing to disk.
//
// The page id and block functions that the proposal checks share with the sender live in
// outbound/notion.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outbound/notion.hpp"
#include "outbound/writes.hpp"
#include "sources/connector.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

// A request header, sent as given: (name, value).
using Header = std::pair<std::string, std::string>;

// An answer of any status, its body read as JSON (null when the body is not JSON).
struct Answer {
  std::uint16_t status = 0;
  json::Value body;
};

// One HTTPS request. Every status, 4xx and 5xx included, is an answer; only a request that could
// not be made or an answer that could not be read is an error sentence.
class WriteTransport {
 public:
  virtual ~WriteTransport() = default;
  // `method` is "GET" (no body), "POST", "PUT" or "PATCH"; the headers are sent in list order;
  // the body is sent as compact JSON.
  virtual Result<Answer> send(std::string_view method, std::string_view url, const std::vector<Header>& headers,
                              const std::optional<json::Value>& body) const = 0;
};

inline constexpr std::string_view kGithubKey = "github-write";
inline constexpr std::string_view kNotionKey = "notion-write";

// The sender of one write. Borrows the transport and the credentials for one send.
struct Remote final : Sender {
  Remote(const WriteTransport& via, const connector::Credentials& keys) : transport(via), credentials(keys) {}

  SendOutcome send(const Kind& kind) const override;
  SendOutcome github(const Kind::Github& write) const;
  SendOutcome notion(const Kind::Notion& write) const;

  const WriteTransport& transport;
  // Asked once per send, before any request; only the credential's secret is used.
  const connector::Credentials& credentials;
};

// A status that the calling step did not expect, as a failure: 401/403 refused key, 404
// `not_found`, 429 rate limit and 5xx unavailable (both Transient), otherwise refused, with the
// answer's `message` when it has one.
SendOutcome answer(std::string_view service, std::uint16_t status, const json::Value& body,
                   std::string_view not_found);

// Standard base64 with "=" padding and no line breaks.
std::string base64(std::string_view bytes);

// The text with every byte outside A-Z a-z 0-9 - . _ ~ / written as %XX (upper-case hex), for a
// request path.
std::string encode_path(std::string_view text);

}  // namespace noxel_core::writes
