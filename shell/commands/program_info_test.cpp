/*
 * Checks the program information functions and the commands that carry them. Functions such as
 * available_kib, preflight_checks and system_name are called directly with tables of cases, while
 * the commands go through ProgramRig, which sends a call by name through a headless shell and a
 * real dispatcher. LinkRecorder takes the place of the desktop, wired in as a DesktopOpener or,
 * through OpenerFor, as the shared state's opener. Files live in temporary folders, and
 * environment variables are set by EnvFor objects whose scope matters to the checks around them.
 */
#include "shell/commands/program_info.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "code/running_code.hpp"
#include "providers/apiconfig.hpp"
#include "providers/spend.hpp"
#include "shell/appearance.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "testkit/env_var.hpp"
#include "testkit/tempdir.hpp"
#include "util/fileio.hpp"

namespace noxel_app {
namespace {

// Both spend books start out unreadable, one in dollars and one in tokens, because nothing in
// these tests spends.
std::shared_ptr<Shared> program_state(const fs::path& dir) {
  return make_shared_state(dir, noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "t"),
                           noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "t"), {}, {});
}

using EnvFor = testkit::EnvVar;

// The header's words do not matter, since the first line is dropped unread. The cases cover blanks
// of mixed kinds and lengths, a missing final newline, a carriage return, and the ways a figure
// can fail to be a plain number.
TEST(DiskListing, ReadsTheAvailableFieldOfTheSecondLine) {
  const std::string head = "Filesystem     1K-blocks     Used Available Use% Mounted on\n";
  struct Case {
    std::string listing;
    std::optional<std::uint64_t> kib;
  };
  // The line with "1 1" has three fields, one too few. The figure of twenty nines does not fit in
  // 64 bits. "Filesystem 1K-blocks Used Available" has four fields but no newline, so it has no
  // second line to read.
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

// The verdict must follow from the connection and the disk together, with Typst affecting its own
// row alone.
TEST(Preflight, ChecksInOrderWithTheVerdictFromConnectionAndDisk) {
  testkit::TempDir dir;
  // Starting from no settings, this gives the text of a settings file with limits for R12. The key
  // probe below says yes to every account, so whether this file exists is what makes a case ready
  // or not.
  auto settings = noxel_core::apiconfig::with_key_defaults(std::nullopt, "R12");
  ASSERT_TRUE(settings);
  struct Case {
    bool ready;
    bool typst;
    std::optional<std::string> available;  // none: df cannot run
    bool can_start;
    std::vector<std::string> statuses;
  };
  // The second case shows that a missing Typst warns without holding back the start. 511999 and
  // 512000 stand on either side of the limit, and both "-" and a df that cannot run count as too
  // little space.
  for (const auto& c : std::vector<Case>{
           {false, true, "10485760", false, {"fail", "pass", "pass", "pass"}},
           {true, false, "2097152", true, {"pass", "pass", "warn", "pass"}},
           {true, true, "511999", false, {"pass", "pass", "pass", "fail"}},
           {true, true, "512000", true, {"pass", "pass", "pass", "pass"}},
           {true, true, "-", false, {"pass", "pass", "pass", "fail"}},
           {true, true, std::nullopt, false, {"pass", "pass", "pass", "fail"}},
       }) {
    // The folder is shared by all cases, so the file of an earlier ready case has to go before one
    // that expects no connection.
    fs::remove(dir.path() / "api-routes.json");
    if (c.ready) {
      std::ofstream(dir.path() / "api-routes.json") << *settings;
    }
    PreflightProbes probes{
        .has_key = [](std::string_view) { return true; },
        .typst_found = [&](const fs::path&) { return c.typst; },
        .disk_listing = [&](const fs::path& folder) -> noxel_core::Result<std::string> {
          // df must be asked about the data folder, since the space that counts is on the disk
          // holding it.
          EXPECT_EQ(folder, dir.path());
          if (!c.available) return std::unexpected(std::string("No such file or directory (os error 2)"));
          return "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 " + *c.available + " 1% /\n";
        }};
    auto answer = preflight_checks(dir.path(), probes);
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(answer["can_start"], c.can_start);
    // An ASSERT, because the rows are walked next and a wrong count would make the later
    // comparisons meaningless.
    ASSERT_EQ(answer["checks"].size(), 4u);
    std::vector<std::string> names, statuses;
    for (const auto& check : answer["checks"]) {
      names.push_back(check["name"]);
      statuses.push_back(check["status"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"API connection", "Subscription access", "PDF export", "Free disk space"}));
    EXPECT_EQ(statuses, c.statuses);
  }
  // The settings file of the last case is still in place here, so the connection fails for want of
  // a key alone. The listing has a header and nothing below it, which reads as unknown space. This
  // covers the detail texts of the three rows that can fail.
  auto none = preflight_checks(dir.path(), {.has_key = [](std::string_view) { return false; },
                                            .typst_found = [](const fs::path&) { return false; },
                                            .disk_listing = [](const fs::path&) -> noxel_core::Result<std::string> {
                                              return std::string("Filesystem\n");
                                            }});
  EXPECT_EQ(none["checks"][0]["detail"], "Connect OpenRouter, Anthropic, or OpenAI in AI connections.");
  EXPECT_EQ(none["checks"][2]["detail"], "PDF export is unavailable; Markdown exports remain available.");
  EXPECT_EQ(none["checks"][3]["detail"], "At least 500 MB of free space is needed, or space could not be checked.");
}

// The empty disk_listing makes preflight_checks run the real /bin/df. The keyring and Typst stay
// replaced, so the result does not depend on them.
TEST(Preflight, RealDiskListingOfTheDataFolderIsRead) {
  testkit::TempDir dir;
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
  // Nothing is said of the reader's confinement before a helper said what it entered.
  noxel_core::helper_entered::Heard heard;
  // The shared state holds a pointer, so `heard` has to live until the last app_info call below.
  sh->confinement = &heard;
  {
    // The variable is set but empty, which must still count as switched on.
    EnvFor stress("NOXEL_STRESS_REPORT", "");
    auto info = app_info(*sh, "2.1.0");
    EXPECT_EQ(info["stress_mode"], true);
    EXPECT_EQ(info["swept_orphans"], 2);
    EXPECT_EQ(info["api_only"], true);
    EXPECT_EQ(info["codex_found"], false);
    EXPECT_EQ(info["version"], "2.1.0");
    EXPECT_TRUE(info["built_at"].is_number_integer());
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // The object is walked in alphabetical key order, so this list fixes the exact set of keys:
    // adding or dropping one in app_info fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_only", "appearance", "built_at", "codex_found", "data_folder_gone",
                                              "reader_confinement", "stress_mode", "swept_orphans", "version"}));
    EXPECT_TRUE(info["appearance"].is_null()) << "nothing chosen yet";
    EXPECT_TRUE(info["reader_confinement"].is_null());
  }
  // A helper that says it entered no layer that keeps the person's files out is told, and one
  // heard later with a layer takes that back.
  heard.heard("the document reader", noxel_core::sandbox::Entered{false, false});
  EXPECT_EQ(app_info(*sh, "2.1.0")["reader_confinement"],
            *noxel_core::sandbox::missing_layers(noxel_core::sandbox::Entered{false, false}));
  // One of the two layers is enough to clear the message, and the latest report replaces the
  // earlier one.
  heard.heard("the document reader", noxel_core::sandbox::Entered{true, false});
  EXPECT_TRUE(app_info(*sh, "2.1.0")["reader_confinement"].is_null());
  EnvFor off("NOXEL_STRESS_REPORT", std::nullopt);
  EXPECT_EQ(app_info(*sh, "2.1.0")["stress_mode"], false);
}

// A dispatcher with the program's own commands over a headless shell.
struct ProgramRig {
  // The order of the members matters: the shared state needs the folder's path, and the dispatcher
  // needs the state and the shell. They are destroyed in reverse, so the dispatcher goes before
  // what it points to.
  testkit::TempDir dir;
  std::shared_ptr<Shared> sh = program_state(dir.path());
  HeadlessShell shell;
  Dispatcher dispatcher{sh, &shell};

  ProgramRig() {
    register_program_commands(dispatcher);
    // The handler captures `this`, so a rig must stay where it was built; a copied or moved one
    // would still call into the first.
    shell.on_invoke([this](Call call) { return dispatcher.invoke(std::move(call)); });
  }
  // Sends a command by name, as the page does, and waits for its answer. When none comes the test
  // is marked failed, and the error given in its place keeps the caller from reading an empty
  // slot.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
};

// Walks through the three outcomes: refused while the variable is unset, written when it names a
// file, and failed when the folder on the way does not exist.
TEST(ProgramCommands, StressReportIsWrittenExactlyOnlyWhenEnabled) {
  ProgramRig rig;
  {
    EnvFor off("NOXEL_STRESS_REPORT", std::nullopt);
    auto refused = rig.call("write_stress_report", {{"report", {{"frames", 12}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stress reporting is not enabled");
  }
  const fs::path report = rig.dir.path() / "stress.json";
  // The earlier text is longer than the new report, so anything left over from it would show up in
  // the exact comparison.
  std::ofstream(report) << "an earlier, longer report";
  EnvFor on("NOXEL_STRESS_REPORT", report.string());
  auto written = rig.call("write_stress_report", {{"report", {{"frames", 12}}}});
  ASSERT_TRUE(written) << written.error();
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  EXPECT_EQ(text.str(), R"({"frames":12})");
  // The folder "missing" does not exist and must not be created for the report, so the command
  // fails.
  EnvFor unwritable("NOXEL_STRESS_REPORT", (rig.dir.path() / "missing" / "r.json").string());
  EXPECT_FALSE(rig.call("write_stress_report", {{"report", 1}}));
}

TEST(ProgramCommands, UpdatesKeynoteAndRunningCode) {
  ProgramRig rig;
  EXPECT_EQ(*rig.call("check_update"), (json::Value{{"available", false}, {"set_up", false}}));
  EXPECT_EQ(rig.call("install_update").error(), "This build cannot update itself");
  {
    // Counts as a running job for the length of this block, which changes the reason given for the
    // refusal.
    CountedJob job(rig.sh->running);
    EXPECT_EQ(rig.call("install_update").error(), "A step is running. Update when it has finished.");
  }
  // The command looks at the default path under /Applications, which a Linux system does not have.
  // The direct calls below show that any existing folder counts and that a missing one does not.
  EXPECT_EQ(*rig.call("keynote_installed"), false);
  EXPECT_TRUE(keynote_installed(rig.dir.path()));
  EXPECT_FALSE(keynote_installed(rig.dir.path() / "Keynote.app"));

  // A call without "on" is refused before anything is stored, which the missing file on the next
  // line confirms.
  EXPECT_FALSE(rig.call("set_running_code", json::Value::object())) << "the switch needs its value";
  EXPECT_FALSE(fs::exists(rig.dir.path() / "running-code.json"));
  EXPECT_EQ(*rig.call("set_running_code", {{"on", true}}), true);
  EXPECT_TRUE(noxel_core::running_code::allowed(rig.dir.path()));
  // The answer echoes the value given, so false here is a success; the stored switch is checked
  // separately below.
  EXPECT_EQ(*rig.call("set_running_code", {{"on", false}}), false);
  EXPECT_FALSE(noxel_core::running_code::allowed(rig.dir.path()));
}

// The theme and crew colours chosen in Settings are the program's to keep, in its data folder: the
// page's own storage is per address, and the browser mode's address changes at every start.
TEST(ProgramCommands, TheChosenLookIsKeptInTheDataFolderAndToldAtStart) {
  ProgramRig rig;
  const fs::path file = rig.dir.path() / "appearance.json";
  struct Step {
    json::Value args;
    std::optional<json::Value> saved;  // none: refused, and what was saved stays
  };
  const json::Value dark_classic{{"palette", "classic"}, {"theme", "dark"}};
  const json::Value dark_harbor{{"palette", "harbor"}, {"theme", "dark"}};
  // The steps build on one another. The first names a theme alone and gets the palette "classic";
  // the second names a palette alone and keeps the dark theme. Unknown words and a number in place
  // of a word are refused. Empty arguments change nothing and answer with the current choice.
  const Step steps[] = {
      {{{"theme", "dark"}}, dark_classic},
      {{{"palette", "harbor"}}, dark_harbor},
      {{{"theme", "sepia"}}, std::nullopt},
      {{{"palette", "rainbow"}}, std::nullopt},
      {{{"theme", 3}}, std::nullopt},
      {json::Value::object(), dark_harbor},
      {{{"theme", "system"}, {"palette", "signal"}}, json::Value{{"palette", "signal"}, {"theme", "system"}}},
  };
  // What app_info should report after each step. A refused step leaves it alone, so the check at
  // the end of the loop also proves that a refusal did not touch the saved choice.
  json::Value kept = nullptr;
  for (const Step& step : steps) {
    auto answer = rig.call("set_appearance", step.args);
    if (step.saved) {
      ASSERT_TRUE(answer) << step.args.dump() << ": " << answer.error().dump();
      EXPECT_EQ(*answer, *step.saved) << step.args.dump();
      kept = *step.saved;
    } else {
      EXPECT_FALSE(answer) << step.args.dump();
    }
    EXPECT_EQ(app_info(*rig.sh, "2.1.0")["appearance"], kept) << step.args.dump();
  }
  EXPECT_EQ(rig.call("set_appearance", {{"palette", "rainbow"}}).error(),
            "\"rainbow\" is not a set of crew colours Fernhive offers");
  // A file that does not read as a choice is no choice: the page keeps its own.
  for (const char* text : {"{", R"({"theme":"dark"})", R"({"theme":"dusk","palette":"classic"})", "[]"}) {
    testkit::write_file(file, text);
    EXPECT_TRUE(app_info(*rig.sh, "2.1.0")["appearance"].is_null()) << text;
  }
  // The file now holds "[]", so this choice starts from nothing: the palette is "classic" and not
  // the "signal" chosen earlier.
  EXPECT_EQ(*rig.call("set_appearance", {{"theme", "light"}}), (json::Value{{"palette", "classic"}, {"theme", "light"}}));
}

// What another hand put in the place of the saved look is never read: a link to an endless device,
// a FIFO that no one writes, a file far larger than a choice. The program's information answers at
// once with no choice (the page keeps its own), and the next choice replaces what stood there.
TEST(ProgramCommands, WhatStandsInPlaceOfTheSavedLookIsNotReadAndAnswersAtOnce) {
  ProgramRig rig;
  const fs::path file = rig.dir.path() / "appearance.json";
  // Each entry puts one kind of obstacle where the saved choice belongs; the loop below expects
  // the same outcome from all of them.
  const std::pair<const char*, std::function<void()>> planted[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"a link to a saved choice", [&] {
         // The link's target is a valid choice, so a null look shows that the link itself was not
         // followed.
         testkit::write_file(rig.dir.path() / "elsewhere.json", R"({"theme":"dark","palette":"classic"})");
         fs::create_symlink(rig.dir.path() / "elsewhere.json", file);
       }},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a file past the cap", [&] {
         // Sparse: reading it whole would take a gibibyte.
         testkit::write_file(file, "");
         // 1 << 30 bytes is one gibibyte of apparent size, with hardly any of it on the disk.
         fs::resize_file(file, std::uintmax_t{1} << 30);
       }},
      {"a choice padded past the cap", [&] {
         // The 36 characters of JSON are valid on their own. With kMostBytes spaces after them the
         // file is 36 bytes past the cap, so its size is the one reason to refuse it.
         testkit::write_file(file, R"({"theme":"dark","palette":"classic"})" + std::string(appearance::kMostBytes, ' '));
       }},
  };
  for (const auto& [what, plant] : planted) {
    // Clears what the previous round saved, since creating a link or a FIFO fails where a file
    // already stands.
    fs::remove_all(file);
    plant();
    EXPECT_TRUE(app_info(*rig.sh, "2.1.0")["appearance"].is_null()) << what;
    EXPECT_EQ(appearance::read(rig.dir.path()), std::nullopt) << what;
    EXPECT_EQ(*rig.call("set_appearance", {{"theme", "dark"}}), (json::Value{{"palette", "classic"}, {"theme", "dark"}}))
        << what;
    // The planted link must be gone, replaced by a plain file, and not written through to its
    // target.
    EXPECT_FALSE(fs::is_symlink(file)) << what;
    EXPECT_EQ(testkit::read_file(file), R"({"palette":"classic","theme":"dark"})") << what;
  }
  // Exactly at the cap a choice is still read.
  const std::string choice = R"({"theme":"light","palette":"harbor"})";
  // kMostBytes - 36 spaces bring the file to the cap exactly, so the limit is inclusive.
  testkit::write_file(file, choice + std::string(appearance::kMostBytes - choice.size(), ' '));
  EXPECT_EQ(app_info(*rig.sh, "2.1.0")["appearance"], (json::Value{{"palette", "harbor"}, {"theme", "light"}}));
}

// An opener that records what it was asked and fails when told to.
struct LinkRecorder {
  std::vector<std::string> opened;
  std::vector<fs::path> revealed;
  bool refuse = false;

  // Both functions capture `this`, so the recorder has to outlive the opener it gives out. They
  // read `refuse` at each call, so a test can switch it after the opener is installed. A refused
  // request is not recorded.
  DesktopOpener opener() {
    return {.open = [this](const std::string& target) -> noxel_core::Result<void> {
              if (refuse) return std::unexpected(std::string("No such file or directory"));
              opened.push_back(target);
              return {};
            },
            .reveal = [this](const fs::path& file) -> noxel_core::Result<void> {
              if (refuse) return std::unexpected(std::string("No such file or directory"));
              revealed.push_back(file);
              return {};
            }};
  }
};

// Hands the program's requests to a recording opener.
class ProgramForwardingOpener final : public noxel_platform::opener::Opener {
 public:
  // Overriding the two start_ hooks and leaving the public calls alone keeps the base class's own
  // handling of a request in the path under test. The environment it passes along is ignored.
  explicit ProgramForwardingOpener(DesktopOpener to) : to_(std::move(to)) {}

 protected:
  noxel_core::Result<void> start_open(std::string_view target, noxel_platform::opener::Environment) override {
    return to_.open(std::string(target));
  }
  noxel_core::Result<void> start_reveal(const fs::path& path) override { return to_.reveal(path); }

 private:
  DesktopOpener to_;
};

// Installs a recording opener as the rig's for one test.
struct OpenerFor {
  // This works on a rig that is already running because the handlers ask the shared state for its
  // opener at each command. The opener is not put back afterwards; each test builds its own rig.
  OpenerFor(ProgramRig& rig, LinkRecorder& opener) {
    rig.sh->opener = std::make_shared<ProgramForwardingOpener>(opener.opener());
  }
};

TEST(ProgramCommands, OpenLinkOpensOnlyTheNamedLinks) {
  ProgramRig rig;
  LinkRecorder recorder;
  OpenerFor wired(rig, recorder);
  struct Case {
    std::string name;
    std::optional<std::string> target;  // none: refused
  };
  // The refused names come close to real ones: different letter case, the full address behind a
  // known name, a path that climbs out of the licenses folder, and no name at all.
  const std::vector<Case> cases = {
      {"home", "https://fernhive.app/"},
      {"privacy", "https://fernhive.app/privacy"},
      {"terms", "https://fernhive.app/terms"},
      {"contact", "mailto:hello@fernhive.app"},
      {"R12-key", "https://openrouter.ai/keys"},
      {"R12-credits", "https://openrouter.ai/settings/credits"},
      {"R12-activity", "https://openrouter.ai/activity"},
      {"R3-key", "https://console.anthropic.com/settings/keys"},
      {"R5-key", "https://platform.openai.com/api-keys"},
      {"R9-key", "https://aistudio.google.com/app/apikey"},
      {"licenses", (rig.shell.resource_folder() / "licenses").string()},
      {"Privacy", std::nullopt},
      {"https://fernhive.app/privacy", std::nullopt},
      {"r12-key", std::nullopt},
      {"licenses/../..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison below sees the requests of this call alone.
    recorder.opened.clear();
    auto answer = rig.call("open_link", {{"link", c.name}});
    if (c.target) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      // Opening a link has no value to give back, so success is a JSON null.
      EXPECT_EQ(*answer, nullptr) << c.name;
      EXPECT_EQ(recorder.opened, std::vector<std::string>{*c.target}) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), "that link is not one Fernhive opens") << c.name;
      EXPECT_TRUE(recorder.opened.empty()) << c.name;
    }
  }
  EXPECT_EQ(link_target("licenses", "/opt/fernhive/resources"), "/opt/fernhive/resources/licenses");

  // The link is a known one this time, so the error comes from the opener and must reach the page
  // unchanged.
  recorder.refuse = true;
  auto failed = rig.call("open_link", {{"link", "home"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

// Separates the two ways of having no name: a file without the key gives the empty text, a file
// that cannot be read gives "unknown".
TEST(SystemName, ReadsThePrettyNameOfOsRelease) {
  testkit::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    std::string name;
  };
  const std::vector<Case> cases = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39"},
      {"no quotes, no line end", "ID=arch\nPRETTY_NAME=Arch", "Arch"},
      {"a similar key first", "X_PRETTY_NAME=\"no\"\nPRETTY_NAME=\"yes\"\n", "yes"},
      {"key missing", "NAME=Debian\n", ""},
      {"empty file", "", ""},
      {"no file", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "os-release";
    // Each case reuses the same path, and the last one needs it to be absent.
    fs::remove(file);
    if (c.file) testkit::write_file(file, *c.file);
    EXPECT_EQ(system_name(file), c.name) << c.what;
  }
  EXPECT_EQ(system_name(dir.path()), "unknown") << "a folder cannot be read";
}

// Reads the whole file; one that cannot be opened gives the empty text, which then fails the
// caller's comparison.
std::string exported_text(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(LogExport, HeadsTheLogsWithTheAppTheSystemAndEveryConnection) {
  testkit::TempDir dir;
  // The home folder is fixed so that the path inside the system name below is recognised and comes
  // out as "~/os".
  EnvFor home("HOME", "/home/ada");
  testkit::write_file(dir / "os-release", "PRETTY_NAME=\"Debian 12 at /home/ada/os\"\n");
  // Limits are set for R5 and R12 alone. The other six routes are therefore NotConfigured, and the
  // key probe is asked about these two.
  testkit::write_file(dir / "api-routes.json",
                      R"({"R5":{"max_input_tokens":1000,"max_output_tokens":100},)"
                      R"("R12":{"max_input_tokens":1000,"max_output_tokens":100}})");
  fs::create_directories(dir / "log");
  testkit::write_file(dir / "log" / "app.log.1", "1\ta\tolder\n");
  testkit::write_file(dir / "log" / "app.log", "2\ta\tnewer\n");
  LinkRecorder recorder;
  int asked = 0;  // R5's key is asked first and is missing; R12's is there
  LogExportProbes probes{.has_key = [&asked](std::string_view) { return ++asked == 2; },
                         .os_release = dir / "os-release"};
  // The time passed in becomes part of the file's name, so a fixed number makes the path
  // predictable.
  auto path = export_log(dir.path(), "2.1.0", 1700000000, recorder.opener(), probes);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), dir.path() / "log" / "fernhive-log-1700000000.txt");
  const std::string text = exported_text(*path);
  const std::string head = "Fernhive log for a bug report. It holds no briefs, results, file names or keys.\n\n"
                           "App: 2.1.0\n"
                           "Linux: Debian 12 at ~/os\n";
  // An ASSERT, because the next line cuts the text at head.size() and needs the head to be there.
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string connections = text.substr(head.size(), text.find('\n', head.size()) - head.size());
  EXPECT_EQ(connections, "Connections: R3 NotConfigured, R5 NoKey, R8 NotConfigured, R9 NotConfigured, "
                         "R10 NotConfigured, R11 NotConfigured, R12 Ready, R13 NotConfigured");
  // The rotated file app.log.1 holds the older entries and comes first, so the export reads in the
  // order of time. An empty line sets it apart from the header.
  EXPECT_TRUE(text.ends_with("\n\n1\ta\tolder\n2\ta\tnewer\n")) << text;
  EXPECT_EQ(recorder.revealed, std::vector<fs::path>{fs::path(*path)});
  EXPECT_TRUE(recorder.opened.empty());

  // Every route is listed with one state word whatever the settings hold.
  testkit::TempDir bare;
  // The probe says every key is there, yet no route has settings: missing settings decide the
  // state before a key can.
  EXPECT_EQ(connections_text(bare.path(), [](std::string_view) { return true; }),
            "R3 NotConfigured, R5 NotConfigured, R8 NotConfigured, R9 NotConfigured, R10 NotConfigured, "
            "R11 NotConfigured, R12 NotConfigured, R13 NotConfigured");
}

TEST(LogExport, RefusalsAndFailuresShowNothingAndKeepWhatWasWritten) {
  testkit::TempDir dir;
  LinkRecorder recorder;
  // The os-release path leads nowhere, which is where "Linux: unknown" below comes from.
  LogExportProbes probes{.has_key = [](std::string_view) { return false; }, .os_release = dir / "none"};

  // No logs at all: the intro, the headers and the empty line only.
  auto bare = export_log(dir.path(), "2.1.0", 5, recorder.opener(), probes);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(exported_text(*bare).ends_with("Linux: unknown\nConnections: R3 NotConfigured, R5 NotConfigured, "
                                             "R8 NotConfigured, R9 NotConfigured, R10 NotConfigured, R11 NotConfigured, "
                                             "R12 NotConfigured, R13 NotConfigured\n\n"))
      << exported_text(*bare);

  // A secret in the log: nothing written, nothing shown.
  recorder.revealed.clear();
  fs::create_directories(dir / "log");
  testkit::write_file(dir / "log" / "app.log", "1\ta\tBearer abcdefghijklmnopqrstuvwxyzabcd\n");
  auto refused = export_log(dir.path(), "2.1.0", 6, recorder.opener(), probes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The log looked like it held a secret, so it was not exported");
  EXPECT_FALSE(fs::exists(dir.path() / "log" / "fernhive-log-6.txt"));
  EXPECT_TRUE(recorder.revealed.empty());

  // The file manager cannot be started: its error, and the file stays written.
  testkit::write_file(dir / "log" / "app.log", "1\ta\tfine\n");
  recorder.refuse = true;
  // The call fails with the file manager's error although the export succeeded, so the file of
  // this run is expected to exist.
  auto unshown = export_log(dir.path(), "2.1.0", 7, recorder.opener(), probes);
  ASSERT_FALSE(unshown);
  EXPECT_EQ(unshown.error(), "No such file or directory");
  EXPECT_TRUE(fs::exists(dir.path() / "log" / "fernhive-log-7.txt"));

  // The log folder cannot be made.
  testkit::TempDir blocked;
  // A plain file named "log" stands where the folder has to be made, so the export cannot be
  // written.
  testkit::write_file(blocked / "log", "a file where the folder belongs");
  // The recorder accepts requests again, so the failure below comes from the writing, and an empty
  // list means that nothing was handed over to be shown.
  recorder.refuse = false;
  EXPECT_FALSE(export_log(blocked.path(), "2.1.0", 8, recorder.opener(), probes));
  EXPECT_TRUE(recorder.revealed.empty());
}

// Runs the export as the page would, with the default probes and the current time. The system's
// name differs between machines, so the text is searched for its label and not for a value.
TEST(ProgramCommands, ExportLogAnswersThePathShownInTheFileManager) {
  ProgramRig rig;
  LinkRecorder recorder;
  OpenerFor wired(rig, recorder);
  auto answer = rig.call("export_log");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_string());
  EXPECT_EQ(recorder.revealed, std::vector<fs::path>{fs::path(answer->get<std::string>())});
  EXPECT_NE(exported_text(answer->get<std::string>()).find("\nLinux: "), std::string::npos);
}

}  // namespace
}  // namespace noxel_app
