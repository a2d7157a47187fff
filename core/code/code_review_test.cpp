/*
 * Tests the layer below the drafts: running git with fixed settings, making and guarding the
 * project's own repository, taking turns at it, and turning task ids into paths. The runner is
 * exercised with small shell scripts, because exit codes, output size and encoding are easier to
 * control there than in git. Repository tests start from initialize, which records the hash of
 * git's config as a pin; later calls compare the config with that pin and refuse on a difference.
 * Hooks let a test act, break something or kill the process just as a chosen git command starts,
 * and latches order threads without sleeping.
 */
#include "code/code_review.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "code/code_review_internal.hpp"
#include "code/code_review_test_support.hpp"
#include "testkit/processes.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

using testkit::read_file;

// Makes the parent folders too, so a first put under tmp / "code" also creates the code folder
// itself.
void put(const fs::path& root, const std::string& relative, const std::string& bytes = "x") {
  fs::create_directories((root / relative).parent_path());
  testkit::write_file(root / relative, bytes);
}

// This is the child's whole environment, since the runner passes on nothing of its own. PATH is
// there so that scripts can find head, tr and sleep.
const std::vector<std::string> kShellEnvironment = {"PATH=/usr/bin:/bin", "LANG=C"};

// Sends a script through the same runner git uses, so its failures come back with the same "Git
// operation failed" sentences.
Result<std::string> shell(const fs::path& folder, const std::string& script) {
  return run_as_git("/bin/sh", {"-c", script}, folder, kShellEnvironment);
}

// ---------------------------------------------------------------- the runner

TEST(GitRunner, FixedSettingsOnly) {
  testkit::TempDir tmp;
  // --show-origin puts the source before each setting. A line from a system or personal file would
  // carry another origin and break the exact comparison.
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
  // env prints what it was given. Two lines and no more show that the test's own environment does
  // not reach the child.
  auto env = run_as_git("/usr/bin/env", {}, tmp.path(), {"A=1", "B=2"});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(*env, "A=1\nB=2\n");
}

TEST(GitRunner, CannotStart) {
  testkit::TempDir tmp;
  // A missing working folder and a missing program give the same sentence, so the caller cannot
  // tell them apart by the text.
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
  // Two bytes per character tell a limit in characters from one in bytes: 1,000 characters are
  // 2,000 bytes here, while a cut at 1,000 bytes would keep just 500 of them.
  for (int i = 0; i < 1500; ++i) e_acute += "\xC3\xA9";
  // The script also prints to standard output, and that text must not appear in the sentence.
  auto failed = shell(tmp.path(), fmt::format("printf '{}' >&2; printf out; exit 3", e_acute));
  ASSERT_FALSE(failed);
  std::string expected = "Git operation failed: ";
  for (int i = 0; i < 1000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(failed.error(), expected);

  // Not trimmed; invalid bytes replaced.
  auto raw = shell(tmp.path(), "printf ' bad \\377\\n' >&2; exit 1");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "Git operation failed:  bad \xEF\xBF\xBD\n");

  // The shell kills itself, so there is a signal and no exit code. That is still a failure, with
  // nothing after the colon because nothing was written to standard error.
  auto killed = shell(tmp.path(), "kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Git operation failed: ");

  ASSERT_TRUE(unpinned_git(tmp.path(), {"init", "--quiet"}));
  // A name of 2,000 letters makes git's own message longer than the limit. The text is plain
  // ASCII, so its size in bytes equals its number of characters.
  auto real = unpinned_git(tmp.path(), {"show", std::string(2000, 'x')});
  ASSERT_FALSE(real);
  EXPECT_TRUE(real.error().starts_with("Git operation failed: fatal: ")) << real.error();
  EXPECT_EQ(real.error().size(), std::string("Git operation failed: ").size() + 1000);
}

TEST(GitRunner, OutputLimitAndEncoding) {
  testkit::TempDir tmp;
  // The limit itself is allowed: exactly kMaxGitOutput bytes come back whole, and one byte more is
  // refused instead of being cut short.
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

  // Standard output is held to stricter rules than standard error: an invalid byte fails the call,
  // because replacing it would silently change the patch.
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
  // Clean-up for a failing run, so that the sleeper does not stay behind.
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
  // The pin is the bare hash of the config file's bytes: 64 hex digits with no line break after
  // them.
  EXPECT_EQ(pin, hash::sha256_hex(read_file(tmp / "code/.git/config")));
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_TRUE(fs::is_directory(tmp / "code-review/empty-template"));
  // git's usual template would bring sample hooks and an info folder. Their absence shows that the
  // empty template was used.
  EXPECT_FALSE(fs::exists(tmp / "code/.git/hooks"));
  EXPECT_FALSE(fs::exists(tmp / "code/.git/info"));

  auto id = head(tmp.path());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 40u);
  // Made once: a second call only checks.
  ASSERT_TRUE(initialize(tmp.path()));
  // The same commit id means the second call made no new commit.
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
  // git lists paths in byte order, so the name beginning with a dot comes first. notes.log is
  // tracked although .gitignore matches it.
  EXPECT_EQ(*tracked, ".gitignore\nnotes.log\nsrc/app.js\n");
  EXPECT_TRUE(clean(tmp.path()));
}

// Covers three files the first commit leaves out: a hidden one, one under node_modules and one
// that is too large. Leaving them out does not hide them: they still count as unreviewed changes,
// even node_modules, which .gitignore names.
TEST(Repository, LeftOutFilesKeepFailingAsUnreviewed) {
  const std::string unreviewed = "Project code has unreviewed local changes; reconcile them before continuing";
  for (const char* left_out : {".env", "node_modules/x.js", "big.bin"}) {
    testkit::TempDir tmp;
    put(tmp / "code", "src/app.js");
    put(tmp / "code", ".gitignore", "node_modules/\n");
    // big.bin gets 1,048,577 bytes, one more than 1 MiB; the other two need a single byte, because
    // their paths decide.
    put(tmp / "code", left_out, std::string(left_out) == "big.bin" ? std::string(1'048'577, 'a') : "x");
    auto first = initialize(tmp.path());
    ASSERT_FALSE(first) << left_out;
    EXPECT_EQ(first.error(), unreviewed) << left_out;
    // The failure comes after the repository and its pin were made. The second call therefore
    // stops at the same check and does not start over.
    EXPECT_TRUE(fs::exists(tmp / "code-review/managed-config.sha256"));
    auto again = initialize(tmp.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), unreviewed);
    // Removes the first part of the path: for node_modules/x.js the whole node_modules folder, for
    // the others the file itself. Nothing else has to be reset for initialize to succeed.
    fs::remove_all(tmp / "code" / fs::path(left_out).begin()->string());
    EXPECT_TRUE(initialize(tmp.path())) << left_out;
  }
}

TEST(Repository, RefusesAPersonsCheckoutAndLinks) {
  const std::string existing = "Existing Git metadata cannot be adopted; the user's checkout stays untouched";
  {
    testkit::TempDir tmp;
    fs::create_directories(tmp / "code");
    // This repository has neither a pin nor a record that a making had begun, so it cannot be one
    // of the program's own.
    ASSERT_TRUE(unpinned_git(tmp / "code", {"init", "--quiet"}));
    put(tmp / "code", "mine.txt", "mine");
    const std::string config = read_file(tmp / "code/.git/config");
    auto refused = initialize(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), existing);
    EXPECT_EQ(read_file(tmp / "code/.git/config"), config);
    // The refusal comes before anything is written, even the program's own folder.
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
    // Here code itself is the link, which has its own sentence. The folder it points to must stay
    // empty.
    fs::create_directory_symlink(tmp / "real", tmp / "code");
    auto refused = initialize(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Code repository cannot be a symbolic link");
    EXPECT_TRUE(fs::is_empty(tmp / "real"));
  }
}

// A start killed while it makes the repository, at each of its steps, leaves a repository the
// program knows as its own: the next start makes it again and the project's code steps go on. The
// person's own checkout, with no such record, is never touched.
TEST(Repository, AKillWhileTheRepositoryIsMadeLeavesOneTheNextStartFinishes) {
  for (const std::string at : {"init", "add", "commit"}) {
    SCOPED_TRACE(at);
    testkit::TempDir tmp;
    put(tmp / "code", "src/app.js", "let a = 1;\n");
    // A real child process is used because SIGKILL lets no destructor or clean-up code run. The
    // hook is set in the child alone, so the parent's later initialize runs undisturbed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Killed as another hand would kill it, as git's command of that step starts.
      testing::on_git = [&at](const std::string&, const std::string& command) {
        if (command == at) ::kill(::getpid(), SIGKILL);
      };
      (void)initialize(tmp.path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean the chosen command never started, and the rest of the test would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // At `init` the kill comes as the command starts, so the folder may not be there yet. By `add`
    // and `commit` it has to be.
    if (at != "init") {
      ASSERT_TRUE(fs::exists(tmp / "code/.git"));
    }
    // Even a kill at the commit finds no pin, so a pin never vouches for a repository whose first
    // commit had not begun.
    ASSERT_FALSE(fs::exists(tmp / "code-review/managed-config.sha256"));
    auto made = initialize(tmp.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read_file(tmp / "code/src/app.js"), "let a = 1;\n");
    auto tracked = git(tmp.path(), {"ls-files"});
    ASSERT_TRUE(tracked) << tracked.error();
    EXPECT_EQ(*tracked, "src/app.js\n");
    // This is the record that marks a repository as half made by the program. It has to go once
    // the making ends, or a later checkout could be mistaken for an unfinished one.
    EXPECT_FALSE(fs::exists(tmp / "code-review/repository-begun"));
    EXPECT_TRUE(head(tmp.path()));
  }
}

// A making that fails (git refuses its commit) takes away what it made of the repository and its
// record: only a kill leaves them, so a checkout the person makes in `code` later is never taken
// for a half-made one of the program's.
TEST(Repository, AMakingThatFailsLeavesNoRecordBehind) {
  testkit::TempDir tmp;
  put(tmp / "code", "src/app.js", "let a = 1;\n");
  testing::Hooks hooks;
  testing::on_git = [&](const std::string&, const std::string& command) {
    // A broken HEAD makes git itself refuse the commit. The process lives on, so initialize gets
    // the chance to clear up after itself.
    if (command == "commit") testkit::write_file(tmp / "code/.git/HEAD", "not a ref\n");
  };
  ASSERT_FALSE(initialize(tmp.path()));
  testing::on_git = nullptr;
  EXPECT_FALSE(fs::exists(tmp / "code/.git"));
  EXPECT_FALSE(fs::exists(tmp / "code-review/repository-begun"));
  // Taking back the making removes .git but leaves the source files that were there before it.
  EXPECT_EQ(read_file(tmp / "code/src/app.js"), "let a = 1;\n");
  // A checkout of the person's made there afterwards is theirs.
  ASSERT_TRUE(unpinned_git(tmp / "code", {"init", "--quiet"}));
  auto refused = initialize(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Existing Git metadata cannot be adopted; the user's checkout stays untouched");
  EXPECT_TRUE(fs::exists(tmp / "code/.git"));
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
    // initialize is in this list on purpose: it reports the change and does not repair it or pin
    // the new state.
    for (auto result : {clean(tmp.path()), trusted(tmp.path()), initialize(tmp.path())}) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), changed) << c.name;
    }
    auto status = git(tmp.path(), {"status"});
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), changed) << c.name;
    // read_head works from the repository's files and not through git, yet it keeps the same guard
    // and gives the same sentence.
    auto read = read_head(tmp.path());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), changed) << c.name;
  }

  testkit::TempDir tmp;
  ASSERT_TRUE(initialize(tmp.path()));
  const fs::path config = tmp / "code/.git/config";
  const std::string original = read_file(config);
  testkit::write_file(config, original + "\n");
  EXPECT_FALSE(trusted(tmp.path()));
  // With the original bytes back the check passes again, so an earlier refusal leaves no lasting
  // mark.
  testkit::write_file(config, original);
  ASSERT_TRUE(trusted(tmp.path()));
  // A pin that ends with a line break does not match either.
  const fs::path pin = tmp / "code-review/managed-config.sha256";
  testkit::write_file(pin, read_file(pin) + "\n");
  auto refused = head(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed);

  // Without a pin the repository is not recognised at all, and that has a sentence of its own.
  fs::remove(pin);
  auto unmanaged = clean(tmp.path());
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error(), "Not an app-managed code repository");
}

// What the repository's files say of its current commit is what git says of it, for every shape
// of repository git reads: the commit id where `git rev-parse HEAD` names one, a failure where it
// cannot.
TEST(Repository, TheCurrentCommitReadFromFilesIsGits) {
  auto commit = [](const fs::path& project) {
    // --allow-empty gives a new commit id without touching any file.
    ASSERT_TRUE(git(project, {"commit", "--quiet", "--allow-empty", "-m", "more"}));
  };
  auto ref = [](const fs::path& project, const std::string& name, const std::string& text) {
    // Writes the text directly under .git, so shapes that git would not write itself can be tried
    // too.
    put(project / "code/.git", name, text);
  };
  auto id_of = [](const fs::path& project) { return head(project).value(); };
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> shape;
    // Whether git can resolve HEAD in this shape. The loop checks this against git first and then
    // holds read_head to git's answer.
    bool names_commit;
  } cases[] = {
      {"as made", [](const fs::path&) {}, true},
      {"a commit later", commit, true},
      {"detached", [](const fs::path& p) { ASSERT_TRUE(git(p, {"checkout", "--quiet", "--detach"})); }, true},
      {"packed", [](const fs::path& p) { ASSERT_TRUE(git(p, {"pack-refs", "--all"})); }, true},
      {"loose over packed",
       [&](const fs::path& p) {
         // After packing, packed-refs holds the old id, and the new commit writes a loose file
         // with a newer one. The loose file has to win, or an outdated commit would be reported.
         ASSERT_TRUE(git(p, {"pack-refs", "--all"}));
         commit(p);
       },
       true},
      {"a folder in place of the packed branch",
       [](const fs::path& p) {
         // Packing removes the loose branch file, and a folder now takes its place. Finding a
         // folder there has to lead on to packed-refs and not to a failure.
         ASSERT_TRUE(git(p, {"pack-refs", "--all"}));
         fs::create_directories(p / "code/.git/refs/heads/master/below");
       },
       true},
      {"upper case with a note after it",
       [&](const fs::path& p) {
         // git takes the id in either case, ignores what follows a space and prints it in lower
         // case, so read_head has to do the same. The cast is needed because toupper is not
         // defined for negative char values.
         std::string id = id_of(p);
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         ref(p, "refs/heads/master", id + " a note\n");
       },
       true},
      {"a chain of names",
       [&](const fs::path& p) {
         // HEAD leads to a, then b, then master. The tab after "ref:" and the spaces at the end of
         // the line must not become part of the name.
         ref(p, "refs/heads/b", "ref: refs/heads/master\n");
         ref(p, "refs/heads/a", "ref:\trefs/heads/b  \n");
         ref(p, "HEAD", "ref: refs/heads/a\n");
       },
       true},
      {"five names",
       [&](const fs::path& p) {
         // HEAD, a, b, c and master are five names, the longest chain that still resolves. The
         // next case puts d in between, which makes six, and then neither reader names a commit.
         ref(p, "refs/heads/c", "ref: refs/heads/master\n");
         ref(p, "refs/heads/b", "ref: refs/heads/c\n");
         ref(p, "refs/heads/a", "ref: refs/heads/b\n");
         ref(p, "HEAD", "ref: refs/heads/a\n");
       },
       true},
      {"six names",
       [&](const fs::path& p) {
         ref(p, "refs/heads/d", "ref: refs/heads/master\n");
         ref(p, "refs/heads/c", "ref: refs/heads/d\n");
         ref(p, "refs/heads/b", "ref: refs/heads/c\n");
         ref(p, "refs/heads/a", "ref: refs/heads/b\n");
         ref(p, "HEAD", "ref: refs/heads/a\n");
       },
       false},
      {"a loop",
       [&](const fs::path& p) {
         // a and b point at each other, so a reader without a limit on its steps would never end.
         ref(p, "refs/heads/a", "ref: refs/heads/b\n");
         ref(p, "refs/heads/b", "ref: refs/heads/a\n");
         ref(p, "HEAD", "ref: refs/heads/a\n");
       },
       false},
      {"HEAD as a link to the branch",
       [](const fs::path& p) {
         // A symbolic link is another form of HEAD that git reads: the link's target is the branch
         // name, relative to .git.
         fs::remove(p / "code/.git/HEAD");
         fs::create_symlink("refs/heads/master", p / "code/.git/HEAD");
       },
       true},
      {"an unborn branch", [&](const fs::path& p) { ref(p, "HEAD", "ref: refs/heads/none\n"); }, false},
      {"a broken branch", [&](const fs::path& p) { ref(p, "refs/heads/master", "not an id\n"); }, false},
      {"an id with more after it", [&](const fs::path& p) { ref(p, "refs/heads/master", id_of(p) + "x\n"); }, false},
      {"a name outside refs", [&](const fs::path& p) { ref(p, "HEAD", "ref: refs/../../config\n"); }, false},
      {"an unterminated packed-refs",
       [&](const fs::path& p) {
         const std::string id = id_of(p);
         // With the loose file gone, packed-refs is the one place left to look. Its last line has
         // no line break, and git rejects such a file instead of using the id.
         fs::remove(p / "code/.git/refs/heads/master");
         ref(p, "packed-refs", id + " refs/heads/master");
       },
       false},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    ASSERT_TRUE(initialize(tmp.path()));
    c.shape(tmp.path());
    ASSERT_TRUE(trusted(tmp.path())) << c.name << ": the shape left the configuration as it was";
    const auto by_git = head(tmp.path());
    const auto by_files = read_head(tmp.path());
    EXPECT_EQ(by_git.has_value(), c.names_commit) << c.name << ": " << (by_git ? *by_git : by_git.error());
    // Fatal on a mismatch, because the comparison below reads both values.
    ASSERT_EQ(by_files.has_value(), by_git.has_value()) << c.name << ": " << (by_files ? *by_files : by_files.error());
    if (by_git) {
      EXPECT_EQ(*by_files, *by_git) << c.name;
    }
  }

  // Without a pin, as with a changed configuration, neither names a commit.
  testkit::TempDir tmp;
  ASSERT_TRUE(initialize(tmp.path()));
  fs::remove(tmp / "code-review/managed-config.sha256");
  EXPECT_EQ(read_head(tmp.path()).error(), "Not an app-managed code repository");
}

// ---------------------------------------------------------------- the code lock

// A second turn at a repository waits, told, until the first is given back; a turn at another
// repository does not wait.
TEST(CodeLock, OneTurnAtARepositoryAtATime) {
  testkit::TempDir tmp;
  testing::Hooks hooks;
  // The latch is raised from inside the waiting thread, after waited_for is set, so the main
  // thread can read the name once wait returns.
  testing::Latch waiting;
  std::string waited_for;
  testing::on_turn_waiting = [&](const std::string& project) {
    waited_for = project;
    waiting.raise();
  };
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard held(order_mutex);
    order.push_back(std::move(what));
  };
  // Held in an optional so that reset can end the turn at a chosen point and not at the end of the
  // scope.
  std::optional<Turn> first(std::in_place, tmp / "one");
  { Turn other(tmp / "two"); }
  EXPECT_FALSE(waiting.raised()) << "another repository's turn does not wait";
  std::thread second([&] {
    // The trailing slash is on purpose: both spellings have to mean the same lock, and the hook
    // reports the name without the slash.
    Turn turn(tmp / "one/");
    note("second");
  });
  // Goes on once the second thread is known to be blocked. Without this, "first" might come first
  // by luck, before the other thread had even tried.
  ASSERT_TRUE(waiting.wait());
  EXPECT_EQ(waited_for, (tmp / "one").string());
  note("first");
  first.reset();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// A thread that holds a repository's turn may take it again (a step's begin that makes its
// worktree): the inner turn waits for nothing, and the turn stays held until the outer one ends.
TEST(CodeLock, AThreadThatHoldsATurnMayTakeItAgain) {
  testkit::TempDir tmp;
  testing::Hooks hooks;
  testing::Latch waiting;
  testing::on_turn_waiting = [&](const std::string&) { waiting.raise(); };
  std::optional<Turn> outer(std::in_place, tmp / "one");
  { Turn inner(tmp / "one"); }
  EXPECT_FALSE(waiting.raised()) << "the inner turn waited";
  std::atomic<bool> took = false;
  std::thread other([&] {
    Turn turn(tmp / "one");
    took = true;
  });
  // The other thread can be waiting only if the outer turn is still held after the inner one
  // ended.
  ASSERT_TRUE(waiting.wait());
  EXPECT_FALSE(took) << "the inner turn's end let another thread in";
  outer.reset();
  other.join();
  EXPECT_TRUE(took);
}

// A turn left by an exception may have left the repository half changed: its lock stays broken and
// says its name; other repositories' locks stay whole.
TEST(CodeLock, ATurnLeftByAnExceptionBreaksThatRepositorysLock) {
  testkit::TempDir tmp;
  // The exception unwinds through turn, and that is what marks the lock as broken; a turn that
  // ends normally does not.
  try {
    Turn turn(tmp / "one");
    throw std::logic_error("a programming error");
  } catch (const std::logic_error&) {
  }
  // A broken lock throws at once and does not wait, so later callers get an error and not a hang.
  // Reaching the line after the constructor is the failure.
  try {
    Turn again(tmp / "one");
    ADD_FAILURE() << "the broken lock gave a turn";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "code lock");
  }
  // An exception here would fail the test, which is the whole check that another repository is
  // unaffected.
  Turn other(tmp / "two");
}

TEST(Repository, TaskIds) {
  testkit::TempDir tmp;
  // Accepted ids have 1 to 64 characters from ASCII letters, digits, '-' and '_'. "t1-r2" is the
  // form that reconcile gives to follow-up tasks.
  for (std::string ok : {std::string("t1"), std::string("t1-r2"), std::string("a_B-9"), std::string(64, 'a')}) {
    auto p = path(tmp.path(), ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(*p, tmp / "code-review/drafts" / (ok + ".json"));
  }
  // The id becomes a file name under drafts, so a slash or a dot could lead to another path. The
  // 65 letters are one past the limit, and the last id has a letter outside ASCII.
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string("caf\xC3\xA9")}) {
    auto p = path(tmp.path(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "Invalid code task id");
  }
}

}  // namespace
}  // namespace noxel_core::code_review
