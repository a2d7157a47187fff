// Long work of the program: the final files, client files, the export package, the run report and
// applying a code draft. Each is the program's, not the page's: it runs on a thread of its own,
// counted as a running job, and is known by a record every screen can read (`of`): what it is, the
// project it began in, and its state, "working" until it ends "made" (with its answer), "refused"
// (with the sentence) or "stopped" (it ended by a fault, or the program stopped it). Work asked for
// again while the same work (the same kind and key, in the same project) is at work joins it: both
// asks have one record and one answer. Each change of a record is told (`on_change`), so a page that
// asked once is told when the work ends instead of holding a call open for its length.
//
// The records of ended work are kept a while (the newest few of each project), so a screen that
// comes back, or a page that reloads, finds how its work ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

namespace fs = std::filesystem;
namespace json = noxel_core::json;

inline constexpr std::string_view kWorksLock = "works lock";

struct Work {
  std::string id;        // "w1", "w2", … in the order begun
  std::string kind;      // "final_files", "client_files", "package", "run_report", "apply_code"
  std::string key;       // what tells two works of one kind apart ("" when one at a time)
  fs::path project;      // the folder of the project it began in
  std::string state;     // "working", "made", "refused", "stopped"
  json::Value answer;    // made: what the work answered
  std::string error;     // refused, stopped: the sentence
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;

  bool at_work() const { return state == "working"; }
  // {id, kind, key, state, answer?, error?}: what a page is told of it.
  json::Value view() const;
};

// What the page is told of a change of `work`: its view with the name of its project ("project").
json::Value work_event(const Work& work);

class Works {
 public:
  using Run = std::function<noxel_core::Result<json::Value>()>;
  using Told = std::function<void(const Work&)>;
  // Starts a thread running `work`; the default starts a detached std::thread.
  using Start = std::function<void(std::function<void()> work)>;

  // `running` counts each work for as long as it runs (the program's count of running jobs).
  explicit Works(std::shared_ptr<std::atomic<std::uint64_t>> running, Start start = {});

  // Begins `run` for `project` unless work of `kind` and `key` is at work for it: then that work is
  // joined. Gives the record as it stands, and whether it was joined.
  struct Begun {
    Work work;
    bool joined = false;
  };
  // `hold` is kept for as long as the work runs (a count that keeps another project from being
  // opened meanwhile, say); a joining ask's is let go at once.
  Begun begin(const fs::path& project, std::string_view kind, std::string key, Run run,
              std::shared_ptr<void> hold = nullptr);

  // Waits until the work `id` ends; its record. A work not known ends at once as "stopped".
  Work wait(const std::string& id);

  // The work known by `id`, in whichever project.
  std::optional<Work> find(const std::string& id) const;

  // The work of `project`: at work, and the newest ended ones, oldest first.
  std::vector<Work> of(const fs::path& project) const;

  // Told with the record each time a work begins or ends; on the work's thread, outside the lock.
  void on_change(Told told);

 private:
  void end(const std::string& id, noxel_core::Result<json::Value> answer, bool stopped);
  static void tell(const Told& told, const Work& work);

  std::shared_ptr<std::atomic<std::uint64_t>> running_;
  Start start_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t next_ = 0;
  std::map<std::string, Work> works_;
  std::deque<std::string> order_;  // ids, oldest first
  std::set<std::string> untold_;   // ended, and the page not told yet
  Told told_;
};

}  // namespace noxel_app
