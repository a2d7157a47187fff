// The commands that run AI work (a plan proposal, a step, a wave, a review, a revision, a question
// and a coordinator message) and Stop. Each run builds its own engine over the ready routes, holds
// one project-job count and a stop flag of its own for its whole life, reports started, progress
// and finished events on its channel, and answers the page. It counts as a running job only once
// its engines are built and it is sure to run (a step found skipped never does), so building
// engines refuses nothing that waits for running work.
//
// A step's run re-checks its approval on the open project's ledger, under the app lock for that
// moment only, never on a ledger opened again for it.
//
// Where the app lock is held: a step, a wave, a review, a question and a coordinator message take
// it only around their begin and finish phases, so other commands go on while the model works; a
// plan proposal, a revision and a wave's fallback re-run hold it across their provider call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "shell/dispatch.hpp"
#include "shell/commands/run_engines.hpp"
#include "stage/engine.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/named_lock.hpp"
#include "util/result.hpp"

namespace noxel_app {

// Installs the AI run commands and Stop over this kit.
void register_run_commands(Dispatcher& dispatcher, RunKit kit);
// The same over the program's own kit (`RunKit::system()`).
void register_run_commands(Dispatcher& dispatcher);

// The sentence of a step skipped because what it works on left the plan.
inline constexpr std::string_view kSkippedStep = "Skipped: the step it works on is not in the plan.";

using AppLock = noxel_core::NamedLock<noxel_core::app::App>;

// The three-phase driver: `begin` under the app lock gives a pending record (or the refusal, and
// nothing else happens); `run` without the lock gives (run result, seconds); `finish` under the
// lock takes them over and gives the answer. A broken lock throws its name.
template <typename Begin, typename Run, typename Finish>
auto engine_phased(AppLock& app, const noxel_core::engine::Engine& engine, const noxel_core::clock::Source& now,
                   Begin&& begin, Run&& run, Finish&& finish) {
  using App = noxel_core::app::App;
  using Pending = typename std::invoke_result_t<Begin&, App&, std::uint64_t>::value_type;
  using Ran = std::invoke_result_t<Run&, const noxel_core::engine::Engine&, const Pending&>;
  using Answer = std::invoke_result_t<Finish&, App&, const Pending&, const typename Ran::first_type&,
                                      std::uint64_t, double>;
  auto pending = [&] {
    auto held = app.lock();
    return begin(*held, now());
  }();
  if (!pending) return Answer(std::unexpected(pending.error()));
  Ran ran = run(engine, *pending);
  auto held = app.lock();
  return Answer(finish(*held, *pending, ran.first, now(), ran.second));
}

// The one-phase driver: `call` runs under the app lock with the engine and the time, the
// provider call included.
template <typename Call>
auto engine_run(AppLock& app, const noxel_core::engine::Engine& engine, const noxel_core::clock::Source& now,
                Call&& call) {
  auto held = app.lock();
  return call(*held, engine, now());
}

}  // namespace noxel_app
