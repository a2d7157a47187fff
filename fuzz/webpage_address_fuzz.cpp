// What the page reader reads from a person and from the network before it connects anywhere: a
// typed web address (with the Google export address and the file name made from it), the
// addresses a site name resolves to, and numeric network addresses. Byte 0 picks the form: 0 a
// typed address, 1 a name piece for a file (byte 1 gives its longest length), 2 a network address
// as 4 or 16 bytes, 3 a resolver's answer (addresses separated by ','), anything else a numeric
// address as text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sources/webpage.hpp"
#include "support.hpp"
#include "util/hosts.hpp"
#include "util/text.hpp"

using namespace noxel_core;

namespace {

// The empty piece passes each check, and with a maximum of 0 it is the one result that does.
void check_slug(const std::string& s, std::size_t maximum) {
  fuzz::check(s.size() <= maximum, "a name piece keeps to its length");
  for (char c : s)
    fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "a name piece is a-z, 0-9 and '-'");
  fuzz::check(s.empty() || (s.front() != '-' && s.back() != '-'), "no '-' at either end of a name piece");
  // With the character check above, this lets "a-b" through and stops "a--b".
  fuzz::check(s.find("--") == std::string::npos, "one '-' for a run of other characters");
}

// Follows one typed address through the steps that use it: parsing, the host, the export address
// and the two pieces for a file name. A refused address ends here, needing only a reason.
void typed(std::string_view input) {
  const auto parsed = webpage::parse(input);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refusal says why");
    return;
  }
  const std::string& address = parsed->address;
  fuzz::check(address.starts_with("https://"), "an accepted address is https");
  // As unsigned values, bytes from 0x80 up are 128 to 255 and fail the upper bound; the space
  // (0x20) and DEL (0x7F) fail as well.
  for (char c : address)
    fuzz::check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                "an accepted address is visible ASCII");
  const std::string host = webpage::host_of(address);
  fuzz::check(!host.empty() && host.find_first_of(":@[]\\#") == std::string::npos, "the host is a bare name");
  fuzz::check(text::ascii_lower(host) == host, "the host is lower case");
  // For a host without a dot, rfind gives npos and adding 1 wraps to 0, so the whole host is its
  // own top-level name: "localhost" is caught just as "a.localhost" is.
  const std::string top = host.substr(host.rfind('.') + 1);
  fuzz::check(!top.empty() && !std::all_of(top.begin(), top.end(), [](char c) { return c >= '0' && c <= '9'; }),
              "the host is a name, not a number");
  fuzz::check(top != "localhost" && top != "local" && top != "internal" && top != "test",
              "the host is not under a private top-level name");
  in6_addr v6{};
  in_addr v4{};
  // inet_pton returns 1 only when the text is an address of that family, so both results must
  // differ from 1.
  fuzz::check(inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1,
              "the host is no numeric address");

  // The fetcher checks the address again before it connects: it must pass as it stands (unless
  // the "https://" put before a typed address without one took it past the length limit).
  if (address.size() <= 2048) {
    const auto again = webpage::parse(address);
    fuzz::check(again && again->address == address && again->fragment.empty(), "an accepted address reads as itself");
  }

  // The parser hands back the fragment apart from the address, so it is joined on again here: the
  // two Google functions are given the address with its fragment.
  const std::string full = parsed->fragment.empty() ? address : address + "#" + parsed->fragment;
  const std::string exported = webpage::export_url(full);
  // google_doc decides which promise export_url has to keep: a recognised document exports from
  // under its own kind and id, anything else comes back unchanged, fragment included.
  if (const auto doc = webpage::google_doc(full)) {
    const std::string base = "https://" + std::string(hosts::kGoogleDocs) + "/" + doc->kind + "/d/" + doc->id + "/";
    fuzz::check(exported.starts_with(base), "a Google document exports from its own address");
    const auto checked = webpage::parse(exported);
    fuzz::check(checked && checked->address == exported, "an export address passes the address check");
  } else {
    fuzz::check(exported == full, "any other address is fetched as it is");
  }
  check_slug(webpage::slug(host, 30), 30);
  const std::string piece = webpage::path_name(address);
  fuzz::check(!piece.empty() && piece.find_first_of("/?") == std::string::npos, "a path name is one piece");
  check_slug(webpage::slug(piece, 40), 40);
}

// The address in bytes, in text and in a socket address of its family is judged alike.
template <typename Ip, typename Socket>
bool judged_alike(const Ip& ip, int family, Socket& socket, void* socket_ip) {
  // The verdict on the raw bytes is the reference for the other two forms. `socket_ip` must point
  // at the address field inside `socket`, and the caller must already have set the family and
  // zeroed the rest.
  const bool pub = webpage::is_public_ip(ip);
  char text[INET6_ADDRSTRLEN] = {};
  fuzz::check(inet_ntop(family, ip.data(), text, sizeof text) != nullptr, "an address has a text form");
  fuzz::check(webpage::is_public_ip(std::string_view(text)) == pub, "text and bytes are judged alike");
  std::memcpy(socket_ip, ip.data(), ip.size());
  fuzz::check(webpage::is_public_ip(reinterpret_cast<const sockaddr*>(&socket)) == pub,
              "a socket address is judged like its bytes");
  return pub;
}

// Lengths other than 4 and 16 are no address in bytes and are passed over.
void network_address(std::string_view bytes) {
  if (bytes.size() == 4) {
    webpage::Ipv4 ip{};
    std::memcpy(ip.data(), bytes.data(), 4);
    sockaddr_in socket{};
    socket.sin_family = AF_INET;
    const bool pub = judged_alike(ip, AF_INET, socket, &socket.sin_addr);
    webpage::Ipv6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ip[0], ip[1], ip[2], ip[3]};
    fuzz::check(webpage::is_public_ip(mapped) == pub, "an IPv4-mapped address is judged by what it carries");
  } else if (bytes.size() == 16) {
    webpage::Ipv6 ip{};
    std::memcpy(ip.data(), bytes.data(), 16);
    sockaddr_in6 socket{};
    socket.sin6_family = AF_INET6;
    judged_alike(ip, AF_INET6, socket, &socket.sin6_addr);
  }
}

// Splits the answer at commas without dropping empty parts: "a,,b" gives "a", "" and "b", and an
// empty answer gives one empty string. The resolver thus also returns entries that are no address.
void resolved(std::string_view answer) {
  std::vector<std::string> given;
  for (std::size_t start = 0;;) {
    std::size_t comma = answer.find(',', start);
    given.emplace_back(answer.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Ignores the name asked for and returns the list as split. It holds `given` by reference, so it
  // must not outlive this function.
  const webpage::Resolver resolver = [&](std::string_view) -> Result<std::vector<std::string>> { return given; };
  const auto kept = webpage::resolve_public(resolver, "one.example");
  const auto public_count = std::count_if(given.begin(), given.end(), [](const std::string& ip) {
    return webpage::is_public_ip(std::string_view(ip));
  });
  if (!kept) {
    // Together with the checks below, which want at least one address and each of them public,
    // this makes the lookup fail exactly when no given address is public.
    fuzz::check(public_count == 0 && kept.error() == webpage::not_found("one.example"),
                "only a name with no public address is not found");
    return;
  }
  fuzz::check(!kept->empty() && kept->size() <= webpage::kMaxAddresses, "one to sixteen addresses are kept");
  // `from` is the first position not yet matched, so `kept` must be a subsequence of `given`. From
  // A,B,A the lists A,A and B,A pass, while A,B,B fails because the second B has no entry left to
  // match.
  std::size_t from = 0;
  for (const auto& ip : *kept) {
    fuzz::check(webpage::is_public_ip(std::string_view(ip)), "only public addresses are kept");
    auto at = std::find(given.begin() + static_cast<std::ptrdiff_t>(from), given.end(), ip);
    fuzz::check(at != given.end(), "kept addresses keep the resolver's order");
    from = static_cast<std::size_t>(at - given.begin()) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      typed(rest);
      return 0;
    case 1: {
      if (rest.empty()) return 0;
      // The cast keeps the length within 0 to 255; where char is signed, a byte such as 0xFF would
      // otherwise turn into a huge size.
      const std::size_t maximum = static_cast<unsigned char>(rest[0]);
      check_slug(webpage::slug(rest.substr(1), maximum), maximum);
      // The text after the length byte may be empty, and even then path_name must return a
      // non-empty piece.
      const std::string piece = webpage::path_name(rest.substr(1));
      fuzz::check(!piece.empty() && piece.find_first_of("/?") == std::string::npos, "a path name is one piece");
      return 0;
    }
    case 2:
      network_address(rest);
      return 0;
    case 3:
      resolved(rest);
      return 0;
    default: {
      const bool pub = webpage::is_public_ip(rest);
      // Only a public verdict is tested; a negative one may mean a private address or text that is
      // no address at all.
      if (pub) {
        // inet_pton needs a terminating zero, which a view into the input does not promise, hence
        // the copy.
        const std::string numeric(rest);
        in6_addr v6{};
        in_addr v4{};
        fuzz::check(inet_pton(AF_INET, numeric.c_str(), &v4) == 1 || inet_pton(AF_INET6, numeric.c_str(), &v6) == 1,
                    "only a numeric address can be public");
      }
      return 0;
    }
  }
}
