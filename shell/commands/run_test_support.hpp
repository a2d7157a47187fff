// Fixtures of the run commands' tests: an app data folder with real spend books, the headless
// shell and the dispatcher with the run commands over a kit of fakes (an in-memory keyring, one
// scripted transport that every engine shares, retry waits that sleep briefly), and readers of
// the events a channel received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "providers/api_transport.hpp"
#include "providers/spend.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/commands/run.hpp"
#include "shell/commands/run_events.hpp"
#include "testkit/memory_secrets.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app::run_testing {

namespace api_transport = noxel_core::api_transport;

// A transport every engine of a test shares: answers come from `answer` (url, body), every
// request is kept, and it may be used from several threads at once.
class SharedTransport final : public api_transport::ApiTransport {
 public:
  using Answer = std::expected<api_transport::HintedReply, api_transport::SendFailure>;
  using Script = std::function<Answer(const std::string& url, const json::Value& body)>;

  // Replaces what the next requests are answered with.
  void set(Script script) {
    std::lock_guard held(mutex_);
    script_ = std::move(script);
  }

  std::expected<api_transport::Reply, api_transport::SendFailure> post(std::string_view url,
                                                                       const std::vector<api_transport::Header>& h,
                                                                       const json::Value& body) const override {
    auto next = post_with_hints(url, h, body);
    if (!next) return std::unexpected(next.error());
    return api_transport::Reply{next->status, next->body};
  }
  Answer post_with_hints(std::string_view url, const std::vector<api_transport::Header>&,
                         const json::Value& body) const override {
    Script script;
    {
      std::lock_guard held(mutex_);
      urls_.emplace_back(url);
      script = script_;
    }
    if (!script) return std::unexpected(api_transport::SendFailure{"no reply was scripted", false});
    return script(std::string(url), body);
  }
  std::vector<std::string> urls() const {
    std::lock_guard held(mutex_);
    return urls_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> urls_;
};

// An Anthropic answer with this text.
inline SharedTransport::Answer anthropic_text(const std::string& text) {
  return api_transport::HintedReply{
      200,
      json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", text}}})},
                  {"usage", {{"input_tokens", 50}, {"output_tokens", 20}}}},
      {}};
}
// An OpenAI answer with this text.
inline SharedTransport::Answer openai_text(const std::string& text) {
  json::Value part{{"type", "output_text"}, {"text", text}};
  return api_transport::HintedReply{
      200,
      json::Value{{"output", json::Value::array({{{"type", "message"}, {"content", json::Value::array({part})}}})},
                  {"usage", {{"input_tokens", 50}, {"output_tokens", 20}}}},
      {}};
}
// A refusal for too many requests a minute, to be retried after `seconds`.
inline SharedTransport::Answer too_many(std::uint64_t seconds) {
  noxel_core::api_limits::Hints hints;
  hints.retry_after = seconds;
  return api_transport::HintedReply{429, json::Value{{"error", {{"message", "too many requests per minute"}}}}, hints};
}

// A gate a transport script can wait at until the test opens it.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock held(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(held, [&] { return open_; });
  }
  bool wait_arrived(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, limit, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard held(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The app data folder, the shared state over real books, the headless shell and the dispatcher
// with the run commands.
class RunRig {
 public:
  RunRig() {
    fs::create_directories(dir());
    auto spend = noxel_core::spend::SpendBook::open(dir() / "spend.json");
    auto tokens = noxel_core::spend::SpendBook::open_unit(dir() / "tokens.json", noxel_core::spend::Unit::Tokens);
    sh = make_shared_state(dir(), std::move(*spend), std::move(*tokens), {}, {});
    kit.keychain = [secrets = secrets] { return noxel_core::keychain::Keychain(secrets); };
    kit.transport = [this](const TransportPlan& plan) -> std::shared_ptr<const api_transport::ApiTransport> {
      {
        std::lock_guard held(plans_mutex_);
        plans_.push_back(plan);
      }
      return transport_;
    };
    kit.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    kit.now = [] { return std::uint64_t{1'700'000'000}; };
    shell.on_invoke([this](Call call) { return dispatcher_->invoke(std::move(call)); });
  }

  ~RunRig() {
    if (dispatcher_) dispatcher_->drain();
    dispatcher_.reset();
    // Pulse threads send through the shell; let them end first.
    for (int i = 0; i < 200 && Pulse::live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fs::path dir() const { return temp_.path() / "data"; }

  // Installs the run commands over the kit as it is now.
  void start() {
    dispatcher_ = std::make_unique<Dispatcher>(sh, &shell);
    register_run_commands(*dispatcher_, kit);
  }
  Dispatcher& dispatcher() { return *dispatcher_; }

  // Writes api-routes.json with token settings for these routes and a key for each but R13.
  void connect(const std::vector<std::string>& routes) {
    json::Value file = json::Value::object();
    for (const auto& route : routes) {
      json::Value entry{{"max_input_tokens", 100'000}, {"max_output_tokens", 4'000}};
      if (route == "R13") {
        entry["base_url"] = "https://ai.example.com/v1";
      } else {
        auto provider = noxel_core::apiroute::Provider::for_route(route);
        secrets->plant(provider->key_account(), "k-" + std::string(32, 'x'));
      }
      file[route] = entry;
    }
    std::ofstream(dir() / "api-routes.json", std::ios::binary) << file.dump();
  }

  // Calls a command and waits for its answer.
  Reply call(const std::string& name, json::Value args) {
    auto slot = shell.invoke(name, std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot, 60)) << "no answer from " << name;
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
  // Starts a command; its answer arrives in the slot.
  std::shared_ptr<std::optional<Reply>> start_call(const std::string& name, json::Value args) {
    return shell.invoke(name, std::move(args));
  }

  // The events channel `id` received, parsed, in order; `kinds` limits them to these events.
  std::vector<json::Value> events(std::uint64_t id, const std::vector<std::string>& kinds = {"started", "finished"}) const {
    std::vector<json::Value> out;
    for (const auto& [channel, message] : shell.sent()) {
      if (channel != id) continue;
      EXPECT_TRUE(message.is_string());
      auto event = json::Value::parse(message.get<std::string>());
      if (kinds.empty() || std::find(kinds.begin(), kinds.end(), event["event"].get<std::string>()) != kinds.end())
        out.push_back(event);
    }
    return out;
  }
  std::vector<std::string> progress_lines(std::uint64_t id) const {
    std::vector<std::string> out;
    for (const auto& e : events(id, {"progress"})) out.push_back(e["line"].get<std::string>());
    return out;
  }

  std::vector<TransportPlan> plans() const {
    std::lock_guard held(plans_mutex_);
    return plans_;
  }
  SharedTransport& transport() { return *transport_; }
  std::uint64_t running() const { return sh->running->load(); }

 private:
  testkit::TempDir temp_;

 public:
  std::shared_ptr<testkit::MemorySecrets> secrets = std::make_shared<testkit::MemorySecrets>();
  std::shared_ptr<Shared> sh;
  RunKit kit;
  HeadlessShell shell;

 private:
  std::shared_ptr<SharedTransport> transport_ = std::make_shared<SharedTransport>();
  std::unique_ptr<Dispatcher> dispatcher_;
  mutable std::mutex plans_mutex_;
  std::vector<TransportPlan> plans_;
};

}  // namespace noxel_app::run_testing
