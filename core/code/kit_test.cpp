/*
 * Builds small prototype folders in temporary directories and compares what the checks report with
 * exact sentences. Two tables drive `safety` and `smoke` on a folder handed over directly, so its
 * name plays no part there. The `folder` and `ready` tests lay their files under `code` instead,
 * because those two calls choose the folder themselves. Comparisons cover wording, order and
 * repeats, so rewording a problem or reordering the checks fails here.
 */
#include "code/kit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"

namespace noxel_core::kit {
namespace {

using Problems = std::vector<std::string>;

// Writes each file (relative path to bytes), making the folders on the way.
void kit_fixture(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    // For a name without a folder, such as `index.html`, the parent is the root itself; making a
    // folder that already exists is no error.
    fs::create_directories((root / name).parent_path());
    testkit::write_file(root / name, bytes);
  }
}

// One row of the table: the files of a fresh folder and the whole list `safety` must give for it,
// in order. An empty list means the prototype passes.
struct SafetyCase {
  const char* what;
  std::map<std::string, std::string> files;
  Problems expected;
};

// The references row pins how literal the search is. `data-src="gone.png"` counts as a src, while
// `SRC="GONE.png"`, the single-quoted value and the unclosed `"dangling` give no problem.
// `twice.png` is named twice and so reported twice, and `a..b.html` is refused for its two dots
// although it climbs nowhere.
TEST(KitSafety, ProblemsInTheirOrder) {
  // In the dangerous-calls row the script names `eval(` last, yet it is expected first: the order
  // comes from the checks' own list, not from the script. `WebSocket(` occurs twice there and
  // gives one problem, unlike references and inline scripts, which are reported per occurrence.
  const std::vector<SafetyCase> cases = {
      {"a clean page with its files",
       {{"index.html", "<link href=\"style.css\"><script src=\"app.js\"></script><img src=\"img/a.png\">"},
        {"style.css", "body{}"},
        {"app.js", "console.log(1)"},
        {"img/a.png", "png"}},
       {}},
      {"no page", {{"app.js", "x"}}, {"index.html is missing"}},
      {"a page that is not UTF-8", {{"index.html", "<p>\xff\xfe</p>"}}, {"index.html is missing"}},
      {"references: every src first, then every href, each in page order",
       {{"index.html",
         "<a href=\"https://example.org/\">x</a><img src=\"/abs.png\"><img src=\"//cdn.example/x.png\">"
         "<a href=\"../up.html\">u</a><a href=\"#top\">t</a><img src=\"\"><a href=\"mailto:a@b.c\">m</a>"
         "<a href=\"page.html?x=1\">p</a><a href=\"sub\">s</a><img data-src=\"gone.png\"><IMG SRC=\"GONE.png\">"
         "<img src='quoted.png'><img src=\"twice.png\"><img src=\"twice.png\"><a href=\"a..b.html\">d</a>"
         "<img src=\"page.html\"><img src=\"dangling"},
        {"page.html", "<p>"},
        {"sub/keep.txt", ""}},
       {"src=\"/abs.png\" is not a local relative file", "src=\"//cdn.example/x.png\" is not a local relative file",
        "src=\"\" does not exist", "src=\"gone.png\" does not exist", "src=\"twice.png\" does not exist",
        "src=\"twice.png\" does not exist", "href=\"https://example.org/\" is not a local relative file",
        "href=\"../up.html\" is not a local relative file", "href=\"#top\" does not exist",
        "href=\"mailto:a@b.c\" does not exist", "href=\"page.html?x=1\" does not exist", "href=\"sub\" does not exist",
        "href=\"a..b.html\" is not a local relative file"}},
      {"inline scripts: each one with code counts, empty and blank bodies do not",
       {{"index.html",
         "<script src=\"app.js\"></script><script> \n\t </script><script>let a = 1;</script>"
         "<script type=\"module\">go()</script><script>"},
        {"app.js", ""}},
       {"index.html has an inline script", "index.html has an inline script"}},
      {"a script tag that never closes ends the search", {{"index.html", "<script>go()</script><script"}},
       {"index.html has an inline script"}},
      {"event handlers in any case, once; not after a tab or a line break",
       {{"index.html", "<button OnClick=\"go()\">a</button><img onError=\"x\">"}},
       {"index.html has an inline event handler"}},
      {"a handler after a tab or a line break is not seen",
       {{"index.html", "<button\tonclick=\"go()\">a</button><body\nonload=\"x\">"}},
       {}},
      {"each dangerous call in the fixed order, then the remote address",
       {{"index.html", "<p>"},
        {"app.js",
         "fetch('https://example.org'); XMLHttpRequest; new WebSocket('x'); WebSocket(1); importScripts(); "
         "document.write(1); new Function('x'); eval('1')"}},
       {"app.js uses eval(", "app.js uses new Function", "app.js uses document.write", "app.js uses importScripts",
        "app.js uses WebSocket(", "app.js uses XMLHttpRequest", "app.js refers to a remote address"}},
      {"test scripts the page does not name, upper-case extensions and subfolders are not scanned",
       {{"index.html", "<p>"},
        {"app.test.js", "eval(1)"},
        {"LOUD.JS", "eval(1)"},
        {"lib/deep.js", "eval(1)"},
        {"notes.jsx", "eval(1)"}},
       {}},
      {"a test script the page names is scanned",
       {{"index.html", "<p>see app.test.js</p>"}, {"app.test.js", "var u = \"http://x\";"}},
       {"app.test.js refers to a remote address"}},
      {"all four kinds together keep the step order",
       {{"index.html", "<img src=\"nope.png\"><script>x()</script><a onclick=\"y\">"}, {"app.js", "eval(2)"}},
       {"src=\"nope.png\" does not exist", "index.html has an inline script", "index.html has an inline event handler",
        "app.js uses eval("}},
  };
  for (const auto& c : cases) {
    // A new directory per row keeps files of earlier rows out; a leftover `app.js` would add
    // problems to a later one.
    testkit::TempDir dir;
    kit_fixture(dir.path(), c.files);
    EXPECT_EQ(safety(dir.path()), c.expected) << c.what;
  }
}

// An unreadable page gives two problems although its bytes hold the banner, while a missing page
// gives just one. The lower-case sentence in the second row shows that the banner must match in
// case too.
TEST(KitSmoke, BannerCheckComesFirst) {
  const std::string banner(kBanner);
  // The rows build their pages from `kBanner`, so they would follow a new wording unnoticed; the
  // fixed length catches one that changes the size.
  ASSERT_EQ(banner.size(), 52u);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    Problems expected;
  };
  const std::vector<Case> cases = {
      {"banner shown", {{"index.html", "<p>" + banner + "</p>"}}, {}},
      {"banner missing, then the safety problems",
       {{"index.html", "<p>prototype with sample data. integrations are mocked.</p><script>x()</script>"}},
       {"the mock banner is missing", "index.html has an inline script"}},
      {"a page that is not UTF-8", {{"index.html", banner + "\xc3"}},
       {"the mock banner is missing", "index.html is missing"}},
      {"no page at all", {{"other.html", banner}}, {"index.html is missing"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    kit_fixture(dir.path(), c.files);
    EXPECT_EQ(smoke(dir.path()), c.expected) << c.what;
  }
}

// The stages share one project and add pages from the lowest preference to the highest. Earlier
// pages stay in place, so each new choice has to win against them; in the opposite order the later
// stages would show nothing.
TEST(KitFolder, ChoosesThePrototypeFolder) {
  testkit::TempDir dir;
  const fs::path& project = dir.path();
  // No code at all: the project's own prototype folder, which does not exist.
  EXPECT_EQ(folder(project), project / "prototype");
  // `folder` gives a path even when nothing is there, so `has_page` is what tells whether it can
  // be opened.
  EXPECT_FALSE(has_page(project));

  kit_fixture(project, {{"code/zeta/index.html", "z"}, {"code/alpha/index.html", "a"}, {"code/beta/notes.txt", ""}});
  EXPECT_EQ(folder(project), project / "code" / "alpha");
  EXPECT_TRUE(has_page(project));

  kit_fixture(project, {{"code/index.html", "c"}});
  EXPECT_EQ(folder(project), project / "code");

  // `prototype` is also a direct subfolder of `code` and sorts after `alpha`, so it wins by its
  // rank and not by name order.
  kit_fixture(project, {{"code/prototype/index.html", "p"}});
  EXPECT_EQ(folder(project), project / "code" / "prototype");

  // A folder in the place of code/prototype/index.html is no page.
  testkit::TempDir other;
  // The call makes `index.html` itself a folder. The name exists but is not a regular file, so the
  // choice must fall through to the page in `code`.
  fs::create_directories(other.path() / "code" / "prototype" / "index.html");
  kit_fixture(other.path(), {{"code/index.html", "c"}});
  EXPECT_EQ(folder(other.path()), other.path() / "code");
}

// Every block has its own directory. The ASSERT on the result comes before its error or value is
// read, since only one of the two is there.
TEST(KitReady, ChecksTheFolderItChose) {
  const std::string banner(kBanner);
  {
    testkit::TempDir dir;
    auto refused = ready(dir.path());
    ASSERT_FALSE(refused);
    // Without a page the sentence stands alone, with no "does not pass its checks" in front.
    EXPECT_EQ(refused.error(), kNoPrototype);
  }
  {
    // The prototype folder is preferred over code's own page, and only it has the banner test.
    testkit::TempDir dir;
    // The page in `code` would pass by itself, so a refusal shows that `ready` does not fall back
    // to it when the preferred folder fails.
    kit_fixture(dir.path(), {{"code/index.html", "<p>"}, {"code/prototype/index.html", "<p>no banner</p>"}});
    auto refused = ready(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the prototype does not pass its checks: the mock banner is missing");
  }
  {
    testkit::TempDir dir;
    // The chosen folder is named `code`, so a page without the banner still passes.
    kit_fixture(dir.path(), {{"code/index.html", "<p>plain page</p>"}});
    auto passed = ready(dir.path());
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, dir.path() / "code");
  }
  {
    // A subfolder page gets the safety checks only; three problems make one sentence.
    testkit::TempDir dir;
    kit_fixture(dir.path(), {{"code/site/index.html", "<img src=\"x.png\"><script>a()</script><b onload=\"c\">"}});
    auto refused = ready(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the prototype does not pass its checks: src=\"x.png\" does not exist; index.html has an inline script; "
              "index.html has an inline event handler");
  }
  {
    testkit::TempDir dir;
    // This page needs both halves to pass: the banner, and a script that exists and calls nothing
    // on the list. `document.body.append` is allowed where `document.write` is not.
    kit_fixture(dir.path(), {{"code/prototype/index.html", "<h1>" + banner + "</h1><script src=\"app.js\"></script>"},
                             {"code/prototype/app.js", "document.body.append('hi')"}});
    auto passed = ready(dir.path());
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, dir.path() / "code" / "prototype");
  }
}

}  // namespace
}  // namespace noxel_core::kit
