/*
 * Tests the command dispatcher end to end, over a headless shell and state kept in a temporary
 * folder. A test registers handlers under names from the command table, sends calls through the
 * shell, and reads the reply from a slot that fills when the call is answered. The later tests
 * hold the app lock or a counted job open with locks and promises, so the order in which commands
 * run is forced rather than left to timing. The counted job tests use the blocking helpers
 * directly, without a dispatcher.
 */
#include "shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app {
namespace {

namespace spend = noxel_core::spend;

// The command names the page may call, as a literal list.
const std::vector<std::string> kDispatchNames = {
    "stop_run", "propose_plan", "run_stage", "run_wave", "review", "revise", "ask_step", "coordinator_say",
    "attention_status", "set_notifications", "set_notification_names", "test_notification", "notify_run",
    "app_info", "open_link", "export_log", "preflight", "write_stress_report", "check_update",
    "install_update", "set_running_code", "keynote_installed", "set_appearance", "list_projects", "projects_overview",
    "create_project", "open_project", "archive_project", "restore_project", "link_project", "unlink_project",
    "project_results", "set_stand_ins", "save_plan", "ready_stages", "read_artifact", "check_assignment",
    "use_workflow", "use_cases", "set_web_research", "set_humaniser", "set_prototype", "set_keynote",
    "set_presentation", "running_code_allowed", "get_state", "approve", "set_exercise_rules", "cited_pages",
    "save_result_to_folder", "request_dependency_install", "decide", "escalate_finding", "add_note",
    "remove_note", "step_inputs", "step_chat", "coordinator_chat", "coordinator_apply", "coordinator_dismiss",
    "memory_list", "memory_save", "memory_remove", "decision_inbox", "recommended_skills", "template_preview",
    "use_template", "edit_template", "templates", "use_starter", "share_template", "use_shared_template",
    "delete_shared_template", "clear_template_look", "usage_everywhere", "reliability", "export_usage_csv",
    "export_decision_log", "add_source_results", "set_source_role", "remove_source", "set_budget",
    "raise_budget", "raise_project_limit", "set_action_policy", "decide_actions", "set_guardrail",
    "propose_github", "propose_notion", "approve_write", "cancel_write", "retry_write", "resolve_write",
    "write_file", "send_write", "outbox_draft", "queue_to_drafts", "outbox_approve", "outbox_cancel",
    "outbox_send_due", "stage_code_draft", "decide_code", "reconcile_code", "code_bundle", "discover_tools",
    "select_tool", "deselect_tool", "tools", "choose_tool", "start_preview", "reveal_code",
    "create_project_from", "api_routes", "save_key", "remove_key", "save_own_ai", "remove_own_ai",
    "route_models", "default_reviewer", "spend_status", "spend_raise", "model_catalog", "openrouter_limits",
    "plan_preflight", "add_source_path", "add_source_url", "add_source_bytes", "google_docs_status",
    "connect_google_docs", "disconnect_google_docs", "read_google_doc", "read_notion_page", "connector_read",
    "unblock_connector", "export_package", "export_run_report", "export_client_files", "final_files",
    "open_export", "work_list", "work_state", "reveal_export",};

// Both spend books come from `unreadable`, one per unit, so the state needs no spend data in
// `dir`. No test here looks at spending.
std::shared_ptr<Shared> dispatch_state(const fs::path& dir) {
  return make_shared_state(dir, spend::SpendBook::unreadable(spend::Unit::Dollars, "test"),
                           spend::SpendBook::unreadable(spend::Unit::Tokens, "test"), {}, {});
}

// A shell, shared state and dispatcher wired together.
struct DispatchRig {
  // The order of these members matters. The state is built from the folder's path and the
  // dispatcher from the state and the shell; destruction runs backwards, so the dispatcher ends
  // while the shell, the state and the folder still exist.
  testkit::TempDir dir;
  std::shared_ptr<Shared> sh = dispatch_state(dir.path());
  HeadlessShell shell;
  Dispatcher dispatcher{sh, &shell};

  // The callback captures `this`, so a rig has to stay where it was built. The result of `invoke`
  // goes back to the shell, which is how the shell learns that a name is outside the table.
  DispatchRig() {
    shell.on_invoke([this](Call call) { return dispatcher.invoke(std::move(call)); });
  }

  // Sends one call and blocks until its answer arrives. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value; when no answer came, `value_or` supplies an
  // error reply in place of reading an empty slot.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
};

// Pins the table against the literal list above, order included, and pins how many commands run in
// each special way. Plain has no count of its own: 142 less 31, 3, 2 and 1 leaves 105.
TEST(DispatchTable, HoldsExactlyTheCommandsWithHowEachRuns) {
  std::vector<std::string> table;
  std::map<Runs, int> by_kind;
  for (const auto& entry : command_table()) {
    table.emplace_back(entry.name);
    ++by_kind[entry.runs];
  }
  EXPECT_EQ(table, kDispatchNames);
  // The comparison above would still pass if table and list both held the same name twice. A set
  // drops repeats, so this count catches that, and it has to be raised together with the list when
  // a command is added.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), 142u);
  EXPECT_EQ(by_kind[Runs::Counted], 31);
  EXPECT_EQ(by_kind[Runs::Uncounted], 3);
  EXPECT_EQ(by_kind[Runs::Task], 2);
  EXPECT_EQ(by_kind[Runs::AtOnce], 1);
  EXPECT_EQ(find_command("stop_run")->runs, Runs::AtOnce);
  for (const auto& entry : command_table()) {
    // The bounds are the real extremes of the list: `tools` has 5 characters and
    // `request_dependency_install` has 26. A shorter or longer new name means changing them.
    EXPECT_GE(entry.name.size(), 5u) << entry.name;
    EXPECT_LE(entry.name.size(), 26u) << entry.name;
  }
}

// The near misses cover case, outer spaces, a missing or extra letter, a prefix, the empty name
// and a hyphen in place of the underscore. One handler is plain and the other answers at once, so
// both ways of running are covered.
TEST(DispatchTable, OnlyExactNamesAreHandled) {
  DispatchRig rig;
  std::atomic<int> ran = 0;
  rig.dispatcher.handle("list_projects", [&](Context&) -> Reply { ++ran; return json::Value::array(); });
  rig.dispatcher.handle("stop_run", [&](Context&) -> Reply { ++ran; return nullptr; });
  for (std::string name : {"List_projects", "list_projects ", " list_projects", "list_project", "list_projectss",
                           "STOP_RUN", "stop", "", "list-projects"}) {
    auto answer = rig.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), json::Value("Command " + name + " not found"));
  }
  // A handler started by mistake could still be waiting on the command thread. Draining first
  // makes the zero below final; the call after it shows that a drained dispatcher still accepts
  // commands.
  rig.dispatcher.drain();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(rig.call("list_projects"));
  EXPECT_EQ(ran, 1);
  // Registration is as strict as calling: a handler for a name outside the table throws, so a
  // misspelt registration shows up at once.
  EXPECT_THROW(rig.dispatcher.handle("list_projectsx", [](Context&) -> Reply { return nullptr; }),
               std::invalid_argument);
}

// A name in the table with no handler gets an answer of its own, different from the "not found" of
// an unknown name.
TEST(DispatchTable, ACommandWithoutItsHandlerYetSaysSo) {
  DispatchRig rig;
  auto answer = rig.call("get_state", {{"engine", "x"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), json::Value("the command get_state is not available yet"));
}

// The decoding rules over one handler that takes every kind of argument.
TEST(DispatchDecoding, RefusedArgumentsTakeNoLockAndCountNothing) {
  DispatchRig rig;
  std::atomic<int> ran = 0;
  // The name must be in the table, but any handler may stand under it, so `set_budget` is borrowed
  // here. Types and keys pair up by position: the third type, `bool`, decodes the third key, "on".
  rig.dispatcher.handle(
      "set_budget",
      with_args<Whole, std::string, bool, double, std::vector<std::string>, Triple, std::optional<Whole>,
                std::optional<std::string>>(
          {"newLimit", "name", "on", "newCap", "stageIds", "author", "perTask", "replaceId"},
          [&](Context& cx, Whole limit, const std::string& name, bool on, double cap,
              const std::vector<std::string>& ids, const Triple& author, std::optional<Whole> per,
              const std::optional<std::string>& replace) -> Reply {
            ++ran;
            // The lock and the count are taken inside the body, which runs only after every
            // argument has decoded. Both are released as the handler returns, so an accepted call
            // also leaves the counter at 0 and the lock free.
            auto held = cx.sh->app->lock();
            CountedJob counted(cx.sh->running);
            return json::Value{{"limit", limit.value},
                               {"name", name},
                               {"on", on},
                               {"cap", cap},
                               {"ids", ids},
                               {"author", author},
                               {"per", per ? json::Value(per->value) : json::Value(nullptr)},
                               {"replace", replace ? json::Value(*replace) : json::Value(nullptr)}};
          }));
  // Builds a fresh, fully valid argument object for each case. The limit is 2^64 - 1, the largest
  // value a `Whole` can hold; "perTask" and "replaceId" are left out, and "unused" is a key no
  // argument asks for.
  auto good = [] {
    return json::Value::parse(
        R"({"newLimit":18446744073709551615,"name":"a","on":true,"newCap":2.5,"stageIds":["s1"],
            "author":["R3","m","high"],"unused":{"x":1}})");
  };
  struct Case {
    const char* what;
    const char* key;
    json::Value value;  // discarded: remove the key
    const char* refused_key;  // nullptr: accepted
  };
  // Marks a key to be removed. Null cannot serve as the marker, because a key sent as null is a
  // case of its own.
  const json::Value drop = json::Value::value_t::discarded;
  // Each case changes one key of the valid object. 18446744073709551616 is 2^64, one past the
  // range, so the parser stores it as a floating-point number and `Whole` refuses it just as it
  // refuses 2.5. A `double` takes any JSON number, so the cap of 3 passes.
  std::vector<Case> cases = {
      {"all present", "unused", 7, nullptr},
      {"missing whole", "newLimit", drop, "newLimit"},
      {"null whole", "newLimit", nullptr, "newLimit"},
      {"negative whole", "newLimit", -1, "newLimit"},
      {"fractional whole", "newLimit", 2.5, "newLimit"},
      {"too large whole", "newLimit", json::Value::parse("18446744073709551616"), "newLimit"},
      {"whole as text", "newLimit", "5", "newLimit"},
      {"text as number", "name", 5, "name"},
      {"missing text", "name", drop, "name"},
      {"switch as text", "on", "true", "on"},
      {"amount as text", "newCap", "2.5", "newCap"},
      {"whole amount", "newCap", 3, nullptr},
      {"list with a number", "stageIds", json::Value::parse(R"(["a",1])"), "stageIds"},
      {"list as text", "stageIds", "a", "stageIds"},
      {"triple of two", "author", json::Value::parse(R"(["R3","m"])"), "author"},
      {"optional wrong type", "perTask", "3", "perTask"},
      {"optional negative", "perTask", -3, "perTask"},
      {"optional null", "perTask", nullptr, nullptr},
      {"optional text null", "replaceId", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json::Value args = good();
    if (c.value.is_discarded()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    // Handlers run on another thread, but `rig.call` returns only once the answer is there, so
    // comparing the count before and after is exact.
    int before = ran;
    auto answer = rig.call("set_budget", args);
    if (c.refused_key == nullptr) {
      EXPECT_TRUE(answer) << c.what << ": " << (answer ? "" : answer.error().dump());
      EXPECT_EQ(ran, before + 1) << c.what;
    } else {
      // Ends the test when a bad argument was accepted, since the reply would then hold no error
      // to read below.
      ASSERT_FALSE(answer) << c.what;
      std::string message = answer.error().get<std::string>();
      EXPECT_NE(message.find(std::string("`") + c.refused_key + "`"), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find("set_budget"), std::string::npos) << message;
      EXPECT_EQ(ran, before) << c.what;
    }
    EXPECT_EQ(rig.sh->running->load(), 0u) << c.what;
    // The lock obtained here is a temporary that is given back at the end of the statement, so the
    // next case finds it free.
    EXPECT_TRUE(rig.sh->app->try_lock().has_value()) << c.what;
  }

  // An optional argument sent as null is the same as one left out.
  json::Value with_null = good();
  with_null["perTask"] = nullptr;
  with_null["replaceId"] = nullptr;
  EXPECT_EQ(rig.call("set_budget", with_null), rig.call("set_budget", good()));
  json::Value given = good();
  given["perTask"] = 4;
  given["replaceId"] = "n2";
  auto answer = rig.call("set_budget", given);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["per"], 4);
  EXPECT_EQ((*answer)["replace"], "n2");
  // The largest whole number comes back exact. Had it passed through a `double` on the way, it
  // would have been rounded to 2^64.
  EXPECT_EQ((*answer)["limit"], 18446744073709551615ull);
}

// Checks the shape each kind of result takes as a reply: a single error stays a string, several
// sentences stay a list instead of being joined, a value becomes its JSON, and success without a
// value becomes null.
TEST(DispatchAnswers, SentencesAndListsReachTheCallerUnchanged) {
  DispatchRig rig;
  rig.dispatcher.handle("approve", [](Context&) -> Reply {
    return reply_of(noxel_core::Result<void>(noxel_core::fail("there is no plan")));
  });
  rig.dispatcher.handle("save_plan", [](Context&) -> Reply {
    return reply_of(noxel_core::Checked<void>(std::unexpected(noxel_core::Sentences{"one", "two", "three"})));
  });
  rig.dispatcher.handle("list_projects", [](Context&) -> Reply {
    return reply_of(noxel_core::Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}));
  });
  rig.dispatcher.handle("check_assignment", [](Context&) -> Reply { return reply_of(noxel_core::Result<void>()); });
  EXPECT_EQ(rig.call("approve"), Reply(std::unexpected(json::Value("there is no plan"))));
  EXPECT_EQ(rig.call("save_plan"), Reply(std::unexpected(json::Value::parse(R"(["one","two","three"])"))));
  EXPECT_EQ(rig.call("list_projects"), Reply(json::Value::parse(R"(["a","b"])")));
  EXPECT_EQ(rig.call("check_assignment"), Reply(json::Value(nullptr)));
}

// ---- counted jobs ----

TEST(CountedJobs, TheCounterRisesForTheWorkAndFallsOnEveryEnding) {
  auto running = std::make_shared<Counter>(0);
  // 99 is a value the counter cannot show in this test, so reading 0 or 1 later proves that the
  // work really ran and stored what it saw.
  auto seen = std::make_shared<std::atomic<std::uint64_t>>(99);
  auto value = blocking(running, [seen, running] { *seen = running->load(); return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(seen->load(), 1u);
  EXPECT_EQ(running->load(), 0u);

  // There are two layers of result here. The outer one says whether the work ran to its end, the
  // inner one is what the work returned. A refusal returned by the work is still a finished job,
  // hence the ASSERT_TRUE on the outer result.
  auto sentence = blocking(running, [seen, running]() -> noxel_core::Result<int> {
    *seen = running->load();
    return noxel_core::fail("the provider said no");
  });
  ASSERT_TRUE(sentence);
  EXPECT_EQ(sentence->error(), "the provider said no");
  EXPECT_EQ(running->load(), 0u);

  // An exception, unlike a returned refusal, fails the outer result, whose text includes the
  // exception's own message. The counter still falls back to 0.
  auto thrown = blocking(running, [seen, running]() -> int {
    *seen = running->load();
    throw std::runtime_error("worker fault");
  });
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("worker fault"), std::string::npos) << thrown.error();
  EXPECT_EQ(seen->load(), 1u);
  EXPECT_EQ(running->load(), 0u);

  *seen = 99;
  // Seeing 0 in place of the 99 set just before shows that the work ran and that `pooled` left the
  // counter alone.
  auto uncounted = pooled([seen, running] { *seen = running->load(); });
  EXPECT_TRUE(uncounted);
  EXPECT_EQ(seen->load(), 0u);
  EXPECT_EQ(running->load(), 0u);
}

// A counted command whose work waits until the test lets it go.
struct HeldJob {
  // The job sets `started` and the test sets `release`. A promise can be set only once, so one
  // `HeldJob` serves a single run of the command. `released` is made from `release` and must stay
  // declared after it.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// The work blocks until the test releases it, so the command must not occupy the command thread;
// otherwise the other commands sent meanwhile would queue behind it. The handler shares ownership
// of the job, which keeps the promises alive while the work waits.
void register_held_job(DispatchRig& rig, const std::shared_ptr<HeldJob>& job) {
  rig.dispatcher.handle("run_stage", [job](Context& cx) -> Reply {
    auto done = blocking(cx.sh->running, [job] {
      job->started.set_value();
      job->released.wait();
      return json::Value("ran");
    });
    if (!done) return std::unexpected(json::Value(done.error()));
    return *done;
  });
}

TEST(BusyRefusals, AnswerBeforeAnyLockWhileACountedJobRuns) {
  DispatchRig rig;
  auto job = std::make_shared<HeldJob>();
  register_held_job(rig, job);
  const std::vector<std::pair<const char*, BusyCheck>> checks = {
      {"archive_project", BusyCheck::ArchiveProject},   {"set_guardrail", BusyCheck::SetGuardrail},
      {"set_action_policy", BusyCheck::SetActionPolicy}, {"create_project_from", BusyCheck::StartOver},
      {"install_update", BusyCheck::InstallUpdate}};
  for (const auto& [name, check] : checks) {
    rig.dispatcher.handle(name, [check](Context& cx) -> Reply {
      // The busy check comes before the lock. With the two swapped, the command would wait for
      // whoever holds the lock instead of refusing at once.
      if (auto refused = busy(*cx.sh, check)) return std::unexpected(json::Value(*refused));
      auto held = cx.sh->app->lock();
      return json::Value("acted");
    });
  }
  auto started = job->started.get_future();
  // Uses `invoke` and not `rig.call`, which would wait for an answer that cannot come before the
  // release further down.
  auto stage = rig.shell.invoke("run_stage");
  // Waits until the work itself is running, since by then the counter has been raised. Without
  // this, the checks below could still see 0 and let the commands through.
  started.wait();
  EXPECT_EQ(rig.sh->running->load(), 1u);
  {
    // The app lock is held elsewhere: the refusals come without waiting for it.
    auto held = rig.sh->app->lock();
    std::vector<std::string> sentences;
    for (const auto& [name, check] : checks) {
      auto answer = rig.call(name);
      ASSERT_FALSE(answer) << name;
      sentences.push_back(answer.error().get<std::string>());
    }
    EXPECT_EQ(sentences, (std::vector<std::string>{"Finish or stop the current work before you archive a project.",
                                                   "Stop the current work before changing guardrails",
                                                   "Stop the current work before changing policy",
                                                   "Finish or stop the current work before starting over",
                                                   "A step is running. Update when it has finished."}));
  }
  // The lock held by the test was given up at the end of the block, so once the job has ended
  // nothing stands in the way: the same handlers that refused now act.
  job->release.set_value();
  ASSERT_TRUE(rig.shell.wait_answer(stage));
  EXPECT_EQ(**stage, json::Value("ran"));
  EXPECT_EQ(rig.sh->running->load(), 0u);
  for (const auto& [name, check] : checks) EXPECT_EQ(rig.call(name), Reply(json::Value("acted"))) << name;
}

// An exception that unwinds through a held app lock marks the lock as broken, because the state
// behind it may be half changed. Later commands that lock it get the error "app lock" instead of
// working on that state.
TEST(BrokenLocks, AJobThatFailsHoldingTheAppLockBreaksItForGood) {
  DispatchRig rig;
  rig.dispatcher.handle("propose_plan", [](Context& cx) -> Reply {
    auto app = cx.sh->app;
    auto done = blocking(cx.sh->running, [app]() -> json::Value {
      // The guard looks unused, but it has to be alive when the exception leaves the work; that is
      // what breaks the lock.
      auto held = app->lock();
      throw std::runtime_error("provider client fault");
    });
    if (!done) return std::unexpected(json::Value(done.error()));
    return *done;
  });
  std::atomic<int> reached = 0;
  rig.dispatcher.handle("list_projects", [&](Context& cx) -> Reply {
    auto held = cx.sh->app->lock();
    ++reached;
    return json::Value::array();
  });
  auto failed = rig.call("propose_plan");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<std::string>().find("provider client fault"), std::string::npos);
  EXPECT_EQ(rig.sh->running->load(), 0u);
  // Repeated to show that a refused attempt does not repair the lock. `reached` stays 0 because
  // `lock()` does not return to the handler; the dispatcher turns that failure into the error
  // reply.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.call("list_projects"), Reply(std::unexpected(json::Value("app lock"))));
  EXPECT_EQ(reached, 0);
  auto tried = rig.sh->app->try_lock();
  ASSERT_FALSE(tried);
  // `try_lock` fails on a broken lock too, and the reason it gives names the broken state.
  EXPECT_EQ(tried.error(), NamedLock<noxel_core::app::App>::Refusal::Broken);
}

// Plain commands wait their turn on the command thread; a lock-free command answers at once.
TEST(CommandThread, ALockFreeCommandAnswersWhilePlainOnesWaitInOrder) {
  DispatchRig rig;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::promise<void> first_began;
  for (std::string name : {"open_project", "get_state", "list_projects"}) {
    rig.dispatcher.handle(name, [&, name](Context& cx) -> Reply {
      // Signals before taking the lock, so the test can tell that the first command is running and
      // about to block. Only one of the three names may do this, since setting the promise twice
      // throws.
      if (name == "open_project") first_began.set_value();
      auto held = cx.sh->app->lock();
      std::lock_guard record(order_mutex);
      order.push_back(name);
      return json::Value(name);
    });
  }
  // The run has to begin before `stop_run` is called, so that `stop_all` has a run to stop.
  auto run = rig.sh->stops->begin();
  rig.dispatcher.handle("stop_run", [](Context& cx) -> Reply {
    cx.sh->stops->stop_all();
    return nullptr;
  });
  std::shared_ptr<std::optional<Reply>> first, second, third;
  {
    // A long locked phase of a run holds the app lock.
    auto held = rig.sh->app->lock();
    first = rig.shell.invoke("open_project");
    second = rig.shell.invoke("get_state");
    // This command is answered on the calling thread, so its slot is already full when `invoke`
    // returns and is read without waiting. Its handler must take no app lock: this same thread is
    // holding it.
    auto stopped = rig.shell.invoke("stop_run");
    ASSERT_TRUE(stopped->has_value()) << "stop_run waited for its turn";
    EXPECT_EQ(**stopped, json::Value(nullptr));
    EXPECT_TRUE(run->stopped());
    third = rig.shell.invoke("list_projects");
    // The first command has reached the app lock held here, and cannot answer past it.
    ASSERT_EQ(first_began.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_FALSE(first->has_value());
  }
  // Waiting for the last command is enough, because plain commands run one at a time in arrival
  // order: its answer means the first two were answered as well.
  ASSERT_TRUE(rig.shell.wait_answer(third));
  // `order` is read below without its mutex, so the command thread must be done with it first.
  rig.dispatcher.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"open_project", "get_state", "list_projects"}));
  EXPECT_EQ(**first, json::Value("open_project"));
}

// The arrival time in a call must be taken at delivery, not when its handler starts. The first
// command blocks on the app lock held by the test, which forces the second to wait in the queue
// between those two moments.
TEST(CommandThread, AQueuedCommandKeepsTheMomentItArrived) {
  DispatchRig rig;
  using Clock = std::chrono::steady_clock;
  std::promise<void> first_began;
  rig.dispatcher.handle("open_project", [&](Context& cx) -> Reply {
    first_began.set_value();
    auto held = cx.sh->app->lock();
    return nullptr;
  });
  Clock::time_point arrived, began;
  rig.dispatcher.handle("get_state", [&](Context& cx) -> Reply {
    began = Clock::now();
    arrived = cx.call->arrived;
    return nullptr;
  });
  Clock::time_point before, sent;
  std::shared_ptr<std::optional<Reply>> queued;
  {
    auto held = rig.sh->app->lock();
    rig.shell.invoke("open_project");
    ASSERT_EQ(first_began.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // `before` and `sent` enclose the delivery, and the lock is given up only after `sent` is
    // read. That fixes the order before, arrived, sent, began; a time stamped at the start of the
    // handler would fall after `sent` and fail the check.
    before = Clock::now();
    queued = rig.shell.invoke("get_state");
    sent = Clock::now();
  }
  ASSERT_TRUE(rig.shell.wait_answer(queued));
  EXPECT_LE(before, arrived);
  EXPECT_LE(arrived, sent);
  EXPECT_LE(sent, began) << "it waited behind the first";
}

}  // namespace
}  // namespace noxel_app
