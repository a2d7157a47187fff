/*
 * Builds the state that commands share and implements the flags and counts by which running work
 * is stopped, waited for or given as a reason to refuse. A run registers its flag through `begin`
 * and takes it out when its entry dies; the flag list is guarded by one mutex, while the flags are
 * atomics that a run reads without it. The remaining functions turn failures, refusals and long
 * log messages into text.
 */
#include "shell/shared.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "process/applog.hpp"
#include "shell/notice_state.hpp"
#include "util/clock.hpp"

namespace noxel_app {

void say_on_terminal(std::string_view line) {
  // A view need not end in a null byte, so its length is passed as the precision, which must be an
  // int.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::shared_ptr<Shared> make_shared_state(const fs::path& dir, noxel_core::spend::SpendBook spend,
                                          noxel_core::spend::SpendBook tokens, ToolMap tools,
                                          noxel_core::connector::Connectors connectors) {
  noxel_core::app::App app;
  app.root = dir / "projects";
  // Members not named here take their defaults in declaration order, so `works` receives the
  // `running` counter made just before it.
  auto shared = std::shared_ptr<Shared>(new Shared{
      .app = std::make_shared<NamedLock<noxel_core::app::App>>(kAppLock, std::move(app)),
      .latch = {},
      .dir = dir,
      .connectors = std::make_shared<NamedLock<noxel_core::connector::Connectors>>(kConnectorsLock,
                                                                                    std::move(connectors)),
      .spend = noxel_core::spend::SharedBook(std::move(spend), noxel_core::spend::kAppBookLock),
      .tokens = noxel_core::spend::SharedBook(std::move(tokens), noxel_core::spend::kAppTokensLock),
      .tools = std::make_shared<NamedLock<ToolMap>>(kToolsLock, std::move(tools)),
  });
  shared->attention = std::make_shared<attention::Attention>();
  attention::Status start = attention::read_preferences(dir);
  // The preferences were read beforehand, so only the move happens inside `with`.
  shared->attention->status.with([&](attention::Status& status) { status = std::move(start); });
  return shared;
}

// Pointers compare by address, so just this run's flag leaves the list. The entry holds a plain
// pointer to its owner, which must therefore outlive it.
RunStops::Entry::~Entry() {
  std::lock_guard hold(owner_->mutex_);
  std::erase(owner_->flags_, flag_);
}

std::unique_ptr<RunStops::Entry> RunStops::begin() {
  std::lock_guard hold(mutex_);
  // Read under the mutex that `quit` also holds: a run is either listed in time for `quit` to set
  // its flag, or begins with the flag already set.
  auto flag = std::make_shared<std::atomic<bool>>(quitting_.load(std::memory_order_seq_cst));
  flags_.push_back(flag);
  return std::make_unique<Entry>(this, std::move(flag));
}

void RunStops::stop_all() {
  std::lock_guard hold(mutex_);
  for (const auto& flag : flags_) flag->store(true, std::memory_order_seq_cst);
}

void RunStops::quit() {
  std::lock_guard hold(mutex_);
  quitting_.store(true, std::memory_order_seq_cst);
  for (const auto& flag : flags_) flag->store(true, std::memory_order_seq_cst);
}

// Counts living entries, so a stopped run is included until its entry is dropped.
std::size_t RunStops::running() const {
  std::lock_guard hold(mutex_);
  return flags_.size();
}

CountedJob::CountedJob(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_seq_cst);
}

CountedJob::~CountedJob() { counter_->fetch_sub(1, std::memory_order_seq_cst); }

// Rethrowing is how the stored exception's type is reached; `failure` must not be null.
std::string failed_task_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("the background task failed: ") + e.what();
  } catch (...) {
    return "the background task failed";
  }
}

std::string_view busy_sentence(BusyCheck check) {
  switch (check) {
    case BusyCheck::ArchiveProject: return "Finish or stop the current work before you archive a project.";
    case BusyCheck::SetGuardrail: return "Stop the current work before changing guardrails";
    case BusyCheck::SetActionPolicy: return "Stop the current work before changing policy";
    case BusyCheck::StartOver: return "Finish or stop the current work before starting over";
    case BusyCheck::InstallUpdate: return "A step is running. Update when it has finished.";
  }
  return "";
}

std::optional<std::string> busy(const Shared& sh, BusyCheck check) {
  // Only `running` is read; work bound to a project is seen here because `ProjectJob` raises both
  // counters.
  if (sh.running->load(std::memory_order_seq_cst) == 0) return std::nullopt;
  return std::string(busy_sentence(check));
}

std::string home_text() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// Sentences of 200, 99 and 50 bytes give two lines: 200 + 1 + 99 is exactly 300 and fits, then the
// third starts a new line. A single sentence longer than 300 is not cut and gets a line to itself.
std::vector<std::string> log_lines(std::string_view text) {
  constexpr std::size_t kLine = 300;
  std::vector<std::string> lines;
  std::string line;
  while (!text.empty()) {
    // One sentence: up to and with the period that a space follows, or the rest.
    std::size_t end = text.find(". ");
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view sentence = text.substr(0, end);
    text.remove_prefix(end);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!line.empty() && line.size() + 1 + sentence.size() > kLine) {
      lines.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += sentence;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The log is opened anew for each entry, and the catch covers opening as well as writing, so
// logging cannot throw into the caller.
void app_log(const fs::path& dir, std::string_view category, std::string_view message) {
  try {
    noxel_core::applog::AppLog log(dir, home_text());
    (void)log.write(category, message, noxel_core::clock::now());
  } catch (...) {
  }
}

}  // namespace noxel_app
