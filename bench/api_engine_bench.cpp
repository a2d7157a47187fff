// The API engine's own cost around a provider call, with the network taken out:
//   BM_WorkerCalls          1,000 OpenRouter worker calls against an in-process transport, each
//                           holding and settling in the application-wide book and the project's
//                           book (every change saved through the synced atomic writer) and
//                           writing artifact.md;
//   BM_WorkerCallsNoBooks   the same calls on an engine without books, as the baseline.
// Counters: calls per second (wall time: the saves wait for the disk), and the book saves per call
// (renames seen in the book folders). The ratio of the two rates is what durable books cost.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "providers/api_engine.hpp"
#include "providers/spend.hpp"

namespace {

using namespace noxel_core;
namespace fs = std::filesystem;

constexpr int kCalls = 1'000;

class InstantTransport final : public api_engine::ApiTransport {
 public:
  std::expected<api_engine::Reply, api_engine::SendFailure> post(std::string_view, const std::vector<api_engine::Header>&,
                                                                 const json::Value&) const override {
    return api_engine::Reply{200, answer_};
  }
  std::expected<api_engine::HintedReply, api_engine::SendFailure> post_with_hints(
      std::string_view, const std::vector<api_engine::Header>&, const json::Value&) const override {
    return api_engine::HintedReply{200, answer_, {}};
  }

 private:
  json::Value answer_ = {
      {"choices", json::Value::array({{{"message", {{"content", "# Result\n\nA short paragraph of findings.\n"}}}}})},
      {"usage", {{"prompt_tokens", 1'200}, {"completion_tokens", 300}, {"cost", 0.0021}}},
  };
};

class OneKey final : public connector::Credentials {
 public:
  std::optional<connector::Credential> get(std::string_view) const override {
    return connector::Credential{"bench-" + std::string(24, 'k'), {}};
  }
};

// A fresh folder with a project and one task folder; removed at the end.
struct Folder {
  fs::path root;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "fernhive-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "app");
    fs::create_directories(root / "project" / "tasks" / "t1");
    std::ofstream(root / "project" / "project.json") << R"({"brief":"b"})";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Counts files renamed into the watched folders. Both halves of a rename are watched: the queue
// merges an event with an identical one just before it, which two saves in a row would be.
class Renames {
 public:
  explicit Renames(std::initializer_list<fs::path> folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& f : folders) ::inotify_add_watch(fd_, f.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~Renames() { ::close(fd_); }
  std::uint64_t drain() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->mask & IN_MOVED_TO) ++count_;

        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::uint64_t count_ = 0;
};

apiroute::Limits limits() { return {400'000, 4'000, 100'000'000, 5, {3'000'000, 15'000'000, 10'000}}; }

std::optional<std::pair<double, double>> catalog(std::string_view) { return std::pair{3.0, 15.0}; }

void run_calls(benchmark::State& state, bool books) {
  Folder folder;
  auto engine = api_engine::ApiEngine(apiroute::Provider::OpenRouter, std::make_shared<InstantTransport>(),
                                      std::make_shared<OneKey>(), limits(), limits().prices, UINT64_MAX / 2);
  if (books) {
    auto book = spend::SpendBook::open(folder.root / "app" / "spend.json");
    book->cap = UINT64_MAX / 2;
    spend::project_book(folder.root / "project").with([](spend::SpendBook& b) { b.cap = UINT64_MAX / 2; });
    engine = std::move(engine).with_book(spend::SharedBook(std::move(*book), spend::kAppBookLock)).with_project_limit(catalog);
  }
  const std::string prompt = "Summarise the interview notes for the board in one page.";
  engine::RunRequest request{.route = "R12", .task = "t1", .folder = folder.root / "project" / "tasks" / "t1",
                             .prompt = prompt, .model = "anthropic/claude-sonnet-4.5", .effort = "medium"};
  Renames renames{folder.root / "app", folder.root / "project"};
  std::uint64_t calls = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto result = engine.run_worker(request);
      if (!result.ok) {
        state.SkipWithError(result.text.c_str());
        return;
      }
    }
    calls += kCalls;
    renames.drain();  // before the queue (16,384 events by default) can fill
  }
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["book_saves_per_call"] = static_cast<double>(renames.drain()) / static_cast<double>(calls);
}

void BM_WorkerCalls(benchmark::State& state) { run_calls(state, true); }
BENCHMARK(BM_WorkerCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerCallsNoBooks(benchmark::State& state) { run_calls(state, false); }
BENCHMARK(BM_WorkerCallsNoBooks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
