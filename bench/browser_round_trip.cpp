// The browser mode's server measured over loopback with a client of our own and fake commands:
// the round trip of a small command on one kept-alive connection (p50, p95), and the channel
// messages per second a page's event stream delivers, checked for loss and order.
//
//   build-bench/bench/noxel_browser_bench [calls=2000] [messages=50000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/acl.hpp"
#include "shell/server/browser_mode.hpp"
#include "testkit/http_peer.hpp"

namespace {

using namespace noxel_app;
using Clock = std::chrono::steady_clock;
namespace json = noxel_core::json;

constexpr const char* kBenchToken = "00000000000000000000000000000001";
constexpr const char* kBenchStream = "0000000000000000000000000000abcd";

// The vector is a copy, so sorting leaves the caller's sample as it was. The index is share times
// the count, cut down to a whole number: of 2,000 values, 0.50 picks index 1000 of the sorted
// list. The min keeps a share of 1.0 on the last element; the sample must hold at least one value.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 50000;

  auto authority = acl::build_authority();
  if (!authority) {
    std::fprintf(stderr, "%s\n", authority.error().c_str());
    return 1;
  }
  static const assets::Table no_pages{};
  browser::ServeOptions options;
  options.token = kBenchToken;
  options.assets = &no_pages;
  auto started = browser::BrowserServer::start(*authority, options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& server = **started;
  std::vector<std::thread> senders;
  // Returning true takes the call, with the answer given through its respond, at once or later;
  // any other name gets false.
  server.gateway().on_invoke([&](Call call) {
    if (call.name == "app_info") {
      call.respond.answer(json::Value{{"version", "bench"}});
      return true;
    }
    if (call.name == "run_stage") {
      const auto channel = call.args["onEvent"].get<std::uint64_t>();
      const int count = call.args["count"].get<int>();
      // The messages go out from a thread of their own, so the handler returns while they are
      // still being sent. The thread keeps its own copy of respond but only a reference to the
      // server, which must therefore outlive it.
      senders.emplace_back([&server, channel, count, respond = call.respond] {
        for (int i = 1; i <= count; ++i) {
          server.gateway().send(channel, json::Value{{"event", "progress"}, {"line", fmt::format("line {}", i)}});
        }
        // Answered only after the last send, so the event count in the answer's header can be
        // compared with the whole run.
        respond.answer(json::Value("done"));
      });
      return true;
    }
    return false;
  });

  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", host},
      {"Origin", "http://" + host},
      {"x-fernhive-token", kBenchToken},
      {"x-fernhive-stream", kBenchStream}};

  // ---- round trip ----
  testkit::HttpPeer peer(server.port());
  const std::string request = testkit::http_request("POST", "/ipc/app_info", fields, "{}");
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(calls));
  // The first 100 calls warm up the connection and are not recorded: with 2,000 calls asked for,
  // 2,100 are sent.
  for (int i = 0; i < calls + 100; ++i) {
    auto begun = Clock::now();
    if (!peer.send(request)) return 1;
    auto reply = peer.read_reply();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
    if (i >= 100) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
  }
  std::printf("round trip of app_info, %d calls on one connection: p50 %.1f us, p95 %.1f us\n", calls,
              percentile(micros, 0.50), percentile(micros, 0.95));

  // ---- channel messages ----
  testkit::HttpPeer stream(server.port());
  stream.send(testkit::http_request("GET", fmt::format("/channel/{}", kBenchStream), {{"Host", host}, {"x-fernhive-token", kBenchToken}}));
  // The stream's head is read before run_stage is posted, so the stream is already open when the
  // first message is sent.
  if (!stream.read_head()) return 1;
  // A second connection carries the call, as the first is taken up by the event stream.
  testkit::HttpPeer caller(server.port());
  auto begun = Clock::now();
  caller.send(testkit::http_request("POST", "/ipc/run_stage", fields,
                                    fmt::format(R"({{"onEvent": 77, "count": {}}})", messages)));
  int received = 0;
  bool ordered = true;
  for (int i = 1; i <= messages; ++i) {
    auto event = stream.read_event(std::chrono::seconds(30));
    // A wait of 30 seconds without an event ends the loop, leaving received short of messages,
    // which fails the run.
    if (!event) break;
    auto data = json::Value::parse(event->second);
    ordered = ordered && data[1] == i && event->first == std::to_string(i) &&
              json::Value::parse(data[2].get<std::string>())["line"] == fmt::format("line {}", i);
    ++received;
  }
  // Taken before the answer is read, so the rate covers the post and the events alone.
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  auto answer = caller.read_reply();
  const bool counted = answer && answer->header("x-fernhive-events") == std::to_string(messages);
  std::printf("channel messages: %d of %d delivered in %.3f s = %.0f per second; %s; answer count %s\n", received,
              messages, seconds, received / seconds, ordered ? "in order" : "OUT OF ORDER",
              counted ? "matches" : "DIFFERS");
  // The senders use the server's gateway, so they are joined before it stops.
  for (auto& sender : senders) sender.join();
  server.stop();
  return received == messages && ordered && counted ? 0 : 1;
}
