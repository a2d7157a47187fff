/*
 * Turns a connector name and a path into one authorised HTTPS GET and sorts the answer into a body
 * or a typed failure. Two maps keyed by name hold the fixed description and the block state. A
 * read checks name, block, path, credential and scopes in that order, and reaches the network
 * after all of them. A scope outside the spec's list, or a 401 or 403 answer, writes the block
 * state from inside the read; later reads stop there until an unblock or a new registration clears
 * it.
 */
#include "sources/connector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/hosts.hpp"
#include "util/text.hpp"

namespace noxel_core::connector {

// Defined out of line, which gives each interface one source file that holds its virtual table.
Transport::~Transport() = default;
Credentials::~Credentials() = default;

namespace {

// How many characters of a refused path a `BadPath` keeps.
constexpr std::size_t kPathShown = 40;

std::string writing_scope_reason(std::string_view scope) {
  return fmt::format("the credential carries {}, which can write. Use a read-only credential", scope);
}

std::string refused_reason(std::uint16_t status) {
  return fmt::format("the credential was refused with status {}. Replace it and unblock", status);
}

// Plain ranges keep the test independent of the locale and refuse bytes above 0x7F: the two bytes
// of an accented letter both fail. Space, "#" and backslash are refused by being absent from the
// list.
bool allowed_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/-_.~%:@,=&?+").find(c) != std::string_view::npos;
}

// "%2e", "%2f" or "%5c" in any case: an encoded ".", "/" or "\".
bool encoded_separator(std::string_view s) {
  // Two characters must follow the percent sign, so a cut-off "%2" at the end is passed over and
  // nothing is read past the view.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    const char hi = s[i + 1];
    // Setting bit 0x20 lowers an ASCII letter: 'E' (0x45) becomes 'e' (0x65). The first digit has
    // no case and is compared as it stands.
    const char lo = static_cast<char>(s[i + 2] | 0x20);
    if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c')) return true;
  }
  return false;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::string_view kind_name(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::UnknownConnector: return "UnknownConnector";
    case Failure::Kind::Blocked: return "Blocked";
    case Failure::Kind::NoCredential: return "NoCredential";
    case Failure::Kind::UnreadableCredential: return "UnreadableCredential";
    case Failure::Kind::NotReadOnly: return "NotReadOnly";
    case Failure::Kind::BadPath: return "BadPath";
    case Failure::Kind::Revoked: return "Revoked";
    case Failure::Kind::RateLimited: return "RateLimited";
    case Failure::Kind::Unavailable: return "Unavailable";
    case Failure::Kind::NotFound: return "NotFound";
    case Failure::Kind::Network: return "Network";
  }
  return "Unknown";
}

Failure with_text(Failure::Kind kind, std::string text) { return Failure{kind, std::move(text), 0}; }
Failure with_status(Failure::Kind kind, std::uint16_t status) { return Failure{kind, {}, status}; }
Failure bare(Failure::Kind kind) { return Failure{kind, {}, 0}; }

}  // namespace

std::string Failure::to_string() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case Kind::UnknownConnector:
    case Kind::Blocked:
    case Kind::NotReadOnly:
    case Kind::BadPath:
    case Kind::Network:
    case Kind::UnreadableCredential:
      // Quoting keeps a quote or a line break in outside text from spoiling the message around it.
      out += '(' + text::debug_quote(text) + ')';
      break;
    case Kind::Revoked:
    case Kind::Unavailable:
      out += fmt::format("({})", status);
      break;
    case Kind::NoCredential:
    case Kind::RateLimited:
    case Kind::NotFound:
      break;
  }
  return out;
}

std::vector<Spec> builtin_specs() {
  return {
      Spec{"github",
           std::string(hosts::kGitHubApi),
           "github",
           {"contents:read", "metadata:read"},
           {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}}},
      Spec{"notion", std::string(hosts::kNotionApi), "notion", {"read_content"}, {{"Notion-Version", "2026-03-11"}}},
  };
}

bool path_allowed(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  // These tests cover the query too, so "/a?x=.." is refused.
  if (path.find("://") != std::string_view::npos || path.find("..") != std::string_view::npos ||
      path.find("//") != std::string_view::npos)
    return false;
  if (!std::ranges::all_of(path, allowed_path_char)) return false;
  // Without a "?" the whole path is examined. "/a?x=%2e" passes because the part examined is "/a";
  // "/a%5cb?x=1" does not.
  return !encoded_separator(path.substr(0, path.find('?')));
}

Connectors Connectors::builtin() {
  Connectors registry;
  // The temporary list lives until the loop ends, so its specs can be moved out.
  for (auto& spec : builtin_specs()) registry.register_connector(std::move(spec));
  return registry;
}

void Connectors::register_connector(Spec spec) {
  // Copied first, because the spec is moved away below while its name is still needed as the key
  // of both maps.
  std::string name = spec.name;
  states_.insert_or_assign(name, std::nullopt);
  specs_.insert_or_assign(std::move(name), std::move(spec));
}

void Connectors::block(std::string_view name, std::string reason) {
  auto it = states_.find(name);
  if (it == states_.end()) it = states_.emplace(std::string(name), std::nullopt).first;
  it->second = std::move(reason);
}

bool Connectors::unblock(std::string_view name) {
  auto it = states_.find(name);
  if (it == states_.end()) return false;
  // The entry stays with an empty reason, so a second unblock also answers true.
  it->second.reset();
  return true;
}

std::optional<std::string> Connectors::blocked(std::string_view name) const {
  auto it = states_.find(name);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, Failure> Connectors::read(const Transport& transport, const Credentials& credentials,
                                                     std::string_view name, std::string_view path) {
  auto spec_it = specs_.find(name);
  if (spec_it == specs_.end()) return std::unexpected(with_text(Failure::Kind::UnknownConnector, std::string(name)));
  const Spec& spec = spec_it->second;
  // Tested before the path, so a blocked connector answers `Blocked` even for a bad path.
  if (auto reason = blocked(name)) return std::unexpected(with_text(Failure::Kind::Blocked, std::move(*reason)));
  if (!path_allowed(path)) return std::unexpected(with_text(Failure::Kind::BadPath, text::cut(path, kPathShown)));

  auto looked_up = credentials.get(spec.credential);
  // The outer result says whether the store could be read, the inner optional whether it holds the
  // credential.
  if (!looked_up) return std::unexpected(with_text(Failure::Kind::UnreadableCredential, std::move(looked_up.error())));
  auto& credential = *looked_up;
  if (!credential) return std::unexpected(bare(Failure::Kind::NoCredential));
  // A scope missing from the list counts as writing, whatever it is, and the first such scope ends
  // the read. A credential that declares no scopes passes.
  for (const auto& scope : credential->scopes) {
    if (std::ranges::find(spec.read_scopes, scope) != spec.read_scopes.end()) continue;
    block(name, writing_scope_reason(scope));
    return std::unexpected(with_text(Failure::Kind::NotReadOnly, scope));
  }

  Request request;
  // The path check guarantees a leading "/", without which the path could run on into the host
  // name.
  request.url = fmt::format("https://{}{}", spec.host, path);
  request.headers.emplace_back("Authorization", "Bearer " + credential->secret);
  // The default is left out when the spec brings its own, so that two Accept headers are not sent.
  const bool own_accept =
      std::ranges::any_of(spec.headers, [](const Header& h) { return iequals_ascii(h.first, "accept"); });
  if (!own_accept) request.headers.emplace_back("Accept", "application/json, text/plain");
  request.headers.insert(request.headers.end(), spec.headers.begin(), spec.headers.end());

  auto answer = transport.get(request);
  if (!answer) return std::unexpected(with_text(Failure::Kind::Network, std::move(answer.error().text)));
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) return std::move(answer->body);
  if (status == 401 || status == 403) {
    block(name, refused_reason(status));
    return std::unexpected(with_status(Failure::Kind::Revoked, status));
  }
  if (status == 404) return std::unexpected(bare(Failure::Kind::NotFound));
  if (status == 429) return std::unexpected(bare(Failure::Kind::RateLimited));
  // Redirects end here too: a 302 gives `Unavailable(302)` and no block.
  return std::unexpected(with_status(Failure::Kind::Unavailable, status));
}

}  // namespace noxel_core::connector
