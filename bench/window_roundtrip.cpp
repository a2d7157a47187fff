// The window's transport, measured from the page: the round trip of a small command through the
// ipc scheme (p50, p95), and channel messages delivered in order by script evaluation (messages a
// second, with loss and reordering counted). Needs a display and a session bus:
//   xvfb-run -a dbus-run-session -- build-bench/bench/noxel_window_bench
// (as root, with WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1). The commands are stand-ins that
// answer at once, so the figures are the transport's own.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/integration/page_driver.hpp"

namespace noxel_app::assets {
const Table& window_fixture_table();
}

namespace {

namespace json = noxel_core::json;

// Both timing loops use this number: 3000 single calls, then 3000 / 10 = 300 batches of ten, so
// each loop makes 3000 calls. Keep it a multiple of ten, or the page's loop runs one batch more.
constexpr int kRoundTrips = 3000;
// The sender numbers its messages from 1 to this value, and the page subtracts its own count from
// it to get the loss.
constexpr int kMessages = 100000;

}  // namespace

int main(int argc, char** argv) {
  char home[] = "/tmp/fernhive-window-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  // Set before the context and the shell are made, so whatever looks up HOME from here on finds
  // the fresh folder.
  setenv("HOME", home, 1);
  auto context = noxel_app::make_context(noxel_app::assets::window_fixture_table(), noxel_app::default_icon());
  auto opened = noxel_app::open_gtk_shell(context, argc, argv);
  if (!opened) return opened.error();
  auto shell = *opened;
  shell->on_invoke([shell](noxel_app::Call call) {
    if (call.name == "app_info") {
      call.respond.answer(json::Value{{"version", "bench"}});
      return true;
    }
    if (call.name == "run_stage") {
      const auto channel = call.args.at("onEvent").get<std::uint64_t>();
      // The sends run on their own thread so the handler can return at once. The lambda copies
      // what it needs because `call` ends with the handler.
      std::thread([shell, channel, respond = call.respond] {
        for (int i = 1; i <= kMessages; ++i) shell->send(channel, json::Value(i));
        // Sent after the last message, since this answer stops the page's clock: a message not
        // counted by then shows up as lost.
        respond.answer(json::Value("finished"));
      }).detach();
      return true;
    }
    return false;
  });
  auto* view = WEBKIT_WEB_VIEW(shell->web_view());
  // A finished load is not enough, as the scripts below need the bridge object, so both are polled
  // for.
  const bool ready = noxel_window_driver::pump_until([&] {
    if (webkit_web_view_is_loading(view)) return false;
    return noxel_window_driver::run_in_page(view, "return typeof window.__FERNHIVE_BRIDGE__;") == "object";
  });
  if (!ready) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  // The first 100 calls go untimed. Percentiles are picked by index from the sorted list: of 3000
  // singles, p50 is entry 1500 and p95 entry 2850. Doubled braces are fmt's escape for literal
  // ones.
  auto trips = noxel_window_driver::run_in_page(view, fmt::format(R"(
    const B = window.__FERNHIVE_BRIDGE__;
    for (let i = 0; i < 100; i++) await B.invoke('app_info', {{}});
    // The page's clock counts whole milliseconds: single calls give the spread, the mean of ten
    // calls in a row the finer figure.
    const single = [], tens = [];
    for (let i = 0; i < {}; i++) {{
      const t = performance.now();
      await B.invoke('app_info', {{}});
      single.push(performance.now() - t);
    }}
    for (let i = 0; i < {} / 10; i++) {{
      const t = performance.now();
      for (let j = 0; j < 10; j++) await B.invoke('app_info', {{}});
      tens.push((performance.now() - t) / 10);
    }}
    const at = (list, q) => {{
      const sorted = list.slice().sort((a, b) => a - b);
      return +sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))].toFixed(3);
    }};
    return JSON.stringify({{single: {{p50: at(single, 0.5), p95: at(single, 0.95)}},
                           meanOfTen: {{p50: at(tens, 0.5), p95: at(tens, 0.95)}}}});
  )", kRoundTrips, kRoundTrips));
  std::printf("ipc round trip of a small command over %d calls (ms): %s\n", kRoundTrips, trips.value_or("none").c_str());

  // Disorder counts each message that isn't its predecessor plus one, so a gap counts too: 1, 2, 4
  // gives one, and 1, 2, 4, 3, 5 gives three.
  auto channel = noxel_window_driver::run_in_page(view, fmt::format(R"(
    const B = window.__FERNHIVE_BRIDGE__;
    const channel = new B.Channel();
    let count = 0, last = 0, disorder = 0;
    channel.onmessage = (m) => {{ count++; if (m !== last + 1) disorder++; last = m; }};
    const t = performance.now();
    const answer = await B.invoke('run_stage', {{engine: 'api', stageId: 'bench', onEvent: channel}});
    const ms = performance.now() - t;
    return JSON.stringify({{answer, count, lost: {} - count, disorder, ms, perSecond: Math.round(count / ms * 1000)}});
  )", kMessages), 300);
  std::printf("channel messages delivered (%d sent): %s\n", kMessages, channel.value_or("none").c_str());
  // `_Exit` does not promise to flush stdio and runs no destructors or exit handlers, so the
  // figures must be flushed first.
  std::fflush(stdout);
  std::_Exit(0);
}
