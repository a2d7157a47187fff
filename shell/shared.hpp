// The state every command shares (one per process, made by the setup hook), its six named locks,
// the running-jobs counter with its guard, the blocking-job routine and the busy refusals.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "code/preview.hpp"
#include "platform/opener.hpp"
#include "shell/works.hpp"
#include "providers/api_engine.hpp"
#include "providers/spend.hpp"
#include "sources/connector.hpp"
#include "sources/helper_entered.hpp"
#include "store/stop.hpp"
#include "util/named_lock.hpp"
#include "util/quitting.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace attention {
struct Attention;
}

namespace fs = std::filesystem;
using noxel_core::NamedLock;

// Tool name to (full path of the program, its version line).
using ToolMap = std::map<std::string, std::pair<std::string, std::string>>;
using Counter = std::atomic<std::uint64_t>;

inline constexpr std::string_view kAppLock = "app lock";
inline constexpr std::string_view kPreviewLock = "preview lock";
inline constexpr std::string_view kConnectorsLock = "connectors lock";
inline constexpr std::string_view kToolsLock = "tools lock";

// The stop flags of the runs in progress. Each run gets a clear flag of its own; Stop sets every
// registered flag, and Quit also sets a quitting flag that is never cleared, so a run that begins
// after Quit finds its flag set at its first check.
class RunStops {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // One run's flag, registered for the entry's life.
  class Entry {
   public:
    Entry(RunStops* owner, Flag flag) : owner_(owner), flag_(std::move(flag)) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const Flag& flag() const { return flag_; }
    bool stopped() const { return flag_->load(std::memory_order_seq_cst); }

   private:
    RunStops* owner_;
    Flag flag_;
  };

  [[nodiscard]] std::unique_ptr<Entry> begin();
  // Sets the flag of every run in progress; a run that begins later starts clear.
  void stop_all();
  // Sets the quitting flag and every registered flag.
  void quit();
  bool quitting() const { return quitting_.load(std::memory_order_seq_cst); }
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Flag> flags_;
  std::atomic<bool> quitting_{false};
};

// Writes `line` and a line feed to standard error at once.
void say_on_terminal(std::string_view line);

struct Shared {
  std::shared_ptr<NamedLock<noxel_core::app::App>> app;
  noxel_core::stop::StopLatch latch;
  fs::path dir;
  std::shared_ptr<RunStops> stops = std::make_shared<RunStops>();
  std::shared_ptr<Counter> running = std::make_shared<Counter>(0);
  // The program's long work (exports, applying a code draft): each counted in `running` while it runs.
  std::shared_ptr<Works> works = std::make_shared<Works>(running);
  // Work bound to the open project (runs, intake up to its keeping step) counts here too, beside
  // `running`: while it is not 0 no other project may be opened or made.
  std::shared_ptr<Counter> project_jobs = std::make_shared<Counter>(0);
  NamedLock<std::optional<noxel_core::preview::Preview>> preview{kPreviewLock};
  std::shared_ptr<NamedLock<noxel_core::connector::Connectors>> connectors;
  noxel_core::spend::SharedBook spend;
  noxel_core::spend::SharedBook tokens;
  std::shared_ptr<NamedLock<ToolMap>> tools;
  // Opens files, folders and addresses with the desktop and shows items in the file manager.
  std::shared_ptr<noxel_platform::opener::Opener> opener = noxel_platform::opener::desktop_opener();
  std::uint64_t swept = 0;
  // What the helpers that read documents said they entered (sources/helper_entered): the
  // program's information says from it whether they keep the person's files out.
  const noxel_core::helper_entered::Heard* confinement = &noxel_core::helper_entered::shared();
  // The desktop notices' state, read from the preference files of `dir`.
  std::shared_ptr<attention::Attention> attention{};
  // The program's quitting switch, thrown by Ctrl+C, a termination signal and Quit: a command's
  // reading (an intake's reader) watches it and ends at once. Tests hand a switch of their own.
  const noxel_core::quitting::Switch* quitting = &noxel_core::quitting::program();
  // Where a command that the stop cut short says what it left undone (the files an intake did not
  // add), under the stop's own line: standard error by default (`say_on_terminal`).
  std::function<void(std::string_view)> tell_stopped = say_on_terminal;
};

// Shared over an App of `dir`/projects with no project open, open books and empty registries:
// the pieces a caller has not made yet. Used by the setup hook and by tests.
std::shared_ptr<Shared> make_shared_state(const fs::path& dir, noxel_core::spend::SpendBook spend,
                                          noxel_core::spend::SpendBook tokens, ToolMap tools,
                                          noxel_core::connector::Connectors connectors);

// One count of the running-jobs counter, held for the guard's life: raised when made, lowered
// when dropped, whatever ends the job.
class CountedJob {
 public:
  explicit CountedJob(std::shared_ptr<Counter> counter);
  ~CountedJob();
  CountedJob(const CountedJob&) = delete;
  CountedJob& operator=(const CountedJob&) = delete;

 private:
  std::shared_ptr<Counter> counter_;
};

// A job bound to the open project: one count of `running` and one of `project_jobs`, both held for
// the guard's life.
class ProjectJob {
 public:
  explicit ProjectJob(const Shared& sh) : running_(sh.running), project_(sh.project_jobs) {}
  ProjectJob(const ProjectJob&) = delete;
  ProjectJob& operator=(const ProjectJob&) = delete;

 private:
  CountedJob running_;
  CountedJob project_;
};

// The sentence a counted job answers when its work ended by an exception.
std::string failed_task_text(std::exception_ptr failure);

// Runs `work` on a thread of the blocking pool and waits for it. Its value, or the description
// of the failure when the work ended by an exception.
template <typename F>
auto pooled(F&& work) -> noxel_core::Result<std::invoke_result_t<F&>> {
  using Value = std::invoke_result_t<F&>;
  std::packaged_task<Value()> task(std::forward<F>(work));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  try {
    if constexpr (std::is_void_v<Value>) {
      done.get();
      return {};
    } else {
      return done.get();
    }
  } catch (...) {
    return std::unexpected(failed_task_text(std::current_exception()));
  }
}

// The blocking-job routine: counts the job for as long as `work` runs on the blocking pool.
template <typename F>
auto blocking(const std::shared_ptr<Counter>& running, F&& work) -> noxel_core::Result<std::invoke_result_t<F&>> {
  CountedJob counted(running);
  return pooled(std::forward<F>(work));
}

// The commands that refuse to act while a counted job runs.
enum class BusyCheck { ArchiveProject, SetGuardrail, SetActionPolicy, StartOver, InstallUpdate };

std::string_view busy_sentence(BusyCheck check);
// The refusal when any counted job runs now; none otherwise.
std::optional<std::string> busy(const Shared& sh, BusyCheck check);

// The environment's HOME, or the empty text when it is not set.
std::string home_text();

// Appends one entry to the application log in `dir`; a failure is dropped.
void app_log(const fs::path& dir, std::string_view category, std::string_view message);
// `text` in lines the application log keeps whole (it cuts a line at 300 characters): whole
// sentences, as many a line as fit.
std::vector<std::string> log_lines(std::string_view text);

}  // namespace noxel_app
