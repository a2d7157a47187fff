// The API engine's own cost around a provider call, with the network taken out:
//   BM_WorkerCalls          1,000 OpenRouter worker calls against an in-process transport, each
//                           holding and settling in the application-wide book and the project's
//                           book (every change saved through the synced atomic writer) and
//                           writing artifact.md;
//   BM_WorkerCallsNoBooks   the same calls on an engine without books, as the baseline.
// Counters: calls per second (wall time: the saves wait for the disk), and the book saves per call
// (renames seen in the book folders). The ratio of the two rates is what durable books cost.
//
//   BM_OpenRouterCallReads  OpenRouter worker calls through the engine a run builds (the desktop
//                           program's own set-up, over a saved catalog of 300 models) for a model
//                           that takes pictures, from a task folder of a project with four staged
//                           pictures. Argument: the sends per call (1, or 2 when the first is
//                           refused for too many requests a minute and retried). Counters: the
//                           catalog file's reads per call (floor 1) and the pictures read and
//                           encoded per call (floor 4, one each), from the opens inotify reports.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "providers/api_engine.hpp"
#include "providers/catalog.hpp"
#include "providers/spend.hpp"
#include "shell/commands/run_engines.hpp"
#include "shell/shared.hpp"
#include "testkit/memory_secrets.hpp"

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
  connector::Lookup get(std::string_view) const override {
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

// ---- what one OpenRouter call reads ----

constexpr int kPictures = 4;
constexpr std::string_view kSeeingModel = "acme/vision-7";

// Answers each call's first `refusals` sends with "too many requests a minute", then with a result.
class RefusingTransport final : public api_engine::ApiTransport {
 public:
  explicit RefusingTransport(int refusals) : refusals_(refusals) {}
  std::expected<api_engine::Reply, api_engine::SendFailure> post(std::string_view, const std::vector<api_engine::Header>&,
                                                                 const json::Value&) const override {
    return api_engine::Reply{200, answer_};
  }
  std::expected<api_engine::HintedReply, api_engine::SendFailure> post_with_hints(
      std::string_view, const std::vector<api_engine::Header>&, const json::Value&) const override {
    if (sent_++ % (refusals_ + 1) < refusals_) {
      api_limits::Hints hints;
      hints.retry_after = 1;
      return api_engine::HintedReply{429, json::Value{{"error", {{"message", "too many requests per minute"}}}}, hints};
    }
    return api_engine::HintedReply{200, answer_, {}};
  }

 private:
  int refusals_;
  mutable std::atomic<int> sent_{0};
  json::Value answer_ = {
      {"choices", json::Value::array({{{"message", {{"content", "# Result\n\nWhat the pictures show.\n"}}}}})},
      {"usage", {{"prompt_tokens", 9'200}, {"completion_tokens", 300}, {"cost", 0.0301}}},
  };
};

// Counts the files opened in the watched folders, all of them or those of one name.
class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Opens() { ::close(fd_); }
  void watch(const fs::path& folder, std::string name = {}) {
    watches_.emplace_back(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), std::move(name));
  }
  // Opens seen since the last call, per watch in the order the watches were added.
  std::vector<std::uint64_t> drain() {
    std::vector<std::uint64_t> counts(watches_.size(), 0);
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (!(e->mask & IN_OPEN) || e->len == 0) continue;
        for (std::size_t w = 0; w < watches_.size(); ++w)
          if (watches_[w].first == e->wd && (watches_[w].second.empty() || watches_[w].second == e->name)) ++counts[w];
      }
    }
    return counts;
  }

 private:
  int fd_;
  std::vector<std::pair<int, std::string>> watches_;
};

// 300 catalog rows, the model that sees pictures among them.
catalog::Saved saved_catalog() {
  catalog::Saved saved{1'772'000'000, {}};
  for (int n = 0; n < 300; ++n) {
    catalog::Model m;
    m.id = n == 150 ? std::string(kSeeingModel) : fmt::format("maker{}/model-{}", n % 40, n);
    m.maker = m.id.substr(0, m.id.find('/'));
    m.name = fmt::format("Model {}", n);
    m.context_length = 200'000;
    m.input_per_mtok = 0.5 + n % 7;
    m.output_per_mtok = 2.0 + n % 11;
    m.sees_images = n % 3 == 0 || n == 150;
    saved.models.push_back(std::move(m));
  }
  std::sort(saved.models.begin(), saved.models.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return saved;
}

void BM_OpenRouterCallReads(benchmark::State& state) {
  const int sends = static_cast<int>(state.range(0));
  Folder folder;
  const fs::path data = folder.root / "app";
  if (!catalog::store(data, saved_catalog())) std::abort();
  const fs::path task = folder.root / "project" / "tasks" / "t1";
  fs::create_directories(task / "images");
  for (int n = 0; n < kPictures; ++n) {
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(256 * 1024, static_cast<char>('a' + n));
    std::ofstream(task / "images" / fmt::format("src-{}.png", n), std::ios::binary) << png;
  }
  auto book = spend::SpendBook::open(data / "spend.json");
  auto tokens = spend::SpendBook::open_unit(data / "tokens.json", spend::Unit::Tokens);
  book->cap = UINT64_MAX / 2;
  spend::project_book(folder.root / "project").with([](spend::SpendBook& b) { b.cap = UINT64_MAX / 2; });
  auto sh = noxel_app::make_shared_state(data, std::move(*book), std::move(*tokens), {}, {});
  auto secrets = std::make_shared<testkit::MemorySecrets>();
  secrets->plant("openrouter-api", "bench-" + std::string(24, 'k'));
  noxel_app::RunKit kit;
  kit.keychain = [secrets] { return keychain::Keychain(secrets); };
  auto transport = std::make_shared<RefusingTransport>(sends - 1);
  kit.transport = [transport](const noxel_app::TransportPlan&) { return transport; };
  kit.sleep = [](std::chrono::milliseconds) {};
  apiconfig::RouteConfig route;
  route.max_input_tokens = 2'000'000;
  route.max_output_tokens = 4'000;
  route.input_micro_per_mtok = 3'000'000;
  route.output_micro_per_mtok = 15'000'000;
  route.max_request_micro = 100'000'000;
  route.allowance_micro = UINT64_MAX / 2;
  const noxel_app::RunParts parts{std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<api_engine::NoticeSlot>(), false};
  const auto engine = noxel_app::api_engine_for(*sh, kit, parts, apiroute::Provider::OpenRouter, route);
  const engine::RunRequest request{.route = "R12", .task = "t1", .folder = task,
                                   .prompt = "Describe what the site photographs show.", .model = kSeeingModel,
                                   .effort = "medium"};
  Opens opens;
  opens.watch(data, std::string(catalog::kFileName));
  opens.watch(task / "images");
  std::uint64_t calls = 0;
  std::uint64_t catalog_reads = 0;
  std::uint64_t picture_reads = 0;
  for (auto _ : state) {
    auto result = engine->run_worker(request);
    if (!result.ok) {
      state.SkipWithError(result.text.c_str());
      return;
    }
    ++calls;
    const auto seen = opens.drain();
    catalog_reads += seen[0];
    picture_reads += seen[1];
  }
  state.counters["catalog_reads_per_call"] = static_cast<double>(catalog_reads) / static_cast<double>(calls);
  state.counters["picture_reads_per_call"] = static_cast<double>(picture_reads) / static_cast<double>(calls);
}
BENCHMARK(BM_OpenRouterCallReads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
