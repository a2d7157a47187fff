/*
 * Drives the registered file commands through a headless shell and a dispatcher, against a data
 * folder and a home made for each test, and checks what comes back, what reaches the disk and what
 * the opener was asked. Calls go from the shell to the dispatcher and on to the commands, which
 * work on one shared state; a command that begins work is followed to that work's own answer.
 * Hooks at the top let a test stand inside the reading of a source or the making of files, hold it
 * there and look at the locks and counters meanwhile. Such tests fix their order with promises and
 * flags, and many end by checking that the running count is back at zero.
 */
#include "shell/commands/files.hpp"
#include "shell/commands/project.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_test_support.hpp"
#include "code/kit.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/works_test_support.hpp"
#include "stage/engine_test_support.hpp"
#include "sources/reader.hpp"
#include "sources/sources.hpp"
#include "store/tools.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/recording_opener.hpp"
#include "testkit/env_var.hpp"
#include "testkit/tempdir.hpp"

// The intake's test seam: called before each intake item is prepared; and the client-file
// maker's: called once the folder of the files exists, before the first writer runs.
namespace {
// Empty means the seam does nothing. A test that sets it captures its own locals by reference, so
// it must clear it before those locals go away.
std::function<void(std::size_t)> intake_before_preparing;
std::function<void(const char*)> clientfiles_writing;
}
// C linkage keeps the name unmangled, so the seam is found by this exact name; renaming it or
// changing its parameter would break that match without a type error to show it.
extern "C" void noxel_intake_preparing(std::size_t index) {
  if (intake_before_preparing) intake_before_preparing(index);
}
// The hook runs on the thread that makes the files, so a hook that blocks holds the making at that
// point while the test's own thread goes on.
extern "C" void noxel_clientfiles_writing(const char* destination) {
  if (clientfiles_writing) clientfiles_writing(destination);
}
// The works' seam: told when an ask joins the work of its kind that is at work.
namespace {
// Lets a test wait for the moment of joining itself instead of sleeping and hoping that the second
// ask has arrived.
std::function<void(const char*)> work_joined;
}
extern "C" void noxel_work_joined(const char* kind) {
  if (work_joined) work_joined(kind);
}

namespace noxel_app {
namespace {

namespace spend = noxel_core::spend;
using testkit::RecordingOpener;
using OpenKind = RecordingOpener::Request::Kind;
using noxel_platform::opener::Environment;

using FileEnvVar = testkit::EnvVar;

// A data folder and a home folder of their own, no session bus (so the keyring of the machine is
// never reached), the shared state with a recording opener, and the file commands behind a
// dispatcher.
class FileCommands : public ::testing::Test {
 protected:
  // Members are built in the order they are declared and destroyed in reverse: the two folders and
  // both variables take their values from `dir`, so it has to stay first, and it is the last to
  // go.
  testkit::TempDir dir;
  fs::path data = dir / "data";
  fs::path home = dir / "home";
  // `file_commands_home` reads HOME, so tool detection and path reading start from this empty
  // folder and not from the home of whoever runs the tests.
  FileEnvVar home_var{"HOME", home.string()};
  FileEnvVar bus_var{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<Shared> sh;
  // Declared before the dispatcher, which keeps a pointer to it, so the dispatcher is destroyed
  // while the shell still exists.
  HeadlessShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  // The folders come first because the state is made on them, and the shell is connected last,
  // when the commands it can call are registered.
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(home);
    sh = make_shared_state(data, spend::SpendBook::unreadable(spend::Unit::Dollars, "test"),
                           spend::SpendBook::unreadable(spend::Unit::Tokens, "test"), {}, {});
    // Replaced before a call can arrive, so what the commands ask to have opened is recorded here
    // and nothing appears on the machine's desktop.
    sh->opener = opener;
    dispatcher = std::make_unique<Dispatcher>(sh, &shell);
    register_file_commands(*dispatcher);
    shell.on_invoke([this](Call call) { return dispatcher->invoke(std::move(call)); });
  }

  // Drained here and not in a destructor: the members live until TearDown has returned, so a job
  // still finishing finds the shared state, the shell and the folders in place.
  void TearDown() override { dispatcher->drain(); }

  // The call's answer; for a command that began the program's work, that work's answer once it ended.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. When the wait
    // runs out, the next line turns the empty slot into a failed reply, so the caller's own checks
    // fail too and nothing hangs on the missing answer.
    EXPECT_TRUE(shell.wait_answer(slot, 60)) << "no answer";
    return testing::ended(*sh, slot->value_or(std::unexpected(json::Value("no answer"))));
  }

  // A call that carries a raw body (or none: JSON) and headers; the answer comes later.
  std::future<Reply> send_bytes(std::optional<std::string> body, std::vector<std::pair<std::string, std::string>> headers) {
    // Shared with the responder, because this function returns before the answer comes and the
    // promise must outlive it.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    // Braced initialisers are evaluated from left to right, so `body` is tested here before it is
    // moved from in the next argument. With a body the JSON arguments are null; without one they
    // are an empty object, as in an ordinary call.
    Call c{"add_source_bytes", body ? json::Value(nullptr) : json::Value::object(), std::move(body), std::move(headers),
           Responder([promise](Reply reply) { promise->set_value(std::move(reply)); })};
    shell.deliver(std::move(c));
    return answer;
  }

  // Creating a project also opens it, which is why its root can be read straight afterwards under
  // the same hold of the app lock. The time is fixed, so nothing depends on the clock.
  fs::path make_project(const std::string& name = "Alpha") {
    return sh->app->with([&](noxel_core::app::App& a) {
      auto made = a.create_project(name, "A brief.", 1'700'000'000);
      EXPECT_TRUE(made) << made.error();
      return *a.project_root();
    });
  }

  // Writes `text` to `path`, making its folders.
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    testkit::write_file(path, text);
  }
};

std::string file_sentence(const Reply& reply) {
  // A success, or an error that is not a string, becomes a marked text holding the dump. Comparing
  // it with an expected sentence then fails and shows what really came, where reading the string
  // directly would throw.
  if (reply || !reply.error().is_string()) return "(not a sentence: " + (reply ? reply->dump() : reply.error().dump()) + ")";
  return reply.error().get<std::string>();
}

// A small program that answers --version, standing in for a coding tool.
void file_plant_tool(const fs::path& path, const std::string& version) {
  fs::create_directories(path.parent_path());
  testkit::write_file(path, "#!/bin/sh\necho '" + version + "'\n");
  // Without the execute bit the script could not be started, and the tool would be refused for
  // that reason instead of being asked for its version.
  fs::permissions(path, fs::perms::owner_all);
}

// ---- tools ----

TEST_F(FileCommands, ToolsWithNeitherProgramListsBothWithoutPaths) {
  auto listed = call("tools");
  ASSERT_TRUE(listed) << listed.error().dump();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["name"], "claude");
  EXPECT_EQ((*listed)[1]["name"], "codex");
  for (const auto& entry : *listed) {
    EXPECT_TRUE(entry["path"].is_null());
    EXPECT_TRUE(entry["version"].is_null());
    EXPECT_TRUE(entry["chosen"].is_null());
  }
  // Looking for tools and finding none leaves no entry behind in the shared map.
  EXPECT_TRUE(sh->tools->with([](ToolMap& m) { return m.empty(); }));
  EXPECT_EQ(sh->running->load(), 0u);
}

// The cases run in order on one data folder and build on each other: the first records a choice,
// the next three are refused and must leave it standing, and the last, a blank path, clears it.
TEST_F(FileCommands, ChooseToolRecordsClearsOrRefusesWithoutTouchingTheMap) {
  const fs::path tool = dir / "bin" / "claude";
  const fs::path mute = dir / "bin" / "mute";
  file_plant_tool(tool, "claude 9.9");
  // Ends with a failure and prints nothing, so it can be run but gives no version. That separates
  // a tool that does not answer from a path that does not exist.
  put(mute, "#!/bin/sh\nexit 3\n");
  fs::permissions(mute, fs::perms::owner_all);

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> refusal;  // none: the refreshed list
    std::optional<std::string> chosen;   // claude's chosen path afterwards
  };
  // The first path has spaces around it and is recorded without them. The relative path is refused
  // although a tool lies at its end, and `gemini` is refused although the path given for it works.
  const std::vector<Case> cases = {
      {"claude", "  " + tool.string() + " ", std::nullopt, tool.string()},
      {"claude", "bin/claude", "Give the full path, starting with /", tool.string()},
      {"gemini", tool.string(), "gemini cannot be chosen", tool.string()},
      {"codex", mute.string(), mute.string() + " did not answer --version", tool.string()},
      {"claude", "   ", std::nullopt, std::nullopt},
  };
  // The marker is put back in each round, because an accepted choice empties the map of it. A
  // refusal must leave it there, an accepted choice must not.
  for (const auto& c : cases) {
    // A marker in the map shows whether a refusal left it alone.
    sh->tools->with([](ToolMap& m) { m["marker"] = {"/m", "m"}; });
    auto answer = call("choose_tool", {{"name", c.name}, {"path", c.path}});
    if (c.refusal) {
      EXPECT_EQ(file_sentence(answer), *c.refusal) << c.name << " " << c.path;
      EXPECT_TRUE(sh->tools->with([](ToolMap& m) { return m.contains("marker"); })) << c.path;
    } else {
      ASSERT_TRUE(answer) << answer.error().dump();
      EXPECT_FALSE(sh->tools->with([](ToolMap& m) { return m.contains("marker"); })) << c.path;
      // Row 0 is `claude`: the list has a fixed order, whichever tool was chosen.
      const auto& claude = (*answer)[0];
      if (c.chosen) {
        EXPECT_EQ(claude["chosen"], *c.chosen);
        EXPECT_EQ(claude["path"], *c.chosen);
        EXPECT_EQ(claude["version"], "claude 9.9");
      } else {
        EXPECT_TRUE(claude["chosen"].is_null());
      }
    }
    // Read again from the data folder, apart from the answer, so a choice that was only shown and
    // never recorded would be noticed.
    auto chosen = noxel_core::tools::choices(data);
    if (c.chosen)
      EXPECT_EQ(chosen["claude"], *c.chosen) << c.path;
    else
      EXPECT_FALSE(chosen.contains("claude")) << c.path;
  }
  EXPECT_EQ(sh->running->load(), 0u);
}

// ---- preview and the code folder ----

// Whether something accepts connections on 127.0.0.1:`port`.
bool file_port_answers(std::uint16_t port) {
  // Tells only that something listens, not that it serves a page. On loopback a port without a
  // listener refuses at once, so a stopped preview gives false without a wait; a socket that could
  // not be made also ends in false, since connecting it fails.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(s);
  return connected;
}

std::uint16_t preview_port_of(const std::string& address) {
  auto from = address.find(':', 7) + 1;
  return static_cast<std::uint16_t>(std::stoi(address.substr(from, address.find('/', from) - from)));
}

TEST_F(FileCommands, EachPreviewReplacesTheOlderOneAndOpensTheBrowser) {
  EXPECT_EQ(file_sentence(call("start_preview")), "no project is open");
  fs::path project = make_project();
  EXPECT_EQ(file_sentence(call("start_preview")), noxel_core::kit::kNoPrototype);

  put(project / "code" / "index.html", "<p>plain page</p>");
  auto first = call("start_preview");
  ASSERT_TRUE(first) << first.error().dump();
  auto second = call("start_preview");
  ASSERT_TRUE(second) << second.error().dump();
  // An ASSERT, because the two port checks below would contradict each other if both previews had
  // the same address.
  ASSERT_NE(*first, *second);
  EXPECT_FALSE(file_port_answers(preview_port_of(first->get<std::string>())));
  EXPECT_TRUE(file_port_answers(preview_port_of(second->get<std::string>())));
  auto requests = opener->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The browser is asked for with the environment `Own`, whereas folders and made files go to the
  // opener with `AllowList`. The comparison covers that choice as well as the address.
  EXPECT_EQ(requests[1], (RecordingOpener::Request{OpenKind::Open, second->get<std::string>(), Environment::Own}));

  // Without a prototype the preview that serves keeps serving.
  fs::remove_all(project / "code");
  // The missing prototype is found before the older preview is touched, so the refusal costs the
  // person nothing that was already running.
  EXPECT_EQ(file_sentence(call("start_preview")), noxel_core::kit::kNoPrototype);
  EXPECT_TRUE(file_port_answers(preview_port_of(second->get<std::string>())));

  // A browser that cannot be opened: the sentence, and the new preview serves.
  put(project / "code" / "index.html", "<p>plain page</p>");
  opener->fail_with("No such file or directory (os error 2)");
  auto third = call("start_preview");
  EXPECT_EQ(file_sentence(third), "could not open the browser: No such file or directory (os error 2)");
  // The failed command answers with a sentence and no address, so the address of the new preview
  // has to be read from the shared slot.
  auto serving = sh->preview.with([](auto& slot) { return slot->url(); });
  EXPECT_NE(serving, second->get<std::string>());
  EXPECT_TRUE(file_port_answers(preview_port_of(serving)));
  EXPECT_FALSE(file_port_answers(preview_port_of(second->get<std::string>())));
  // The last preview would go on serving after the checks, so the test ends it itself.
  sh->preview.with([](auto& slot) { slot->stop(); });
}

TEST_F(FileCommands, RevealCodeOpensTheCanonicalCodeFolder) {
  EXPECT_EQ(file_sentence(call("reveal_code")), "no project is open");
  fs::path project = make_project();
  EXPECT_EQ(file_sentence(call("reveal_code")), "this project has no code yet");
  fs::create_directories(dir / "elsewhere" / "real-code");
  // The code folder is a link here so that the path asked for and the real path differ. The opener
  // must be given the link's target, as the canonical path in the last check shows.
  fs::create_directory_symlink(dir / "elsewhere" / "real-code", project / "code");
  auto answer = call("reveal_code");
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_TRUE(answer->is_null());
  auto requests = opener->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (RecordingOpener::Request{OpenKind::Open, fs::canonical(dir / "elsewhere" / "real-code").string(),
                                                    Environment::AllowList}));
}

// ---- starting over ----

TEST_F(FileCommands, StartingOverRefusesBesideOtherWorkAndProceedsAlone) {
  // Starting over needs a project to start from, and this one stays open through the refusals.
  make_project("Earlier");
  const json::Value args = {{"from", "Earlier"}, {"name", "Later"}, {"brief", "Again."}, {"sourceIds", json::Value::array()}};
  const std::string refusal = "Finish or stop the current work before starting over";
  struct Case {
    std::string what;
    bool job_runs;
    bool lock_held;
  };
  const std::vector<Case> refused = {{"another job runs", true, false}, {"the app lock is held", false, true}};
  for (const auto& c : refused) {
    // Both holders are optionals inside the loop, so each round holds just what its case names and
    // gives it up before the next. The lock is held by this thread while the command runs
    // elsewhere: the refusal shows that the command tries the lock and does not wait for it, as
    // waiting would leave the call unanswered.
    std::optional<CountedJob> job;
    if (c.job_runs) job.emplace(sh->running);
    std::optional<NamedLock<noxel_core::app::App>::Guard> held;
    if (c.lock_held) held.emplace(sh->app->lock());
    EXPECT_EQ(file_sentence(call("create_project_from", args)), refusal) << c.what;
    // The lock goes first and the job stays counted until the round ends. The new folder must be
    // absent either way, so a refusal leaves nothing half made.
    held.reset();
    EXPECT_FALSE(fs::exists(data / "projects" / "Later")) << c.what;
  }
  EXPECT_EQ(sh->running->load(), 0u);
  // The same arguments now pass, so it was the other work that was refused and not the request.
  auto made = call("create_project_from", args);
  ASSERT_TRUE(made) << made.error().dump();
  EXPECT_TRUE(fs::is_directory(data / "projects" / "Later"));
  EXPECT_EQ(sh->app->with([](noxel_core::app::App& a) { return a.open_name(); }), "Later");
}

// ---- intake ----

TEST_F(FileCommands, UploadedBytesNeedRawBytesAndAVisibleName) {
  fs::path project = make_project();
  struct Case {
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sentence;
  };
  // The first two rows show that the body is checked before the name. In the last three a single
  // byte decides: tab and 0x20 to 0x7E are allowed, so the raw bytes of an accented letter, a
  // newline and 0x7F each make the name count as missing.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "the file did not arrive as bytes"},
      {std::nullopt, {{"name", "a.txt"}}, "the file did not arrive as bytes"},
      {"text", {}, "the file had no name"},
      {"text", {{"filename", "a.txt"}}, "the file had no name"},
      {"text", {{"name", "caf\xC3\xA9.txt"}}, "the file had no name"},
      {"text", {{"name", "a\nb.txt"}}, "the file had no name"},
      {"text", {{"name", std::string("a\x7F.txt")}}, "the file had no name"},
  };
  for (const auto& c : cases) {
    auto answer = send_bytes(c.body, c.headers).get();
    EXPECT_EQ(file_sentence(answer), c.sentence) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // Holds when the folder was never made as well as when it is empty; the second test runs only if
  // the first is true, because asking whether a missing folder is empty would throw.
  EXPECT_FALSE(fs::exists(project / "sources") && !fs::is_empty(project / "sources"));
  EXPECT_EQ(sh->running->load(), 0u);
}

TEST_F(FileCommands, UploadedNamesArePercentDecodedAndUnsafeOnesSkipped) {
  fs::path project = make_project();
  struct Case {
    std::string header;
    std::string body;
    std::optional<std::string> kept;     // the source's name
    std::optional<std::string> skipped;  // the reason
  };
  // A real one-page PDF, since the upload named `.pdf` must come out as an added source and not as
  // a skipped row.
  const std::string pdf = testkit::fixture_pdf({{"BT /F1 12 Tf 72 700 Td (Quarter one results were steady across every region of the company) Tj ET"}});
  // Names are decoded after the byte check, so a forbidden byte can arrive in disguise: `%2e%2E`
  // becomes `..`, `%2F` a slash and `%00` a zero byte, and each is stopped by the rule for names.
  // A percent sign without two hex digits after it stays as it is, so `100%.txt` is kept. A
  // refused name here is a skipped row in a successful answer, not a failed call.
  const std::vector<Case> cases = {
      {"Report%20Q1.pdf", pdf, "Report Q1.pdf", std::nullopt},
      {"100%.txt", "all of it", "100%.txt", std::nullopt},
      {"Tab\there.txt", "tabbed", std::nullopt, "Tab\there.txt has a name NOXEL cannot keep"},
      {"%2e%2E", "up", std::nullopt, ".. has a name NOXEL cannot keep"},
      {"a%2Fb.txt", "slash", std::nullopt, "a/b.txt has a name NOXEL cannot keep"},
      {"nul%00.txt", "nul", std::nullopt, std::string("nul") + '\0' + ".txt has a name NOXEL cannot keep"},
  };
  for (const auto& c : cases) {
    // The header is written `Name` here and `name` elsewhere; the command compares it in lower
    // case, so both must work.
    auto answer = send_bytes(c.body, {{"Name", c.header}}).get();
    ASSERT_TRUE(answer) << c.header << ": " << answer.error().dump();
    if (c.kept) {
      ASSERT_EQ((*answer)["added"].size(), 1u) << c.header << answer->dump();
      EXPECT_EQ((*answer)["added"][0]["name"], *c.kept);
      EXPECT_TRUE((*answer)["skipped"].empty());
    } else {
      EXPECT_TRUE((*answer)["added"].empty()) << c.header;
      ASSERT_EQ((*answer)["skipped"].size(), 1u) << c.header;
      EXPECT_EQ((*answer)["skipped"][0]["reason"], *c.skipped);
    }
  }
  // Nothing named after the refused uploads was written anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Looks for what a careless write would leave: `a/b.txt` taken as a path ends in a file
    // `b.txt`, and a name cut at its zero byte would be just `nul`, which the prefix test also
    // catches.
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name == "b.txt" || name.starts_with("nul")) << entry.path();
  }
  EXPECT_EQ(sh->running->load(), 0u);
}

TEST_F(FileCommands, PathIntakeAnswersSkippedFilesAndTheFolderSentence) {
  // The expected sentence is taken from the reader itself, so the check is that the command passes
  // it on unchanged, whatever its wording.
  auto nothing = noxel_core::app::App::read_source_path((dir / "none").string(), home);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(file_sentence(call("add_source_path", {{"path", (dir / "none").string()}})), nothing.error());
  put(dir / "notes.txt", "Some notes to keep.");
  // The file can be read, so this refusal comes from the keeping step: the path is read before a
  // project is needed.
  EXPECT_EQ(file_sentence(call("add_source_path", {{"path", (dir / "notes.txt").string()}})), "no project is open");

  make_project();
  put(dir / "odd" / "a.xyz", "??");
  put(dir / "odd" / "b.bin", "??");
  put(dir / "one.xyz", "??");
  // A folder without one readable file is a failed call with a sentence, while a single unreadable
  // file, below, is a successful answer with a skipped row.
  EXPECT_EQ(file_sentence(call("add_source_path", {{"path", (dir / "odd").string()}})),
            "no files NOXEL can read in " + (dir / "odd").string() +
                ". It reads txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, "
                "tiff, heic, gif, bmp, webp)");

  auto single = call("add_source_path", {{"path", (dir / "one.xyz").string()}});
  ASSERT_TRUE(single) << single.error().dump();
  EXPECT_TRUE((*single)["added"].empty());
  ASSERT_EQ((*single)["skipped"].size(), 1u);
  EXPECT_EQ((*single)["skipped"][0]["name"], "one.xyz");

  auto first = call("add_source_path", {{"path", (dir / "notes.txt").string()}});
  // The same path in double quotes, as it may be pasted. The quotes are taken off, and the
  // unchanged file answers with the id it already had instead of a second source.
  auto again = call("add_source_path", {{"path", "\"" + (dir / "notes.txt").string() + "\""}});
  ASSERT_TRUE(first && again);
  ASSERT_EQ((*first)["added"].size(), 1u);
  ASSERT_EQ((*again)["added"].size(), 1u);
  EXPECT_EQ((*again)["added"][0]["id"], (*first)["added"][0]["id"]);
  EXPECT_EQ(sh->running->load(), 0u);
  EXPECT_EQ(sh->project_jobs->load(), 0u);
}

TEST_F(FileCommands, APathIntakeWithAChannelTellsEachFileBeforeItIsRead) {
  make_project();
  put(dir / "case" / "a.txt", "First notes.");
  put(dir / "case" / "b.md", "Second notes.");
  put(dir / "one.txt", "Alone.");
  // A message on a channel is a JSON string that itself holds JSON text, so it is taken out as a
  // string and parsed again. Filtering by id keeps the lines of the two calls below apart.
  const auto lines = [&](std::uint64_t id) {
    std::vector<std::string> out;
    for (const auto& [channel, message] : shell.sent()) {
      if (channel != id) continue;
      auto event = json::Value::parse(message.get<std::string>());
      EXPECT_EQ(event["event"], "progress");
      out.push_back(event["line"].get<std::string>());
    }
    return out;
  };
  auto folder = call("add_source_path", {{"path", (dir / "case").string()}, {"onEvent", 7}});
  ASSERT_TRUE(folder) << folder.error().dump();
  EXPECT_EQ((*folder)["added"].size(), 2u);
  // The index passed on starts at 0 and the line shows it plus one, so the first of two files
  // reads (1 of 2). With fewer than two files the count is left out, as the single file below
  // shows.
  EXPECT_EQ(lines(7), (std::vector<std::string>{"Reading a.txt (1 of 2)…", "Reading b.md (2 of 2)…"}));
  auto single = call("add_source_path", {{"path", (dir / "one.txt").string()}, {"onEvent", 8}});
  ASSERT_TRUE(single) << single.error().dump();
  EXPECT_EQ(lines(8), (std::vector<std::string>{"Reading one.txt…"}));
}

// A folder's files are kept one by one as each is prepared: when a file is about to be read, every
// file before it is in the store already, so an intake holds one file's text at a time whatever the
// folder's size. The answer keeps the folder's order, skipped files included.
TEST_F(FileCommands, FolderIntakeKeepsEachFileBeforePreparingTheNext) {
  const fs::path project = make_project();
  put(dir / "folder" / "a.txt", "First file's words.");
  put(dir / "folder" / "b.xyz", "??");
  put(dir / "folder" / "c.md", "# Third\n\nThird file's words.");
  put(dir / "folder" / "d.txt", "Fourth file's words.");
  std::vector<std::size_t> stored_before;
  // Opens the store from disk at each step, so it sees what was really written by then. 99 can
  // match none of the expected counts, so a store that does not open shows up as a mismatch.
  intake_before_preparing = [&](std::size_t) {
    auto store = noxel_core::sources::SourceStore::open(project);
    stored_before.push_back(store ? store->snapshots.size() : 99);
  };
  auto answer = call("add_source_path", {{"path", (dir / "folder").string()}});
  // Cleared before the first ASSERT, which may leave the test early while the hook still refers to
  // its locals.
  intake_before_preparing = nullptr;
  ASSERT_TRUE(answer) << answer.error().dump();
  // Nothing is stored before `a.txt` and one source before `b.xyz`. That file is skipped and adds
  // none, so `c.md` also finds one and `d.txt` finds two.
  EXPECT_EQ(stored_before, (std::vector<std::size_t>{0, 1, 1, 2}));
  ASSERT_EQ((*answer)["added"].size(), 3u);
  EXPECT_EQ((*answer)["added"][0]["name"], "a.txt");
  EXPECT_EQ((*answer)["added"][1]["name"], "c.md");
  EXPECT_EQ((*answer)["added"][1]["title"], "Third");
  EXPECT_EQ((*answer)["added"][2]["name"], "d.txt");
  // The third added file gets `src-3` although it is the fourth in the folder: a skipped file uses
  // up no id.
  EXPECT_EQ((*answer)["added"][2]["id"], "src-3");
  ASSERT_EQ((*answer)["skipped"].size(), 1u);
  EXPECT_EQ((*answer)["skipped"][0]["name"], "b.xyz");
  EXPECT_EQ(sh->running->load(), 0u);
  EXPECT_EQ(sh->project_jobs->load(), 0u);
}

// Ctrl+C (or Quit) while an intake's reader reads a file: the reader is ended at once, the file and
// those after it are not added, and the person is told which, under the stop's line, with what to
// do; the files added before stay. Adding the folder again then adds what is missing and nothing
// twice. The stand-in reader takes its document and never answers, so only the stop can end the
// read before the reader's wall-time limit (minutes).
TEST_F(FileCommands, AStopDuringAnIntakeEndsTheReadAtOnceAndNamesTheFilesNotAdded) {
  const fs::path project = make_project();
  put(dir / "folder" / "a.txt", "First file's words.");
  put(dir / "folder" / "b.docx", "PK not really a document");
  put(dir / "folder" / "c.txt", "Third file's words.");
  const fs::path silent = dir / "silent-reader";
  const fs::path took = dir / "took";
  // The process id is written under another name and then moved, so once `took` exists it is
  // complete. `exec` lets `sleep` take over the shell's process, so the recorded id stays that of
  // the process the intake waits for.
  testkit::write_file(silent, "#!/bin/sh\necho $$ > '" + took.string() + ".new'\nmv '" + took.string() + ".new' '" +
                                  took.string() + "'\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  const fs::path real_reader = noxel_core::reader::program();
  struct Case {
    std::string path;
    std::optional<std::string> folder;
    std::vector<std::string> added;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::string told;
  };
  const std::string folder = (dir / "folder").string();
  // In the folder, `a.txt` is kept before the stop, `b.docx` is cut while being read and `c.txt`
  // is never begun, hence `while` for the one and `before` for the other. The single file has no
  // folder to name, so the told line is the shorter one.
  const std::vector<Case> cases = {
      {folder,
       folder,
       {"a.txt"},
       {{"b.docx", "Fernhive stopped while reading b.docx, so it was not added. Add it again when Fernhive runs again"},
        {"c.txt", "Fernhive stopped before reading c.txt, so it was not added. Add it again when Fernhive runs again"}},
       "b.docx and 1 more file of " + folder +
           " were not added: Fernhive stopped while reading b.docx. Add the folder again when Fernhive runs again: "
           "the files it added already are not added twice."},
      {(dir / "folder" / "b.docx").string(),
       std::nullopt,
       {},
       {{"b.docx", "Fernhive stopped while reading b.docx, so it was not added. Add it again when Fernhive runs again"}},
       "b.docx was not added: Fernhive stopped while reading it. Add it again when Fernhive runs again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The marker of the round before would let the stopper fire before this round's reader has
    // started.
    fs::remove(took);
    // Each round has a switch of its own, so a stop in one does not reach the next and the
    // program's own switch is never thrown.
    noxel_core::quitting::Switch quit;
    sh->quitting = &quit;
    std::vector<std::string> told;
    sh->tell_stopped = [&](std::string_view line) { told.emplace_back(line); };
    noxel_core::reader::set_program(silent);
    // Waits until the reader has its document, so the stop falls in the middle of a read. After
    // 120,000 rounds of at least a millisecond, about two minutes, it throws the switch anyway and
    // the thread can always be joined.
    std::thread stopper([&] {
      for (int round = 0; round < 120'000 && !fs::exists(took); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      quit.now();
    });
    auto answer = call("add_source_path", {{"path", c.path}});
    stopper.join();
    noxel_core::reader::set_program(real_reader);
    sh->quitting = &noxel_core::quitting::program();
    ASSERT_TRUE(answer) << answer.error().dump();
    std::vector<std::string> added;
    for (const auto& row : (*answer)["added"]) added.push_back(row["name"].get<std::string>());
    EXPECT_EQ(added, c.added);
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& row : (*answer)["skipped"])
      skipped.emplace_back(row["name"].get<std::string>(), row["reason"].get<std::string>());
    // The skipped rows keep the folder's order, and their reasons differ from the told line, which
    // names the files together once.
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(told, std::vector<std::string>{c.told});
    pid_t reader = 0;
    std::ifstream(took) >> reader;
    // Must hold before the next line: `kill` with 0 as the process id addresses the caller's whole
    // group and would succeed, whatever became of the reader.
    ASSERT_GT(reader, 0);
    // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
    // not collected by its parent still exists, so this also shows that the reader was waited for.
    EXPECT_NE(::kill(reader, 0), 0) << "the reader still runs";
    EXPECT_EQ(sh->running->load(), 0u);
    EXPECT_EQ(sh->project_jobs->load(), 0u);
  }

  // Added again: the missing files come in, and the one added before is not added twice.
  auto again = call("add_source_path", {{"path", folder}});
  ASSERT_TRUE(again) << again.error().dump();
  auto store = noxel_core::sources::SourceStore::open(project);
  ASSERT_TRUE(store);
  std::vector<std::string> names;
  for (const auto& snapshot : store->snapshots) names.push_back(snapshot.name);
  // `a.txt` appears once although it was handed in twice, and `c.txt` now follows it. `b.docx`
  // stays out even with the real reader, because its bytes are no Word document.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(FileCommands, AnUnreachablePageIsSkippedUnderItsTrimmedAddress) {
  // An address on this machine's loopback, so nothing here depends on a network. The spaces around
  // it must be gone from the name of the skipped row.
  const json::Value args = {{"url", "  http://127.0.0.1:9/page  "}};
  EXPECT_EQ(file_sentence(call("add_source_url", args)), "no project is open");
  make_project();
  auto answer = call("add_source_url", args);
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_TRUE((*answer)["added"].empty());
  ASSERT_EQ((*answer)["skipped"].size(), 1u);
  EXPECT_EQ((*answer)["skipped"][0]["name"], "http://127.0.0.1:9/page");
  // Only the presence of a reason is checked, since its wording depends on how the fetch failed.
  EXPECT_FALSE((*answer)["skipped"][0]["reason"].get<std::string>().empty());
}

// The intake commands count as running jobs and as project jobs until their keeping step has
// returned: while the keeping step waits for the app lock, both counts still hold the command.
TEST_F(FileCommands, IntakeStaysCountedUntilItsKeepingStepReturns) {
  make_project();
  put(dir / "kept.txt", "Words worth keeping.");
  struct Case {
    std::string what;
    std::function<std::future<Reply>()> send;
  };
  const std::vector<Case> cases = {
      {"path",
       [&] {
         // `call` blocks until its answer is there, so it runs on a thread of its own while this
         // one holds the app lock. The upload needs no such thread, as `send_bytes` returns a
         // future at once.
         return std::async(std::launch::async,
                           [&] { return call("add_source_path", {{"path", (dir / "kept.txt").string()}}); });
       }},
      {"address",
       [&] { return std::async(std::launch::async, [&] { return call("add_source_url", {{"url", "http://127.0.0.1:9/"}}); }); }},
      {"bytes", [&] { return send_bytes("uploaded words", {{"name", "up.txt"}}); }},
  };
  for (const auto& c : cases) {
    // Declared outside the block that holds the lock, because the answer can be taken only once
    // the lock is free; waiting for it inside would block both sides for good.
    std::future<Reply> answer;
    {
      auto held = sh->app->lock();
      answer = c.send();
      // The command is counted from its start (a busy machine may start it late); the reading ends
      // soon, and the keeping step then waits for the lock held here.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      // Waits until both counters have risen, as the command may pass between the two. The time
      // limit turns a command that never starts into failed checks below and not an endless loop.
      while ((sh->running->load() == 0 || sh->project_jobs->load() == 0) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Still unanswered after 300 ms, although what is read is tiny: the command is held at the
      // lock. The counts are then read while it waits there.
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << c.what;
      EXPECT_EQ(sh->running->load(), 1u) << c.what;
      EXPECT_EQ(sh->project_jobs->load(), 1u) << c.what;
    }
    auto reply = answer.get();
    EXPECT_TRUE(reply) << c.what << ": " << reply.error().dump();
    EXPECT_EQ(sh->running->load(), 0u) << c.what;
    EXPECT_EQ(sh->project_jobs->load(), 0u) << c.what;
  }
}

// A fetcher that holds the request until it is let go.
class FileHeldFetch final : public noxel_core::webpage::Fetch {
 public:
  // Announces that it has begun, then waits, and once released it always fails. No page is needed:
  // the tests look at what is free meanwhile and at the reason given afterwards.
  Result<noxel_core::webpage::Fetched> get(std::string_view) const override {
    std::unique_lock held(mutex_);
    started_ = true;
    changed_.notify_all();
    // Waits on the flag and not on the signal alone, so a release that comes before this point is
    // not lost and a spurious wakeup does not end the hold.
    changed_.wait(held, [&] { return released_; });
    return std::unexpected(std::string("the page did not answer"));
  }
  void wait_started() const {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return started_; });
  }
  void release() const {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Mutable, because `get` overrides a const method and still has to lock and change this state.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool started_ = false;
  mutable bool released_ = false;
};

TEST_F(FileCommands, TheAppLockStaysFreeWhileAPageIsFetched) {
  make_project();
  FileHeldFetch fetch;
  // Calls the function directly, since the command `add_source_url` makes its own fetcher and
  // leaves no place to hand this one in. `fetch` is declared before the future, so it outlives the
  // task that uses it.
  auto answer = std::async(std::launch::async, [&] { return add_source_url_with(*sh, "https://example.org/", fetch); });
  fetch.wait_started();
  // The guard is a temporary and is gone at the end of the statement, so the command called next
  // can take the lock.
  EXPECT_TRUE(sh->app->try_lock().has_value());
  auto state = call("start_preview");  // a plain command that needs the app lock answers at once
  EXPECT_EQ(file_sentence(state), noxel_core::kit::kNoPrototype);
  // The preview command has already answered, so the one job counted is the fetch that is still
  // held.
  EXPECT_EQ(sh->running->load(), 1u);
  fetch.release();
  auto reply = answer.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["skipped"][0]["reason"], "example.org: the page did not answer");
}

// ---- made files ----

TEST_F(FileCommands, OnlyMadeFilesOfTheOpenProjectAreOpenedOrShown) {
  // The open project is looked up before the path, so even a path that exists gets this answer.
  EXPECT_EQ(file_sentence(call("open_export", {{"path", "/tmp"}})), "no project is open");
  fs::path project = make_project();
  put(project / "notes.pdf", "%PDF");
  // The file is there but no exports folder is, and the path check stops at that before comparing
  // the two.
  EXPECT_EQ(file_sentence(call("reveal_export", {{"path", (project / "notes.pdf").string()}})),
            "there is no exports folder");

  const fs::path exports = project / "exports";
  for (const char* file : {"report.pdf", "brief.docx", "deck.pptx", "sheet.xlsx", "deck.key", "REPORT.PDF", "plain",
                           "run/report.md"}) {
    put(exports / file, "x");
  }
  put(project / "exports-old" / "old.pdf", "x");
  put(dir / "outside.pdf", "x");
  // One link lies inside `exports` and points out of it, the other lies outside and points in.
  // Paths are judged by where they really end, so the first is refused and the second accepted.
  fs::create_symlink(dir / "outside.pdf", exports / "link.pdf");
  fs::create_symlink(exports / "report.pdf", dir / "inward.pdf");

  const std::string shown_only = "only files made by NOXEL in this project can be shown";
  const std::string not_a_document = "only a Word file, a PDF, or a deck can be opened";
  struct Case {
    fs::path path;
    std::optional<std::string> open;    // none: opened
    std::optional<std::string> reveal;  // none: shown
  };
  // `exports-old` begins with the same letters as `exports` but is another path component, so it
  // lies outside. The extension is compared as written, which is why `REPORT.PDF` can be shown but
  // not opened. The exports folder itself counts as inside and can be revealed.
  const std::vector<Case> cases = {
      {exports / "report.pdf", std::nullopt, std::nullopt},
      {exports / "brief.docx", std::nullopt, std::nullopt},
      {exports / "deck.pptx", std::nullopt, std::nullopt},
      {exports / "run" / ".." / "report.pdf", std::nullopt, std::nullopt},
      {dir / "inward.pdf", std::nullopt, std::nullopt},
      {exports / "sheet.xlsx", not_a_document, std::nullopt},
      {exports / "deck.key", not_a_document, std::nullopt},
      {exports / "REPORT.PDF", not_a_document, std::nullopt},
      {exports / "plain", not_a_document, std::nullopt},
      {exports, not_a_document, std::nullopt},
      {exports / "run" / "report.md", not_a_document, std::nullopt},
      {exports / "missing.pdf", "that file is not there", "that file is not there"},
      {exports / ".." / "notes.pdf", shown_only, shown_only},
      {exports / "link.pdf", shown_only, shown_only},
      {project / "exports-old" / "old.pdf", shown_only, shown_only},
  };
  for (const auto& c : cases) {
    for (bool open : {true, false}) {
      auto before = opener->requests().size();
      auto answer = call(open ? "open_export" : "reveal_export", {{"path", c.path.string()}});
      const auto& expected = open ? c.open : c.reveal;
      auto requests = opener->requests();
      if (expected) {
        EXPECT_EQ(file_sentence(answer), *expected) << c.path << (open ? " open" : " reveal");
        // A refusal must come before the opener is asked, so the number of requests stays where it
        // was.
        EXPECT_EQ(requests.size(), before) << c.path;
      } else {
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().dump();
        ASSERT_EQ(requests.size(), before + 1) << c.path;
        // The request carries the canonical path, so what was checked and what is opened are the
        // same file, even when a link or `..` was typed.
        EXPECT_EQ(requests.back(), (RecordingOpener::Request{open ? OpenKind::Open : OpenKind::Reveal,
                                                             fs::canonical(c.path).string(), Environment::AllowList}))
            << c.path;
      }
    }
  }
  // The opener now fails to start at all. Its own sentence is passed on, unlike the endings below,
  // where it started and then told by its exit status how it went.
  opener->fail_with("Permission denied (os error 13)");
  EXPECT_EQ(file_sentence(call("open_export", {{"path", (exports / "report.pdf").string()}})),
            "Permission denied (os error 13)");
  opener->fail_with(std::nullopt);

  // How the desktop's opener ended: at once with a failure when no application opens the file.
  const std::vector<std::pair<std::optional<int>, std::optional<std::string>>> endings = {
      {std::nullopt, std::nullopt},  // still running: an application took the file
      {0, std::nullopt},
      {3, std::string(noxel_app::kNoViewer)},
      {4, std::string(noxel_app::kNoViewer)},
  };
  for (const auto& [status, sentence] : endings) {
    // No status means that the opener was still running when the wait was over, which counts as
    // opened, as does 0. Another status means that nothing took the file, and 3 and 4 give the
    // same sentence.
    opener->end_watched_with(status);
    auto answer = call("open_export", {{"path", (exports / "report.pdf").string()}});
    if (sentence) EXPECT_EQ(file_sentence(answer), *sentence) << status.value_or(-1);
    else EXPECT_TRUE(answer) << status.value_or(-1);
  }
}

TEST_F(FileCommands, WithoutADesktopMadeFilesAreNeitherOpenedNorShownAndTheirPlaceIsSaid) {
  fs::path project = make_project();
  const fs::path file = project / "exports" / "report.pdf";
  put(file, "%PDF");
  // The sentences name the real place of the file, so the expected path is made canonical in case
  // the temporary folder is reached through a link.
  const std::string place = fs::canonical(file).string();
  opener->set_desktop(false);
  auto before = opener->requests().size();
  EXPECT_EQ(file_sentence(call("open_export", {{"path", file.string()}})),
            "Fernhive is running without a desktop here, so it cannot open files. This one is at " + place);
  // For opening, the desktop is asked about first and the opener gets no request at all.
  EXPECT_EQ(opener->requests().size(), before);
  // The file manager is still asked (one may answer on the session bus), and its failure is told
  // with the file's place.
  EXPECT_EQ(file_sentence(call("reveal_export", {{"path", file.string()}})),
            "Fernhive is running without a desktop here, so no file manager can show this. It is at " + place);
  EXPECT_EQ(opener->requests().size(), before + 1);
  // With a desktop the same calls go through.
  opener->set_desktop(true);
  EXPECT_TRUE(call("open_export", {{"path", file.string()}}));
  EXPECT_TRUE(call("reveal_export", {{"path", file.string()}}));
}

TEST_F(FileCommands, MakingCommandsAnswerTheApplicationsSentenceAndCountTheirJob) {
  struct Case {
    std::string command;
    json::Value args;
  };
  // `documentStep` is given as null and `deckStep` is left out; both count as not chosen, so the
  // arguments are accepted and the refusal is about the project.
  const std::vector<Case> cases = {
      {"final_files", json::Value::object()},
      {"export_client_files", {{"documentStep", nullptr}, {"subtitle", "For the client"}}},
      {"export_package", {{"runInstructions", ""}}},
      {"export_run_report", json::Value::object()},
  };
  for (const auto& c : cases) {
    // The project folder is looked up before work is begun, so this sentence is the call's own
    // answer.
    EXPECT_EQ(file_sentence(call(c.command, c.args)), "no project is open") << c.command;
  }
  make_project();
  // With a project open the work does begin, and the refusal arises inside it. `call` follows the
  // work to its end, so the sentence arrives in the same way as one given at once.
  EXPECT_EQ(file_sentence(call("export_client_files", {{"subtitle", "x"}})),
            "choose a step for the document or for the deck");
  EXPECT_EQ(sh->running->load(), 0u);
}

TEST_F(FileCommands, FinalFilesWithoutKeynoteAnswerTheOtherFiles) {
  fs::path project = make_project();
  // Final files need a plan and results to be made from, so the plan of two steps is set under the
  // app lock and a result is then put in place for each step.
  ASSERT_TRUE(sh->app->with([](noxel_core::app::App& a) {
    return a.studio->set_plan(noxel_core::engine::testing::two_steps(), 5).has_value();
  }));
  noxel_core::app::testing::put_hashed_result(project, "s1", "s1-1.md", "# Report\n\nThe quarter in brief.\n");
  noxel_core::app::testing::put_hashed_result(project, "s2", "s2-1.md", "Checked.");
  auto finals = call("final_files");
  ASSERT_TRUE(finals) << finals.error().dump();
  std::set<std::string> kinds;
  for (const auto& file : (*finals)["files"]) kinds.insert(file["kind"].get<std::string>());
  // Looks for single kinds and does not compare the whole set, because which other files can be
  // made depends on the tools of the machine.
  EXPECT_TRUE(kinds.contains("word")) << finals->dump();
  EXPECT_FALSE(kinds.contains("keynote")) << finals->dump();
  EXPECT_EQ(sh->running->load(), 0u);
  // The answer says whether the session has a desktop to open the files on.
  EXPECT_EQ((*finals)["desktop"], true);
  // The desktop is asked about when the files have been made, so the same command gives the other
  // value without a new shared state.
  opener->set_desktop(false);
  auto headless = call("final_files");
  ASSERT_TRUE(headless) << headless.error().dump();
  EXPECT_EQ((*headless)["desktop"], false);
}

// The person's views answer while the final files are made: the making holds no app lock, and the
// state view answers while the files' first writer is held.
TEST_F(FileCommands, ViewsAnswerWhileTheFinalFilesAreMade) {
  fs::path project = make_project();
  ASSERT_TRUE(sh->app->with([](noxel_core::app::App& a) {
    return a.studio->set_plan(noxel_core::engine::testing::two_steps(), 5).has_value();
  }));
  noxel_core::app::testing::put_hashed_result(project, "s1", "s1-1.md", "# Report\n\nThe quarter in brief.\n");
  noxel_core::app::testing::put_hashed_result(project, "s2", "s2-1.md", "Checked.");
  // `get_state` is not among the file commands this fixture registers, so the test adds it to the
  // same dispatcher.
  dispatcher->handle("get_state", [](Context& cx) { return get_state(*cx.sh, "live"); });
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  clientfiles_writing = [&](const char*) {
    // A promise can be set only once and a second call would throw, so this hook relies on being
    // reached once in the one making of this test.
    writing.set_value();
    released.wait();
  };
  // Clears the hook however the test is left. The future is declared after this object and
  // destroyed before it, and its destructor waits for the call, so the hook is not cleared under a
  // making that still uses it.
  struct Unhook {
    ~Unhook() { clientfiles_writing = nullptr; }
  } unhook;
  auto finals = std::async(std::launch::async, [&] { return call("final_files"); });
  writing.get_future().wait();
  // Tried while the writer is known to be held, so the lock is free in the midst of the making and
  // not merely before or after it.
  EXPECT_TRUE(sh->app->try_lock().has_value()) << "the app lock is free while the files are made";
  auto state = call("get_state", {{"engine", "live"}});
  EXPECT_TRUE(state && state->is_object()) << (state ? state->dump() : state.error().dump());
  // The state view has been answered by now, so the one job left in the count is the making.
  EXPECT_EQ(sh->running->load(), 1u);
  release.set_value();
  auto answer = finals.get();
  ASSERT_TRUE(answer) << answer.error().dump();
  ASSERT_FALSE((*answer)["files"].empty());
  EXPECT_EQ((*answer)["files"][0]["kind"], "word");
  EXPECT_EQ(sh->running->load(), 0u);
}

// Files asked for again while they are made (a second tab, a second press) join the work at work:
// one making, one answer for both; files of another kind are made beside it.
TEST_F(FileCommands, AskedAgainWhileTheyAreMadeTheFilesAreMadeOnce) {
  fs::path project = make_project();
  ASSERT_TRUE(sh->app->with([](noxel_core::app::App& a) {
    return a.studio->set_plan(noxel_core::engine::testing::two_steps(), 5).has_value();
  }));
  noxel_core::app::testing::put_hashed_result(project, "s1", "s1-1.md", "# Report\n\nThe quarter in brief.\n");
  noxel_core::app::testing::put_hashed_result(project, "s2", "s2-1.md", "Checked.");
  // Both commands go through the same steps, with promises and a counter made anew in each round,
  // since a promise cannot be used twice.
  for (const std::string command : {"final_files", "export_client_files"}) {
    SCOPED_TRACE(command);
    const json::Value args = command == "final_files" ? json::Value::object()
                                                      : json::Value{{"documentStep", "s1"}, {"subtitle", "For the board"}};
    std::promise<void> writing, joined, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> writes{0};
    clientfiles_writing = [&](const char*) {
      // Only the first writer sets the promise; a second making would be counted and would fail
      // the check at the end instead of throwing here.
      if (writes.fetch_add(1) == 0) writing.set_value();
      released.wait();
    };
    // Set once, for the one join expected in each round.
    work_joined = [&](const char*) { joined.set_value(); };
    struct Unhook {
      ~Unhook() {
        clientfiles_writing = nullptr;
        work_joined = nullptr;
      }
    } unhook;
    auto first = std::async(std::launch::async, [&] { return call(command, args); });
    // The second ask is sent only when the first is known to be writing, so there is work at hand
    // for it to join. Its arguments are the same, which it needs in order to ask for the same
    // files.
    writing.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return call(command, args); });
    // The writer is let go only after the join. If it were released earlier, the first work could
    // end before the second ask arrived, and that ask would begin a making of its own.
    joined.get_future().wait();
    release.set_value();
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one) << one.error().dump();
    ASSERT_TRUE(two) << two.error().dump();
    EXPECT_EQ(*one, *two);
    // Equal answers alone could come from two makings with the same result; the count of one rules
    // that out.
    EXPECT_EQ(writes.load(), 1);
  }
  EXPECT_EQ(sh->running->load(), 0u);
}

}  // namespace
}  // namespace noxel_app
