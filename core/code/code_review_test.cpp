#include "code/code_review.hpp"

#include <signal.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/code_review_internal.hpp"
#include "testkit/processes.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

using testkit::read_file;

void put(const fs::path& root, const std::string& relative, const std::string& bytes = "x") {
  fs::create_directories((root / relative).parent_path());
  testkit::write_file(root / relative, bytes);
}

const std::vector<std::string> kShellEnvironment = {"PATH=/usr/bin:/bin", "LANG=C"};

Result<std::string> shell(const fs::path& folder, const std::string& script) {
  return run_as_git("/bin/sh", {"-c", script}, folder, kShellEnvironment);
}

// ---------------------------------------------------------------- the runner

TEST(GitRunner, FixedSettingsOnly) {
  testkit::TempDir tmp;
  auto listed = unpinned_git(tmp.path(), {"config", "--list", "--show-origin"});
  ASSERT_TRUE(listed) << listed.error();
  // Nothing from a system or personal configuration: only the command line's own settings.
  EXPECT_EQ(*listed,
            "command line:\tcore.hookspath=/dev/null\n"
            "command line:\tcore.fsmonitor=false\n"
            "command line:\tcore.attributesfile=/dev/null\n"
            "command line:\tcommit.gpgsign=false\n"
            "command line:\tgc.autodetach=false\n"
            "command line:\tuser.name=Fern Hive\n"
            "command line:\tuser.email=studio@fernhive.invalid\n");
  auto env = run_as_git("/usr/bin/env", {}, tmp.path(), {"A=1", "B=2"});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(*env, "A=1\nB=2\n");
}

TEST(GitRunner, CannotStart) {
  testkit::TempDir tmp;
  auto missing_folder = unpinned_git(tmp / "nowhere", {"status"});
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "Git unavailable: No such file or directory (os error 2)");
  auto missing_program = run_as_git(tmp / "no-git", {}, tmp.path(), {});
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(missing_program.error(), "Git unavailable: No such file or directory (os error 2)");
}

TEST(GitRunner, FailureShowsTheFirstThousandCharactersOfStandardError) {
  testkit::TempDir tmp;
  // 1,500 two-byte characters: the sentence holds exactly the first 1,000 of them.
  std::string e_acute;
  for (int i = 0; i < 1500; ++i) e_acute += "\xC3\xA9";
  auto failed = shell(tmp.path(), fmt::format("printf '{}' >&2; printf out; exit 3", e_acute));
  ASSERT_FALSE(failed);
  std::string expected = "Git operation failed: ";
  for (int i = 0; i < 1000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(failed.error(), expected);

  // Not trimmed; invalid bytes replaced.
  auto raw = shell(tmp.path(), "printf ' bad \\377\\n' >&2; exit 1");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "Git operation failed:  bad \xEF\xBF\xBD\n");

  auto killed = shell(tmp.path(), "kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Git operation failed: ");

  ASSERT_TRUE(unpinned_git(tmp.path(), {"init", "--quiet"}));
  auto real = unpinned_git(tmp.path(), {"show", std::string(2000, 'x')});
  ASSERT_FALSE(real);
  EXPECT_TRUE(real.error().starts_with("Git operation failed: fatal: ")) << real.error();
  EXPECT_EQ(real.error().size(), std::string("Git operation failed: ").size() + 1000);
}

TEST(GitRunner, OutputLimitAndEncoding) {
  testkit::TempDir tmp;
  auto exact = shell(tmp.path(), fmt::format("head -c {} /dev/zero | tr '\\000' a", kMaxGitOutput));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, std::string(kMaxGitOutput, 'a'));
  auto over = shell(tmp.path(), fmt::format("head -c {} /dev/zero | tr '\\000' a", kMaxGitOutput + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Code diff exceeds 25 MB");

  // A program that never stops writing is stopped at the limit.
  auto endless = run_as_git("/usr/bin/yes", {}, tmp.path(), {});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "Code diff exceeds 25 MB");

  auto binary = shell(tmp.path(), "printf 'a\\377'");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "Code diff is not UTF-8");
}

TEST(GitRunner, NothingStartedOutlivesTheCall) {
  testkit::TempDir tmp;
  // The background sleeper keeps the output open; ending the group ends it with the call.
  auto out = shell(tmp.path(), "sleep 300 & echo $!");
  ASSERT_TRUE(out) << out.error();
  const pid_t sleeper = std::stoi(*out);
  const bool ended = testkit::process_ends_soon(sleeper);
  EXPECT_TRUE(ended) << "process " << sleeper << " still runs";
  if (!ended) ::kill(sleeper, SIGKILL);
}

// ---------------------------------------------------------------- the repository

std::string log_of(const fs::path& project) {
  auto out = git(project, {"log", "--format=%an <%ae>|%cn|%s"});
  return out ? *out : out.error();
}

TEST(Repository, InitializeMakesAnEmptyFirstCommitAndAPin) {
  testkit::TempDir tmp;
  ASSERT_FALSE(fs::exists(tmp / "code"));
  auto made = initialize(tmp.path());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(log_of(tmp.path()), "Fern Hive <studio@fernhive.invalid>|Fern Hive|Initial approved project code\n");
  const std::string pin = read_file(tmp / "code-review/managed-config.sha256");
  EXPECT_EQ(pin, hash::sha256_hex(read_file(tmp / "code/.git/config")));
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_TRUE(fs::is_directory(tmp / "code-review/empty-template"));
  EXPECT_FALSE(fs::exists(tmp / "code/.git/hooks"));
  EXPECT_FALSE(fs::exists(tmp / "code/.git/info"));

  auto id = head(tmp.path());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 40u);
  // Made once: a second call only checks.
  ASSERT_TRUE(initialize(tmp.path()));
  EXPECT_EQ(*head(tmp.path()), *id);
}

TEST(Repository, InitializeCommitsTheWalkedFiles) {
  testkit::TempDir tmp;
  put(tmp / "code", "src/app.js", "let a = 1;\n");
  put(tmp / "code", ".gitignore", "*.log\n");
  put(tmp / "code", "notes.log", "kept: listed files are added whatever .gitignore says\n");
  auto made = initialize(tmp.path());
  ASSERT_TRUE(made) << made.error();
  auto tracked = git(tmp.path(), {"ls-files"});
  ASSERT_TRUE(tracked);
  EXPECT_EQ(*tracked, ".gitignore\nnotes.log\nsrc/app.js\n");
  EXPECT_TRUE(clean(tmp.path()));
}

TEST(Repository, LeftOutFilesKeepFailingAsUnreviewed) {
  const std::string unreviewed = "Project code has unreviewed local changes; reconcile them before continuing";
  for (const char* left_out : {".env", "node_modules/x.js", "big.bin"}) {
    testkit::TempDir tmp;
    put(tmp / "code", "src/app.js");
    put(tmp / "code", ".gitignore", "node_modules/\n");
    put(tmp / "code", left_out, std::string(left_out) == "big.bin" ? std::string(1'048'577, 'a') : "x");
    auto first = initialize(tmp.path());
    ASSERT_FALSE(first) << left_out;
    EXPECT_EQ(first.error(), unreviewed) << left_out;
    EXPECT_TRUE(fs::exists(tmp / "code-review/managed-config.sha256"));
    auto again = initialize(tmp.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), unreviewed);
    fs::remove_all(tmp / "code" / fs::path(left_out).begin()->string());
    EXPECT_TRUE(initialize(tmp.path())) << left_out;
  }
}

TEST(Repository, RefusesAPersonsCheckoutAndLinks) {
  const std::string existing = "Existing Git metadata cannot be adopted; the user's checkout stays untouched";
  {
    testkit::TempDir tmp;
    fs::create_directories(tmp / "code");
    ASSERT_TRUE(unpinned_git(tmp / "code", {"init", "--quiet"}));
    put(tmp / "code", "mine.txt", "mine");
    const std::string config = read_file(tmp / "code/.git/config");
    auto refused = initialize(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), existing);
    EXPECT_EQ(read_file(tmp / "code/.git/config"), config);
    EXPECT_FALSE(fs::exists(tmp / "code-review"));
  }
  {
    // A .git that is a link to a checkout elsewhere counts too.
    testkit::TempDir tmp;
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(tmp / "code");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "code/.git");
    auto refused = initialize(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), existing);
  }
  {
    testkit::TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "code");
    auto refused = initialize(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Code repository cannot be a symbolic link");
    EXPECT_TRUE(fs::is_empty(tmp / "real"));
  }
}

TEST(Repository, ChangedConfigurationStopsEveryCommand) {
  const std::string changed = "Managed Git configuration changed; no command was run";
  // What git reads from the repository besides its files: the configuration and the attributes
  // file beside it, each changed in a way git would act on.
  struct Case {
    std::string name;
    std::function<void(const fs::path& git_dir)> plant;
  } cases[] = {
      {"config line", [](const fs::path& d) { testkit::write_file(d / "config", read_file(d / "config") + "\n"); }},
      {"attributes file", [](const fs::path& d) { put(d, "info/attributes", "* filter=planted\n"); }},
      {"empty attributes file", [](const fs::path& d) { put(d, "info/attributes", ""); }},
      {"attributes folder", [](const fs::path& d) { fs::create_directories(d / "info/attributes"); }},
      {"attributes link", [](const fs::path& d) {
         fs::create_directories(d / "info");
         fs::create_symlink("/dev/null", d / "info/attributes");
       }},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    ASSERT_TRUE(initialize(tmp.path()));
    const fs::path git_dir = tmp / "code/.git";
    c.plant(git_dir);
    auto current = head(tmp.path());
    ASSERT_FALSE(current) << c.name;
    EXPECT_EQ(current.error(), changed) << c.name;
    for (auto result : {clean(tmp.path()), trusted(tmp.path()), initialize(tmp.path())}) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), changed) << c.name;
    }
    auto status = git(tmp.path(), {"status"});
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), changed) << c.name;
  }

  testkit::TempDir tmp;
  ASSERT_TRUE(initialize(tmp.path()));
  const fs::path config = tmp / "code/.git/config";
  const std::string original = read_file(config);
  testkit::write_file(config, original + "\n");
  EXPECT_FALSE(trusted(tmp.path()));
  testkit::write_file(config, original);
  ASSERT_TRUE(trusted(tmp.path()));
  // A pin that ends with a line break does not match either.
  const fs::path pin = tmp / "code-review/managed-config.sha256";
  testkit::write_file(pin, read_file(pin) + "\n");
  auto refused = head(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed);

  fs::remove(pin);
  auto unmanaged = clean(tmp.path());
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error(), "Not an app-managed code repository");
}

TEST(Repository, TaskIds) {
  testkit::TempDir tmp;
  for (std::string ok : {std::string("t1"), std::string("t1-r2"), std::string("a_B-9"), std::string(64, 'a')}) {
    auto p = path(tmp.path(), ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(*p, tmp / "code-review/drafts" / (ok + ".json"));
  }
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string("caf\xC3\xA9")}) {
    auto p = path(tmp.path(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "Invalid code task id");
  }
}

}  // namespace
}  // namespace noxel_core::code_review
