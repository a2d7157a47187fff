#include "shell/works.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/text.hpp"

// A test seam, weak and defined by nothing in the shipped program: told when an ask joins the work
// of its kind that is at work.
extern "C" void noxel_work_joined(const char* kind) __attribute__((weak));

namespace noxel_app {

namespace {

// How many ended works of all projects are kept for the screens that come back.
constexpr std::size_t kMostKept = 64;

std::string sentence_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("The work stopped: {}", e.what());
  } catch (...) {
    return "The work stopped";
  }
}

}  // namespace

json::Value Work::view() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["kind"] = kind;
  out["key"] = key;
  out["state"] = state;
  if (state == "made") out["answer"] = answer;
  if (state == "refused" || state == "stopped") out["error"] = error;
  return out;
}

json::Value work_event(const Work& work) {
  json::Value event = work.view();
  event["project"] = noxel_core::text::valid_utf8(work.project.filename().string());
  return event;
}

Works::Works(std::shared_ptr<std::atomic<std::uint64_t>> running, Start start)
    : running_(std::move(running)), start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

Works::Begun Works::begin(const fs::path& project, std::string_view kind, std::string key, Run run,
                          std::shared_ptr<void> hold) {
  Work made;
  Told told;
  {
    std::lock_guard held(mutex_);
    for (const auto& [id, work] : works_) {
      if (work.at_work() && work.project == project && work.kind == kind && work.key == key) {
        if (noxel_work_joined) noxel_work_joined(work.kind.c_str());
        return {work, true};
      }
    }
    made.id = fmt::format("w{}", ++next_);
    made.kind = std::string(kind);
    made.key = std::move(key);
    made.project = project;
    made.state = "working";
    made.begun = noxel_core::clock::now();
    works_[made.id] = made;
    order_.push_back(made.id);
    running_->fetch_add(1);
    told = told_;
  }
  tell(told, made);
  try {
    start_([this, id = made.id, run = std::move(run), hold = std::move(hold)]() mutable {
      noxel_core::Result<json::Value> answer = std::unexpected(std::string());
      bool stopped = false;
      try {
        answer = run();
      } catch (...) {
        answer = std::unexpected(sentence_of(std::current_exception()));
        stopped = true;
      }
      // What the work held goes before its end is told: a page told that it ended finds it let go.
      hold.reset();
      end(id, std::move(answer), stopped);
    });
  } catch (...) {
    end(made.id, std::unexpected(sentence_of(std::current_exception())), true);
  }
  return {made, false};
}

void Works::end(const std::string& id, noxel_core::Result<json::Value> answer, bool stopped) {
  Work ended;
  Told told;
  {
    std::lock_guard held(mutex_);
    auto found = works_.find(id);
    if (found == works_.end()) return;
    Work& work = found->second;
    if (answer) {
      work.state = "made";
      work.answer = std::move(*answer);
    } else {
      work.state = stopped ? "stopped" : "refused";
      work.error = std::move(answer.error());
    }
    work.ended = noxel_core::clock::now();
    ended = work;
    untold_.insert(id);
    told = told_;
  }
  // Every record says it ended from here on (a new ask begins new work); whoever waits for the end
  // (`wait`) wakes once the page has been told.
  tell(told, ended);
  {
    std::lock_guard held(mutex_);
    untold_.erase(id);
    // The oldest ended records go first once more are kept than the screens need.
    std::size_t kept = 0;
    for (const auto& each : order_) kept += works_.at(each).at_work() ? 0 : 1;
    for (auto at = order_.begin(); kept > kMostKept && at != order_.end();) {
      if (works_.at(*at).at_work() || untold_.contains(*at)) {
        ++at;
        continue;
      }
      works_.erase(*at);
      at = order_.erase(at);
      --kept;
    }
    running_->fetch_sub(1);
  }
  ended_.notify_all();
}

void Works::tell(const Told& told, const Work& work) {
  if (!told) return;
  try {
    told(work);
  } catch (...) {
    // A page that could not be told asks for the work's record when it comes back.
  }
}

Work Works::wait(const std::string& id) {
  std::unique_lock held(mutex_);
  ended_.wait(held, [&] {
    auto found = works_.find(id);
    return found == works_.end() || (!found->second.at_work() && !untold_.contains(id));
  });
  auto found = works_.find(id);
  if (found != works_.end()) return found->second;
  Work gone;
  gone.id = id;
  gone.state = "stopped";
  gone.error = "The work stopped";
  return gone;
}

std::optional<Work> Works::find(const std::string& id) const {
  std::lock_guard held(mutex_);
  auto found = works_.find(id);
  if (found == works_.end()) return std::nullopt;
  return found->second;
}

std::vector<Work> Works::of(const fs::path& project) const {
  std::lock_guard held(mutex_);
  std::vector<Work> out;
  for (const auto& id : order_) {
    const Work& work = works_.at(id);
    if (work.project == project) out.push_back(work);
  }
  return out;
}

void Works::on_change(Told told) {
  std::lock_guard held(mutex_);
  told_ = std::move(told);
}

}  // namespace noxel_app
