/*
 * Assembles the application record from constants and provides the strict version and URL parsers
 * it depends on. make_context fills in the identity, window, policy and bundle values, sends the
 * development address and the version through those parsers, and builds the permission authority.
 * A failure in one of these steps, or an icon of the wrong size, throws std::logic_error, so no
 * half-filled record is returned. The record borrows the asset table and the icon bytes, and both
 * must outlive it.
 */
#include "shell/context.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace noxel_app {

namespace {

// The pieces join into one string, so each one but the last ends in "; " to keep the directives
// apart.
constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

constexpr std::string_view kDevelopmentAddress = "http://localhost:1420/";

// Accepts plain decimal digits without a leading zero: "0" passes, "02" does not. Overflow arrives
// as an error from from_chars, and the end check refuses "2x". In that last case out already holds
// 2, so callers must ignore it when the result is false.
bool context_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool context_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot. For "beta." the second round starts at the end
    // of the text and finds an empty part.
    if (part.empty()) return false;
    for (char c : part)
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build part is cut off first because it may itself hold a dash: "1.0.0+a-b" has the build
  // "a-b" and no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!context_identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Splits at the first dash only, so "1.0.0-rc-1" gives the pre-release "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (!context_identifiers(version.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    if (!context_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

std::optional<Url> parse_url(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  Url url;
  url.scheme = std::string(text.substr(0, scheme_end));
  // Upper-case letters are refused, which lets the comparisons with "http" and "https" below be
  // exact.
  for (char c : url.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  auto rest = text.substr(scheme_end + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::uint64_t port = 0;
    // The range is checked before the narrowing cast, which would otherwise turn 99999 into 34463.
    // An empty port, as in "localhost:", is refused by context_number.
    if (!context_number(authority.substr(colon + 1), port) || port == 0 || port > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  } else if (url.scheme == "http") {
    url.port = 80;
  } else if (url.scheme == "https") {
    url.port = 443;
  }
  // Checked after the port is removed, so ":1420" is refused as well. A scheme other than http or
  // https without a port gets this far with port 0.
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

std::string_view content_policy() { return kContentPolicy; }

AppContext make_context(const assets::Table& table, std::span<const std::uint8_t> icon) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);

  WindowConfig window;
  window.label = "main";
  window.title = std::string(kProductName);
  window.url = "index.html";
  window.width = 1120;
  window.height = 780;
  window.min_width = 880;
  window.min_height = 600;
  window.title_bar_style = TitleBarStyle::Overlay;
  window.hidden_title = true;
  window.traffic_light_position = Position{20, 22};
  window.background_color = Rgba{247, 243, 236, 255};
  // main_window() reads the front of this list, so the main window has to stay first.
  context.windows.push_back(std::move(window));

  context.security.csp = std::string(kContentPolicy);

  auto address = parse_url(kDevelopmentAddress);
  if (!address) throw std::logic_error("the development address does not parse");
  context.build.dev_url = std::move(*address);
  context.build.frontend_dist = "./ui/dist";

  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.bundle.external_bin = {std::string(kTypesetter)};

  // The version is kept twice, as text above and parsed in the package record, both taken from
  // kVersion.
  auto version = parse_semver(kVersion);
  if (!version) throw std::logic_error("the version does not parse");
  context.package = PackageInfo{std::string(kPackageName), std::move(*version), "", "", std::nullopt};

  auto authority = acl::build_authority();
  if (!authority) throw std::logic_error("the permission tables do not build: " + authority.error());
  context.authority = std::move(*authority);

  // 32 x 32 pixels at four bytes each make 4,096 bytes.
  if (icon.size() != 32 * 32 * 4) throw std::logic_error("the default icon is not 32 x 32 RGBA pixels");
  // Stores only the address, and the span below likewise copies no pixels.
  context.assets = &table;
  context.default_icon = icon;
  return context;
}

}  // namespace noxel_app
