// Web addresses a person types for a page to read, and the test that keeps the page reader on
// the public internet.
//
// `parse` accepts only an https (or http, read as https) address of a public site name: no IP
// numbers, ports or user information, no single-label or private top-level names. `is_public_ip`
// tells whether a resolved network address may be connected to; every address a site name
// resolves to passes through `keep_public` before any connection is made, so a public name that
// points into a private network is treated as a name that does not exist.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hosts.hpp"
#include "util/result.hpp"

struct sockaddr;

namespace noxel_core::webpage {

struct Address {
  // Always "https://{host}{path and query}", with "/" when there is no path or query.
  std::string address;
  // What followed the first '#', without it; empty when there was none.
  std::string fragment;
};

// Checks a typed address; the error is the sentence to show. Pure.
Result<Address> parse(std::string_view typed);

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// True for a public internet address: not private, loopback, link-local, shared (carrier-grade
// NAT), documentation, benchmarking, protocol-assignment, 6to4 relay, multicast, reserved or
// broadcast. IPv6 forms that carry an IPv4 address (IPv4-compatible, IPv4-mapped, the NAT64
// prefix 64:ff9b::/96 and 6to4) are judged by the IPv4 address they carry.
bool is_public_ip(const Ipv4& ip);
bool is_public_ip(const Ipv6& ip);
// The same for a numeric address in text (dotted IPv4 or IPv6); false when the text is neither.
bool is_public_ip(std::string_view numeric);
// The same for a socket address of family AF_INET or AF_INET6; false for any other family.
bool is_public_ip(const sockaddr* address);

// At most this many resolved addresses are kept for one connection.
inline constexpr std::size_t kMaxAddresses = 16;

// Resolves a host name to numeric addresses (text, in the resolver's order), or fails with the
// resolver's sentence.
using Resolver = std::function<Result<std::vector<std::string>>(std::string_view host)>;

// The failure given for a host none of whose addresses may be reached, worded as the network
// client words a name that does not resolve.
std::string not_found(std::string_view host);

// Resolves `host` and keeps the public addresses in the resolver's order (at most
// kMaxAddresses). A resolver failure is given unchanged; no public address at all is
// `not_found(host)`.
Result<std::vector<std::string>> resolve_public(const Resolver& resolver, std::string_view host);
// The same with another test of which addresses to keep (only the tests use another).
Result<std::vector<std::string>> resolve_public(const Resolver& resolver, std::string_view host,
                                                const std::function<bool(std::string_view)>& keep);

// The platform's resolver (getaddrinfo), given at most `limit`: a name it does not find is
// `not_found(host)`, running out of time is the time-out sentence.
Result<std::vector<std::string>> system_resolve(std::string_view host, std::chrono::milliseconds limit);

// One answer of a GET, whatever its status.
struct Fetched {
  std::uint16_t status = 0;
  // The "location" and "content-type" headers; a header is absent when it is missing or holds a
  // byte other than a tab or visible ASCII.
  std::optional<std::string> location;
  std::string content_type;
  // Read only for status 200, at most kMaxPageBody bytes; empty otherwise.
  std::string body;
};

// The most page body read, in bytes (25 MiB).
inline constexpr std::size_t kMaxPageBody = 26'214'400;

// One GET of one address, redirects not followed.
class Fetch {
 public:
  virtual ~Fetch();
  virtual Result<Fetched> get(std::string_view address) const = 0;
};

// The one client that may reach any public host, and nothing else.
//
// The address must pass `parse`. Its host is resolved under the time limit through
// `resolve_public`, and only the public addresses are handed to the HTTP library (pinned for the
// connection); every address the library then connects to is checked again as its socket opens,
// so a name whose answer changes between the check and the connection is refused. https only, no
// proxy (also when the environment names one), no cookies, no redirect followed (a 3xx comes back
// as an answer), 30 seconds for the whole request, 25 MiB of body. Exactly two headers are sent
// besides the library's own: User-Agent and Accept. A fetch in progress ends within about a second
// once the program's quitting switch is thrown (util/quitting.hpp).
class PublicWeb final : public Fetch {
 public:
  static PublicWeb make();

  PublicWeb(PublicWeb&&) noexcept;
  PublicWeb& operator=(PublicWeb&&) noexcept;
  ~PublicWeb() override;

  Result<Fetched> get(std::string_view address) const override;

 private:
  friend class PublicWebTestAccess;  // defined only by the tests: loopback servers
  using AddressFilter = std::function<bool(const sockaddr*)>;
  using TextFilter = std::function<bool(std::string_view)>;

  PublicWeb(Resolver resolver, TextFilter keep, AddressFilter connect, std::uint16_t port, std::string trust_pem,
            std::chrono::milliseconds timeout);

  Resolver resolver_;
  TextFilter keep_;
  AddressFilter connect_;
  std::uint16_t port_ = 443;
  std::string trust_pem_;
  std::chrono::milliseconds timeout_{30'000};
};

// ---- Reading one page into a source ----

// The web host of shared Google Docs, Sheets and Slides, and Google's account sign-in host.
inline constexpr std::string_view kGoogleDocsHost = hosts::kGoogleDocs;
inline constexpr std::string_view kGoogleSignInHost = hosts::kGoogleSignIn;

// A shared Google document named by its web address.
struct GoogleDoc {
  std::string kind;        // "document", "spreadsheets" or "presentation"
  std::string id;          // letters, digits, '-' and '_'
  std::string parameters;  // "{query}&{fragment}", either part empty when absent
};

// The Google document an address names ("https://docs.google.com/{kind}/.../d/{id}..."), or none;
// a published-to-web address (id "e") is none. Pure.
std::optional<GoogleDoc> google_doc(std::string_view address);

// The plain-text (documents, presentations) or CSV (spreadsheets, with the sheet number given as
// gid= in the query or the fragment) export address of a Google document; any other address
// unchanged. Pure.
std::string export_url(std::string_view address);

// The host part: every leading "https://" dropped, then the text up to the first '/' or '?'.
std::string host_of(std::string_view address);

// A short name from the address's path: the last non-empty path piece cut at its last '.';
// "page" when there is no path or the cut leaves nothing.
std::string path_name(std::string_view address);

// A file-name piece: ASCII lower case, letters and digits kept, every run of other characters one
// '-', no '-' at either end, at most `maximum` characters.
std::string slug(std::string_view text, std::size_t maximum);

// A page ready to become a source.
struct Page {
  std::string name;    // the file name; its extension decides how the file is read
  std::string bytes;
  std::string origin;  // the address the source came from
  std::vector<std::string> notes;
};

// Reads the one page a person typed the address of: checks it, fetches it (a Google document
// through its export address), follows at most five redirects itself, each target checked like a
// typed address, and turns the answer into a source file by its media type: HTML as text with its
// title (and a note counting hidden text left out), text and Markdown with a "Page:" line, CSV,
// PDF and JSON unchanged. Every refusal is one sentence. At most six requests.
Result<Page> fetch_page(std::string_view typed, const Fetch& fetcher);

}  // namespace noxel_core::webpage
