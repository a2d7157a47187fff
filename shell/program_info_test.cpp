/*
 * Tests the program's facts, readiness checks and commands at two levels: by direct calls, with
 * fake probes where the machine must not matter, and by command name through a dispatcher behind a
 * headless shell. Tests that need files use a temporary folder, and the stress variable is changed
 * through a scoped guard that puts it back. One readiness test leaves the disk probe empty and so
 * runs the real df.
 */
#include "shell/program_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "code/running_code.hpp"
#include "providers/apiconfig.hpp"
#include "providers/spend.hpp"
#include "shell/commands.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "testkit/tempdir.hpp"
#include "util/fileio.hpp"

namespace noxel_app {
namespace {

std::shared_ptr<Shared> program_state(const fs::path& dir) {
  return make_shared_state(dir, noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "t"),
                           noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "t"), {}, {});
}

// Sets an environment variable for one test and puts the earlier value back.
class EnvFor {
 public:
  // No value removes the variable, while an empty string sets it to empty; app_info tells the two
  // apart. `name` is kept as a pointer and must outlive the guard, as the literals used here do.
  EnvFor(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Guards on the same variable may be stacked: they end in reverse order, so the value from
  // before the first one comes back last.
  ~EnvFor() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The third row starts with blanks, mixes in a tab and ends in a carriage return, yet "+77" is
// still the fourth field and reads as 77. "12k" shows that a number is not taken in part, and the
// twenty nines do not fit in 64 bits.
TEST(DiskListing, ReadsTheAvailableFieldOfTheSecondLine) {
  const std::string head = "Filesystem     1K-blocks     Used Available Use% Mounted on\n";
  struct Case {
    std::string listing;
    std::optional<std::uint64_t> kib;
  };
  for (const auto& c : std::vector<Case>{
           {head + "/dev/vda 263174148 24127256 512000 9% /\n", 512000},
           {head + "/dev/vda 1 1 511999 9% /", 511999},
           {head + "  /dev/vda \t 1   1  +77  9% /\r\n", 77},
           {head + "/dev/vda 1 1 - 9% /\n", std::nullopt},
           {head + "/dev/vda 1 1 12k 9% /\n", std::nullopt},
           {head + "/dev/vda 1 1\n", std::nullopt},
           {head + "/dev/vda 1 1 99999999999999999999 9% /\n", std::nullopt},
           {head + "/dev/vda 1 1 + 9% /\n", std::nullopt},
           {head, std::nullopt},
           {"Filesystem 1K-blocks Used Available", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(available_kib(c.listing), c.kib) << c.listing;
  }
}

TEST(Preflight, ChecksInOrderWithTheVerdictFromConnectionAndDisk) {
  testkit::TempDir dir;
  auto settings = noxel_core::apiconfig::with_key_defaults(std::nullopt, "R12");
  ASSERT_TRUE(settings);
  struct Case {
    bool ready;
    bool typst;
    std::optional<std::string> available;  // none: df cannot run
    bool can_start;
    std::vector<std::string> statuses;
  };
  // The figures 511999 and 512000 sit on either side of kStartKib. The second row has no Typst and
  // may still start, with a "warn" in the third place.
  for (const auto& c : std::vector<Case>{
           {false, true, "10485760", false, {"fail", "pass", "pass", "pass"}},
           {true, false, "2097152", true, {"pass", "pass", "warn", "pass"}},
           {true, true, "511999", false, {"pass", "pass", "pass", "fail"}},
           {true, true, "512000", true, {"pass", "pass", "pass", "pass"}},
           {true, true, "-", false, {"pass", "pass", "pass", "fail"}},
           {true, true, std::nullopt, false, {"pass", "pass", "pass", "fail"}},
       }) {
    // The rows share one folder, so the settings of an earlier ready row must go first, or an
    // unready one would inherit them. Removing a file that is not there is no error.
    fs::remove(dir.path() / "api-routes.json");
    if (c.ready) {
      // The temporary stream closes at the end of this statement, so the settings are fully on
      // disk before preflight_checks reads them.
      std::ofstream(dir.path() / "api-routes.json") << *settings;
    }
    // The key probe says yes in every row, which leaves the settings file alone to decide whether
    // the connection is ready.
    PreflightProbes probes{
        .has_key = [](std::string_view) { return true; },
        .typst_found = [&](const fs::path&) { return c.typst; },
        .disk_listing = [&](const fs::path& folder) -> noxel_core::Result<std::string> {
          EXPECT_EQ(folder, dir.path());
          if (!c.available) return std::unexpected(std::string("No such file or directory (os error 2)"));
          // Puts the row's figure in the fourth field: "/dev/x 1 1 512000 1% /" reads as 512000.
          return "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 " + *c.available + " 1% /\n";
        }};
    auto answer = preflight_checks(dir.path(), probes);
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(answer["can_start"], c.can_start);
    ASSERT_EQ(answer["checks"].size(), 4u);
    std::vector<std::string> names, statuses;
    for (const auto& check : answer["checks"]) {
      names.push_back(check["name"]);
      statuses.push_back(check["status"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"API connection", "Subscription access", "PDF export", "Free disk space"}));
    EXPECT_EQ(statuses, c.statuses);
  }
  // Misses everything at once to check the texts for failure. "Filesystem" and a line break leave
  // an empty second line, so no figure is found. The row at index 1 is skipped because it passes
  // by a constant.
  auto none = preflight_checks(dir.path(), {.has_key = [](std::string_view) { return false; },
                                            .typst_found = [](const fs::path&) { return false; },
                                            .disk_listing = [](const fs::path&) -> noxel_core::Result<std::string> {
                                              return std::string("Filesystem\n");
                                            }});
  EXPECT_EQ(none["checks"][0]["detail"], "Connect OpenRouter, Anthropic, or OpenAI in AI connections.");
  EXPECT_EQ(none["checks"][2]["detail"], "PDF export is unavailable; Markdown exports remain available.");
  EXPECT_EQ(none["checks"][3]["detail"], "At least 500 MB of free space is needed, or space could not be checked.");
}

TEST(Preflight, RealDiskListingOfTheDataFolderIsRead) {
  testkit::TempDir dir;
  // The empty disk_listing sends this through run_df on the temporary folder. The expectation
  // rests on the row being there, not on how much space the machine has.
  auto answer = preflight_checks(dir.path(), {.has_key = [](std::string_view) { return false; },
                                              .typst_found = [](const fs::path&) { return false; },
                                              .disk_listing = {}});
  // Whatever the machine has free, /bin/df answered a number: a machine with too little space
  // would say so in the detail, never leave the row out.
  EXPECT_EQ(answer["checks"][3]["name"], "Free disk space");
}

TEST(AppInfo, KeysAndTheStressSwitch) {
  testkit::TempDir dir;
  auto sh = program_state(dir.path());
  sh->swept = 2;
  {
    // Set but empty: stress_mode looks at whether the variable exists, not at what it holds.
    EnvFor stress("NOXEL_STRESS_REPORT", "");
    auto info = app_info(*sh, "2.1.0");
    EXPECT_EQ(info["stress_mode"], true);
    EXPECT_EQ(info["swept_orphans"], 2);
    EXPECT_EQ(info["api_only"], true);
    EXPECT_EQ(info["codex_found"], false);
    EXPECT_EQ(info["version"], "2.1.0");
    // Null would fail here, so the test needs a readable /proc/self/exe.
    EXPECT_TRUE(info["built_at"].is_number_integer());
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // Pins the whole key list and its order, so a key that is added, dropped or renamed shows up
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_only", "built_at", "codex_found", "stress_mode", "swept_orphans", "version"}));
  }
  EnvFor off("NOXEL_STRESS_REPORT", std::nullopt);
  EXPECT_EQ(app_info(*sh, "2.1.0")["stress_mode"], false);
}

// A dispatcher with the program's own commands over a headless shell.
struct ProgramRig {
  // The order of these members matters: the state is made from the folder's path, and the
  // dispatcher takes the state and the shell's address. They are destroyed in reverse, the
  // dispatcher first.
  testkit::TempDir dir;
  std::shared_ptr<Shared> sh = program_state(dir.path());
  HeadlessShell shell;
  Dispatcher dispatcher{sh, &shell};

  ProgramRig() {
    register_program_commands(dispatcher);
    // The lambda holds `this`, so a rig must stay where it was built.
    shell.on_invoke([this](Call call) { return dispatcher.invoke(std::move(call)); });
  }
  // Sends a command the way the shell would and waits for its answer. A missing answer fails the
  // test but does not stop it; the caller then gets an error reply instead of an empty slot.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
};

TEST(ProgramCommands, StressReportIsWrittenExactlyOnlyWhenEnabled) {
  ProgramRig rig;
  {
    EnvFor off("NOXEL_STRESS_REPORT", std::nullopt);
    auto refused = rig.call("write_stress_report", {{"report", {{"frames", 12}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stress reporting is not enabled");
  }
  const fs::path report = rig.dir.path() / "stress.json";
  // At 25 characters this is longer than the 13 of the new report, so leftover bytes would show if
  // the file were not emptied first.
  std::ofstream(report) << "an earlier, longer report";
  EnvFor on("NOXEL_STRESS_REPORT", report.string());
  auto written = rig.call("write_stress_report", {{"report", {{"frames", 12}}}});
  ASSERT_TRUE(written) << written.error();
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  EXPECT_EQ(text.str(), R"({"frames":12})");
  // The folder "missing" is never made, and an output stream does not create folders, so opening
  // the file fails and the command must answer with an error.
  EnvFor unwritable("NOXEL_STRESS_REPORT", (rig.dir.path() / "missing" / "r.json").string());
  EXPECT_FALSE(rig.call("write_stress_report", {{"report", 1}}));
}

TEST(ProgramCommands, UpdatesKeynoteAndRunningCode) {
  ProgramRig rig;
  EXPECT_EQ(*rig.call("check_update"), (json::Value{{"available", false}, {"set_up", false}}));
  EXPECT_EQ(rig.call("install_update").error(), "This build cannot update itself");
  {
    // While this job is in scope the shared counter is above zero, which changes the refusal from
    // the general one to the one about a running step.
    CountedJob job(rig.sh->running);
    EXPECT_EQ(rig.call("install_update").error(), "A step is running. Update when it has finished.");
  }
  // Asks about the default path, so this expects a machine without that folder. The next two calls
  // pass their own: an existing folder counts whatever its name, a missing one does not.
  EXPECT_EQ(*rig.call("keynote_installed"), false);
  EXPECT_TRUE(keynote_installed(rig.dir.path()));
  EXPECT_FALSE(keynote_installed(rig.dir.path() / "Keynote.app"));

  EXPECT_FALSE(rig.call("set_running_code", json::Value::object())) << "the switch needs its value";
  // The refused call must leave no trace: a file here would mean the switch was saved without a
  // value.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "running-code.json"));
  EXPECT_EQ(*rig.call("set_running_code", {{"on", true}}), true);
  // Reads the switch back through the data folder, so the command must have stored it there and
  // not just echoed its argument.
  EXPECT_TRUE(noxel_core::running_code::allowed(rig.dir.path()));
  EXPECT_EQ(*rig.call("set_running_code", {{"on", false}}), false);
  EXPECT_FALSE(noxel_core::running_code::allowed(rig.dir.path()));
}

}  // namespace
}  // namespace noxel_app
