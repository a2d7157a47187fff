#include "sources/webpage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::webpage {
namespace {

constexpr std::size_t kMaxLength = 2048;

constexpr std::string_view kPrivateTopLevel[] = {"lan",     "arpa",    "corp",     "home",     "test",
                                                 "local",   "private", "invalid",  "internal", "intranet",
                                                 "localhost", "localdomain"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_letter); }

// The text in double quotes, with a backslash before any double quote or backslash.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; });
}

std::uint32_t v4_value(const Ipv4& ip) {
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

Ipv4 v4_at(const Ipv6& ip, std::size_t at) { return {ip[at], ip[at + 1], ip[at + 2], ip[at + 3]}; }

bool in_v4(std::uint32_t ip, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == net;
}

// The first `bits` bits of the address equal those of `prefix`.
bool in_v6(const Ipv6& ip, const Ipv6& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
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
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = text::next_scalar(s, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c))
      return fail("the address has spaces or control characters");
  }
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return fail("the address has characters outside ASCII. Use the encoded form of the address");

  if (std::size_t sep = s.find("://"); sep != std::string_view::npos) {
    std::string scheme = text::ascii_lower(s.substr(0, sep));
    if (scheme != "http" && scheme != "https")
      return fail(fmt::format("{}:// is not a web address. Use an https address", scheme));
    s.remove_prefix(sep + 3);
  } else {
    std::string_view head = s.substr(0, s.find_first_of("#/?"));
    if (std::size_t colon = head.find(':'); colon != std::string_view::npos && all_letters(head.substr(0, colon)))
      return fail(fmt::format("{}: is not a web address. Use an https address", head.substr(0, colon)));
  }

  std::string fragment;
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  std::size_t path_at = std::min(s.find_first_of("/?"), s.size());
  std::string_view authority = s.substr(0, path_at);
  std::string_view rest = s.substr(path_at);

  if (!authority.empty()) {
    if (authority.find('@') != std::string_view::npos)
      return fail("the address has user information (a name or password before the host)");
    if (authority.front() == '[') return fail("an address given as an IP number is not allowed. Use the site's name");
  }
  if (authority.find(':') != std::string_view::npos) return fail("an address with a port is not allowed");

  std::string_view bare = authority;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  std::string host = text::ascii_lower(bare);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    labels.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (host.empty() || labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), valid_label))
    return fail(fmt::format("{} is not a public web site name", quoted(authority)));

  std::string_view top = labels.back();
  bool named = text::starts_with(top, "xn--") || all_letters(top);
  if (!named || std::find(std::begin(kPrivateTopLevel), std::end(kPrivateTopLevel), top) != std::end(kPrivateTopLevel))
    return fail(fmt::format("{} is not a public web site name, or is an address on a private network", host));

  return Address{fmt::format("https://{}{}", host, rest.empty() ? std::string_view("/") : rest), std::move(fragment)};
}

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

bool is_public_ip(std::string_view numeric) {
  std::string s(numeric);
  Ipv4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return is_public_ip(v4);
  Ipv6 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return is_public_ip(v6);
  return false;
}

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

std::string not_found(std::string_view host) { return fmt::format("Could not resolve host: {}", host); }

Result<std::vector<std::string>> resolve_public(const Resolver& resolver, std::string_view host) {
  std::vector<std::string> all = TRY(resolver(host));
  std::vector<std::string> kept;
  for (auto& address : all) {
    if (kept.size() == kMaxAddresses) break;
    if (is_public_ip(std::string_view(address))) kept.push_back(std::move(address));
  }
  if (kept.empty()) return fail(not_found(host));
  return kept;
}

}  // namespace noxel_core::webpage
