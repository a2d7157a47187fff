// The cost of one plain command call through the dispatcher: the name lookup, the decoding of
// its arguments, the hand-over to the command thread, a trivial handler and the answer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"

namespace {

void BM_PlainCommandCall(benchmark::State& state) {
  namespace spend = noxel_core::spend;
  const auto dir = std::filesystem::temp_directory_path() / "fernhive-dispatch-bench";
  auto sh = noxel_app::make_shared_state(dir, spend::SpendBook::unreadable(spend::Unit::Dollars, "bench"),
                                         spend::SpendBook::unreadable(spend::Unit::Tokens, "bench"), {}, {});
  noxel_app::HeadlessShell shell;
  noxel_app::Dispatcher dispatcher(sh, &shell);
  // Shell and dispatcher point at each other: the shell passes each invoked call to the
  // dispatcher, captured by reference, so both must live until the last answer is in.
  shell.on_invoke([&](noxel_app::Call call) { return dispatcher.invoke(std::move(call)); });
  // The listed names pick the JSON members that become the handler's string parameters, in the
  // same order.
  dispatcher.handle("add_note", noxel_app::with_args<std::string, std::string>(
                                    {"stageId", "text"},
                                    [](noxel_app::Context& cx, const std::string& stage, const std::string& text)
                                        -> noxel_app::Reply {
                                      // The app lock is held until the reply is built, so taking
                                      // it is part of the measured cost. The reply for these
                                      // arguments is 5 + 12 = 17.
                                      auto held = cx.sh->app->lock();
                                      return noxel_core::json::Value(stage.size() + text.size());
                                    }));
  const noxel_core::json::Value args = {{"stageId", "draft"}, {"text", "a short note"}};
  for (auto _ : state) {
    // Each call is waited for before the next is sent, so the figure is the full time of one call,
    // not the throughput of overlapping ones.
    auto slot = shell.invoke("add_note", args);
    shell.wait_answer(slot);
    benchmark::DoNotOptimize(slot);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCommandCall)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
