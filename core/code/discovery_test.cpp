/*
 * Checks tool discovery and a project's selection against real files laid out in temporary
 * folders, one playing the home folder and another the project. The discovery tests write skill
 * and settings files, call `discover`, and compare whole lists, so order and source are checked
 * along with content. The selection tests pass what was found to `Selection`, then look at the
 * saved file, reopen it and ask for drift after the home folder has changed. The expected
 * fingerprints are computed from the same bytes that were written, so a test that changes a file's
 * text must change both places.
 */
#include "code/discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/codex.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::discovery {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;

// Makes the parent folders first, so a test can name a deep path in one call. Some tests call it
// again on the same path and rely on the new bytes replacing the old ones.
void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  testkit::write_file(file, bytes);
}

// Gives the skill's folder, not its file: callers append SKILL.md themselves, which lets a test
// leave the file out or put a link or a folder in its place.
fs::path user_skill(const fs::path& home, const std::string& folder) { return home / ".claude/skills" / folder; }

// Joins name and source in the order found, so one comparison covers the sorting and the origin of
// each skill.
std::vector<std::string> names_of(const Discovery& found) {
  std::vector<std::string> out;
  for (const auto& s : found.skills) out.push_back(s.name + "|" + s.source);
  return out;
}

// Comparing with a default `Discovery` also checks that `truncated` stays false. A home folder
// that does not exist counts as an empty one.
TEST(Discover, EmptyHomeFindsNothing) {
  testkit::TempDir home;
  EXPECT_EQ(discover(home.path()), Discovery{});
  EXPECT_EQ(discover(home / "missing"), Discovery{});
}

// The cases fix how forgiving the front matter reader is. The opening dashes may have spaces
// around them, an unclosed block still counts, and CRLF endings are accepted. The last line for a
// key wins, even an empty one, and an empty name falls back to the folder's name. Only the first
// colon splits a line, so "description: a: b" gives "a: b", and keys are case-sensitive. A
// description of 250 characters is cut to 200.
TEST(Discover, FrontMatter) {
  const std::string long_description(250, 'd');
  struct Case {
    std::string file;
    std::string name;
    std::string description;
  } cases[] = {
      {"---\nname: \"My Skill\"\ndescription: 'Does things'\n---\nbody\n", "My Skill", "Does things"},
      {"# Title\nname: not front matter\n", "folder", ""},
      {"---\nname: open\ndescription: never closed", "open", "never closed"},
      {"---\nname:\ndescription: kept\n---\n", "folder", "kept"},
      {"---\ndescription: " + long_description + "\n---\n", "folder", std::string(200, 'd')},
      {"---\r\nname: crlf\r\ndescription: x\r\n---\r\n", "crlf", "x"},
      {"  ---  \nname: first\nname: second\n---\nname: after\n", "second", ""},
      {"---\ndescription: a: b\nName: ignored\nno colon here\n---\n", "folder", "a: b"},
      {"---\ndescription: first\ndescription:\n---\n", "folder", ""},
      {"---\nname: '\"both\"'\n---\n", "both", ""},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps earlier skill files out of the result, which must hold
    // exactly one skill.
    testkit::TempDir home;
    const fs::path file = user_skill(home.path(), "folder") / "SKILL.md";
    put(file, c.file);
    auto found = discover(home.path());
    ASSERT_EQ(found.skills.size(), 1u) << c.file;
    const SkillInfo& s = found.skills[0];
    EXPECT_EQ(s.name, c.name) << c.file;
    EXPECT_EQ(s.description, c.description) << c.file;
    EXPECT_EQ(s.source, "claude-user");
    // The fingerprint covers the file's raw bytes, front matter and line endings included, not the
    // parsed fields.
    EXPECT_EQ(s.sha256, hash::sha256_hex(c.file));
    EXPECT_EQ(s.path, ".claude/skills/folder/SKILL.md");
  }
}

TEST(Discover, SizeLimitAndLinks) {
  testkit::TempDir home;
  // 65,536 bytes is exactly `kMaxSkillFile` and is still read; one byte more and the skill is left
  // out entirely rather than cut short.
  put(user_skill(home.path(), "exact") / "SKILL.md", std::string(65'536, 'a'));
  put(user_skill(home.path(), "over") / "SKILL.md", std::string(65'537, 'a'));
  // The real skill lies outside the searched folders, so it could appear in the result only if one
  // of the two links below were followed.
  put(home / "elsewhere/real/SKILL.md", "x");
  fs::create_directories(home / ".claude/skills");
  fs::create_directory_symlink(home / "elsewhere/real", home / ".claude/skills/linked-folder");
  fs::create_directories(user_skill(home.path(), "linked-file"));
  fs::create_symlink(home / "elsewhere/real/SKILL.md", user_skill(home.path(), "linked-file") / "SKILL.md");
  fs::create_directories(user_skill(home.path(), "no-file"));
  // Here SKILL.md is itself a folder, so the name alone must not be enough to count as a skill.
  fs::create_directories(user_skill(home.path(), "folder-file") / "SKILL.md");
  auto found = discover(home.path());
  EXPECT_EQ(names_of(found), std::vector<std::string>{"exact|claude-user"});
  // Skills skipped for their size or kind do not set `truncated`, which is kept for the limit on
  // the number of skills.
  EXPECT_FALSE(found.truncated);
}

TEST(Discover, SourcesOrderAndPlugins) {
  testkit::TempDir home;
  put(home / ".codex/skills/same/SKILL.md", "codex copy");
  put(home / ".claude/skills/same/SKILL.md", "claude copy");
  put(home / ".claude/skills/zeta/SKILL.md", "z");
  // A plugin's label is the name of the folder two levels above its skill list:
  // cache/acme/1.0.0/skills gives "acme". By the same rule 1/2/3/4/5/6/7/skills gives "6", and a
  // skills folder directly in .claude/plugins gives ".claude". The front matter name "alpha", not
  // the folder name "deploy", decides the place in the sorted list.
  put(home / ".claude/plugins/cache/acme/1.0.0/skills/deploy/SKILL.md", "---\nname: alpha\n---\n");
  // A skills folder is not searched deeper, and plugins end 7 levels down.
  put(home / ".claude/plugins/cache/acme/1.0.0/skills/deploy/skills/inner/SKILL.md", "x");
  put(home / ".claude/plugins/1/2/3/4/5/6/7/skills/deep/SKILL.md", "found at depth 7");
  put(home / ".claude/plugins/1/2/3/4/5/6/7/8/skills/deeper/SKILL.md", "too deep");
  put(home / ".claude/plugins/skills/top/SKILL.md", "label of a short path");
  auto found = discover(home.path());
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"alpha|claude-plugin:acme", "deep|claude-plugin:6",
                                                       "same|claude-user", "same|codex-user", "top|claude-plugin:.claude",
                                                       "zeta|claude-user"}));

  testkit::TempDir project;
  auto selection = Selection::open(project.path());
  ASSERT_TRUE(selection) << selection.error();
  // Two skills are called "same". The sorted list puts claude-user before codex-user, and the
  // first match is pinned, so the fingerprint must be that of the Claude copy.
  ASSERT_TRUE(selection->select_skill(found.skills, "same"));
  EXPECT_EQ(selection->chosen().skills,
            (std::vector<PinnedSkill>{{"same", "claude-user", hash::sha256_hex("claude copy")}}));
}

TEST(Discover, SkillLimit) {
  testkit::TempDir home;
  // Creates the folders from s0999 down to s0000, so that creation order cannot pass for sorting.
  for (int i = 0; i < 1000; ++i) put(home / fmt::format(".claude/skills/s{:04}/SKILL.md", 999 - i), "x");
  put(home / ".codex/skills/a-first/SKILL.md", "x");
  put(home / ".claude/plugins/p/v/skills/b-plugin/SKILL.md", "x");
  auto found = discover(home.path());
  // There are 1,002 skills. The two from Codex and the plugin would sort before "s0000" yet are
  // the ones left out, so the limit is applied while searching, with the user's Claude skills
  // first, and the sorting comes afterwards.
  EXPECT_TRUE(found.truncated);
  ASSERT_EQ(found.skills.size(), 1000u);
  EXPECT_EQ(found.skills.front().name, "s0000");
  EXPECT_EQ(found.skills.back().name, "s0999");
  EXPECT_TRUE(std::is_sorted(found.skills.begin(), found.skills.end(),
                             [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; }));

  // Taking two away leaves 998 + 2 = 1,000 skills. Exactly reaching the limit is not truncation,
  // and the two left out before now lead the list.
  fs::remove_all(home / ".claude/skills/s0000");
  fs::remove_all(home / ".claude/skills/s0001");
  auto fits = discover(home.path());
  EXPECT_FALSE(fits.truncated);
  ASSERT_EQ(fits.skills.size(), 1000u);
  EXPECT_EQ(fits.skills[0].name, "a-first");
  EXPECT_EQ(fits.skills[1].name, "b-plugin");
}

TEST(Discover, ToolServers) {
  testkit::TempDir home;
  // For Claude a `command` key decides first, even when it is null or stands beside a `url`, and
  // gives stdio. A `url`, or the type "sse" or "http", gives http. Anything else is unknown,
  // including an entry that is not an object, which is still listed.
  put(home / ".claude.json", R"({"mcpServers": {
      "both": {"command": "x", "url": "https://example.invalid"},
      "remote": {"url": "https://example.invalid"},
      "sse": {"type": "sse"},
      "typed-http": {"type": "http"},
      "socket": {"type": "ws"},
      "bare": {},
      "odd": "text",
      "null-command": {"command": null}
    }, "other": 1})");
  // Codex servers are listed by name with an unknown transport, even where the table has a
  // command. The nested files.env table adds no server, and a quoted name keeps its dot. "both"
  // appears under each tool because servers are not merged across sources.
  put(home / ".codex/config.toml",
      "model = \"x\"\n[mcp_servers.files]\ncommand = \"y\"\n[mcp_servers.files.env]\nA = \"1\"\n"
      "[mcp_servers.\"dotted.name\"]\n[mcp_servers.both]\n");
  auto found = discover(home.path());
  std::vector<std::string> got;
  for (const auto& m : found.mcp) got.push_back(m.source + ":" + m.name + ":" + m.transport);
  EXPECT_EQ(got, (std::vector<std::string>{"claude:bare:unknown", "claude:both:stdio", "claude:null-command:stdio",
                                           "claude:odd:unknown", "claude:remote:http", "claude:socket:unknown",
                                           "claude:sse:http", "claude:typed-http:http", "codex:both:unknown",
                                           "codex:dotted.name:unknown", "codex:files:unknown"}));
}

TEST(Discover, SettingsThatAreSkipped) {
  const std::string servers = R"({"mcpServers": {"a": {"command": "x"}}})";
  {
    testkit::TempDir home;
    // The link targets hold valid settings, so an empty result can come only from refusing the
    // links.
    put(home / "real.json", servers);
    fs::create_symlink(home / "real.json", home / ".claude.json");
    fs::create_directories(home / ".codex");
    put(home / "real.toml", "[mcp_servers.b]\n");
    fs::create_symlink(home / "real.toml", home / ".codex/config.toml");
    EXPECT_TRUE(discover(home.path()).mcp.empty());
  }
  {
    testkit::TempDir home;
    put(home / ".claude.json", "{not json");
    // The server's table comes first and the padding after it, 16 bytes over 2 MiB in total.
    // Reading just the allowed part would find "b", so the whole file has to be skipped.
    put(home / ".codex/config.toml", "[mcp_servers.b]\n" + std::string(2'097'152, '#'));
    EXPECT_TRUE(discover(home.path()).mcp.empty());
  }
  {
    testkit::TempDir home;
    // Pads valid JSON with trailing spaces, which a JSON reader ignores, to exactly 8 MiB. The
    // next file is one byte longer, so size alone explains the different result.
    put(home / ".claude.json", servers + std::string(8'388'608 - servers.size(), ' '));
    EXPECT_EQ(discover(home.path()).mcp.size(), 1u);
    put(home / ".claude.json", servers + std::string(8'388'609 - servers.size(), ' '));
    EXPECT_TRUE(discover(home.path()).mcp.empty());
  }
}

// Names are taken from header lines without strict TOML parsing: a missing closing quote or
// bracket is tolerated, and text after the bracket is ignored. Empty names, the bare [mcp_servers]
// table, other tables and commented lines give nothing, and a subtable such as a.env does not
// repeat "a".
TEST(Codex, ServerNames) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"[mcp_servers.a]\n[mcp_servers.a.env]\n[mcp_servers.b]\n", {"a", "b"}},
      {"  [mcp_servers.\"x.y\"]  \n[mcp_servers.\"open\n", {"x.y", "open"}},
      {"[mcp_servers.]\n[mcp_servers.\"\"]\n[mcp_servers.\n[mcp_servers]\n[other.x]\n# [mcp_servers.c]\n", {}},
      {"[mcp_servers.c\r\n[mcp_servers.d]x\n", {"c", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(codex::mcp_server_names(c.text), c.names) << c.text;
}

// ---------------------------------------------------------------- the project's selection

TEST(Selection, ChoosingSavingAndDrift) {
  testkit::TempDir home;
  testkit::TempDir project;
  put(home / ".claude/skills/alpha/SKILL.md", "a");
  put(home / ".claude/skills/beta/SKILL.md", "b");
  put(home / ".claude.json", R"({"mcpServers": {"files": {"command": "x"}, "web": {"url": "u"}}})");
  const Discovery found = discover(home.path());

  auto selection = Selection::open(project.path());
  ASSERT_TRUE(selection) << selection.error();
  // Opening a project without a selection file gives an empty choice and must not create the file.
  EXPECT_EQ(selection->chosen(), Chosen{});
  EXPECT_FALSE(fs::exists(project / "selection.json"));

  // The quote inside the name checks that the message escapes it.
  auto unknown = selection->select_skill(found.skills, "ga\"mma");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no skill named \"ga\\\"mma\" was found");
  auto no_server = selection->select_mcp(found.mcp, "db");
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error(), "no MCP server named \"db\" was found");
  // Neither failed choice may save, so there is still no file.
  EXPECT_FALSE(fs::exists(project / "selection.json"));

  ASSERT_TRUE(selection->select_skill(found.skills, "beta"));
  ASSERT_TRUE(selection->select_skill(found.skills, "alpha"));
  // Choosing beta again drops its old pin and appends a new one, turning beta, alpha into alpha,
  // beta.
  ASSERT_TRUE(selection->select_skill(found.skills, "beta"));  // moves to the end
  ASSERT_TRUE(selection->select_mcp(found.mcp, "web"));
  ASSERT_TRUE(selection->select_mcp(found.mcp, "files"));
  // Unlike a skill, a server chosen twice keeps its first place, so the order stays web, files.
  ASSERT_TRUE(selection->select_mcp(found.mcp, "web"));  // kept once
  const std::string a = hash::sha256_hex("a");
  const std::string b = hash::sha256_hex("b");
  EXPECT_EQ(read_file(project / "selection.json"),
            "{\n  \"skills\": [\n    {\n      \"name\": \"alpha\",\n      \"source\": \"claude-user\",\n"
            "      \"sha256\": \"" + a + "\"\n    },\n    {\n      \"name\": \"beta\",\n"
            "      \"source\": \"claude-user\",\n      \"sha256\": \"" + b + "\"\n    }\n  ],\n"
            "  \"mcp\": [\n    \"web\",\n    \"files\"\n  ]\n}");
  auto reopened = Selection::open(project.path());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->chosen(), selection->chosen());
  EXPECT_TRUE(reopened->drift(found).empty());

  // One byte changed, one folder gone, one server gone.
  put(home / ".claude/skills/alpha/SKILL.md", "A");
  fs::remove_all(home / ".claude/skills/beta");
  put(home / ".claude.json", R"({"mcpServers": {"files": {"command": "x"}}})");
  std::vector<std::string> drift;
  for (const auto& d : reopened->drift(discover(home.path()))) drift.push_back(text(d));
  // Drift follows the selection order, skills before servers. "files" is still found and is not
  // reported.
  EXPECT_EQ(drift, (std::vector<std::string>{"skill changed: alpha", "skill missing: beta", "MCP server missing: web"}));
}

TEST(Selection, ReadingTheFile) {
  // Unknown keys are ignored, and a record may also be an array of its values in declared order.
  // Missing and duplicate fields are errors. Column 31 in the duplicate case is the closing quote
  // of the second "mcp" key.
  struct Case {
    std::string file;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"skills": [{"name": "n", "source": "s", "sha256": "h", "extra": 1}], "mcp": ["m"], "more": true})", ""},
      {R"([[["n", "s", "h"]], ["m"]])", ""},
      {R"({"skills": []})", "selection.json: missing field `mcp`"},
      {R"({"skills": [{"name": "n", "source": "s"}], "mcp": []})", "selection.json: missing field `sha256`"},
      {R"({"skills": [], "mcp": [], "mcp": []})", "selection.json: duplicate field `mcp` at line 1 column 31"},
      {"x", "selection.json: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    testkit::TempDir project;
    put(project / "selection.json", c.file);
    auto selection = Selection::open(project.path());
    if (c.error.empty()) {
      ASSERT_TRUE(selection) << c.file << ": " << selection.error();
      EXPECT_EQ(selection->chosen(), (Chosen{{{"n", "s", "h"}}, {"m"}}));
    } else {
      ASSERT_FALSE(selection) << c.file;
      EXPECT_EQ(selection.error(), c.error);
    }
  }
  testkit::TempDir unreadable;
  // A folder with the file's name is not a missing file, so opening must fail instead of giving an
  // empty choice.
  fs::create_directories(unreadable / "selection.json");
  auto folder = Selection::open(unreadable.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (unreadable / "selection.json").string() + " is not a regular file and was not read");
}

TEST(Selection, JsonValues) {
  SkillInfo skill{"n", "d", "s", "h", "p"};
  // Compact text of these values has its keys in alphabetical order, unlike the saved
  // selection.json, which keeps the declared order.
  EXPECT_EQ(json::compact(to_json(skill)), R"({"description":"d","name":"n","path":"p","sha256":"h","source":"s"})");
  EXPECT_EQ(json::compact(to_json(McpInfo{"n", "claude", "stdio"})), R"({"name":"n","source":"claude","transport":"stdio"})");
  EXPECT_EQ(json::compact(to_json(Chosen{{{"n", "s", "h"}}, {"m"}})),
            R"({"mcp":["m"],"skills":[{"name":"n","sha256":"h","source":"s"}]})");
}

}  // namespace
}  // namespace noxel_core::discovery
