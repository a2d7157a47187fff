/*
 * Drives the run commands from the page's call to the answer, with scripted providers in place of
 * real ones. A test connects routes, opens an approved project, sets the transport's replies and
 * calls a command; it then compares the answer with the events on the command's channel, the
 * journal, the log and the requests sent. Gates and latches hold a run at a chosen point, so that
 * the app lock and the running counts can be looked at while it is under way. Nearly every test
 * ends by checking that the counts are back at zero and the pulses have stopped.
 */
#include "shell/commands/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "code/code_review.hpp"
#include "code/code_review_test_support.hpp"
#include "providers/http.hpp"
#include "review/peer.hpp"
#include "review/review.hpp"
#include "shell/commands/project.hpp"
#include "shell/commands/run_test_support.hpp"
#include "shell/startup.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/http_access.hpp"
#include "testkit/loopback_server.hpp"
#include "util/quitting.hpp"

namespace noxel_app {
namespace {

namespace plan = noxel_core::plan;
using run_testing::anthropic_text;
using run_testing::Gate;
using run_testing::openai_text;
using run_testing::RunRig;
using run_testing::SharedTransport;
using run_testing::too_many;

// The draft s1 (the writer's, on R3), then three steps that wait only for it: the summary s2 and
// the notes s4 (the writer's) and the check s3 (the reviewer's, on R5); with `fallback` the
// writer falls back to R5.
plan::Plan draft_then_three(bool fallback) {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt},
              plan::Stage{"s2", "Summary", "writer", "Write the summary.", {"s1"}, std::nullopt},
              plan::Stage{"s3", "Check", "reviewer", "Check the figures.", {"s1"}, std::nullopt},
              plan::Stage{"s4", "Notes", "writer", "Write the notes.", {"s1"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  if (fallback) p.fallbacks = {{"writer", "R5", "gpt-6.1-terra", "medium"}};
  return p;
}

const std::string kDraftAnswer = "```md\n# Update\n\nSales rose.\n```";

// Whether a request is the one of a step, by the step's instruction in its prompt.
bool asks_for(const json::Value& body, std::string_view instruction) {
  // Searches the dumped JSON, so the instruction must hold no character that JSON escapes, such as
  // a quote or a line break.
  return body.dump().find(instruction) != std::string::npos;
}

struct CommandRig : RunRig {
  // Starts with the kit as it stands. A test that changes `kit` afterwards calls `start` again
  // before it runs anything.
  CommandRig() { start(); }

  // Creates and opens project "demo" with `p` approved.
  void project(const plan::Plan& p) {
    // An ASSERT inside this lambda leaves the lambda and not the test: after a failure here the
    // test body still goes on, and later checks may fail as a result.
    sh->app->with([&](noxel_core::app::App& app) {
      auto made = app.create_project("demo", "A brief.", 1'700'000'000);
      ASSERT_TRUE(made) << made.error();
      auto stored = app.studio->set_plan(p, 5);
      ASSERT_TRUE(stored);
      auto approved = app.approve("Ada", 1'700'000'000);
      ASSERT_TRUE(approved) << approved.error();
    });
  }

  std::vector<std::string> journal_kinds() {
    std::vector<std::string> out;
    sh->app->with([&](noxel_core::app::App& app) {
      auto events = app.studio->journal().events_since(0);
      ASSERT_TRUE(events) << events.error();
      for (const auto& e : *events) out.push_back(e.kind);
    });
    return out;
  }

  std::string app_log() const {
    // A log that was never written reads as the empty text, so a search in it finds nothing and
    // does not fail by itself.
    std::ifstream in(dir() / "log" / "app.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the draft s1 to its result, so that s2, s3 and s4 are ready.
  void draft_done() {
    transport().set([](const std::string&, const json::Value&) { return run_testing::anthropic_text(kDraftAnswer); });
    // Uses channel 99 so that the draft's events stay out of the channel the test looks at.
    auto done = call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 99}});
    ASSERT_TRUE(done) << done.error();
  }

  // Every count a run holds is given back, and every pulse it started stops (its thread ends
  // within a turn of being stopped).
  void expect_all_given_back() const {
    // The three counts are read without waiting, so a command must have given them back by the
    // time its answer is seen. The pulses get up to 120 s (12000 looks, 10 ms apart), because a
    // stopped thread may still be asleep and its count falls as its last step.
    EXPECT_EQ(sh->running->load(), 0u);
    EXPECT_EQ(sh->project_jobs->load(), 0u);
    EXPECT_EQ(sh->stops->running(), 0u);
    for (int i = 0; i < 12000 && Pulse::live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Pulse::live(), 0u) << "a pulse outlived its run";
  }
};

json::Value started_event(const std::string& what) { return {{"event", "started"}, {"engine", "live"}, {"what", what}}; }
json::Value finished_event(bool ok, const std::string& note) { return {{"event", "finished"}, {"ok", ok}, {"note", note}}; }

TEST(RunCommands, AStepRunsAndAnswersItsNote) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(false));
  rig.transport().set([](const std::string&, const json::Value&) { return anthropic_text(kDraftAnswer); });

  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 4}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_string());
  auto events = rig.events(4);
  // Two is the full count even though a start line was sent as well: progress lines are not among
  // `events` and are read through `progress_lines`.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], started_event("stage s1"));
  // The finished event and the command's answer carry the same note.
  EXPECT_EQ(events[1], finished_event(true, answer->get<std::string>()));
  auto lines = rig.progress_lines(4);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Started: stage s1");
  rig.expect_all_given_back();
}

// A code writer's step runs git as it is prepared (its worktree) and as it is finished (its draft),
// each without the app lock: while either is held, the state view answers. Alone and in a wave.
TEST(RunCommands, ACodeStepRunsGitWithoutTheAppLock) {
  namespace git_hooks = noxel_core::code_review::testing;
  plan::Plan p;
  p.brief = "Build the landing page.";
  p.stages = {plan::Stage{"build", "Build", "builder", "Build the page.", {}, std::nullopt}};
  p.team = {{"builder", "R3", "claude-sonnet-5-5", "medium"}};
  const noxel_core::code_review::Bundle bundle{"Adds the page", {{"index.html", "<p>hi</p>\n"}}};
  // Both commands run the same one-step plan, each with a fresh rig, so the second starts without
  // the project and the worktree of the first.
  for (const std::string command : {"run_stage", "run_wave"}) {
    CommandRig rig;
    register_project_commands(rig.dispatcher());
    rig.connect({"R3"});
    rig.project(p);
    rig.transport().set([&](const std::string&, const json::Value&) {
      return anthropic_text(noxel_core::code_review::bundle_text(bundle));
    });

    git_hooks::Hooks hooks;
    // Index 0 is the "worktree" command of the preparation and index 1 the "diff" of the finish.
    // `held` tells the test that git has got there, and `release` lets git go on.
    git_hooks::Latch held[2];
    git_hooks::Latch release[2];
    git_hooks::on_git = [&](const std::string&, const std::string& git_command) {
      const int phase = git_command == "worktree" ? 0 : git_command == "diff" ? 1 : -1;
      // Holds the first git command of each phase. A later "diff" finds its latch already raised
      // and passes, as do the other git commands.
      if (phase < 0 || held[phase].raised()) return;
      held[phase].raise();
      release[phase].wait();
    };
    json::Value args = {{"engine", "live"}, {"onEvent", 1}};
    if (command == "run_stage")
      args["stageId"] = "build";
    else
      args["stageIds"] = json::Value::array({"build"});
    auto run = rig.start_call(command, args);
    for (int phase = 0; phase < 2; ++phase) {
      if (!held[phase].wait()) {
        ADD_FAILURE() << command << ": git never started in phase " << phase;
        // Opens both phases before giving up, or the run would stay in the hook and its answer
        // would not come.
        for (auto& gate : release) gate.raise();
        break;
      }
      // Asked while git is held: a step that kept the app lock here would keep the state view
      // waiting.
      auto state = rig.call("get_state", {{"engine", "live"}});
      EXPECT_TRUE(state) << command << " " << phase << ": " << state.error();
      release[phase].raise();
    }
    ASSERT_TRUE(rig.shell.wait_answer(run, 60)) << command;
    ASSERT_TRUE(run->value()) << command << ": " << run->value().error();
    // The hook refers to this round's latches, so it is taken off before they go out of scope.
    git_hooks::on_git = nullptr;
    auto state = rig.call("get_state", {{"engine", "live"}});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["code_review"]["items"][0]["status"], "pending") << command;
    EXPECT_TRUE((*state)["code_review"]["head"].is_string()) << command;
    rig.expect_all_given_back();
  }
}

TEST(RunCommands, AFallbackIsOneRunWithTwoPasses) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(true));
  // The writer's own route, R3, is refused every time, and the fallback's route gets a good
  // answer. The step can succeed only by its second pass.
  rig.transport().set([](const std::string& url, const json::Value&) {
    if (url.find("anthropic") != std::string::npos) return too_many(1);
    return openai_text(kDraftAnswer);
  });

  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 1}});
  ASSERT_TRUE(answer) << answer.error();
  auto events = rig.events(1);
  // The page sees one run, a single start and a single finish, while the journal below records two
  // dispatches and one fallback.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], finished_event(true, answer->get<std::string>()));
  auto kinds = rig.journal_kinds();
  std::string all;
  for (const auto& k : kinds) all += k + " ";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "worker.dispatched"), 2) << all;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "fallback.used"), 1);
  auto urls = rig.transport().urls();
  ASSERT_FALSE(urls.empty());
  EXPECT_NE(urls.back().find("openai"), std::string::npos);
  rig.expect_all_given_back();
}

TEST(RunCommands, AStepThatDidNotFinishIsLoggedAndReworded) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(false));
  rig.transport().set([](const std::string&, const json::Value&) { return too_many(1); });

  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 2}});
  ASSERT_FALSE(answer);
  auto events = rig.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], started_event("stage s1"));
  EXPECT_FALSE(events[1]["ok"].get<bool>());
  const std::string note = events[1]["note"].get<std::string>();
  EXPECT_EQ(noxel_core::api_limits::kind_of(note), noxel_core::api_limits::Kind::PerMinute) << note;
  // The finished event keeps the note as the step gave it, so `kind_of` can still tell the
  // per-minute limit from it. The answer is for the person: the step's title in quotes, then the
  // note without its prefix, as a sentence.
  EXPECT_EQ(answer.error(), json::Value("\u201cDraft\u201d did not finish. " + plain_note(note)));
  // The log line names the kind of failure and carries none of the note's text.
  EXPECT_NE(rig.app_log().find("\tstep.failed\tper_minute\n"), std::string::npos) << rig.app_log();
  rig.expect_all_given_back();
}

TEST(RunCommands, ARefusedBeginIsTheFinishedNoteAndTheAnswer) {
  CommandRig rig;
  rig.connect({"R3"});
  rig.project(draft_then_three(false));

  // The plan has no s9, so the step is refused before it begins. The refusal is passed on as it
  // stands, without the "did not finish" wording, and no request goes out.
  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s9"}, {"onEvent", 2}});
  ASSERT_FALSE(answer);
  auto events = rig.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], finished_event(false, answer.error().get<std::string>()));
  EXPECT_NE(rig.app_log().find("\tstep.failed\tother\n"), std::string::npos);
  EXPECT_TRUE(rig.transport().urls().empty());
  rig.expect_all_given_back();
}

TEST(RunCommands, AStepWhoseInputLeftThePlanIsSkippedWithoutAJob) {
  CommandRig rig;
  rig.connect({"R3"});
  plan::Plan p = draft_then_three(false);
  p.stages[1].after = {"s0"};  // a step that is not in the plan
  rig.project(p);
  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s2"}, {"onEvent", 3}});
  ASSERT_TRUE(answer) << answer.error();
  // A skip counts as success: the answer is a value, and the finished event has ok set to true.
  EXPECT_EQ(*answer, json::Value(kSkippedStep));
  EXPECT_EQ(rig.events(3), (std::vector<json::Value>{started_event("stage s2"), finished_event(true, std::string(kSkippedStep))}));
  EXPECT_TRUE(rig.transport().urls().empty());
  rig.expect_all_given_back();
}

TEST(RunCommands, WithNoProjectOpenAStepIsRefusedWithoutAFinishedEvent) {
  CommandRig rig;
  rig.connect({"R3"});
  auto answer = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 2}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), json::Value("no project is open"));
  // Without a project `run_stage` ends after its started event. The phased commands, tested
  // further down, do send a finished event for the same refusal.
  EXPECT_EQ(rig.events(2), std::vector<json::Value>{started_event("stage s1")});
  rig.expect_all_given_back();
}

// Every run command with an engine that cannot be built: no event, nothing counted, and a Stop
// meant for a run in progress stays set.
TEST(RunCommands, AnEngineThatCannotBeBuiltSendsNothing) {
  struct Case {
    std::string command;
    json::Value args;
  };
  const std::vector<Case> cases = {
      {"propose_plan", {}},
      {"run_stage", {{"stageId", "s1"}}},
      {"run_wave", {{"stageIds", {"s1", "s2"}}}},
      {"review", {{"artifact", "s1"}, {"reviewer", "reviewer"}}},
      {"revise", {{"artifact", "s1"}, {"by", "writer"}, {"base", "1"}}},
      {"ask_step", {{"stage", "s1"}, {"role", "writer"}, {"question", "Why?"}}},
      {"coordinator_say", {{"role", ""}, {"message", "Hello"}}},
  };
  CommandRig rig;
  // Stands for another run in progress. The Stop sent next marks it, and the failed commands below
  // must neither clear that mark nor change the count of one.
  auto going = rig.sh->stops->begin();
  (void)rig.call("stop_run", json::Value::object());
  for (const auto& c : cases) {
    // The two engines fail for different reasons: "replay" is not a known name, and "live" has no
    // connected route in this rig.
    for (const std::string engine : {"replay", "live"}) {
      json::Value args = c.args.is_null() ? json::Value::object() : c.args;
      args["engine"] = engine;
      args["onEvent"] = 9;
      auto answer = rig.call(c.command, args);
      ASSERT_FALSE(answer) << c.command;
      EXPECT_EQ(answer.error(), json::Value(engine == "live" ? std::string(kNoConnection) : "unknown engine \"replay\""))
          << c.command;
    }
  }
  EXPECT_TRUE(rig.shell.sent().empty());
  EXPECT_TRUE(going->stopped());
  EXPECT_EQ(rig.sh->running->load(), 0u);
  EXPECT_EQ(rig.sh->stops->running(), 1u);
}

TEST(RunCommands, AWaveAnswersEachStepInWaveOrder) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(false));
  rig.draft_done();
  // The draft has already built clients, so the wave's own are counted from here.
  const std::size_t clients_before = rig.plans().size();
  rig.transport().set([](const std::string& url, const json::Value& body) {
    // Only the summary, s2, is refused, and with a 400; s3 and s4 get good answers on their own
    // routes.
    if (asks_for(body, "Write the summary.")) {
      return SharedTransport::Answer(noxel_core::api_transport::HintedReply{
          400, json::Value{{"type", "error"}, {"error", {{"message", "bad request"}}}}, {}});
    }
    return url.find("openai") != std::string::npos ? openai_text(kDraftAnswer) : anthropic_text(kDraftAnswer);
  });
  // The wave's order differs from the plan's s2, s3, s4, so the check on `stages` shows that the
  // answers follow the request and not the plan.
  auto answer = rig.call("run_wave", {{"engine", "live"}, {"stageIds", {"s3", "s2", "s4"}}, {"onEvent", 5}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 3u);
  std::vector<std::string> stages;
  for (const auto& entry : *answer) {
    stages.push_back(entry["stage"].get<std::string>());
    std::string keys;
    for (const auto& [key, value] : entry.items()) keys += key + " ";
    // json::Value walks its keys in alphabetical order, so this one text proves that an entry has
    // exactly these three keys.
    EXPECT_EQ(keys, "note ok stage ");
    EXPECT_EQ(entry["ok"].get<bool>(), entry["stage"] != "s2");
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"s3", "s2", "s4"}));
  // One failed step makes the finished event not ok, with an empty note. The command itself still
  // answers with a value, and the failure is told in the entry of s2.
  EXPECT_EQ(rig.events(5), (std::vector<json::Value>{started_event("stage s3 and stage s2 and stage s4"), finished_event(false, "")}));
  // Three steps on two connected routes: 3 x 2 = 6 new clients.
  EXPECT_EQ(rig.plans().size() - clients_before, 6u) << "three engines, each with a client per ready route";
  EXPECT_EQ(rig.app_log().find("step.failed"), std::string::npos) << "a wave writes no log line";
  rig.expect_all_given_back();
}

TEST(RunCommands, AnEmptyWaveBuildsNoEngine) {
  CommandRig rig;
  // The name "anything" would be refused as an unknown engine if one were built. The answer speaks
  // of the steps instead, so the empty list is found first, though after the started event.
  auto answer = rig.call("run_wave", {{"engine", "anything"}, {"stageIds", json::Value::array()}, {"onEvent", 5}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), json::Value("there are no steps to run"));
  EXPECT_EQ(rig.events(5), (std::vector<json::Value>{{{"event", "started"}, {"engine", "anything"}, {"what", ""}},
                                                     finished_event(false, "there are no steps to run")}));
  rig.expect_all_given_back();
}

TEST(RunCommands, PhasedCommandsReportTheirRefusalAsTheFinishedNote) {
  struct Case {
    std::string command;
    json::Value args;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"review", {{"artifact", "s1"}, {"reviewer", "reviewer"}}, "review of s1 by reviewer"},
      {"ask_step", {{"stage", "s4"}, {"role", "writer"}, {"question", "Why?"}}, "a question about s4"},
      {"coordinator_say", {{"role", "writer"}, {"message", "Hello"}}, "the coordinator"},
      {"revise", {{"artifact", "s1"}, {"by", "writer"}, {"base", "1"}}, "revision of s1 by writer"},
      {"propose_plan", json::Value::object(), "lead plan"},
  };
  CommandRig rig;
  rig.connect({"R3"});
  // Raised before each use, so the five commands report on channels 21 to 25 and their events do
  // not mix.
  std::uint64_t channel = 20;
  for (const auto& c : cases) {
    json::Value args = c.args;
    args["engine"] = "live";
    args["onEvent"] = ++channel;
    auto answer = rig.call(c.command, args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), json::Value("no project is open")) << c.command;
    // Unlike `run_stage`, these commands send the refusal as the finished note too, word for word
    // as in the answer.
    EXPECT_EQ(rig.events(channel), (std::vector<json::Value>{started_event(c.what), finished_event(false, "no project is open")}));
    rig.expect_all_given_back();
  }
  EXPECT_TRUE(rig.transport().urls().empty());
}

TEST(RunCommands, AReviewAndARevisionAnswerTheirValuesWithTheNoteDone) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(false));
  rig.transport().set([](const std::string&, const json::Value&) { return anthropic_text(kDraftAnswer); });
  ASSERT_TRUE(rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 1}}));
  std::string sha;
  // The hash of the draft just written. The review's report names it, and the revision gives it as
  // its base, so it must be read before the revision makes a new head.
  rig.sh->app->with([&](noxel_core::app::App& app) { sha = app.peer->registry().head("s1").value()->sha256; });

  // The finding quotes "Sales rose.", which stands word for word in the draft.
  const std::string report =
      noxel_core::peer::findings_json(noxel_core::review::Report{sha, {{"f1", "The rise is unsourced.", "Sales rose."}}})
          .dump();
  // The reply changes with the route in use: the reviewer works on R5 and gets the OpenAI form,
  // the writer on R3 gets the Anthropic form again for the revision.
  rig.transport().set([&](const std::string&, const json::Value&) { return openai_text(report); });
  auto reviewed = rig.call("review", {{"engine", "live"}, {"artifact", "s1"}, {"reviewer", "reviewer"}, {"onEvent", 2}});
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(*reviewed, (json::Value{{"findings", {"f1"}}, {"outcome", "open"}}));
  EXPECT_EQ(rig.events(2), (std::vector<json::Value>{started_event("review of s1 by reviewer"), finished_event(true, "done")}));

  // The finding is accepted between the two commands, so the revision has a decided finding to
  // work from.
  rig.sh->app->with([&](noxel_core::app::App& app) {
    auto decided = app.decide("s1", "f1", "accept", "", 1'700'000'000);
    ASSERT_TRUE(decided) << decided.error();
  });
  rig.transport().set([](const std::string&, const json::Value&) {
    return anthropic_text("```md\n# Update\n\nSales rose by 4% in the third quarter, as the sales report shows.\n```");
  });
  auto revised =
      rig.call("revise", {{"engine", "live"}, {"artifact", "s1"}, {"by", "writer"}, {"base", sha}, {"onEvent", 3}});
  ASSERT_TRUE(revised) << revised.error();
  // Checked apart from the value, because json::Value(2) also compares equal to a signed or a
  // floating 2.
  EXPECT_TRUE(revised->is_number_unsigned()) << revised->dump();
  EXPECT_EQ(*revised, json::Value(2));
  EXPECT_EQ(rig.events(3), (std::vector<json::Value>{started_event("revision of s1 by writer"), finished_event(true, "done")}));
  rig.expect_all_given_back();
}

// While a step or a review waits for its provider the app lock is free; while a plan proposal
// waits it is held, so a plain command waits too.
TEST(RunCommands, OnlyAPlanProposalHoldsTheAppLockAcrossItsProviderCall) {
  struct Case {
    std::string command;
    json::Value args;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"run_stage", {{"stageId", "s1"}}, false},
      {"review", {{"artifact", "s1"}, {"reviewer", "reviewer"}}, false},
      {"propose_plan", json::Value::object(), true},
  };
  for (const auto& c : cases) {
    CommandRig rig;
    rig.connect({"R3", "R5"});
    rig.project(draft_then_three(false));
    // A review needs an artifact, so s1 is drafted first, before the transport is made to wait.
    if (c.command == "review") {
      rig.transport().set([](const std::string&, const json::Value&) { return anthropic_text(kDraftAnswer); });
      ASSERT_TRUE(rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 1}}));
    }
    Gate gate;
    rig.transport().set([&gate](const std::string&, const json::Value&) {
      gate.arrive_and_wait();
      // Once let go, the request fails. How the run ends does not matter here, only that it does
      // and gives the lock back.
      return SharedTransport::Answer(std::unexpected(noxel_core::api_transport::SendFailure{"gone", false}));
    });
    // Takes the place of the state view with a handler that does nothing but take the app lock, so
    // whether it answers shows whether the lock is free.
    rig.dispatcher().handle("get_state", [](Context& cx) -> Reply {
      auto held = cx.sh->app->lock();
      return json::Value(true);
    });
    json::Value args = c.args;
    args["engine"] = "live";
    args["onEvent"] = 2;
    auto run = rig.start_call(c.command, args);
    // The run must be inside its provider call before the plain command starts, or that command
    // could take the lock first.
    ASSERT_TRUE(gate.wait_arrived(1)) << c.command;
    auto plain = rig.start_call("get_state", json::Value::object());
    // A held lock must keep the command waiting for the whole 0.3 s. A free one must let it
    // answer, with up to 10 s for a slow machine.
    EXPECT_EQ(rig.shell.wait_answer(plain, c.holds ? 0.3 : 10), !c.holds) << c.command;
    gate.open();
    EXPECT_TRUE(rig.shell.wait_answer(run, 30)) << c.command;
    EXPECT_TRUE(rig.shell.wait_answer(plain, 10)) << c.command;
    rig.expect_all_given_back();
  }
}

TEST(RunCommands, AJobThatThrowsGivesEverythingBackAndBreaksTheLockItHeld) {
  CommandRig rig;
  rig.connect({"R3"});
  rig.project(draft_then_three(false));
  // The exception leaves the provider call and passes through the whole job, where a failed reply
  // would have been handled by the step.
  rig.transport().set([](const std::string&, const json::Value&) -> SharedTransport::Answer {
    throw std::runtime_error("boom");
  });

  auto step = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 1}});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), json::Value("the background task failed: boom"));
  // The exception passes over the sending of the finished event, so the started event stays alone
  // and the answer carries the reason.
  EXPECT_EQ(rig.events(1), std::vector<json::Value>{started_event("stage s1")});
  rig.expect_all_given_back();
  EXPECT_FALSE(rig.sh->app->broken()) << "a step's provider call holds no lock";

  auto proposal = rig.call("propose_plan", {{"engine", "live"}, {"onEvent", 2}});
  ASSERT_FALSE(proposal);
  EXPECT_EQ(proposal.error(), json::Value("the background task failed: boom"));
  EXPECT_EQ(rig.events(2), std::vector<json::Value>{started_event("lead plan")});
  rig.expect_all_given_back();
  // The proposal held the lock while the exception passed, so what the lock guards may be half
  // changed. The lock stays broken, and the next command that needs it is refused with "app lock".
  EXPECT_TRUE(rig.sh->app->broken());
  auto after = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 3}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), json::Value("app lock"));
  rig.expect_all_given_back();
  for (int i = 0; i < 12000 && Pulse::live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Pulse::live(), 0u) << "every pulse stopped";
}

// A Stop reaches the runs in progress only: a run waiting to retry gives up at its next check,
// and a run that starts afterwards goes on normally; after Quit a new run stops at once.
TEST(RunCommands, AStopIsNeverLostAndNeverReachesALaterRun) {
  CommandRig rig;
  rig.connect({"R3", "R5"});
  rig.project(draft_then_three(false));
  // Makes a wait for a retry take 50 ms however long it was meant to be. It still takes real time,
  // so the pulse has a chance to show the countdown and the Stop can arrive during it.
  rig.kit.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  rig.start();
  rig.draft_done();
  // Counts the requests for the summary, s2, in spite of its name; the draft s1 was finished
  // before this transport was set.
  std::atomic<int> draft_requests = 0;
  rig.transport().set([&](const std::string&, const json::Value& body) {
    if (asks_for(body, "Write the summary.")) {
      ++draft_requests;
      return too_many(60);
    }
    return anthropic_text(kDraftAnswer);
  });

  auto a = rig.start_call("run_stage", {{"engine", "live"}, {"stageId", "s2"}, {"onEvent", 1}});
  // The second line shows that the first request was refused and the run is waiting to retry. A
  // Stop sent earlier could meet it before its first request and give another note.
  for (int i = 0; i < 12000 && rig.progress_lines(1).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto lines = rig.progress_lines(1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.back().find("Retrying in"), std::string::npos) << lines.back();
  ASSERT_TRUE(rig.call("stop_run", json::Value::object()));
  // Starts after the Stop, perhaps while the first run is still ending, and must go through to a
  // good answer. A single stop flag shared by the runs would stop this one or be cleared for the
  // first.
  auto b = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s4"}, {"onEvent", 2}});
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(rig.shell.wait_answer(a, 10));
  // `a` points to an optional Reply, so `**a` is the reply itself, and false means that it holds
  // an error.
  ASSERT_FALSE(**a);
  EXPECT_EQ(draft_requests.load(), 1) << "no further request after the Stop";
  auto a_events = rig.events(1);
  ASSERT_EQ(a_events.size(), 2u);
  const std::string note = a_events[1]["note"].get<std::string>();
  EXPECT_TRUE(note.starts_with("paused: ")) << note;
  EXPECT_TRUE(note.ends_with(" A stop was requested while waiting to retry.")) << note;
  EXPECT_EQ((*a)->error(), json::Value("\u201cSummary\u201d did not finish. " + plain_note(note)));
  EXPECT_EQ(rig.events(2)[1], finished_event(true, b->get<std::string>()));

  // Quit differs from a Stop in that it lasts: a run begun afterwards is stopped before its step
  // starts.
  rig.sh->stops->quit();
  auto late = rig.call("run_stage", {{"engine", "live"}, {"stageId", "s3"}, {"onEvent", 3}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), json::Value("\u201cCheck\u201d did not finish. A stop was requested before the step started."));
  EXPECT_EQ(draft_requests.load(), 1);
  rig.expect_all_given_back();
}

// Ctrl+C, or Quit from the menu or the tray, while a step's request waits for its answer: the
// request is cancelled at once, the step ends and settles its books and its journal as an
// interrupted request, and only then does the quit drain end the program. The drain's clock never
// moves here, so its 20 s limit cannot be what ends it, and the client's own time limit is beyond
// any test run.
enum class StopBy { Signal, QuitItem };

// Puts the real HTTP client, the quit handlers and a loopback service together, since the
// cancelling of a live transfer is what is tested. The client, the handlers and the signal path
// get the same `transfers` switch; with separate ones the stop would not reach the request.
void stop_during_a_request_cancels_it_and_the_step_settles_before_the_exit(StopBy how) {
  std::promise<void> asked;
  std::once_flag first;
  testkit::LoopbackServer service([&](const testkit::Received&) {
    // A promise can be set once, and a second set would throw. With the flag a further request
    // does no harm here and is caught by the count of requests below.
    std::call_once(first, [&] { asked.set_value(); });
    return std::nullopt;  // a slow service: never answers
  });
  noxel_core::quitting::Switch transfers;
  CommandRig rig;
  rig.kit.transport = [&](const TransportPlan& plan) -> std::shared_ptr<const noxel_core::api_transport::ApiTransport> {
    EXPECT_TRUE(plan.own.has_value());
    // The client may reach the host of the person's own service only, and its time limit is an
    // hour, far beyond the 240 s the test waits.
    return std::make_shared<noxel_core::http::HttpClient>(noxel_core::http::HttpClientTestAccess::make(
        {plan.own ? plan.own->host : std::string()}, false, std::chrono::hours(1), {}, transfers));
  };
  // Started again so that the transport set above is the one in use.
  rig.start();
  json::Value routes{
      {"R13", {{"max_input_tokens", 100'000}, {"max_output_tokens", 4'000}, {"base_url", service.url("/v1")}}}};
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before the run needs it.
  std::ofstream(rig.dir() / "api-routes.json", std::ios::binary) << routes.dump();
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt}};
  p.team = {{"writer", "R13", "fern-local-1", "medium"}};
  rig.project(p);
  rig.shell.manage(rig.sh);
  // The rig owns the shell, so this pointer has a deleter that does nothing; a normal one would
  // destroy the shell twice.
  std::shared_ptr<HeadlessShell> shell(&rig.shell, [](HeadlessShell*) {});
  const auto frozen = std::chrono::steady_clock::now();
  // The clock stands still but the sleep is the real one, so the drain goes on looking for the end
  // of the run without using up its limit.
  install_handlers(shell, DrainClock{[frozen] { return frozen; }, DrainClock{}.sleep}, transfers);

  auto step = rig.start_call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 7}});
  // Waits until the service has the request in hand, so the stop meets a transfer under way and
  // not a step still being prepared.
  asked.get_future().wait();
  if (how == StopBy::Signal) {
    // Both ways end in the same menu event; the signal path gets there through `stop_on_signal`,
    // which is also given the switch.
    stop_on_signal([&] { rig.shell.menu_event("quit"); }, transfers);
  } else {
    rig.shell.menu_event("quit");
  }

  // The answer is awaited before the exit, and an exit code of 0 then means that the drain ended
  // normally.
  ASSERT_TRUE(rig.shell.wait_answer(step, 240)) << "the step did not end";
  EXPECT_EQ(rig.shell.wait_exit(240), std::optional<int>(0));
  ASSERT_FALSE(**step);
  const std::string answer = (*step)->error().get<std::string>();
  EXPECT_TRUE(answer.starts_with(
      "\u201cDraft\u201d did not finish. The request to your own AI service was cancelled because Fernhive was "
      "quitting, so Fernhive cannot tell whether the request was charged."))
      << answer;
  EXPECT_EQ(service.requests().size(), 1u) << "no request after Ctrl+C";
  auto kinds = rig.journal_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "worker.failed"), kinds.end());

  // The request's hold is settled as the next start would count it: its worst case spent, one
  // charge that cannot be confirmed, nothing held, in memory and in the saved book alike.
  auto book = rig.sh->tokens.with([](noxel_core::spend::SpendBook& b) { return b.status(); });
  EXPECT_EQ(book.held, 0u);
  EXPECT_EQ(book.unknown_charges, 1u);
  EXPECT_GT(book.spent, 0u);
  auto saved = json::parse(testkit::read_file(rig.dir() / "tokens.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["held"], json::Value::object());
  EXPECT_EQ((*saved)["unknown_charges"], 1);
  rig.expect_all_given_back();
}

TEST(RunCommands, CtrlCDuringARequestCancelsItAndTheStepSettlesBeforeTheExit) {
  stop_during_a_request_cancels_it_and_the_step_settles_before_the_exit(StopBy::Signal);
}

TEST(RunCommands, QuitDuringARequestCancelsItAndTheStepSettlesBeforeTheExit) {
  stop_during_a_request_cancels_it_and_the_step_settles_before_the_exit(StopBy::QuitItem);
}

}  // namespace
}  // namespace noxel_app

namespace noxel_app {
namespace {

// The commands that refuse while a job runs, all at once: none refused, or every one refused.
bool any_refused_as_busy(const Shared& sh) {
  for (BusyCheck check : {BusyCheck::ArchiveProject, BusyCheck::SetGuardrail, BusyCheck::SetActionPolicy,
                          BusyCheck::StartOver, BusyCheck::InstallUpdate})
    if (busy(sh, check)) return true;
  return false;
}

// A rig whose engines are built with a keyring that waits at `building` (when set) and whose
// channel messages go through `hold`, which may keep one of them waiting.
struct HeldPhaseRig : RunRig {
  // The keyring maker keeps its own reference to this slot. The slot is atomic because the test
  // changes the gate while a run on another thread may be reading it.
  std::shared_ptr<std::atomic<std::shared_ptr<Gate>>> building = std::make_shared<std::atomic<std::shared_ptr<Gate>>>();

  HeldPhaseRig() {
    // Set before `start`, so the engines are built with this keyring from the first run on.
    kit.keychain = [keys = secrets, building = building] {
      // The loaded pointer keeps the gate alive while a run waits at it, even after the test has
      // emptied the slot. With an empty slot the keyring is made at once.
      if (auto gate = building->load()) gate->arrive_and_wait();
      return noxel_core::keychain::Keychain(keys);
    };
    start();
  }
};

TEST(RunCommands, ARunCountsAsRunningOnlyOnceItsEnginesAreBuiltAndItWillRun) {
  HeldPhaseRig rig;
  rig.connect({"R3", "R5"});
  plan::Plan p = draft_then_three(false);
  p.stages[1].after = {"s0"};  // s2 waits on a step that is not in the plan: it is skipped
  rig.sh->app->with([&](noxel_core::app::App& app) {
    ASSERT_TRUE(app.create_project("demo", "A brief.", 1'700'000'000));
    ASSERT_TRUE(app.studio->set_plan(p, 5));
    ASSERT_TRUE(app.approve("Ada", 1'700'000'000));
  });
  // A skipped step never counts: held at its finished event, nothing runs.
  Gate skipping;
  // Holds the sending of the message with the skip's note, which is the finished event. The
  // command then stands at its last event for as long as the counts are looked at.
  rig.shell.send_to([&](std::uint64_t, const json::Value& message) {
    if (message.get<std::string>().find(kSkippedStep) != std::string::npos) skipping.arrive_and_wait();
  });
  auto skipped = rig.start_call("run_stage", {{"engine", "live"}, {"stageId", "s2"}, {"onEvent", 8}});
  ASSERT_TRUE(skipping.wait_arrived(1));
  // The project job is counted even for a skipped step, while `running`, which makes the other
  // commands refuse, stays at zero.
  EXPECT_EQ(rig.sh->project_jobs->load(), 1u);
  EXPECT_EQ(rig.sh->running->load(), 0u);
  EXPECT_FALSE(any_refused_as_busy(*rig.sh));
  skipping.open();
  ASSERT_TRUE(rig.shell.wait_answer(skipped, 60));
  EXPECT_EQ(**skipped, json::Value(kSkippedStep));

  // A step that runs counts while its provider call goes on.
  Gate working;
  // Holds the run inside its provider call, when its engines are built and the work has begun.
  rig.transport().set([&](const std::string&, const json::Value&) {
    working.arrive_and_wait();
    return anthropic_text(kDraftAnswer);
  });
  auto ran = rig.start_call("run_stage", {{"engine", "live"}, {"stageId", "s1"}, {"onEvent", 9}});
  ASSERT_TRUE(working.wait_arrived(1));
  EXPECT_EQ(rig.sh->running->load(), 1u);
  EXPECT_TRUE(any_refused_as_busy(*rig.sh));
  working.open();
  ASSERT_TRUE(rig.shell.wait_answer(ran, 60));
  const Reply& step = **ran;
  EXPECT_TRUE(step) << step.error();
  EXPECT_EQ(rig.sh->running->load(), 0u);

  // While any of the seven builds its engines, nothing counts as running but the project job.
  const json::Value commands[] = {
      {{"command", "propose_plan"}, {"args", json::Value::object()}},
      {{"command", "run_stage"}, {"args", {{"stageId", "s4"}}}},
      {{"command", "run_wave"}, {"args", {{"stageIds", {"s4"}}}}},
      {{"command", "review"}, {"args", {{"artifact", "s1"}, {"reviewer", "reviewer"}}}},
      {{"command", "revise"}, {"args", {{"artifact", "s1"}, {"by", "writer"}, {"base", "x"}}}},
      {{"command", "ask_step"}, {"args", {{"stage", "s1"}, {"role", "writer"}, {"question", "Why?"}}}},
      {{"command", "coordinator_say"}, {"args", {{"role", "writer"}, {"message", "Go on."}}}},
  };
  for (const json::Value& c : commands) {
    const std::string command = c["command"].get<std::string>();
    SCOPED_TRACE(command);
    auto gate = std::make_shared<Gate>();
    // The gate must be in place before the command starts, or its engines could be built without
    // waiting.
    rig.building->store(gate);
    json::Value args = c["args"];
    args["engine"] = "live";
    args["onEvent"] = 7;
    auto answer = rig.start_call(command, args);
    ASSERT_TRUE(gate->wait_arrived(1));
    EXPECT_EQ(rig.sh->project_jobs->load(), 1u);
    // The engines are still being built, so the run is not yet counted and the commands that check
    // for a busy app are not refused.
    EXPECT_EQ(rig.sh->running->load(), 0u);
    EXPECT_FALSE(any_refused_as_busy(*rig.sh));
    // Emptied before the gate opens, so a keyring made later in the same run does not stop at it.
    rig.building->store(nullptr);
    gate->open();
    // Only the end of the command matters: some of the seven are bound to fail, such as the
    // revision, whose base "x" is no hash.
    ASSERT_TRUE(rig.shell.wait_answer(answer, 60));
  }
  EXPECT_EQ(rig.sh->project_jobs->load(), 0u);
  EXPECT_EQ(rig.sh->running->load(), 0u);
}

}  // namespace
}  // namespace noxel_app
