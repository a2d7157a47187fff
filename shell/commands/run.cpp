#include "shell/commands/run.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "review/ask.hpp"
#include "review/coordinator.hpp"
#include "review/peer.hpp"
#include "shell/commands/run_events.hpp"
#include "stage/api_limits.hpp"

namespace noxel_app {

namespace {

namespace engine = noxel_core::engine;
namespace api_engine = noxel_core::api_engine;
using noxel_core::Result;
using noxel_core::app::App;

Reply refuse_with(std::string sentence) { return std::unexpected(json::Value(std::move(sentence))); }

// Everything one run holds from its start to its answer: its project-job count, its own stop
// flag (registered so Stop and Quit reach it), its notice slot, its channel and its pulse; and
// from the moment it has its engines and knows it will run, one count of the running jobs. Each
// is given back when the run ends, however it ends.
class RunHold {
 public:
  RunHold(const Context& cx, std::uint64_t channel)
      : sh_(cx.sh),
        project_job_(cx.sh->project_jobs),
        stop_(cx.sh->stops->begin()),
        notice_(std::make_shared<api_engine::NoticeSlot>()),
        channel_(cx.app, channel) {}

  const Shared& sh() const { return *sh_; }
  const RunStops::Flag& flag() const { return stop_->flag(); }

  // The run's work begins: it counts as running from here on (archive, guardrails, the action
  // policy, start over and update wait for it, and so does Quit).
  void count_running() {
    if (!running_) running_.emplace(sh_->running);
  }

  Result<std::unique_ptr<engine::Engine>> build(std::string_view name, const RunKit& kit) const {
    return engine_for_at(name, *sh_, kit, stop_->flag(), notice_);
  }

  void send(const ChannelEvent& event) const { channel_.send(event); }
  // Starts the pulse. The hold owns it: it stops when the run finishes, or when the hold goes
  // away on any other way out.
  void start_pulse(std::string label) { pulse_.emplace(Pulse::start(channel_, std::move(label), notice_)); }
  // Stops the pulse, whose lines belong to the run before it, and then sends the finished event.
  void finish(const RunFinished& finished) {
    pulse_.reset();
    channel_.send(finished);
  }

 private:
  std::shared_ptr<Shared> sh_;
  CountedJob project_job_;
  std::optional<CountedJob> running_;
  std::unique_ptr<RunStops::Entry> stop_;
  std::shared_ptr<api_engine::NoticeSlot> notice_;
  EventChannel channel_;
  std::optional<Pulse> pulse_;  // last, so that it stops first when the hold goes away
};

// Finishes a run whose job gave `value` or a sentence: the finished event (the note is
// `ok_note` on success, the sentence unchanged otherwise), the pulse stopped, the answer. A job
// that ended by an exception sends no finished event and answers its failed-task sentence.
template <typename T>
Reply answer_run(RunHold& run, const Result<Result<T>>& job, std::string_view ok_note) {
  if (!job) return refuse_with(job.error());
  const Result<T>& result = *job;
  run.finish(RunFinished{result.has_value(), result ? std::string(ok_note) : result.error()});
  return reply_of(result);
}

// The shared road of the four commands that answer "done": the engine, started, the pulse, the
// job on the blocking pool, finished and the answer.
template <typename T, typename Job>
Reply done_command(Context& cx, const RunKit& kit, const std::string& name, Whole channel, std::string what,
                   Job job) {
  if (auto refused = unknown_engine(name)) return refuse_with(*refused);
  RunHold run(cx, channel.value);
  auto built = run.build(name, kit);
  if (!built) return refuse_with(built.error());
  run.count_running();
  run.send(RunStarted{name, what});
  run.start_pulse(what);
  std::shared_ptr<AppLock> app = cx.sh->app;
  const engine::Engine& eng = **built;
  Result<Result<T>> ran = pooled([&]() -> Result<T> { return job(*app, eng); });
  return answer_run(run, ran, "done");
}

Reply propose_plan(Context& cx, const RunKit& kit, const std::string& name, Whole channel) {
  if (auto refused = unknown_engine(name)) return refuse_with(*refused);
  RunHold run(cx, channel.value);
  auto built = run.build(name, kit);
  if (!built) return refuse_with(built.error());
  run.count_running();
  run.send(RunStarted{name, "lead plan"});
  std::shared_ptr<AppLock> app = cx.sh->app;
  const engine::Engine& eng = **built;
  auto ran = pooled([&]() -> Result<void> { return engine_run(*app, eng, kit.now, [](App& a, const engine::Engine& e, std::uint64_t now) { return a.propose(e, now); }); });
  return answer_run(run, ran, "");
}

// The name of the failure kind a step's note begins with, "other" when none.
std::string_view failure_kind(std::string_view note) {
  auto kind = noxel_core::api_limits::kind_of(note);
  return noxel_core::api_limits::text(kind.value_or(noxel_core::api_limits::Kind::Other));
}

Reply run_stage(Context& cx, const RunKit& kit, const std::string& name, const std::string& stage, Whole channel) {
  if (auto refused = unknown_engine(name)) return refuse_with(*refused);
  RunHold run(cx, channel.value);
  auto built = run.build(name, kit);
  if (!built) return refuse_with(built.error());
  std::string what = "stage " + stage;
  run.send(RunStarted{name, what});
  run.start_pulse(what);

  std::shared_ptr<AppLock> app = cx.sh->app;
  auto skipped = app->with([&](App& a) { return a.skip_steps_without_input(kit.now()); });
  if (!skipped) return refuse_with(skipped.error());
  if (std::find(skipped->begin(), skipped->end(), stage) != skipped->end()) {
    run.finish(RunFinished{true, std::string(kSkippedStep)});
    return json::Value(kSkippedStep);
  }
  run.count_running();

  const engine::Engine& eng = **built;
  auto ran = pooled([&]() -> Result<engine::StageOutcome> {
    std::optional<noxel_core::plan::Assignment> fallback;
    std::uint32_t fallbacks = 0;
    // The begin and finish phases take the app lock for their steps with the ledger only: a
    // code writer's step runs git between them.
    const noxel_core::app::WithApp with = App::under(*app);
    for (;;) {
      auto prepared = App::begin_stage(with, stage, fallback, fallbacks, kit.now());
      if (!prepared) return std::unexpected(prepared.error());
      engine::TimedResult result = engine::run_prepared(eng, *prepared, App::checks_under(*app));
      auto next = App::end_stage(with, std::move(*prepared), std::move(result.result), kit.now(), result.secs);
      if (!next) return std::unexpected(next.error());
      if (auto* done = std::get_if<engine::Done>(&*next)) return std::move(done->outcome);
      const auto& retry = std::get<engine::Retry>(*next);
      fallback = retry.assignment;
      fallbacks = retry.fallbacks;
    }
  });
  if (!ran) return refuse_with(ran.error());
  if (!*ran) {
    const std::string& failure = ran->error();
    run.finish(RunFinished{false, failure});
    app_log(cx.sh->dir, "step.failed", failure_kind(failure));
    return refuse_with(failure);
  }
  const engine::StageOutcome& outcome = **ran;
  if (outcome.artifact) {
    run.finish(RunFinished{true, outcome.note});
    return json::Value(outcome.note);
  }
  run.finish(RunFinished{false, outcome.note});
  app_log(cx.sh->dir, "step.failed", failure_kind(outcome.note));
  std::string title = app->with([&](App& a) { return a.stage_title(stage); });
  return refuse_with(fmt::format("\u201c{}\u201d did not finish. {}", title, plain_note(outcome.note)));
}

Reply run_wave(Context& cx, const RunKit& kit, const std::string& name, const std::vector<std::string>& stages,
               Whole channel) {
  if (!stages.empty()) {
    if (auto refused = unknown_engine(name)) return refuse_with(*refused);
  }
  RunHold run(cx, channel.value);
  std::vector<std::unique_ptr<engine::Engine>> engines;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    auto built = run.build(name, kit);
    if (!built) return refuse_with(built.error());
    engines.push_back(std::move(*built));
  }
  run.count_running();
  std::string what;
  for (const auto& stage : stages) what += (what.empty() ? "stage " : " and stage ") + stage;
  run.send(RunStarted{name, what});
  run.start_pulse(what);

  std::shared_ptr<AppLock> app = cx.sh->app;
  auto ran = pooled([&]() -> Result<noxel_core::app::WaveAnswer> {
    const noxel_core::app::WithApp with = App::under(*app);
    auto wave = App::begin_wave(with, stages, kit.now());
    if (!wave) return std::unexpected(wave.error());
    noxel_core::app::WaveRuns runs = App::run_wave_workers(*wave, std::move(engines), App::checks_under(*app));
    return App::end_wave(with, std::move(*wave), std::move(runs), kit.now());
  });
  if (!ran) return refuse_with(ran.error());
  if (!*ran) {
    run.finish(RunFinished{false, ran->error()});
    return refuse_with(ran->error());
  }
  json::Value answer = json::Value::array();
  bool all_ok = true;
  for (const auto& [stage, outcome] : **ran) {
    bool ok = outcome.has_value() && outcome->artifact.has_value();
    all_ok = all_ok && ok;
    answer.push_back({{"stage", stage}, {"ok", ok}, {"note", outcome ? outcome->note : outcome.error()}});
  }
  run.finish(RunFinished{all_ok, ""});
  return answer;
}

// A review, a question or a coordinator message: begin under the app lock, the provider call
// (which gives its run and seconds) without it, finish under it.
template <typename Begin, typename Call, typename Finish>
Reply phased_command(Context& cx, const RunKit& kit, const std::string& name, Whole channel, std::string what,
                     Begin begin, Call call, Finish finish) {
  return done_command<json::Value>(
      cx, kit, name, channel, std::move(what), [&](AppLock& app, const engine::Engine& eng) {
        return engine_phased(
            app, eng, kit.now, begin,
            [&](const engine::Engine& e, const auto& pending) {
              auto timed = call(e, pending);
              return std::pair{std::move(timed.run), timed.secs};
            },
            finish);
      });
}

Reply review(Context& cx, const RunKit& kit, const std::string& name, const std::string& artifact,
             const std::string& reviewer, Whole channel) {
  return phased_command(
      cx, kit, name, channel, fmt::format("review of {} by {}", artifact, reviewer),
      [&](App& a, std::uint64_t now) { return a.begin_review(artifact, reviewer, now); },
      &noxel_core::peer::Peer::run_review_call,
      [](App& a, const noxel_core::peer::PendingReview& pending, const engine::ReviewRun& result, std::uint64_t now,
         double secs) { return a.finish_review(pending, result, now, secs); });
}

Reply ask_step(Context& cx, const RunKit& kit, const std::string& name, const std::string& stage,
               const std::string& role, const std::string& question, Whole channel) {
  return phased_command(
      cx, kit, name, channel, fmt::format("a question about {}", stage),
      [&](App& a, std::uint64_t now) { return a.begin_ask_step(stage, role, question, now); },
      &noxel_core::ask::run_ask,
      [](App& a, const noxel_core::ask::PendingAsk& pending, const engine::ReviewRun& result, std::uint64_t now,
         double secs) { return a.finish_ask_step(pending, result, now, secs); });
}

Reply coordinator_say(Context& cx, const RunKit& kit, const std::string& name, const std::string& role,
                      const std::string& message, Whole channel) {
  return phased_command(
      cx, kit, name, channel, "the coordinator",
      [&](App& a, std::uint64_t now) { return a.begin_coordinator_say(role, message, now); },
      &noxel_core::coordinator::run_say,
      [](App& a, const noxel_core::coordinator::PendingSay& pending, const engine::ReviewRun& result,
         std::uint64_t now, double secs) { return a.finish_coordinator_say(pending, result, now, secs); });
}

Reply revise(Context& cx, const RunKit& kit, const std::string& name, const std::string& artifact,
             const std::string& by, const std::string& base, Whole channel) {
  return done_command<std::uint32_t>(
      cx, kit, name, channel, fmt::format("revision of {} by {}", artifact, by),
      [&](AppLock& app, const engine::Engine& eng) {
        return engine_run(app, eng, kit.now, [&](App& a, const engine::Engine& e, std::uint64_t now) {
          return a.revise(e, artifact, by, base, now);
        });
      });
}

}  // namespace

void register_run_commands(Dispatcher& dispatcher, RunKit kit) {
  auto shared_kit = std::make_shared<const RunKit>(std::move(kit));
  dispatcher.handle("stop_run", [](Context& cx) -> Reply {
    cx.sh->stops->stop_all();
    return json::Value(nullptr);
  });
  dispatcher.handle("propose_plan", with_args<std::string, Whole>({"engine", "onEvent"},
                                                                  [shared_kit](Context& cx, auto&... a) {
                                                                    return propose_plan(cx, *shared_kit, a...);
                                                                  }));
  dispatcher.handle("run_stage", with_args<std::string, std::string, Whole>(
                                     {"engine", "stageId", "onEvent"},
                                     [shared_kit](Context& cx, auto&... a) { return run_stage(cx, *shared_kit, a...); }));
  dispatcher.handle("run_wave", with_args<std::string, std::vector<std::string>, Whole>(
                                    {"engine", "stageIds", "onEvent"},
                                    [shared_kit](Context& cx, auto&... a) { return run_wave(cx, *shared_kit, a...); }));
  dispatcher.handle("review", with_args<std::string, std::string, std::string, Whole>(
                                  {"engine", "artifact", "reviewer", "onEvent"},
                                  [shared_kit](Context& cx, auto&... a) { return review(cx, *shared_kit, a...); }));
  dispatcher.handle("revise", with_args<std::string, std::string, std::string, std::string, Whole>(
                                  {"engine", "artifact", "by", "base", "onEvent"},
                                  [shared_kit](Context& cx, auto&... a) { return revise(cx, *shared_kit, a...); }));
  dispatcher.handle("ask_step", with_args<std::string, std::string, std::string, std::string, Whole>(
                                    {"engine", "stage", "role", "question", "onEvent"},
                                    [shared_kit](Context& cx, auto&... a) { return ask_step(cx, *shared_kit, a...); }));
  dispatcher.handle("coordinator_say",
                    with_args<std::string, std::string, std::string, Whole>(
                        {"engine", "role", "message", "onEvent"},
                        [shared_kit](Context& cx, auto&... a) { return coordinator_say(cx, *shared_kit, a...); }));
}

void register_run_commands(Dispatcher& dispatcher) { register_run_commands(dispatcher, RunKit::system()); }

}  // namespace noxel_app
