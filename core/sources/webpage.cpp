/*
 * Turns an address typed by a person into the text or bytes of one page. parse reduces the input
 * to an https address on a named host. PublicWeb::get resolves that host, keeps the IP addresses
 * its text filter accepts, pins them for libcurl and judges the address once more when a socket is
 * opened. fetch_page drives both, follows redirects itself so that each new target goes through
 * parse and the fetcher again, and shapes the final answer into a Page. Failures travel as Result
 * values whose sentences are worded for the person who asked.
 */
#include "sources/webpage.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sources/curl_easy.hpp"
#include "sources/reader.hpp"
#include "sources/webtext.hpp"
#include "util/text.hpp"

namespace noxel_core::webpage {
namespace {

// Counted in bytes of the trimmed input; exactly 2048 is still accepted.
constexpr std::size_t kMaxLength = 2048;

// Compared with the whole last label after lower-casing, so entries must be lower case and without
// a dot. A name such as app.localhost is caught here, while a lone localhost already fails for
// having a single label.
constexpr std::string_view kPrivateTopLevel[] = {"lan",     "arpa",    "corp",     "home",     "test",
                                                 "local",   "private", "invalid",  "internal", "intranet",
                                                 "localhost", "localdomain"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view as well, so input that begins with a colon takes the scheme branch in
// parse. The top label is known to be non-empty by the time it is tested.
bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_letter); }

// The text in double quotes, with a backslash before any double quote or backslash.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Refusing empty labels is also what rejects a name with two dots in a row, since the split in
// parse yields an empty piece between them. Underscores are refused too.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; });
}

std::uint32_t v4_value(const Ipv4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

// Takes four bytes from `at` on without a bounds check, so `at` may be at most 12.
Ipv4 v4_at(const Ipv6& ip, std::size_t at) { return {ip[at], ip[at + 1], ip[at + 2], ip[at + 3]}; }

bool in_v4(std::uint32_t ip, std::uint32_t net, int bits) {
  // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == net;
}

// The first `bits` bits of the address equal those of `prefix`.
bool in_v6(const Ipv6& ip, const Ipv6& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    // Bits are counted from the most significant one of the first byte: bit 9 is byte 1, shift 6.
    // With a 10-bit prefix fe80, the address febf::1 therefore matches, as only the top two bits
    // of its second byte are compared.
    int byte = i / 8;
    int shift = 7 - i % 8;
    if (((ip[byte] >> shift) & 1) != ((prefix[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

Result<Address> parse(std::string_view typed) {
  std::string_view s = text::trim(typed);
  if (s.empty()) return fail("type or paste the address of a web page");
  if (s.size() > kMaxLength) return fail("the address is longer than 2048 characters");
  // There is no step in the loop header because next_scalar moves pos. Decoding before the ASCII
  // test lets a control character from 0x80 to 0x9F get the message about control characters
  // instead of the one about encoding.
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = text::next_scalar(s, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c))
      return fail("the address has spaces or control characters");
  }
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and the
  // comparison would never hold.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return fail("the address has characters outside ASCII. Use the encoded form of the address");

  if (std::size_t sep = s.find("://"); sep != std::string_view::npos) {
    std::string scheme = text::ascii_lower(s.substr(0, sep));
    if (scheme != "http" && scheme != "https")
      return fail(fmt::format("{}:// is not a web address. Use an https address", scheme));
    s.remove_prefix(sep + 3);
  } else {
    // Without "://", letters alone before a colon are taken for a scheme, as in mailto:. In
    // example.com:8080 the part before the colon has a dot, so it passes here and is refused later
    // with the message about ports.
    std::string_view head = s.substr(0, s.find_first_of("#/?"));
    if (std::size_t colon = head.find(':'); colon != std::string_view::npos && all_letters(head.substr(0, colon)))
      return fail(fmt::format("{}: is not a web address. Use an https address", head.substr(0, colon)));
  }

  std::string fragment;
  // The fragment is cut off first, so that a slash, colon or @ inside it cannot be mistaken for
  // part of the host or path.
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  std::size_t path_at = std::min(s.find_first_of("/?"), s.size());
  std::string_view authority = s.substr(0, path_at);
  std::string_view rest = s.substr(path_at);

  // An authority can be empty here, as when a slash follows the scheme at once, and front() on an
  // empty view is undefined. Such input is refused further down, where the host is found empty.
  if (!authority.empty()) {
    if (authority.find('@') != std::string_view::npos)
      return fail("the address has user information (a name or password before the host)");
    // Tested before the colon, since a bracketed IPv6 address has colons of its own and would be
    // reported as a port.
    if (authority.front() == '[') return fail("an address given as an IP number is not allowed. Use the site's name");
  }
  if (authority.find(':') != std::string_view::npos) return fail("an address with a port is not allowed");

  // A trailing dot is legal in a full domain name, but left in place it would give an empty last
  // label and fail the label check.
  std::string_view bare = authority;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  std::string host = text::ascii_lower(bare);
  // These are views into host, which must not be changed or moved while they are in use.
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    labels.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // At least two labels are required, so a bare machine name such as "router" is refused.
  if (host.empty() || labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), valid_label))
    return fail(fmt::format("{} is not a public web site name", quote_text(authority)));

  std::string_view top = labels.back();
  bool named = top.starts_with("xn--") || all_letters(top);
  if (!named || std::find(std::begin(kPrivateTopLevel), std::end(kPrivateTopLevel), top) != std::end(kPrivateTopLevel))
    return fail(fmt::format("{} is not a public web site name, or is an address on a private network", host));

  return Address{fmt::format("https://{}{}", host, rest.empty() ? std::string_view("/") : rest), std::move(fragment)};
}

// Works by exclusion: an address in none of the listed ranges counts as public.
bool is_public_ip(const Ipv4& ip) {
  struct Range {
    std::uint32_t net;
    int bits;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 3},   // multicast, reserved, broadcast
  };
  std::uint32_t v = v4_value(ip);
  return std::none_of(std::begin(kRanges), std::end(kRanges), [v](const Range& r) { return in_v4(v, r.net, r.bits); });
}

// The prefixes below give just their leading bytes; the rest of each array is zero, and the bit
// count passed to in_v6 says how much is compared.
bool is_public_ip(const Ipv6& ip) {
  static constexpr Ipv6 kZero{};
  static constexpr Ipv6 kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr Ipv6 kNat64{0x00, 0x64, 0xff, 0x9b};
  static constexpr Ipv6 k6to4{0x20, 0x02};
  static constexpr Ipv6 kUniqueLocal{0xfc};
  static constexpr Ipv6 kLinkLocal{0xfe, 0x80};
  static constexpr Ipv6 kMulticast{0xff};
  static constexpr Ipv6 kDocumentation{0x20, 0x01, 0x0d, 0xb8};
  static constexpr Ipv6 kDiscard{0x01, 0x00};

  Ipv6 loopback{};
  loopback[15] = 1;
  if (ip == kZero || ip == loopback) return false;
  if (in_v6(ip, kZero, 96) || in_v6(ip, kMapped, 96) || in_v6(ip, kNat64, 96)) return is_public_ip(v4_at(ip, 12));
  if (in_v6(ip, k6to4, 16)) return is_public_ip(v4_at(ip, 2));
  if (in_v6(ip, kUniqueLocal, 7) || in_v6(ip, kLinkLocal, 10) || in_v6(ip, kMulticast, 8) ||
      in_v6(ip, kDocumentation, 32) || in_v6(ip, kDiscard, 64))
    return false;
  return true;
}

// The copy supplies the terminating null that inet_pton needs. Text that is neither form of IP
// address, a host name for instance, counts as not public.
bool is_public_ip(std::string_view numeric) {
  std::string s(numeric);
  Ipv4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return is_public_ip(v4);
  Ipv6 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return is_public_ip(v6);
  return false;
}

// The pointer must refer to storage as large as the structure for its family, because that many
// bytes are copied. The address fields are in network order, so their bytes go into Ipv4 and Ipv6
// without swapping. Null and other families are refused.
bool is_public_ip(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    Ipv4 v4;
    std::memcpy(v4.data(), &in.sin_addr, v4.size());
    return is_public_ip(v4);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    Ipv6 v6;
    std::memcpy(v6.data(), &in6.sin6_addr, v6.size());
    return is_public_ip(v6);
  }
  return false;
}

// Used both for a look-up that fails and for one whose addresses were all filtered out, so the two
// read the same to the caller.
std::string not_found(std::string_view host) { return fmt::format("Could not resolve host: {}", host); }

// The lambda selects the text overload; is_public_ip on its own would be ambiguous because it has
// several.
Result<std::vector<std::string>> resolve_public(const Resolver& resolver, std::string_view host) {
  return resolve_public(resolver, host, [](std::string_view ip) { return is_public_ip(ip); });
}

// Keeps the resolver's order and drops refused addresses one by one, so a host with one private
// and one public address is still reachable through the public one. Refused addresses do not count
// toward kMaxAddresses. A successful result holds at least one address.
Result<std::vector<std::string>> resolve_public(const Resolver& resolver, std::string_view host,
                                                const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> all = TRY(resolver(host));
  std::vector<std::string> kept;
  for (auto& address : all) {
    if (kept.size() == kMaxAddresses) break;
    if (keep(address)) kept.push_back(std::move(address));
  }
  if (kept.empty()) return fail(not_found(host));
  return kept;
}

}  // namespace noxel_core::webpage

// ---- The public fetcher -------------------------------------------------------------------------

namespace noxel_core::webpage {
namespace {

// Passed on through data() as a C string, so it must stay a view of a whole literal.
constexpr std::string_view kUserAgent = "NOXEL (reads one page a person asked for)";
constexpr std::string_view kAccept = "Accept: text/html, text/plain, text/csv, application/json, application/pdf";

using curl_easy::describe;
using curl_easy::request_failed;

// A header value as sent, or nothing when it holds a byte other than a tab or visible ASCII.
std::optional<std::string> clean_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // One unacceptable byte discards the whole value; nothing is stripped out of the middle. For a
  // Location header this ends in the same error as a redirect without one.
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  return std::string(value);
}

// The state one request shares with its libcurl callbacks, which get it as their user pointer. It
// must outlive curl_easy_perform. handle and connect are borrowed, not owned.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<bool(const sockaddr*)>* connect = nullptr;
  // The headers of the last header block.
  std::optional<std::string> location;
  std::optional<std::string> content_type;
  // Set even when clean_value rejects the value, so the first header of a name counts and a later
  // duplicate cannot take its place.
  bool location_seen = false;
  bool content_type_seen = false;
  // Limits the page while it arrives; get reads too_long afterwards to tell an oversized page from
  // other failures.
  curl_easy::Body body{kMaxPageBody};
  bool skipped_body = false;  // a status other than 200: the body is left unread

  void new_header_block() {
    location.reset();
    content_type.reset();
    location_seen = false;
    content_type_seen = false;
  }
};

// Returns the full byte count on each path, because libcurl aborts the transfer on any other
// number. Lines that are neither a status line nor a field are passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  curl_easy::HeaderLine line = curl_easy::read_header_line(data, n);
  if (line.kind == curl_easy::HeaderLine::Kind::status) {
    // A new header block (after an interim answer): only the last one counts.
    t->new_header_block();
    return n;
  }
  if (line.kind != curl_easy::HeaderLine::Kind::field) return n;
  std::string name = text::ascii_lower(line.name);
  if (name == "location" && !t->location_seen) {
    t->location_seen = true;
    t->location = clean_value(line.value);
  } else if (name == "content-type" && !t->content_type_seen) {
    t->content_type_seen = true;
    t->content_type = clean_value(line.value);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The headers are complete before the first body byte arrives, so the status read here is that
  // of the answer the body belongs to.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->skipped_body = true;
    return 0;  // stops the transfer; the answer itself is kept
  }
  return t->body.append(data, n);
}

// libcurl calls this before it connects, with the address it is about to use, so the filter judges
// the real target and not only the text from the look-up. Returning CURL_SOCKET_BAD makes that
// connection attempt fail.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  if (!(*t->connect)(&address->addr)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

}  // namespace

Result<std::vector<std::string>> system_resolve(std::string_view host, std::chrono::milliseconds limit) {
  // The mutex guards done and result, which the look-up thread writes and the caller reads.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result = std::vector<std::string>{};
  };
  // Owned jointly by the caller and the thread, so a look-up that ends after the caller has left
  // still writes to live memory. The thread gets its own copy of the host name for the same
  // reason.
  auto state = std::make_shared<State>();
  // The look-up runs on a thread of its own so that the caller can stop waiting at the limit;
  // a look-up that outlives the wait finishes on its own and is dropped.
  std::thread([state, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would typically list each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Result<std::vector<std::string>> result = std::vector<std::string>{};
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      result = fail(not_found(name));
    } else {
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        // Entries of other families leave raw null and are skipped. If nothing remains, the result
        // is an empty list and not an error; resolve_public turns that into its own failure.
        if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
        // Drops repeats while keeping the system's order, which is the order the addresses are
        // later handed to libcurl.
        if (std::find(result->begin(), result->end(), text) == result->end()) result->emplace_back(text);
      }
    }
    if (found != nullptr) freeaddrinfo(found);
    // The list is finished before the lock is taken, so the lock is held just for the hand-over.
    std::lock_guard lock(state->m);
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->m);
  // Testing done covers both a look-up that ended before the wait began and wake-ups without
  // cause.
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; }))
    return fail(fmt::format("Resolving timed out after {} milliseconds", limit.count()));
  return state->result;
}

Fetch::~Fetch() = default;

// The two filters judge the same addresses at two moments: `keep` sees the text after the look-up,
// `connect` the socket address at connection time. An address must pass both to be used. `timeout`
// covers look-up and transfer together.
PublicWeb::PublicWeb(Resolver resolver, TextFilter keep, AddressFilter connect, std::uint16_t port,
                     std::string trust_pem, std::chrono::milliseconds timeout)
    : resolver_(std::move(resolver)),
      keep_(std::move(keep)),
      connect_(std::move(connect)),
      port_(port),
      trust_pem_(std::move(trust_pem)),
      timeout_(timeout) {}

// Applies the is_public_ip rules in both filters, with port 443 and an empty trust_pem. The
// look-up may use up the whole 30 seconds, which would leave the transfer the minimum that get
// sets.
PublicWeb PublicWeb::make() {
  static constexpr std::chrono::milliseconds kLimit{30'000};
  return PublicWeb([](std::string_view host) { return system_resolve(host, kLimit); },
                   [](std::string_view ip) { return is_public_ip(ip); },
                   [](const sockaddr* address) { return is_public_ip(address); }, 443, std::string(), kLimit);
}

PublicWeb::PublicWeb(PublicWeb&&) noexcept = default;
PublicWeb& PublicWeb::operator=(PublicWeb&&) noexcept = default;
PublicWeb::~PublicWeb() = default;

// An answer with any status other than 200 is a success here, with an empty body; fetch_page
// decides what the status means. Errors are kept for refused addresses, failed look-ups, requests
// that got no answer and pages that could not be read in full.
Result<Fetched> PublicWeb::get(std::string_view address) const {
  Address checked = TRY(parse(address));
  auto started = std::chrono::steady_clock::now();
  std::string host = host_of(checked.address);
  auto addresses = resolve_public(resolver_, host, keep_);
  if (!addresses) return fail(request_failed(addresses.error()));
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Time spent on the look-up is taken from the total: 1,200 ms of 30,000 leaves 28,800. The floor
  // of 1 matters because libcurl takes a timeout of 0 as no limit.
  long left_ms = static_cast<long>(std::max<std::int64_t>(1, (timeout_ - spent).count()));

  // Only the kept addresses are given to the library for this host and port.
  std::string pinned = fmt::format("{}:{}:", host, port_);
  // Builds the host:port:address,address form that CURLOPT_RESOLVE expects. IPv6 addresses go in
  // brackets to keep their colons apart from the separators.
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& ip = (*addresses)[i];
    if (i > 0) pinned += ',';
    pinned += ip.find(':') != std::string::npos ? fmt::format("[{}]", ip) : ip;
  }

  // Has to come before the first easy handle is created.
  curl_easy::global_init();
  curl_easy::Handle easy;
  curl_easy::Slist resolve;
  curl_easy::Slist headers;
  if (easy.h == nullptr || !resolve.add(pinned) || !headers.add(kAccept))
    return fail(request_failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));

  std::string url(address);
  // libcurl holds plain pointers to this object and to the error buffer below, so both must stay
  // in scope until the transfer has ended.
  Transfer t;
  t.handle = easy.h;
  t.connect = &connect_;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy::set_common(h, {.errors = errors,
                            .protocols = "https",
                            .timeout = std::chrono::milliseconds(left_ms),
                            .trust_pem = trust_pem_,
                            .user_agent = kUserAgent.data(),
                            .headers = headers.get(),
                            .on_body = on_body,
                            .on_header = on_header,
                            .transfer = &t,
                            .quit = &quitting::program()});
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // parse refuses an address with a port, so another port has to be set as an option. It must
  // equal the one in the pinned entry, or that entry would not apply to the connection.
  if (port_ != 443) curl_easy_setopt(h, CURLOPT_PORT, static_cast<long>(port_));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no answer arrived at all, which the checks below rely on.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The body is read only for a 200 answer; any other status is an answer even when the
  // transfer stopped after its headers.
  if (status == 200 && (t.body.too_long || code != CURLE_OK))
    return fail(fmt::format("the page could not be read in full (the limit is 25 MB): {}",
                            t.body.too_long ? curl_easy_strerror(CURLE_FILESIZE_EXCEEDED) : describe(code, errors)));
  // An error with another status is let through, since on_body ends such transfers itself: a 404
  // with a body comes back as a write error and status 404, and is still an answer. A refused
  // connection has status 0 and fails here.
  if (code != CURLE_OK && (status == 0 || status == 200)) return fail(request_failed(describe(code, errors)));
  Fetched fetched;
  fetched.status = static_cast<std::uint16_t>(status);
  fetched.location = t.location;
  // A missing header and an unusable value both become an empty string, which fetch_page reports
  // as an unknown type.
  fetched.content_type = t.content_type.value_or(std::string());
  if (status == 200) fetched.body = std::move(t.body.bytes);
  return fetched;
}

}  // namespace noxel_core::webpage

// ---- Reading one page into a source -------------------------------------------------------------

namespace noxel_core::webpage {
namespace {

constexpr std::string_view kNotShared =
    "This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, "
    "choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the "
    "document and add the file";

std::string_view drop_https(std::string_view address) {
  while (address.starts_with("https://")) address.remove_prefix(8);
  return address;
}

// Letters, digits, dash and underscore need no escaping, so an id that passes can be put into an
// export address as it is.
bool is_id_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

// Keeps empty pieces and returns at least one, so the first element exists even for empty input.
// The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    pieces.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

// Other 3xx codes, such as 304, are not followed and end in the general status message of
// fetch_page.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool only_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::string trim_ascii(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t\n\r\f\v");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

// Expects the form parse returns, since the prefix is compared exactly. For the path
// spreadsheets/u/0/d/AB12/edit with query x=1 and fragment gid=5 it gives kind "spreadsheets", id
// "AB12" and parameters "x=1&gid=5". Anything that does not fit gives nothing, and fetch_page then
// treats the address as an ordinary page.
std::optional<GoogleDoc> google_doc(std::string_view address) {
  std::string_view fragment;
  if (std::size_t hash = address.find('#'); hash != std::string_view::npos) {
    fragment = address.substr(hash + 1);
    address = address.substr(0, hash);
  }
  std::string prefix = fmt::format("https://{}/", kGoogleDocsHost);
  if (!address.starts_with(prefix)) return std::nullopt;
  address.remove_prefix(prefix.size());
  std::string_view query;
  if (std::size_t q = address.find('?'); q != std::string_view::npos) {
    query = address.substr(q + 1);
    address = address.substr(0, q);
  }
  auto segments = split(address, '/');
  std::string_view kind = segments[0];
  if (kind != "document" && kind != "spreadsheets" && kind != "presentation") return std::nullopt;
  // Searched for and not expected at a fixed place, so segments between the kind and "d" are
  // allowed. The second test makes sure that a segment follows it.
  auto d = std::find(segments.begin() + 1, segments.end(), "d");
  if (d == segments.end() || d + 1 == segments.end()) return std::nullopt;
  std::string_view id = *(d + 1);
  // In the form d/e/… the "e" is a fixed path segment and not a document id, so no export address
  // can be built from it.
  if (id.empty() || id == "e" || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
  // Query and fragment are joined because the gid of a sheet can be in either; the query comes
  // first and so wins in export_url.
  return GoogleDoc{std::string(kind), std::string(id), fmt::format("{}&{}", query, fragment)};
}

// Returns any other address unchanged. Documents and presentations are asked for as plain text,
// spreadsheets as csv for the sheet named by gid, or without a gid when none is usable.
std::string export_url(std::string_view address) {
  auto doc = google_doc(address);
  if (!doc) return std::string(address);
  std::string base = fmt::format("https://{}/{}/d/{}", kGoogleDocsHost, doc->kind, doc->id);
  if (doc->kind == "document") return base + "/export?format=txt";
  if (doc->kind == "presentation") return base + "/export/txt";
  // Only the first gid counts. If it is empty or holds anything but digits, the loop ends and the
  // address without a gid is used, so no unchecked text gets into the export address.
  for (std::string_view piece : split(doc->parameters, '&')) {
    if (!piece.starts_with("gid=")) continue;
    std::string_view digits = piece.substr(4);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit))
      return fmt::format("{}/export?format=csv&gid={}", base, digits);
    break;
  }
  return base + "/export?format=csv";
}

// Everything up to the first slash or question mark. Port, user information and fragment are not
// handled, so it relies on addresses that parse has already reduced.
std::string host_of(std::string_view address) {
  address = drop_https(address);
  return std::string(address.substr(0, address.find_first_of("/?")));
}

// The last non-empty path segment without its final extension: example.com/docs/report.v2.pdf?x=1
// gives "report.v2". The first piece is the host, so fewer than two pieces means there is no path,
// and the name is "page". A segment such as ".profile" leaves nothing before its dot and gives
// "page" too.
std::string path_name(std::string_view address) {
  address = drop_https(address);
  address = address.substr(0, address.find('?'));
  std::vector<std::string_view> pieces;
  for (std::string_view piece : split(address, '/'))
    if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() < 2) return "page";
  std::string_view last = pieces.back();
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  return last.empty() ? "page" : std::string(last);
}

// Lower-cases ASCII letters, keeps digits and turns each run of other bytes into one dash: "
// Hello, World!" becomes "hello-world". Bytes outside ASCII count as separators, so the result can
// be empty.
std::string slug(std::string_view input, std::size_t maximum) {
  std::string out;
  bool run = false;
  for (char c : input) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || is_ascii_digit(l)) {
      // The dash waits for the next kept character, which is why a run at the start or end leaves
      // none.
      if (run && !out.empty()) out += '-';
      run = false;
      out += l;
    } else {
      run = true;
    }
  }
  // Runs at either end were never written, so only the cut can leave a '-' at the end.
  if (out.size() > maximum) out.resize(maximum);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Fetches until an answer is not a redirect, turns its status into a message or goes on, then
// picks the handling by media type. For a Google document the export address is requested in place
// of the typed one.
Result<Page> fetch_page(std::string_view typed, const Fetch& fetcher) {
  Address parsed = TRY(parse(typed));
  // The fragment is put back only for google_doc, which may find the gid in it. It is not part of
  // the address requested for an ordinary page.
  std::string full = parsed.fragment.empty() ? parsed.address : fmt::format("{}#{}", parsed.address, parsed.fragment);
  std::optional<GoogleDoc> doc = google_doc(full);
  std::string target = doc ? export_url(full) : parsed.address;

  Fetched answer;
  for (int redirects = 0;; ++redirects) {
    auto got = fetcher.get(target);
    if (!got) return fail(fmt::format("{}: {}", host_of(target), got.error()));
    answer = std::move(*got);
    if (!is_redirect(answer.status)) break;
    if (!answer.location) return fail("the page redirected without saying where");
    const std::string& location = *answer.location;
    std::string next;
    // "//" has to be tested before "/", or a new host would be read as a path on the current one.
    // A relative path without a leading slash and a plain http address both end in the error
    // below.
    if (location.starts_with("//"))
      next = "https://" + location.substr(2);
    else if (location.starts_with("/"))
      next = fmt::format("https://{}{}", host_of(target), location);
    else if (location.starts_with("https://"))
      next = location;
    else
      return fail(fmt::format("the page sent the reader to {}, which is not an https address", quote_text(location)));
    // A redirect gets the same checks as typed input, so it cannot lead to a port, an IP number or
    // a private name. Its fragment is dropped.
    Address checked = TRY(parse(next));
    next = std::move(checked.address);
    // Checked before the next request, so the sign-in page itself is not fetched.
    if (host_of(next) == kGoogleSignInHost) return fail(std::string(kNotShared));
    // Five redirects are followed. The counter is 5 while the sixth answer is handled, and if that
    // one redirects as well, the fetch fails.
    if (redirects == 5) return fail("the page redirected too many times (too many redirects)");
    target = std::move(next);
  }

  // A Google document is recorded under the address the person gave, not its export address; any
  // other page under the address reached after redirects.
  std::string origin = doc ? parsed.address : target;
  bool on_docs = host_of(target) == kGoogleDocsHost;
  switch (answer.status) {
    case 200:
      break;
    case 401:
    case 403:
      if (on_docs) return fail(std::string(kNotShared));
      return fail(
          "The page asked for a sign-in or refused access. NOXEL does not sign in, so it can only read pages anyone "
          "can open");
    case 404:
      if (on_docs) return fail(std::string(kNotShared));
      return fail(fmt::format("{} was not found", target));
    case 410:
      return fail(fmt::format("{} was not found", target));
    default:
      return fail(fmt::format("{} answered with status {}", host_of(target), answer.status));
  }

  // Drops parameters and case before comparing: "Text/HTML; charset=utf-8" becomes "text/html".
  std::string media = text::ascii_lower(trim_ascii(std::string_view(answer.content_type).substr(0, answer.content_type.find(';'))));
  std::string content;
  std::string extension;
  if (media == "text/html" || media == "application/xhtml+xml") {
    webtext::PageText page;
    reader::Session reading;
    auto read = reading.read("html", std::string_view(answer.body), [&](std::uint64_t, std::string&& text, bool) {
      page.text = std::move(text);
    });
    if (!read) {
      if (const auto* too_much = std::get_if<reader::Refusal::TooMuchWork>(&read.error().kind))
        return fail(fmt::format(
            "{} needs more {} to read than Fernhive allows for one page. Save the page as a PDF, or paste its "
            "text into a file, and add that instead.",
            target, reader::needed(too_much->ceiling)));
      if (const auto* crashed = std::get_if<reader::Refusal::Crashed>(&read.error().kind))
        return fail(fmt::format(
            "{} could not be read: Fernhive's reader stopped on it twice (signal {}). Save the page as a PDF, or paste "
            "its text into a file, and add that instead.",
            target, crashed->signal));
      if (const auto* failed = std::get_if<reader::Refusal::Failed>(&read.error().kind)) return fail(failed->sentence);
      // std::get throws if the refusal holds another kind, so a kind added to the reader needs its
      // own branch above.
      return fail(std::get<reader::Refusal::Unreadable>(read.error().kind).sentence);
    }
    page.title = std::move(read->title);
    page.hidden = read->hidden;
    // Tested before the heading is put in front, so a page with a title and no text is still
    // refused.
    if (page.text.empty())
      return fail(fmt::format(
          "{} builds its text with scripts after it loads, so there was nothing to read. Paste the page's text into a "
          "file, or save the page as a PDF, and add that instead.",
          target));
    std::vector<std::string> notes;
    if (page.hidden == 1) notes.emplace_back("1 hidden piece of text on the page was left out");
    if (page.hidden > 1) notes.push_back(fmt::format("{} hidden pieces of text on the page were left out", page.hidden));
    std::string heading = page.title.empty() ? std::string() : fmt::format("# {}\n\n", page.title);
    // For host example.com and title "Annual Report" the name is example-com-annual-report.md. The
    // path supplies the second part when there is no title.
    std::string name = fmt::format("{}-{}.md", slug(host_of(target), 30),
                                   page.title.empty() ? slug(path_name(target), 40) : slug(page.title, 40));
    return Page{std::move(name), fmt::format("Page: {}\n\n{}{}", target, heading, page.text), target,
                std::move(notes)};
  }
  // The named text types are tested before the general "text/" branch, which would otherwise store
  // them as txt.
  if (media == "text/markdown" || media == "text/x-markdown") {
    content = fmt::format("Page: {}\n\n{}", origin, text::valid_utf8(answer.body));
    extension = "md";
  } else if (media == "text/csv" || media == "application/pdf" || media == "application/json") {
    // The bytes are kept as received, without the "Page:" line the text types get, since an extra
    // first line would damage these formats. The body is moved, so answer.body must not be used
    // afterwards.
    content = std::move(answer.body);
    extension = media == "text/csv" ? "csv" : media == "application/pdf" ? "pdf" : "json";
  } else if (media.starts_with("text/")) {
    content = fmt::format("Page: {}\n\n{}", origin, text::valid_utf8(answer.body));
    extension = "txt";
  } else {
    return fail(fmt::format("{} is {}, which NOXEL cannot read. It reads web pages, text, csv, json, and pdf", target,
                            media.empty() ? std::string("an unknown type") : media));
  }
  if (only_blank(content))
    return fail(fmt::format(
        "{} has no text to read. Paste its text into a file, or save it as a PDF, and add that instead.", target));

  std::string name;
  if (doc) {
    std::string_view label = doc->kind == "document" ? "google-doc" : doc->kind == "spreadsheets" ? "google-sheet"
                                                                                                   : "google-slides";
    // slug lower-cases the id and turns underscores into dashes, so "1AbC_dEfGh" gives "1abc-def".
    // This part serves as a label and cannot be turned back into the id.
    name = fmt::format("{}-{}.{}", label, slug(doc->id, 8), extension);
  } else {
    name = fmt::format("{}-{}.{}", slug(host_of(target), 30), slug(path_name(target), 40), extension);
  }
  return Page{std::move(name), std::move(content), std::move(origin), {}};
}

}  // namespace noxel_core::webpage
