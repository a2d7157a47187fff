// Steps and waves: the begin and finish phases of one step, all three phases of a wave, the steps
// that may start now, the registration of a finished result for review, and a step's title.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "stage/workflows.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kNoPlanToRun = "there is no plan";
constexpr std::string_view kNoSteps = "there are no steps to run";
constexpr std::size_t kMostInWave = 3;
std::string too_many(std::size_t count) {
  return fmt::format("a wave runs at most {} steps at once, and this has {}", kMostInWave, count);
}
std::string repeated(std::string_view id) { return fmt::format("{} is in the wave more than once", id); }
std::string not_ready(std::string_view id) {
  return fmt::format("{} is not ready. A step is ready when everything it waits for is done", id);
}
std::string worker_stopped(std::string_view id) { return fmt::format("the worker for {} stopped unexpectedly", id); }
constexpr std::string_view kWorkerStopped = "the worker stopped unexpectedly";

}  // namespace say

namespace {

// The path's components after lexical normalisation, without the empty one a trailing
// separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  std::vector<fs::path> parts(normal.begin(), normal.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Whether `folder` lies inside `root`, compared component by component: "a" holds "a/t1" but
// not "ab/t1".
bool inside(const fs::path& folder, const fs::path& root) {
  auto outer = components(root);
  auto inner = components(folder);
  if (inner.size() <= outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

// Nothing when every prepared task belongs to the open project.
Result<void> same_project(const flow::Studio& studio, const std::vector<const engine::Prepared*>& prepared) {
  for (const auto* step : prepared) TRY_VOID(began_here(studio, step->dispatch.folder));
  return {};
}

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

// Runs `step` with the App through `with` while the project whose folder is `project` is the open
// one; else "no project is open" or "the project this work began in is no longer open".
Result<void> in_project(const WithApp& with, const fs::path& project, const AppStep& step) {
  return with([&](App& app) -> Result<void> {
    if (!app.studio) return fail(std::string(kNoProject));
    if (app.studio->project().root().lexically_normal() != project.lexically_normal())
      return fail(std::string(kElsewhere));
    return step(app);
  });
}

}  // namespace

WithApp App::under(NamedLock<App>& app) {
  return [&app](const AppStep& step) { return app.with([&](App& held) { return step(held); }); };
}

WithApp App::holding() {
  return [this](const AppStep& step) { return step(*this); };
}

code_review::Locked App::studio_in(const WithApp& with, fs::path project) {
  return [with, project = std::move(project)](const code_review::StudioStep& step) {
    return in_project(with, project, [&](App& app) { return step(*app.studio); });
  };
}

Result<void> began_here(const flow::Studio& studio, const fs::path& task_folder) {
  if (!inside(task_folder, studio.project().root())) return fail(std::string(kElsewhere));
  return {};
}

Result<void> began_here(const std::optional<flow::Studio>& studio, const fs::path& task_folder) {
  if (!studio) return fail(std::string(kElsewhere));
  return began_here(*studio, task_folder);
}

Result<std::vector<std::string>> App::ready_stages() {
  if (!studio) return fail(std::string(kNoProject));
  TRY_VOID(studio->catch_up());
  const auto& plan = studio->plan();
  if (!plan) return fail(std::string(say::kNoPlanToRun));
  auto records = TRY(studio->project().artifacts());
  std::set<std::string, std::less<>> stored;
  for (const auto& record : records)
    if (record.is_object() && record.contains("name") && record["name"].is_string())
      stored.insert(record["name"].get<std::string>());
  std::vector<std::string> done;
  for (const auto& stage : plan->stages)
    if (stored.contains(artifact_name(stage.id))) done.push_back(stage.id);
  auto ready = plan->ready(done);
  const auto& blocked = studio->blocked();
  std::erase_if(ready, [&](const std::string& id) {
    return std::ranges::any_of(blocked, [&](const auto& block) { return block.first == id; });
  });
  return ready;
}

Result<std::vector<std::string>> App::skip_steps_without_input(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  return engine::skip_without_input(*studio, clock::stamp(now));
}

namespace {

// Whether the open plan's step `id` belongs to a role that writes code: its begin reads the
// project's code or makes a worktree of it, so it takes the repository's turn.
bool code_writers_step(const App& app, std::string_view id) {
  if (!app.studio || !app.studio->plan()) return false;
  for (const auto& stage : app.studio->plan()->stages)
    if (stage.id == id) return workflows::writes_code(stage.owner_role);
  return false;
}

}  // namespace

Result<engine::Prepared> App::begin_stage(const WithApp& with, std::string_view stage,
                                          const std::optional<plan::Assignment>& assignment, std::uint32_t fallbacks,
                                          std::uint64_t now) {
  fs::path project;
  bool code = false;
  TRY_VOID(with([&](App& app) -> Result<void> {
    project = TRY(app.project_root());
    code = code_writers_step(app, stage);
    return {};
  }));
  std::optional<code_review::Turn> turn;
  if (code) turn.emplace(project);
  return engine::prepare_stage(studio_in(with, project), stage, assignment, fallbacks, clock::stamp(now));
}

Result<engine::Prepared> App::begin_stage(std::string_view stage, const std::optional<plan::Assignment>& assignment,
                                          std::uint32_t fallbacks, std::uint64_t now) {
  return begin_stage(holding(), stage, assignment, fallbacks, now);
}

namespace {

// Registers a done step's result for review (App::register_result); nothing for "run again".
Result<void> register_done(App& app, std::string_view stage, const engine::Next& next, std::uint64_t now) {
  const auto* done = std::get_if<engine::Done>(&next);
  if (done == nullptr) return {};
  if (!app.peer) return fail(std::string(kNoProject));
  return App::register_result(*app.studio, *app.peer, stage, done->outcome.artifact, now);
}

// Finishes one step that runs no git and registers its done result, all in the caller's hold of
// the App (`held`).
Result<engine::Next> finish_and_register(App& held, engine::Prepared prepared, engine::WorkerResult result,
                                         std::uint64_t now, double secs) {
  const std::string stage = prepared.stage.id;
  engine::Next next =
      TRY(engine::finish_stage(*held.studio, std::move(prepared), std::move(result), clock::stamp(now), secs));
  TRY_VOID(register_done(held, stage, next, now));
  return next;
}

// Finishes a code writer's step of the project whose folder is `project` as engine::finish_stage
// takes the lock (git runs without it), then registers its done result in a hold of its own.
Result<engine::Next> finish_code_and_register(const WithApp& with, const fs::path& project,
                                              engine::Prepared prepared, engine::WorkerResult result,
                                              std::uint64_t now, double secs) {
  const std::string stage = prepared.stage.id;
  engine::Next next = TRY(engine::finish_stage(App::studio_in(with, project), std::move(prepared), std::move(result),
                                               clock::stamp(now), secs));
  TRY_VOID(in_project(with, project, [&](App& app) { return register_done(app, stage, next, now); }));
  return next;
}

}  // namespace

Result<engine::Next> App::end_stage(const WithApp& with, engine::Prepared prepared, engine::WorkerResult result,
                                    std::uint64_t now, double secs) {
  fs::path project;
  std::optional<Result<engine::Next>> finished;
  // A code writer's step copies its code into the project's code, or makes a draft there: it
  // takes the repository's turn first.
  std::optional<code_review::Turn> turn;
  if (workflows::writes_code(prepared.stage.owner_role)) {
    TRY_VOID(with([&](App& app) -> Result<void> {
      project = TRY(app.project_root());
      return {};
    }));
    turn.emplace(project);
  }
  TRY_VOID(with([&](App& app) -> Result<void> {
    if (!app.studio) return fail(std::string(kNoProject));
    TRY_VOID(same_project(*app.studio, {&prepared}));
    project = app.studio->project().root();
    if (!engine::drafts_code(prepared))
      finished = finish_and_register(app, std::move(prepared), std::move(result), now, secs);
    return {};
  }));
  if (finished) return std::move(*finished);
  return finish_code_and_register(with, project, std::move(prepared), std::move(result), now, secs);
}

Result<engine::Next> App::end_stage(engine::Prepared prepared, engine::WorkerResult result, std::uint64_t now,
                                    double secs) {
  return end_stage(holding(), std::move(prepared), std::move(result), now, secs);
}

Result<void> App::register_result(flow::Studio& ledger, peer::Peer& review, std::string_view stage,
                                  const std::optional<fs::path>& artifact, std::uint64_t now) {
  if (!artifact) return {};
  const auto& plan = ledger.plan();
  if (!plan) return {};
  auto step = std::ranges::find_if(plan->stages, [&](const plan::Stage& s) { return s.id == stage; });
  if (step == plan->stages.end()) return {};
  const std::string name = artifact_name(stage);
  if (review.registry().head(name)) return review.follow(ledger, name, now);
  TRY(review.register_artifact(ledger, name, step->owner_role, now));
  return {};
}

Result<WaveJobs> App::begin_wave(const WithApp& with, std::span<const std::string> stages, std::uint64_t now) {
  if (stages.empty()) return fail(std::string(say::kNoSteps));
  if (stages.size() > say::kMostInWave) return fail(say::too_many(stages.size()));
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (std::find(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(i), stages[i]) !=
        stages.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(say::repeated(stages[i]));
  fs::path project;
  bool code = false;
  TRY_VOID(with([&](App& app) -> Result<void> {
    auto ready = TRY(app.ready_stages());
    for (const auto& id : stages) {
      if (std::ranges::find(ready, id) == ready.end()) return fail(say::not_ready(id));
      code = code || code_writers_step(app, id);
    }
    project = TRY(app.project_root());
    return {};
  }));
  std::optional<code_review::Turn> turn;
  if (code) turn.emplace(project);

  WaveJobs wave;
  wave.ids.assign(stages.begin(), stages.end());
  wave.slots.resize(stages.size());
  const code_review::Locked locked = studio_in(with, project);
  for (std::size_t position = 0; position < stages.size(); ++position) {
    auto prepared = engine::prepare_stage(locked, stages[position], std::nullopt, 0, clock::stamp(now));
    if (prepared)
      wave.jobs.emplace_back(position, std::move(*prepared));
    else
      wave.slots[position] = std::unexpected(std::move(prepared).error());
  }
  return wave;
}

Result<WaveJobs> App::begin_wave(std::span<const std::string> stages, std::uint64_t now) {
  return begin_wave(holding(), stages, now);
}

Result<void> App::check_stage(const engine::Prepared& prepared) const {
  if (!studio) return fail(std::string(kNoProject));
  TRY_VOID(began_here(*studio, prepared.dispatch.folder));
  return engine::check_prepared(*studio, prepared);
}

engine::PreparedCheck App::checks_under(NamedLock<App>& app) {
  return [&app](const engine::Prepared& prepared) {
    return app.with([&](const App& held) { return held.check_stage(prepared); });
  };
}

WaveRuns App::run_wave_workers(const WaveJobs& wave, std::vector<std::unique_ptr<engine::Engine>> engines,
                               const engine::PreparedCheck& check) {
  return run_wave_workers(wave, std::move(engines), check, start_thread);
}

WaveRuns App::run_wave_workers(const WaveJobs& wave, std::vector<std::unique_ptr<engine::Engine>> engines,
                               const engine::PreparedCheck& check, const ThreadStarter& start) {
  // Every engine is taken out of the list before any thread starts, and each thread writes only
  // its own run: nothing is shared between the workers.
  WaveRuns runs;
  std::vector<std::unique_ptr<engine::Engine>> held;
  for (const auto& [position, prepared] : wave.jobs) {
    if (position >= engines.size() || !engines[position]) throw std::logic_error("one engine for each prepared step");
    runs.emplace_back(position, std::nullopt);
    held.push_back(std::move(engines[position]));
  }
  std::vector<std::thread> threads;
  for (std::size_t job = 0; job < wave.jobs.size(); ++job) {
    const engine::Engine* runner = held[job].get();
    const engine::Prepared* prepared = &wave.jobs[job].second;
    std::optional<WorkerRun>* slot = &runs[job].second;
    auto work = [runner, prepared, slot, &check]() {
      try {
        engine::TimedResult timed = engine::run_prepared(*runner, *prepared, check);
        *slot = WorkerRun{std::move(timed.result), timed.secs, nullptr};
      } catch (...) {
        // A worker that ends by an exception counts as stopped: its run stays empty.
        slot->reset();
      }
    };
    try {
      threads.push_back(start(work));
    } catch (const std::system_error&) {
      // No thread for this worker: it counts like a worker that stopped.
    }
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  for (std::size_t job = 0; job < runs.size(); ++job)
    if (runs[job].second) runs[job].second->engine = std::move(held[job]);
  return runs;
}

Result<WaveAnswer> App::end_wave(const WithApp& with, WaveJobs wave, WaveRuns runs, std::uint64_t now) {
  fs::path project;
  TRY_VOID(with([&](App& app) -> Result<void> {
    if (!app.studio || !app.peer) return fail(std::string(kNoProject));
    std::vector<const engine::Prepared*> prepared;
    for (const auto& job : wave.jobs) prepared.push_back(&job.second);
    TRY_VOID(same_project(*app.studio, prepared));
    project = app.studio->project().root();
    return {};
  }));

  const auto at = clock::stamp(now);
  const code_review::Locked locked = studio_in(with, project);
  for (auto& [position, run] : runs) {
    auto job = std::ranges::find_if(wave.jobs, [&](const auto& j) { return j.first == position; });
    if (job == wave.jobs.end()) throw std::logic_error("prepared");
    engine::Prepared step = std::move(job->second);
    wave.jobs.erase(job);
    const std::string& id = wave.ids.at(position);
    auto& slot = wave.slots.at(position);
    std::optional<code_review::Turn> turn;
    if (workflows::writes_code(step.stage.owner_role)) turn.emplace(project);
    if (!run) {
      (void)locked([&](flow::Studio& studio) -> Result<void> {
        (void)studio.fail(step.dispatch.task, say::kWorkerStopped, {}, at);
        return {};
      });
      slot = std::unexpected(say::worker_stopped(id));
      continue;
    }
    // Finished, and registered when done: a step that runs no git in one hold of the lock.
    Result<engine::Next> finished = fail(std::string(kElsewhere));
    if (!engine::drafts_code(step)) {
      auto held = in_project(with, project, [&](App& app) -> Result<void> {
        finished = finish_and_register(app, std::move(step), std::move(run->result), now, run->secs);
        return {};
      });
      if (!held) finished = std::unexpected(std::move(held).error());
    } else {
      finished = finish_code_and_register(with, project, std::move(step), std::move(run->result), now, run->secs);
    }
    if (!finished) {
      slot = std::unexpected(std::move(finished).error());
      continue;
    }
    if (auto* again = std::get_if<engine::Retry>(&*finished)) {
      // The fallback re-run takes the lock for its steps with the ledger only, never across its
      // engine call or git.
      plan::Assignment assignment = again->assignment;
      auto rerun = engine::continue_stage(locked, *run->engine, id, assignment, again->fallbacks, at);
      if (!rerun) {
        slot = std::unexpected(std::move(rerun).error());
        continue;
      }
      // A registration failure stays with its step: the other steps are still finished.
      const engine::Next done = engine::Done{*rerun};
      auto registered = in_project(with, project, [&](App& app) { return register_done(app, id, done, now); });
      if (registered)
        slot = std::move(*rerun);
      else
        slot = std::unexpected(std::move(registered).error());
    } else {
      slot = std::get<engine::Done>(std::move(*finished)).outcome;
    }
    run->engine.reset();
  }

  WaveAnswer answer;
  for (std::size_t position = 0; position < wave.ids.size(); ++position) {
    if (!wave.slots[position]) throw std::logic_error("every step has a result");
    answer.emplace_back(wave.ids[position], std::move(*wave.slots[position]));
  }
  return answer;
}

Result<WaveAnswer> App::end_wave(WaveJobs wave, WaveRuns runs, std::uint64_t now) {
  return end_wave(holding(), std::move(wave), std::move(runs), now);
}

std::string App::stage_title(std::string_view stage) const {
  if (studio && studio->plan())
    for (const auto& s : studio->plan()->stages)
      if (s.id == stage) return s.title;
  return std::string(stage);
}

}  // namespace noxel_core::app
