// Exports cut short by kill -9 at random moments. A child process runs one export through the App
// facade and is killed at a random point of its run; afterwards every folder the export names
// (a "final-…" set, a "package-…", a "run-report-…") is either absent or whole, never half-made
// and taken as finished; the next request for the final files makes them again; and nothing is
// written outside the project's exports folder.
//
// The kill moments are spread over the length of a whole export, measured first from the moment
// the child has opened the project, so the trials land before, inside and after the writing
// whatever the machine's speed; what is checked does not depend on where they land.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_test_support.hpp"
#include "documents/clientfiles.hpp"
#include "review/run_report.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace noxel_core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBase = 1'700'000'000;
constexpr int kTrials = 100;
// A small final document with a table, so that a set is a Word file and a spreadsheet.
constexpr std::string_view kDocument = "# Quarterly update\n\nSales grew.\n\n| Quarter | Sales |\n|---|---|\n| Q1 | 10 |\n";

// Every file and folder below `root` as (relative path, size; folders -1), leaving out the
// project's exports folder and the journal's own files, which a run may add.
std::map<std::string, std::intmax_t> listing_outside_exports(const fs::path& root, const fs::path& exports) {
  std::map<std::string, std::intmax_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == exports) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.starts_with("journal.db")) continue;
    out[fs::relative(it->path(), root).string()] =
        it->is_directory() ? -1 : static_cast<std::intmax_t>(it->symlink_status().type() == fs::file_type::regular
                                                                  ? fs::file_size(it->path())
                                                                  : 0);
  }
  return out;
}

// Whether the bytes are a whole ZIP file: they end with an end-of-central-directory record
// (our writers add no comment).
bool whole_zip(const std::string& bytes) {
  return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, std::string("PK\x05\x06", 4)) == 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExportCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    app::App app = fresh_app();
    ASSERT_TRUE(app.create_project("demo", "A brief.", kBase));
    ASSERT_TRUE(app.studio->set_plan(engine::testing::two_steps(), 5));
    app::testing::put_hashed_result(project(), "s1", "s1-1.md", std::string(kDocument));
    app::testing::put_hashed_result(project(), "s2", "s2-1.md", "Checked.");
    { const app::App once = opened(); }  // whatever opening a project writes, it has written
    before_ = listing_outside_exports(dir_.path(), exports());
  }

  fs::path project() const { return dir_.path() / "data" / "projects" / "demo"; }
  fs::path exports() const { return project() / "exports"; }

  app::App fresh_app() const {
    app::App app;
    app.root = dir_.path() / "data" / "projects";
    app.clock = [] { return kBase; };
    return app;
  }
  // The App with the project open. Each process opens its own: no database connection crosses a fork.
  app::App opened() const {
    app::App app = fresh_app();
    auto open = app.open_project("demo");
    EXPECT_TRUE(open) << open.error();
    return app;
  }

  // An export run in a child process: it opens the project, says so on a pipe, and runs
  // `work` with the trial's number.
  using Work = std::function<bool(app::App&, int)>;

  // Runs one export in a child process. With `kill_after` the child is killed with SIGKILL that
  // long after it has opened the project (or ends first). Gives how long the export itself took,
  // from the opened project to the child's end.
  Clock::duration in_child(const Work& work, int trial, std::optional<Clock::duration> kill_after) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      app::App app = opened();
      const char opened_mark = 'o';
      if (::write(ready[1], &opened_mark, 1) != 1) ::_exit(2);
      ::_exit(work(app, trial) ? 0 : 1);
    }
    EXPECT_GT(child, 0);
    ::close(ready[1]);
    char mark;
    ssize_t got;
    while ((got = ::read(ready[0], &mark, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    EXPECT_EQ(got, 1) << "the child opened the project";
    const auto start = Clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!kill_after) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the export ran to its end";
    }
    return Clock::now() - start;
  }

  // Runs the export kTrials times in a child killed at a random moment within 1.2 times the
  // length of a whole export (the middle of three measured first), calling `check` after each
  // with the trial's number, and says how the kills landed: before anything was made, while a
  // staging folder was being filled, or after the export was done (then `prefix` names a made
  // folder).
  void kill_at_random(std::string_view prefix, const Work& work, const std::function<void(int)>& check) {
    std::vector<Clock::duration> whole;
    for (int trial = -3; trial < 0; ++trial) {
      whole.push_back(in_child(work, trial, std::nullopt));
      check(trial);
    }
    std::sort(whole.begin(), whole.end());
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole[1]).count() * 6 / 5);
    int midway = 0;
    int done = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      const std::size_t made_before = made(prefix).size();
      const std::size_t staged_before = staging_left();
      in_child(work, trial, std::chrono::microseconds(moment(random)));
      if (made(prefix).size() > made_before) ++done;
      else if (staging_left() > staged_before) ++midway;
      check(trial);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(listing_outside_exports(dir_.path(), exports()), before_) << "nothing was written outside";
    std::printf("%d trials: %d killed before anything was made, %d while staging, %d after it was done\n", kTrials,
                kTrials - midway - done, midway, done);
  }

  // The folders of `exports` that an export names as made: those whose names begin with `prefix`,
  // but for a package's staging folder ("package-{time}.partial"). Hidden staging folders never
  // begin with a prefix.
  std::vector<fs::path> made(std::string_view prefix) const {
    std::vector<fs::path> out;
    if (!fs::exists(exports())) return out;
    for (const auto& name : names_in(exports()))
      if (name.starts_with(prefix) && !name.ends_with(".partial")) out.push_back(exports() / name);
    return out;
  }
  // How many staging folders exports left behind: hidden ones, and packages' ".partial" ones.
  std::size_t staging_left() const {
    std::size_t count = 0;
    if (!fs::exists(exports())) return count;
    for (const auto& name : names_in(exports()))
      if (name.starts_with('.') || name.ends_with(".partial")) ++count;
    return count;
  }

  testkit::TempDir dir_;
  std::map<std::string, std::intmax_t> before_;
};

// Everything a final-files folder holds: both files whole and the notes readable.
void expect_whole_set(const fs::path& folder) {
  ASSERT_EQ(names_in(folder),
            (std::vector<std::string>{"demo-data.xlsx", "demo-document.docx", "export-notes.json"}))
      << folder;
  EXPECT_TRUE(whole_zip(testkit::read_file(folder / "demo-document.docx"))) << folder;
  EXPECT_TRUE(whole_zip(testkit::read_file(folder / "demo-data.xlsx"))) << folder;
  EXPECT_TRUE(json::Value::parse(testkit::read_file(folder / "export-notes.json")).is_array()) << folder;
}

TEST_F(ExportCrash, FinalFilesAreAWholeSetOrAbsentAndMadeAgain) {
  const auto work = [](app::App& app, int) { return app.final_files(clientfiles::Tools{}).has_value(); };
  const auto check = [&](int trial) {
    const auto sets = made("final-");
    ASSERT_LE(sets.size(), 1u) << trial;
    for (const auto& folder : sets) expect_whole_set(folder);
    // The next request answers a whole set, made again when the killed one left none.
    app::App app = opened();
    auto answer = app.final_files(clientfiles::Tools{});
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> kinds;
    for (const auto& file : (*answer)["files"]) kinds.push_back(file["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"word", "sheet"})) << trial;
    ASSERT_EQ(made("final-").size(), 1u) << trial;
    expect_whole_set(made("final-")[0]);
    fs::remove_all(made("final-")[0]);
  };
  kill_at_random("final-", work, check);
}

TEST_F(ExportCrash, APackageIsWholeOrAbsent) {
  const auto work = [](app::App& app, int trial) {
    return app.export_package("Open README.md.", clientfiles::Tools{}, kBase + 10 + trial).has_value();
  };
  const auto check = [&](int trial) {
    for (const auto& folder : made("package-")) {
      ASSERT_TRUE(fs::is_regular_file(folder / "manifest.json")) << folder;
      const json::Value manifest = json::Value::parse(testkit::read_file(folder / "manifest.json"));
      std::set<std::string> listed;
      for (const auto& entry : manifest["files"]) {
        const std::string path = entry["path"];
        listed.insert(path);
        const std::string bytes = testkit::read_file(folder / path);
        EXPECT_EQ(bytes.size(), entry["bytes"].get<std::uint64_t>()) << folder / path;
        EXPECT_EQ(hash::sha256_hex(bytes), entry["sha256"]) << folder / path;
      }
      std::set<std::string> on_disk;
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) on_disk.insert(fs::relative(it->path(), folder).string());
      on_disk.erase("manifest.json");
      EXPECT_EQ(on_disk, listed) << folder;
      EXPECT_TRUE(listed.contains("Final document.docx")) << folder;
    }
    (void)trial;
  };
  kill_at_random("package-", work, check);
  // A package asked for after all that is made whole.
  app::App app = opened();
  auto package = app.export_package("", clientfiles::Tools{}, kBase + 10'000);
  ASSERT_TRUE(package) << package.error();
  check(kTrials);
}

TEST_F(ExportCrash, ARunReportIsWholeOrAbsent) {
  const auto work = [](app::App& app, int trial) {
    return app.export_run_report(clientfiles::Tools{}, kBase + 10 + trial).has_value();
  };
  const auto check = [&](int) {
    const auto reports = made("run-report-");
    if (reports.empty()) return;
    app::App app = opened();
    for (const auto& folder : reports) {
      ASSERT_EQ(names_in(folder), std::vector<std::string>{"Run report.md"}) << folder;
      const std::uint64_t now = std::stoull(folder.filename().string().substr(std::string("run-report-").size()));
      auto expected = run_report::checked(*app.studio, now);
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ(testkit::read_file(folder / "Run report.md"), *expected) << folder;
    }
  };
  kill_at_random("run-report-", work, check);
}

}  // namespace
}  // namespace noxel_core
