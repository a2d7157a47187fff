/*
 * Drives the tool selection and the code commands through App, on real project folders. The tool
 * tests call one App directly and read the result back from disk. The code tests put the App
 * behind its lock and take a draft along its path: begin a step, write the artifact, end the step,
 * allow the files, stage, then decide or reconcile. Hooks that fire as git starts, or as a command
 * waits for the repository's turn, let them check that the app lock is free, switch projects
 * midway, or hold one command while another queues.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "code/code_review.hpp"
#include "code/code_review_test_support.hpp"
#include "code/discovery.hpp"
#include "code/recommend.hpp"
#include "stage/engine_test_support.hpp"
#include "store/policy.hpp"
#include "util/artifact_name.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;

class AppTools : public AppTest {
 protected:
  // A home folder offering the skill "helper" and the tool server "helper".
  fs::path home() {
    // The skill and the server share a name on purpose: deselecting takes only a name, and a test
    // needs both to go at once.
    const fs::path home = outside() / "home";
    write_text(home / ".claude" / "skills" / "helper" / "SKILL.md",
               "---\nname: helper\ndescription: Helps.\n---\nDo the helpful thing.\n");
    write_text(home / ".claude.json", R"({"mcpServers": {"helper": {"command": "helper"}}})");
    return home;
  }

  // Opens the selection from disk on each call, so a test sees what was saved and not what an App
  // holds in memory. It expects a project named "Deck" and returns a copy, because the Selection
  // is a temporary.
  discovery::Chosen chosen() { return discovery::Selection::open(projects() / "Deck").value().chosen(); }
};

TEST_F(AppTools, AKindOtherThanSkillOrMcpIsRefused) {
  const fs::path h = home();
  // The kind and the name are both valid here, so the missing project is the only thing left to
  // refuse.
  EXPECT_EQ(app().select_tool(h, "skill", "helper").error(), "no project is open");
  create("Deck");
  // Kinds are matched exactly: a different case is refused just as an empty kind is.
  for (std::string kind : {"Skill", "MCP", ""})
    EXPECT_EQ(app().select_tool(h, kind, "helper").error(),
              "\"" + kind + "\" is not a kind of tool. Use skill or mcp");
  EXPECT_TRUE(chosen().skills.empty());
}

TEST_F(AppTools, SelectingASkillKeepsItsTextAndDeselectingRemovesBothKinds) {
  const fs::path h = home();
  create("Deck");
  ASSERT_TRUE(app().select_tool(h, "skill", "helper"));
  ASSERT_TRUE(app().select_tool(h, "mcp", "helper"));
  ASSERT_EQ(chosen().skills.size(), 1u);
  // The pinned hash is also the key of the kept copy, which is how snapshot_path finds it.
  const std::string kept = chosen().skills[0].sha256;
  EXPECT_TRUE(fs::exists(recommend::snapshot_path(projects() / "Deck", kept)));

  auto shown = app().discover_tools(h);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["selected"]["mcp"], json::Value::array({"helper"}));
  // The home folder has not changed since the selection was made, so nothing differs from what was
  // pinned.
  EXPECT_TRUE((*shown)["drift"].empty());
  EXPECT_TRUE((*shown)["recommended"].empty());  // no plan, no roles

  ASSERT_TRUE(app().deselect_tool("helper"));
  EXPECT_TRUE(chosen().skills.empty());
  EXPECT_TRUE(chosen().mcp.empty());
  // The first call removed both entries, so a second finds nothing under the name.
  EXPECT_EQ(app().deselect_tool("helper").error(), "\"helper\" is not selected");
}

TEST_F(AppTools, TheBundleIsScrubbedInPresentationMode) {
  create("Deck");
  EXPECT_EQ(app().code_bundle("t1").error(), "No code draft with this id");
  const std::string home = outside().string() + "/home";
  code_review::Draft draft;
  draft.task = "t1";
  draft.stage = "build";
  draft.role = "builder";
  draft.summary = "Reads " + home + "/notes.txt";
  draft.files = {{"main.py", "open('" + home + "/notes.txt')\n"}};
  // Saved straight into the project, without a step or any staging, since code_bundle only needs a
  // stored draft to read.
  ASSERT_TRUE(code_review::save(projects() / "Deck", draft));

  auto plain = app().code_bundle("t1");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["summary"], draft.summary);
  // The same draft is read before and after this call, so the difference in the answers comes from
  // presentation mode alone. The home folder's path becomes "~" in the summary and inside the
  // file's content, while the relative path "main.py" stays.
  app().set_presentation(true, home);
  auto shown = app().code_bundle("t1");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["summary"], "Reads ~/notes.txt");
  EXPECT_EQ((*shown)["files"][0]["content"], "open('~/notes.txt')\n");
  EXPECT_EQ((*shown)["files"][0]["path"], "main.py");
}

TEST_F(AppTools, DraftCommandsNeedAnOpenProject) {
  EXPECT_EQ(app().stage_code_draft("t1", kNow).error(), "no project is open");
  EXPECT_EQ(app().decide_code("t1", "abc", true, "Ada", kNow).error(), "no project is open");
  EXPECT_EQ(app().reconcile_code("t1", "abc", code_review::Bundle{}, kNow).error(), "no project is open");
  EXPECT_EQ(app().request_dependency_install("t1", kNow).error(), "no project is open");
  create("Deck");
  // With a project open the request gets past the first check, and is still refused because no
  // draft "t1" exists.
  EXPECT_FALSE(app().request_dependency_install("t1", kNow));
}

// ---- code commands without the app lock ----

namespace git_hooks = code_review::testing;

// The architect's spec, then two steps of the builder, a code writer on an API route, that wait
// only for it.
plan::Plan code_plan() {
  // Neither builder step waits for the other, so both can be drafted from the same commit;
  // applying one then leaves the other's base stale.
  plan::Plan p;
  p.brief = "Build the landing page.";
  p.stages = {plan::Stage{"spec", "Spec", "architect", "Write the spec.", {}, std::nullopt},
              plan::Stage{"build", "Build", "builder", "Build the page.", {"spec"}, std::nullopt},
              plan::Stage{"tests", "Tests", "builder", "Test the page.", {"spec"}, std::nullopt}};
  p.team = {{"architect", "R5", "gpt-6-luna", "low"}, {"builder", "R3", "claude-sonnet-5-5", "medium"}};
  return p;
}

// The text a code writer leaves in artifact.md, in the form that ending the step reads back as a
// bundle.
std::string bundle_of(const std::string& path, const std::string& content) {
  return code_review::bundle_text(code_review::Bundle{"Adds " + path, {{path, content}}});
}

// An App behind its own app lock, as the program holds it, with project "demo" open: the code
// plan approved by Ada, under a policy that asks before any of the builder's writes unless told
// otherwise. The code commands and the phases of a step are called without the lock, as the
// program calls them.
class CodeProject {
  // Declared before the lock, so it is destroyed after the App whose project lives in it.
  testkit::TempDir dir_;

 public:
  NamedLock<App> app_lock{"app lock"};

  // The setup runs in a lambda returning void, because the ASSERT macros return on failure and
  // cannot be used directly in a constructor. The plan and the policy are both set before Ada
  // approves.
  explicit CodeProject(bool ask_before_writes = true) {
    app_lock.with([&](App& app) {
      app.root = dir_.path() / "data" / "projects";
      app.clock = [] { return kNow; };
      auto made = app.create_project("demo", "A brief.", kNow);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(app.studio->set_plan(code_plan(), 5));
      policy::Matrix matrix = policy::defaults(code_plan());
      if (ask_before_writes) matrix["builder"][policy::Tool::Write] = policy::Permission::Ask;
      auto set = app.studio->set_policy(matrix, 6);
      ASSERT_TRUE(set) << set.error();
      ASSERT_TRUE(app.studio->approve("Ada", 7));
      // Puts the spec's result in place by hand, so the two builder steps find what they wait for
      // without an architect's step being run.
      testing::put_result(app.studio->project().root(), artifact_name("spec"), "spec-1.md", "The spec.");
    });
  }

  WithApp with() { return App::under(app_lock); }
  fs::path root() { return app_lock.with([](App& app) { return app.studio->project().root(); }); }
  fs::path folder(const std::string& name) { return app_lock.with([&](App& app) { return app.root / name; }); }

  // The step begun, its writer's answer a bundle of one file, and the step finished: its task.
  std::string drafted(const std::string& stage, const std::string& path) {
    auto prepared = App::begin_stage(with(), stage, std::nullopt, 0, kNow);
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return "";
    // Copied now, because `prepared` is moved into end_stage below.
    const std::string task = prepared->dispatch.task;
    testkit::write_file(prepared->dispatch.folder / "artifact.md", bundle_of(path, stage + "\n"));
    auto next = App::end_stage(with(), std::move(*prepared), engine::WorkerResult{"done", {}, true}, kNow, 1.0);
    EXPECT_TRUE(next) << next.error();
    return task;
  }

  // A person allows the draft's files to be written, as asked.
  void allow_files(const std::string& task) {
    // Loaded before the lock is taken, since draft() takes the lock itself to find the root.
    const code_review::Draft waiting = draft(task);
    app_lock.with([&](App& app) {
      // The action's id is made from the draft and the plan's current approval hash, so the
      // permission covers this draft under this approval.
      const std::string scope = app.studio->approval_hash().value();
      const std::string ids[] = {code_review::write_action(waiting).id(scope)};
      ASSERT_TRUE(app.studio->decide_actions(ids, true, "Ada", 8));
    });
  }

  // Drafted, allowed and staged: the draft waits for its reviewer.
  std::string pending(const std::string& stage, const std::string& path) {
    const std::string task = drafted(stage, path);
    allow_files(task);
    auto staged = App::stage_code_draft(with(), task, kNow);
    EXPECT_TRUE(staged) << staged.error();
    return task;
  }

  code_review::Draft draft(const std::string& task) { return code_review::load(root(), task).value(); }

  // The kinds of the open project's journal events that are about code.
  std::vector<std::string> code_events() {
    return app_lock.with([](App& app) {
      std::vector<std::string> kinds;
      const auto events = app.studio->journal().events_since(0);
      EXPECT_TRUE(events) << events.error();
      if (events)
        for (const auto& e : *events)
          if (e.kind.starts_with("code.")) kinds.push_back(e.kind);
      return kinds;
    });
  }
};

// Every git command of every code command and of a code step's phases starts with the app lock
// free: a step begun and finished alone and in a wave, a draft staged, applied, found stale and
// reconciled.
TEST(AppCodeCommands, EveryGitCommandRunsWithTheAppLockFree) {
  CodeProject p;
  git_hooks::Hooks hooks;
  std::vector<std::string> commands;
  std::vector<std::string> held;
  // Tries the lock instead of waiting for it: if the command running git held it, waiting here
  // could hang the test. A lock that is obtained is given back at once.
  git_hooks::on_git = [&](const std::string&, const std::string& command) {
    commands.push_back(command);
    if (!p.app_lock.try_lock()) held.push_back(command);
  };

  // Both drafts are made before either is applied, the first by a single step and the second by a
  // wave, so they start from the same commit.
  const std::string built = p.pending("build", "src/a.js");
  auto wave = App::begin_wave(p.with(), std::vector<std::string>{"tests"}, kNow);
  ASSERT_TRUE(wave) << wave.error();
  ASSERT_EQ(wave->jobs.size(), 1u);
  // Copied before the wave is moved into end_wave.
  const std::string tested = wave->jobs[0].second.dispatch.task;
  std::vector<std::unique_ptr<engine::Engine>> engines;
  engines.push_back(std::make_unique<engine::testing::FakeEngine>(
      std::vector<engine::testing::Reply>{engine::testing::Reply::writes(bundle_of("src/b.js", "b\n"))}));
  auto runs = App::run_wave_workers(*wave, std::move(engines), App::checks_under(p.app_lock));
  auto ended = App::end_wave(p.with(), std::move(*wave), std::move(runs), kNow);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE((*ended)[0].second) << (*ended)[0].second.error();
  p.allow_files(tested);
  ASSERT_TRUE(App::stage_code_draft(p.with(), tested, kNow));

  ASSERT_TRUE(App::decide_code(p.with(), built, p.draft(built).patch_hash, true, "Ada", kNow));
  // Applying the first draft made a new commit, so this one's base is no longer current. The
  // refusal is what makes the draft ready to reconcile.
  auto stale = App::decide_code(p.with(), tested, p.draft(tested).patch_hash, true, "Ada", kNow);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Stale base: reconcile against the current code; nothing was overwritten");
  // The commit after the first draft was applied, which the reconciled draft is to be based on.
  const std::string now = code_review::head(p.root()).value();
  auto next = App::reconcile_code(p.with(), tested, now, code_review::Bundle{"Adds b", {{"src/b.js", "b\n"}}}, kNow);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, tested + "-r1");

  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(held.empty()) << "git ran under the app lock: " << held.front();
  const std::set<std::string> seen(commands.begin(), commands.end());
  // Without this the check above would also pass if the hook had seen no git at all.
  for (const char* command : {"init", "add", "commit", "status", "rev-parse", "worktree", "diff", "apply"})
    EXPECT_TRUE(seen.contains(command)) << command;
  // In order: a worktree and a proposal for each of the two drafts, the start and end of the one
  // apply, then the reconciled draft's worktree and its record. The stale approval adds no event.
  EXPECT_EQ(p.code_events(),
            (std::vector<std::string>{"code.worktree", "code.proposed", "code.worktree", "code.proposed",
                                      "code.apply_started", "code.applied", "code.worktree", "code.reconciled"}));
}

// The state view shows the repository's current commit, as git names it, without running git.
TEST(AppCodeCommands, TheStateViewRunsNoGit) {
  CodeProject p;
  const std::string task = p.pending("build", "src/a.js");
  ASSERT_TRUE(App::decide_code(p.with(), task, p.draft(task).patch_hash, true, "Ada", kNow));
  // Installed only after the draft is applied, so the git of the setup is not counted.
  git_hooks::Hooks hooks;
  int started = 0;
  git_hooks::on_git = [&](const std::string&, const std::string&) { ++started; };
  auto state = p.app_lock.with([](App& app) { return app.state("live"); });
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(started, 0);
  // Counting stops before head() is asked for the commit to compare with.
  git_hooks::on_git = nullptr;
  EXPECT_EQ((*state)["code_review"]["head"], code_review::head(p.root()).value());
  EXPECT_EQ((*state)["code_review"]["items"][0]["status"], "applied");
}

// A command whose project is switched while its git runs stores nothing more: the answer says
// why, and the project open now is left as it was.
TEST(AppCodeCommands, AProjectSwitchedWhileGitRunsGetsNothing) {
  struct Case {
    std::string name;
    std::string held_at;  // the git command during which the other project is opened
    bool ask_before_writes;
    // Works in two stages: the outer call brings the project to the point just before the command,
    // and the function it returns runs the command itself. Only the second stage runs with the
    // hook in place.
    std::function<std::function<Result<void>()>(CodeProject&)> prepare;
  };
  // Drops a command's value and keeps its error, so commands with different results fit one
  // function type.
  auto just = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"beginning a code step", "worktree", true,
       [&](CodeProject& p) {
         return [&p, just] { return just(App::begin_stage(p.with(), "build", std::nullopt, 0, kNow)); };
       }},
      {"finishing a code step", "diff", false,
       [&](CodeProject& p) {
         // Shared with the returned function, so the prepared step outlives this call.
         auto prepared =
             std::make_shared<engine::Prepared>(App::begin_stage(p.with(), "build", std::nullopt, 0, kNow).value());
         testkit::write_file(prepared->dispatch.folder / "artifact.md", bundle_of("src/a.js", "a\n"));
         return [&p, just, prepared] {
           return just(App::end_stage(p.with(), *prepared, engine::WorkerResult{"done", {}, true}, kNow, 1.0));
         };
       }},
      {"staging", "diff", true,
       [&](CodeProject& p) {
         const std::string task = p.drafted("build", "src/a.js");
         p.allow_files(task);
         return [&p, task] { return App::stage_code_draft(p.with(), task, kNow); };
       }},
      {"applying", "commit", true,
       [&](CodeProject& p) {
         const std::string task = p.pending("build", "src/a.js");
         return [&p, task] { return App::decide_code(p.with(), task, p.draft(task).patch_hash, true, "Ada", kNow); };
       }},
      {"reconciling", "worktree", true,
       [&](CodeProject& p) {
         // Reconciling needs a draft found stale: the first is applied, then the second is refused
         // because its base has moved.
         const std::string built = p.pending("build", "src/a.js");
         const std::string tested = p.pending("tests", "src/b.js");
         EXPECT_TRUE(App::decide_code(p.with(), built, p.draft(built).patch_hash, true, "Ada", kNow));
         EXPECT_FALSE(App::decide_code(p.with(), tested, p.draft(tested).patch_hash, true, "Ada", kNow));
         return [&p, just, tested] {
           const code_review::Bundle bundle{"Adds b", {{"src/b.js", "b\n"}}};
           return just(App::reconcile_code(p.with(), tested, code_review::head(p.root()).value(), bundle, kNow));
         };
       }},
  };
  for (const auto& c : cases) {
    CodeProject p(c.ask_before_writes);
    // Runs before the hook is set, so a matching git command in the setup cannot trigger the
    // switch.
    const auto command = c.prepare(p);
    git_hooks::Hooks hooks;
    bool switched = false;
    bool lock_held = false;
    git_hooks::on_git = [&](const std::string&, const std::string& git_command) {
      if (switched || git_command != c.held_at) return;
      // Set before the other project is created, so the hook acts once and lets later git commands
      // pass.
      switched = true;
      // Tried and not waited for: if the command still held the lock, waiting would hang instead
      // of reporting it.
      auto app = p.app_lock.try_lock();
      if (!app) {
        lock_held = true;
        return;
      }
      auto made = (*app)->create_project("other", "Another brief.", kNow);
      ASSERT_TRUE(made) << made.error();
    };
    auto answer = command();
    git_hooks::on_git = nullptr;
    // If the named git command never ran, no switch took place and the checks below would prove
    // nothing.
    ASSERT_TRUE(switched) << c.name;
    EXPECT_FALSE(lock_held) << c.name << ": git ran under the app lock";
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), "the project this work began in is no longer open") << c.name;
    EXPECT_EQ(p.app_lock.with([](App& app) { return app.open_name(); }), "other") << c.name;
    // "other" is the open project by now, so this is its journal: no event of the interrupted
    // command may have landed there.
    EXPECT_TRUE(p.code_events().empty()) << c.name;
    EXPECT_FALSE(fs::exists(p.folder("other") / "code-review")) << c.name;
    EXPECT_FALSE(fs::exists(p.folder("other") / "code")) << c.name;
  }
}

// Two code commands on one repository take turns: the second waits for the first, whose git is
// held, and the state view answers meanwhile; the second's git starts once the first has ended.
TEST(AppCodeCommands, TwoCommandsOnOneRepositoryTakeTurns) {
  CodeProject p;
  const std::string built = p.drafted("build", "src/a.js");
  const std::string tested = p.drafted("tests", "src/b.js");
  p.allow_files(built);
  p.allow_files(tested);

  git_hooks::Hooks hooks;
  // Three signals order the threads: `holding` says the first command is inside git, `waiting`
  // that the second has queued for its turn, and `release` lets the first go on.
  git_hooks::Latch holding;
  git_hooks::Latch release;
  git_hooks::Latch waiting;
  std::mutex folders_mutex;
  std::vector<std::string> folders;
  git_hooks::on_git = [&](const std::string& folder, const std::string&) {
    {
      // Both commands' threads may call the hook. The guard's scope ends before release.wait(), or
      // the second command's git would be stopped by this mutex and an overlap would be hidden.
      std::lock_guard held(folders_mutex);
      folders.push_back(fs::path(folder).filename().string());
    }
    // Stops only the first git command in the first draft's folder; once `holding` is raised,
    // later ones pass.
    if (fs::path(folder).filename() == built && !holding.raised()) {
      holding.raise();
      release.wait();
    }
  };
  git_hooks::on_turn_waiting = [&](const std::string&) { waiting.raise(); };

  // Starts as an error, so a command that never answers cannot be taken for a success.
  Result<void> first = std::unexpected(std::string("not answered"));
  Result<void> second = std::unexpected(std::string("not answered"));
  std::thread one([&] { first = App::stage_code_draft(p.with(), built, kNow); });
  std::optional<std::thread> two;
  if (holding.wait()) {
    // Taken while the first command is stopped inside git, so an answer here shows that the
    // command does not hold the app lock.
    auto state = p.app_lock.with([](App& app) { return app.state("live"); });
    EXPECT_TRUE(state) << state.error();
    two.emplace([&] { second = App::stage_code_draft(p.with(), tested, kNow); });
    EXPECT_TRUE(waiting.wait());
  } else {
    ADD_FAILURE() << "the first command's git never started";
  }
  // Reached on both branches, and the checks before it are EXPECTs: leaving early would destroy a
  // running std::thread, which ends the whole program.
  release.raise();
  one.join();
  if (two) two->join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  // Once the second draft's folder appears, the first's must not come back: built, built, tested
  // passes, while built, tested, built fails. The threads are joined, so the list is read without
  // the mutex.
  const auto first_of_second = std::find(folders.begin(), folders.end(), tested);
  ASSERT_NE(first_of_second, folders.end());
  EXPECT_EQ(std::find(first_of_second, folders.end(), built), folders.end()) << "the commands' git interleaved";
  EXPECT_EQ(p.draft(built).status, code_review::Status::Pending);
  EXPECT_EQ(p.draft(tested).status, code_review::Status::Pending);
}

// A code writer's step on a route without an API provider reads the project's code when it begins
// and copies its own back when it finishes: both wait for the repository's turn, as a command that
// applies a draft holds it, and the views answer meanwhile.
TEST(AppCodeCommands, ACodeWritersStepBeginsAndFinishesInTheRepositorysTurn) {
  CodeProject p(false);
  // Handed to begin_stage in place of the plan's own assignment for the builder, whose route there
  // is R3.
  const std::optional<plan::Assignment> cli = plan::Assignment{"builder", "R1", "claude-sonnet-5-5", "medium"};
  git_hooks::Hooks hooks;
  git_hooks::Latch begin_waits;
  git_hooks::Latch end_waits;
  // One hook serves both phases through this pointer. It is changed only after the first thread is
  // joined, so no thread reads it during the change.
  git_hooks::Latch* waiting = &begin_waits;
  git_hooks::on_turn_waiting = [&](const std::string&) { waiting->raise(); };

  // The test itself plays the command that holds the repository. The optional lets it give the
  // turn back with reset() and take it again for the second phase.
  std::optional<code_review::Turn> held(std::in_place, p.root());
  Result<engine::Prepared> prepared = std::unexpected(std::string("not answered"));
  std::thread begin([&] { prepared = App::begin_stage(p.with(), "build", cli, 1, kNow); });
  // An EXPECT, so that a failure still reaches the reset and the join below.
  EXPECT_TRUE(begin_waits.wait()) << "the step began without the repository's turn";
  EXPECT_TRUE(p.app_lock.with([](App& app) { return app.state("live"); }));
  held.reset();
  begin.join();
  ASSERT_TRUE(prepared) << prepared.error();
  // On this route the step yields no draft, which is why the artifact below is plain text and not
  // a bundle.
  EXPECT_FALSE(engine::drafts_code(*prepared));

  testkit::write_file(prepared->dispatch.folder / "artifact.md", "Built the page.");
  waiting = &end_waits;
  // Taken again before the step is finished, so that end_stage has to queue just as begin_stage
  // did.
  held.emplace(p.root());
  Result<engine::Next> next = std::unexpected(std::string("not answered"));
  std::thread end([&] {
    next = App::end_stage(p.with(), std::move(*prepared), engine::WorkerResult{"done", {}, true}, kNow, 1.0);
  });
  EXPECT_TRUE(end_waits.wait()) << "the step finished without the repository's turn";
  EXPECT_TRUE(p.app_lock.with([](App& app) { return app.state("live"); }));
  held.reset();
  end.join();
  EXPECT_TRUE(next) << next.error();
}

}  // namespace
}  // namespace noxel_core::app
