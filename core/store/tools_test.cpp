/*
 * Runs the tool finder against temporary folders filled with small shell scripts that stand in for
 * real tools. The early tests pin the two pure steps, the candidate list and the PATH given to a
 * probe; the next ones start real child processes through detect_in and find; the last ones check
 * the choices kept in tools.json and the lookup of shipped programs. The scripts ignore their
 * arguments, so each answers --version with whatever its body prints and the status it exits with.
 */
#include "store/tools.hpp"
#include "util/trust.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/processes.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::tools {
namespace {

using namespace std::chrono_literals;

// An invented name, because the fixed candidates include real system folders such as /usr/bin, and
// a tool installed there under a common name would change what find returns.
constexpr const char* kProbeName = "fernhive-probe-tool";

// An executable shell script at `path` with `body` after the #! line.
fs::path tools_script(const fs::path& path, const std::string& body) {
  // Parent folders are made first, so a test can name a deep path, such as the bin folder of a
  // Node version, in one go.
  fs::create_directories(path.parent_path());
  testkit::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ToolsCandidates, FixedFoldersWithNodeVersionsNewestFirst) {
  testkit::TempDir dir;
  const fs::path home = dir.path();
  const fs::path node = home / ".nvm" / "versions" / "node";
  // Three numbers are needed after the v: v1.2, v1.2., vx.1.2 and 1.2.3 drop out, and so do
  // v1.2.3-rc1 and v4294967296.0.0, whose first number is one past the largest 32-bit unsigned
  // value. A fourth part and a plus sign are let through.
  for (const char* name : {"v18.20.4", "v9.11.2", "v20.11.0", "v1.2.3.4", "v1.2.3-rc1", "1.2.3", "v+2.0.0",
                           "v4294967296.0.0", "v1.2", "v1.2.", "vx.1.2"})
    fs::create_directories(node / name);
  // The versions are ordered by number and not as text: 20, 18, 9, 2, 1. Sorted as text, v9.11.2
  // would come before v20.11.0.
  const std::vector<fs::path> expected = {
      home / ".local/bin" / kProbeName,
      home / ".claude/local" / kProbeName,
      fs::path("/opt/homebrew/bin") / kProbeName,
      fs::path("/usr/local/bin") / kProbeName,
      home / ".npm-global/bin" / kProbeName,
      home / "Library/pnpm" / kProbeName,
      home / ".bun/bin" / kProbeName,
      home / ".volta/bin" / kProbeName,
      node / "v20.11.0/bin" / kProbeName,
      node / "v18.20.4/bin" / kProbeName,
      node / "v9.11.2/bin" / kProbeName,
      node / "v+2.0.0/bin" / kProbeName,
      node / "v1.2.3.4/bin" / kProbeName,
      home / ".local/share/pnpm" / kProbeName,
      fs::path("/home/linuxbrew/.linuxbrew/bin") / kProbeName,
      fs::path("/usr/bin") / kProbeName,
  };
  EXPECT_EQ(candidates(kProbeName, home), expected);

  // Without a version manager the list is the eleven fixed folders.
  testkit::TempDir bare;
  EXPECT_EQ(candidates(kProbeName, bare.path()).size(), 11u);
}

TEST(ToolsChildPath, OwnFolderInFrontUnlessItAddsNothing) {
  const std::string base(kBaseSearchPath);
  // A folder is added only when it works as one PATH entry: a colon would split /odd:folder in
  // two, a relative folder would depend on the working directory, and the byte ff never occurs in
  // UTF-8.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/usr/local/bin/claude", base},
      {"/usr/bin/typst", base},
      {"/sbin/tool", base},
      {"/opt/tools/claude", "/opt/tools:" + base},
      {"/home/you/.nvm/versions/node/v20.11.0/bin/codex", "/home/you/.nvm/versions/node/v20.11.0/bin:" + base},
      {"/odd:folder/claude", base},
      {"relative/claude", base},
      {std::string("/bad\xff/claude"), base},
  };
  for (const auto& [tool, path] : cases) EXPECT_EQ(child_path(tool), path) << tool;
}

TEST(ToolsDetect, SkipsWhatDoesNotAnswerAndTakesTheFirstThatDoes) {
  testkit::TempDir dir;
  const fs::path hang_pid = dir / "hang.pid";
  const auto failing = tools_script(dir / "failing" / "tool", "echo failing; exit 3");
  // The pid written is that of the background sleep and not of the script, so the check further
  // down proves that the script's child was killed too; killing only the shell would leave the
  // sleep running.
  const auto hanging =
      tools_script(dir / "hanging" / "tool", "sleep 600 &\necho $! > '" + hang_pid.string() + "'\necho hung\nwait");
  fs::create_directories(dir / "folder" / "tool");
  // Surrounding blanks are trimmed, the line break inside stays, and what goes to standard error
  // is not part of the version.
  const auto good = tools_script(dir / "good" / "tool", "echo \"  tool 1.2.3\nbuild 7 \"\necho noise >&2");
  const auto later = tools_script(dir / "later" / "tool", "echo later");

  // Each probe's limit is far beyond what a busy machine needs to start a script, so only the
  // hanging one reaches it.
  const auto began = std::chrono::steady_clock::now();
  // Four paths come before the good one, each passed over for its own reason: no file, a folder,
  // exit status 3 despite printed output, and no exit before the limit. The later script would
  // answer too, so getting the good one shows that the first success wins.
  auto found = detect_in({dir / "missing" / "tool", dir / "folder" / "tool", failing, hanging, good, later},
                         Probe{5s, 64 * 1024});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Found{good, "tool 1.2.3\nbuild 7"}));
  // Far below the 600 seconds of the sleep, so passing means the probe was cut off and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 120s);

  // The hanging probe was killed with what it started.
  const std::string pid = testkit::read_file(hang_pid);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testkit::process_ends_soon(static_cast<pid_t>(std::stol(pid))));

  EXPECT_EQ(detect_in({failing, dir / "missing"}, Probe{5s, 64 * 1024}), std::nullopt);
}

TEST(ToolsDetect, ProbeSeesOnlyItsPathAndOutputIsCapped) {
  testkit::TempDir dir;
  // The dash form prints "unset" only when HOME is absent; an empty HOME would print nothing after
  // the bar.
  const auto env = tools_script(dir / "bin" / "env-tool", "printf '%s|%s' \"$PATH\" \"${HOME-unset}\"");
  auto found = detect_in({env});
  ASSERT_TRUE(found);
  // The PATH made for it, as every child gets it: the folders of it that are there and pass the judgement.
  EXPECT_EQ(found->version, trust::judged_search(child_path(env)) + "|unset");

  // A link to a tool counts; a tool that prints nothing is found with an empty version.
  const auto quiet = tools_script(dir / "bin" / "quiet", "exit 0");
  fs::create_symlink(quiet, dir / "quiet-link");
  found = detect_in({dir / "quiet-link"});
  ASSERT_TRUE(found);
  // The path comes back as it was given: the link is reported, not the script it leads to.
  EXPECT_EQ(*found, (Found{dir / "quiet-link", ""}));

  // 100000 bytes against a cap of 65536: exactly the cap is kept, and the tool still counts as
  // found. If reading stopped at the cap, tr could fail on a closed pipe, and its exit status is
  // the script's.
  const auto loud = tools_script(dir / "bin" / "loud", "head -c 100000 /dev/zero | tr '\\0' a");
  found = detect_in({loud});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, std::string(64 * 1024, 'a'));
}

TEST(ToolsFind, ChosenPathFirstThenNodeVersionsNewestFirst) {
  testkit::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path node = home / ".nvm" / "versions" / "node";
  // Made in the order 9, 20, 18, so neither the order of creation nor a sort as text would give
  // "twenty" by luck.
  tools_script(node / "v9.11.2" / "bin" / kProbeName, "echo nine");
  tools_script(node / "v20.11.0" / "bin" / kProbeName, "echo twenty");
  tools_script(node / "v18.20.4" / "bin" / kProbeName, "echo eighteen");
  auto found = find(kProbeName, home, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "twenty");

  const auto chosen = tools_script(dir / "mine" / kProbeName, "echo mine");
  found = find(kProbeName, home, chosen);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (Found{chosen, "mine"}));

  // A chosen path that does not answer falls back to the candidates.
  const auto broken = tools_script(dir / "broken" / kProbeName, "exit 1");
  found = find(kProbeName, home, broken);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "twenty");

  // ~/.local/bin comes before the Node version folders, so the same search now ends there.
  tools_script(home / ".local" / "bin" / kProbeName, "echo local");
  EXPECT_EQ(find(kProbeName, home, std::nullopt)->version, "local");
  EXPECT_EQ(find("fernhive-no-such-tool", home, std::nullopt), std::nullopt);
}

TEST(ToolsChoose, RefusalsLeaveTheFileAlone) {
  testkit::TempDir dir;
  const std::string before = "{\n  \"claude\": \"/x/claude\",\n  \"other\": \"/y\"\n}";
  testkit::write_file(dir / "tools.json", before);
  const auto silent = tools_script(dir / "bin" / "silent", "exit 2");
  const auto good = tools_script(dir / "bin" / "codex", "echo codex 0.9");

  struct Case {
    std::string name;
    std::optional<fs::path> path;
    std::string sentence;
  };
  // The name is judged by exact case, and even when a choice is only being cleared, as "Claude"
  // shows. The good script is refused for typst, so there the name alone decides; bin/codex is
  // refused although that script exists below the folder.
  const std::vector<Case> cases = {
      {"typst", good, "typst cannot be chosen"},
      {"Claude", std::nullopt, "Claude cannot be chosen"},
      {"codex", fs::path("bin/codex"), "Give the full path, starting with /"},
      {"codex", silent, silent.string() + " did not answer --version"},
      {"codex", dir / "bin" / "absent", (dir / "bin" / "absent").string() + " did not answer --version"},
  };
  for (const auto& c : cases) {
    auto refused = choose(dir.path(), c.name, c.path, Probe{2s, 1024});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.sentence);
    // Compared byte for byte, so even a rewrite with the same entries in another layout would
    // fail.
    EXPECT_EQ(testkit::read_file(dir / "tools.json"), before);
  }
}

TEST(ToolsChoose, PinsAndClearsKeepingOtherEntries) {
  testkit::TempDir dir;
  testkit::write_file(dir / "tools.json", "{\"other\": \"/y\", \"claude\": \"/x/claude\"}");
  const auto good = tools_script(dir / "bin" / "codex", "echo codex 0.9");

  auto pinned = choose(dir.path(), "codex", good);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(*pinned, std::optional<std::string>("codex 0.9"));
  // The whole file is rewritten: the one-line input with "other" first comes back indented, with
  // its keys in alphabetical order.
  EXPECT_EQ(testkit::read_file(dir / "tools.json"),
            "{\n  \"claude\": \"/x/claude\",\n  \"codex\": \"" + good.string() + "\",\n  \"other\": \"/y\"\n}");

  auto cleared = choose(dir.path(), "claude", std::nullopt);
  ASSERT_TRUE(cleared);
  // Success without a version, which differs from a refusal: the outer result tells whether the
  // call worked, the inner optional whether a tool was pinned.
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_EQ(choices(dir.path()), (std::map<std::string, std::string>{{"codex", good.string()}, {"other", "/y"}}));
  // Clearing what was never chosen is fine, and the file is not left with temporary siblings.
  ASSERT_TRUE(choose(dir.path(), "claude", std::nullopt));
  // The iterator also lists dot files, so a hidden leftover would be counted.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // tools.json and bin
}

TEST(ToolsChoices, AnythingButAnObjectOfStringsIsNoChoice) {
  // One wrong value voids the whole file: the null for codex also discards the valid entry for
  // claude.
  for (const char* content : {"", "[]", "[\"claude\"]", "{\"claude\": 1}", "{\"claude\": \"/a\", \"codex\": null}",
                              "not json"}) {
    testkit::TempDir dir;
    testkit::write_file(dir / "tools.json", content);
    EXPECT_TRUE(choices(dir.path()).empty()) << content;
  }
  testkit::TempDir none;
  EXPECT_TRUE(choices(none.path()).empty());
}

TEST(ToolsBundled, FindsFilesInTheGivenFolder) {
  testkit::TempDir dir;
  // Plain text is enough here, because a bundled program is only looked up as a file and not
  // probed.
  testkit::write_file(dir / "typst", "binary");
  fs::create_symlink(dir / "typst", dir / "typst-link");
  fs::create_directories(dir / "folder-tool");
  EXPECT_EQ(bundled(dir.path(), "typst"), dir / "typst");
  EXPECT_EQ(bundled(dir.path(), "typst-link"), dir / "typst-link");
  EXPECT_EQ(bundled(dir.path(), "folder-tool"), std::nullopt);
  EXPECT_EQ(bundled(dir.path(), "absent"), std::nullopt);

  // Only the last part of the path is checked, since the rest depends on where the test program
  // runs from.
  auto shipped = shipped_folder();
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->filename(), "binaries");
}

}  // namespace
}  // namespace noxel_core::tools
