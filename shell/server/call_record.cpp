/*
 * Calls sit in a map by id, with a queue giving their age, and one mutex guards both along with
 * the byte count. A caller claims an id with see, and finish stores the result and wakes the
 * threads blocked in await. An id that is claimed but not finished keeps its repeats waiting until
 * stopping ends the wait.
 */
#include "shell/server/call_record.hpp"

#include <algorithm>

namespace noxel_app::browser {

namespace {

constexpr std::string_view kRanBefore =
    "\"Fernhive already ran this call, and its answer is no longer kept. Reload the page to see where things stand.\"";

}  // namespace

bool call_id_valid(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

CallRecord::Sight CallRecord::see(const std::string& id, const std::string& command) {
  // Lookup and insertion share one lock, so two sendings arriving together cannot both be First.
  std::lock_guard held(mutex_);
  auto found = entries_.find(id);
  if (found != entries_.end()) return found->second.command == command ? Sight::Repeat : Sight::OtherCommand;
  entries_.emplace(id, Entry{command, false, false, {}});
  order_.push_back(id);
  trim_locked();
  return Sight::First;
}

void CallRecord::finish(const std::string& id, const GatewayAnswer& answer) {
  {
    std::lock_guard held(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    found->second.finished = true;
    found->second.kept = true;
    found->second.answer = answer;
    bytes_ += answer.body.size();
    // An answer larger than most_bytes_ on its own is dropped right here, for example one of 12
    // bytes under a limit of 10.
    trim_locked();
  }
  finished_.notify_all();
}

std::optional<GatewayAnswer> CallRecord::await(const std::string& id, const std::function<bool()>& stopping,
                                               std::chrono::milliseconds poll) {
  std::unique_lock held(mutex_);
  for (;;) {
    // Looked up afresh on each pass, since the wait releases the lock and trimming may erase the
    // entry meanwhile.
    auto found = entries_.find(id);
    if (found == entries_.end() || (found->second.finished && !found->second.kept)) {
      return GatewayAnswer{400, std::string(kRanBefore), 0};
    }
    if (found->second.finished) return found->second.answer;
    if (stopping()) return std::nullopt;
    finished_.wait_for(held, poll);
  }
}

void CallRecord::trim_locked() {
  // Answers go first, oldest first, until the rest fit; a call still running keeps its place.
  for (auto it = order_.begin(); bytes_ > most_bytes_ && it != order_.end(); ++it) {
    Entry& entry = entries_.at(*it);
    if (!entry.kept) continue;
    bytes_ -= entry.answer.body.size();
    entry.kept = false;
    entry.answer = {};
  }
  while (order_.size() > most_calls_) {
    auto found = entries_.find(order_.front());
    // A running call at the front also shields the newer ids behind it, so the queue can exceed
    // most_calls_ for a while.
    if (found != entries_.end() && !found->second.finished) break;
    if (found != entries_.end()) {
      if (found->second.kept) bytes_ -= found->second.answer.body.size();
      entries_.erase(found);
    }
    order_.pop_front();
  }
}

}  // namespace noxel_app::browser
