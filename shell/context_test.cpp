/*
 * Tests the application record, the version and URL parsers, and the serving of embedded files.
 * The record tests share one context built over a fixture table and the program's default icon,
 * and compare it with literal values, so a deliberate change to a constant has to be repeated
 * here. The asset tests follow a request from path to key, content type, body and policy, both
 * straight from the table and through the Unpacked store. Nonces and hashes are given fixed values
 * where whole pages or policies are compared.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/testdata/serving_checks.hpp"

namespace noxel_app::assets {
// The asset tests below rely on its exact contents, such as two marks with identical bytes and a
// guide page without a head.
const Table& fixture_table();
}

namespace noxel_app {
namespace {

const AppContext& fixture_context() {
  // Built on the first call and then shared by the tests, which is fine because they only read it.
  // An exception from make_context would surface in whichever test calls first.
  static const AppContext context = make_context(assets::fixture_table(), default_icon());
  return context;
}

// ---- the record ----

TEST(AppContextRecord, IdentityWindowPolicyAndPackage) {
  const auto& c = fixture_context();
  EXPECT_EQ(c.product_name, "Fernhive");
  EXPECT_EQ(c.version, "2.1.0");
  EXPECT_EQ(c.package.version, (SemVer{2, 1, 0, "", ""}));
  EXPECT_EQ(c.identifier, "app.fernhive.mac");
  EXPECT_EQ(c.package.name, "noxel-app");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  EXPECT_FALSE(c.package.main_binary);

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Fernhive");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 880);
  EXPECT_EQ(w.min_height, 600);
  // These are optionals, so the test is whether a value is present: an x of 0 would fail here too.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.theme);
  EXPECT_TRUE(w.maximizable && w.resizable && w.drag_drop_enabled && w.decorations);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.center || w.transparent);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.traffic_light_position, (Position{20, 22}));
  EXPECT_EQ(w.background_color, (Rgba{247, 243, 236, 255}));

  // The comparison on the next line sets the record against the same constant it was filled from,
  // so it cannot notice an edited policy. This length and the directives checked further down can.
  EXPECT_EQ(c.security.csp.size(), 219u);
  EXPECT_EQ(c.security.csp, content_policy());
  auto policy = serving_checks::directives(c.security.csp);
  EXPECT_EQ(policy["connect-src"], (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost"}));
  EXPECT_EQ(policy["frame-ancestors"], std::vector<std::string>{"'none'"});
  EXPECT_FALSE(c.security.asset_protocol);

  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "./ui/dist");
  EXPECT_EQ(c.bundle.icons.size(), 5u);
  EXPECT_EQ(c.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/typst"});

  EXPECT_TRUE(c.plugins.empty());
  EXPECT_FALSE(c.updates_on());
  // Compares addresses, since the record must point at the given table and not at a copy.
  EXPECT_EQ(c.assets, &assets::fixture_table());
  // An exact count, so a change to what the authority allows has to be made here as well.
  EXPECT_EQ(c.authority.allowed().size(), 235u);
  EXPECT_TRUE(c.authority.check("get_state", c.main_window().label, acl::Origin::Local));
}

TEST(AppContextRecord, TheDefaultIconIsThirtyTwoSquareRgbaWithSomethingDrawn) {
  auto icon = default_icon();
  // Asserted and not merely expected, because the loop below reads four bytes at a time and relies
  // on a multiple of four.
  ASSERT_EQ(icon.size(), 4096u);
  std::set<std::uint32_t> colours;
  bool opaque = false;
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    // Packs red, green and blue into one number and leaves alpha out, so 247, 243, 236 becomes
    // 0xF7F3EC and pixels differing only in opacity count as one colour.
    colours.insert(icon[i] << 16 | icon[i + 1] << 8 | icon[i + 2]);
    opaque = opaque || icon[i + 3] == 255;
  }
  EXPECT_TRUE(opaque);
  // At least three colours are required, so a plain square or a two-colour one does not pass.
  EXPECT_GT(colours.size(), 2u);
  // 100 bytes in place of 4,096 must trip the size check in make_context.
  std::vector<std::uint8_t> short_icon(100);
  EXPECT_THROW(make_context(assets::fixture_table(), short_icon), std::logic_error);
}

TEST(AppContextRecord, VersionsAndAddresses) {
  struct VersionCase {
    std::string text;
    std::optional<SemVer> parsed;
  };
  // The refused rows each break one rule: too few numbers, too many, a leading zero, a letter, an
  // empty pre-release after the dash, and no text. The second row shows dots kept inside both the
  // pre-release and the build.
  const VersionCase versions[] = {
      {"2.1.0", SemVer{2, 1, 0, "", ""}},
      {"10.0.7-beta.1+build.5", SemVer{10, 0, 7, "beta.1", "build.5"}},
      {"2.1", std::nullopt},
      {"2.1.0.4", std::nullopt},
      {"02.1.0", std::nullopt},
      {"2.x.0", std::nullopt},
      {"2.1.0-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& v : versions) EXPECT_EQ(parse_semver(v.text), v.parsed) << v.text;

  struct UrlCase {
    std::string text;
    bool parses;
    std::string host;
    int port;
    std::string path;
  };
  // Rows two and three take their port from the scheme, and row two also gets "/" as its path. The
  // refused ones lack "://", have no host, exceed 65535, or have a colon with no digits after it.
  const UrlCase urls[] = {
      {"http://localhost:1420/", true, "localhost", 1420, "/"},
      {"http://127.0.0.1", true, "127.0.0.1", 80, "/"},
      {"https://example.test/a/b", true, "example.test", 443, "/a/b"},
      {"localhost:1420", false, "", 0, ""},
      {"http://:1420/", false, "", 0, ""},
      {"http://localhost:99999/", false, "", 0, ""},
      {"http://localhost:/", false, "", 0, ""},
  };
  for (const auto& u : urls) {
    auto parsed = parse_url(u.text);
    ASSERT_EQ(parsed.has_value(), u.parses) << u.text;
    // For a refused address the remaining columns are only fillers, so the row ends here.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, u.host);
    EXPECT_EQ(parsed->port, u.port);
    EXPECT_EQ(parsed->path, u.path);
  }
}

// ---- the embedded files ----

TEST(EmbeddedAssets, ExactKeysOnly) {
  const auto& table = assets::fixture_table();
  // Comparing addresses shows that find returns the table's own entry, and also that no two
  // entries share a key, since one of them would then find the other.
  for (const auto& asset : table.assets) EXPECT_EQ(assets::find(table, asset.key), &asset) << asset.key;
  // Near misses of real keys: no leading slash, other letter case, a cut extension, a trailing
  // slash or space, a bare folder. The forgiving treatment of paths belongs to serve, tested next,
  // and not to find.
  for (std::string_view missing : {"", "/", "index.html", "/INDEX.html", "/index.htm", "/index.html/", "/brand",
                                   "/brand/mark.svg ", "/assets/app-Fx01.js.map"})
    EXPECT_EQ(assets::find(table, missing), nullptr) << missing;
  EXPECT_FALSE(assets::get(table, "/nothing"));
}

TEST(EmbeddedAssets, PathsAndTheirFallbacks) {
  const auto& table = assets::fixture_table();
  struct Case {
    std::string path;
    std::string key;
  };
  // A query is dropped, as is a trailing slash, and a missing leading slash is supplied.
  // "/design-system" finds its .html file and "/guide" its folder's index.html. Escapes are
  // decoded, so %6D becomes "m" and %20 a space. Malformed escapes, doubled slashes and ".." are
  // not repaired: they end at /index.html, like an unknown path.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?stress=1", "/index.html"},
      {"/projects/alpha/plan", "/index.html"},
      {"/design-system", "/design-system.html"},
      {"/design-system.html", "/design-system.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/brand/mark.svg/", "/brand/mark.svg"},
      {"brand/mark.svg", "/brand/mark.svg"},
      {"/brand/two%20words.txt", "/brand/two words.txt"},
      {"/brand/%6Dark.svg", "/brand/mark.svg"},
      {"/brand/%zzmark.svg", "/index.html"},
      {"/brand/mark.svg%", "/index.html"},
      {"//brand/mark.svg", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/brand/fonts/../mark.svg", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = assets::serve(table, content_policy(), c.path);
    // Each row expects an answer, even the malformed paths, because the fallback is a page and not
    // a miss.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(EmbeddedAssets, EveryFileIsServedAsBuiltAndIdenticalFilesShareOneBody) {
  const auto& table = assets::fixture_table();
  serving_checks::expect_serves_folder(table, FERNHIVE_FIXTURE_DIST);
  EXPECT_EQ(table.global.size(), 3u);

  auto mark = assets::find(table, "/brand/mark.svg");
  auto apricot = assets::find(table, "/brand/mark-apricot.svg");
  auto blue = assets::find(table, "/brand/mark-blue.svg");
  ASSERT_TRUE(mark && apricot && blue);
  // Equal data pointers prove that the two identical files share one stored body; equal contents
  // alone would not. The blue mark differs and must have its own.
  EXPECT_EQ(mark->body.data(), apricot->body.data());
  EXPECT_NE(mark->body.data(), blue->body.data());

  struct Case {
    std::string path;
    std::string type;
  };
  // The last row asks for "/", so its type is that of the page it resolves to.
  const Case types[] = {
      {"/assets/app-Fx01.js", "text/javascript"}, {"/assets/screens-Fx03.css", "text/css"},
      {"/brand/mark.svg", "image/svg+xml"},       {"/brand/fonts/fixture.woff2", "font/woff2"},
      {"/brand/fonts/OFL.txt", "text/plain"},     {"/", "text/html"},
  };
  for (const auto& t : types) EXPECT_EQ(assets::serve(table, content_policy(), t.path)->content_type, t.type);
  // Neither name has an extension, so the contents decide: control bytes give the binary type and
  // readable words give plain text. The explicit length of 2 sets the string's size without
  // looking for a terminator.
  EXPECT_EQ(assets::content_type("/blob", std::string("\x01\x02", 2)), "application/octet-stream");
  EXPECT_EQ(assets::content_type("/NOTES", "plain words\n"), "text/plain");
}

TEST(EmbeddedAssets, HtmlAnswersCarryTheMarkerNoncesAndThePagesHashes) {
  const auto& table = assets::fixture_table();
  serving_checks::expect_page_policy(table, "/index.html");
  // The generator put the placeholder on the showcase's inline style, and its inline script has
  // a hash entry of its own after the global ones.
  serving_checks::expect_page_policy(table, "/design-system.html");
  auto page = assets::csp_hashes(table, "/design-system.html");
  // Asserted because back() below needs a list that is not empty.
  ASSERT_EQ(page.size(), table.global.size() + 1);
  EXPECT_EQ(page.back().text, serving_checks::script_entry("window.showcase = true;"));
  // The index page adds no hash of its own, so its list is exactly as long as the global one.
  EXPECT_EQ(assets::csp_hashes(table, "/index.html").size(), table.global.size());

  auto served = assets::serve(table, content_policy(), "/");
  ASSERT_TRUE(served);
  auto marker = served->body.find(assets::kServedMarker);
  ASSERT_NE(marker, std::string::npos);
  // Searching again from one past the first hit shows that the marker occurs exactly once.
  EXPECT_EQ(served->body.find(assets::kServedMarker, marker + 1), std::string::npos);
  // The marker must come after the opening head tag and before the first style.
  EXPECT_LT(served->body.find("<head>"), marker);
  EXPECT_LT(marker, served->body.find("<style"));
  // No build-time placeholder may be left in the page that is sent.
  EXPECT_EQ(served->body.find("__FERNHIVE_"), std::string::npos);
  // A page without a head still gets the marker.
  auto guide = assets::serve(table, content_policy(), "/guide");
  ASSERT_TRUE(guide);
  EXPECT_NE(guide->body.find(assets::kServedMarker), std::string::npos);
  // A page without an inline style has no nonce in its policy.
  EXPECT_EQ(guide->policy->find("'nonce-"), std::string::npos);
}

// Fixed nonce sources make two separately produced pages comparable byte for byte.
std::uint64_t context_nonce_one() { return 1; }
std::uint64_t context_nonce_two() { return 2; }

TEST(EmbeddedAssets, KeptFilesAreUnpackedOnceAndSharedWhilePagesAreMadeAfresh) {
  const auto& table = assets::fixture_table();
  assets::Unpacked files(table);
  auto script = assets::serve(files, content_policy(), "/assets/app-Fx01.js");
  // %61 is "a" and the trailing slash is dropped, so this is another spelling of the same key. The
  // shared copy must therefore be found by the resolved key and not by the requested text.
  auto again = assets::serve(files, content_policy(), "/assets/%61pp-Fx01.js/");
  ASSERT_TRUE(script && again && script->shared);
  EXPECT_EQ(script->shared.get(), again->shared.get()) << "one unpacking for both";
  // When shared is set the answer's own body stays empty, so a caller has to look at shared first.
  EXPECT_TRUE(script->body.empty());
  EXPECT_EQ(*script->shared, assets::serve(table, content_policy(), "/assets/app-Fx01.js")->body);
  EXPECT_EQ(script->content_type, "text/javascript");

  // Pages get their nonces afresh, exactly as from the table itself.
  for (auto nonce : {context_nonce_one, context_nonce_two}) {
    // Two different nonces run against the same store. A page kept from the first round would
    // still carry nonce 1 and differ from the direct answer in the second.
    auto page = assets::serve(files, content_policy(), "/design-system", nonce);
    auto direct = assets::serve(table, content_policy(), "/design-system", nonce);
    ASSERT_TRUE(page && direct);
    EXPECT_FALSE(page->shared);
    EXPECT_EQ(page->body, direct->body);
    EXPECT_EQ(page->policy, direct->policy);
  }
  // Serving straight from the table has no store to share from, so the bytes arrive in body.
  EXPECT_FALSE(assets::serve(table, content_policy(), "/assets/app-Fx01.js")->shared);
}

TEST(EmbeddedAssets, PolicyAdditions) {
  using assets::HashEntry;
  // One hash of each kind, so a hash added to the wrong directive shows up in the expected text.
  const HashEntry hashes[] = {{HashEntry::Kind::Script, "'sha256-a'"}, {HashEntry::Kind::Style, "'sha256-b'"}};
  struct Case {
    std::string policy;
    std::optional<std::uint64_t> script_nonce, style_nonce;
    std::string expected;
  };
  // In the first row the hashes and the style nonce 7 go after the existing sources, and scripts
  // get no nonce because none was given. In the second the missing directives are added at the
  // end, without copying 'self' from default-src. In the third the script hash and nonce are
  // already there and are not repeated, and the uneven spacing is made regular.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'", std::nullopt, 7,
       "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'sha256-b' 'nonce-7'"},
      {"default-src 'self'", 5, std::nullopt,
       "default-src 'self'; script-src 'sha256-a' 'nonce-5'; style-src 'sha256-b'"},
      {"script-src 'sha256-a' 'nonce-5';style-src  'self'", 5, 9,
       "script-src 'sha256-a' 'nonce-5'; style-src 'self' 'sha256-b' 'nonce-9'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assets::policy_with(c.policy, hashes, c.script_nonce, c.style_nonce), c.expected) << c.policy;
}

}  // namespace
}  // namespace noxel_app
