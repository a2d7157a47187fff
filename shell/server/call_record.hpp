// The answers of the page's recent calls, by the id each call carries, so that a call the page sends
// again (its connection closed before the answer came back) is answered from here and never runs
// twice.
//
// The first sight of an id runs the call; every later sight waits for that run's answer and gets it
// as it was. An id is kept for the last `calls` calls; the answers themselves for as many as fit in
// `answer_bytes`, newest first. A repeat whose answer was let go is told that the call already ran.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gateway.hpp"

namespace noxel_app::browser {

// A call's id: 32 hexadecimal digits, made by the page.
bool call_id_valid(std::string_view id);

class CallRecord {
 public:
  explicit CallRecord(std::size_t calls = 4096, std::size_t answer_bytes = std::size_t{8} << 20)
      : most_calls_(calls), most_bytes_(answer_bytes) {}

  enum class Sight { First, Repeat, OtherCommand };
  // Records the call `id` of `command`: its first sight (run it, then `finish`), a repeat of the
  // same command (`await` its answer), or an id already used by another command (refused).
  Sight see(const std::string& id, const std::string& command);
  // The answer of a first sight.
  void finish(const std::string& id, const GatewayAnswer& answer);
  // The answer of the call `id`, once its first sight finished: the recorded answer; a refusal
  // when it is no longer kept; none when `stopping` says so first (checked every `poll`).
  std::optional<GatewayAnswer> await(const std::string& id, const std::function<bool()>& stopping,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(200));

 private:
  struct Entry {
    std::string command;
    bool finished = false;
    bool kept = false;  // the answer is still here
    GatewayAnswer answer;
  };
  void trim_locked();

  const std::size_t most_calls_;
  const std::size_t most_bytes_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;  // ids, oldest first
  std::size_t bytes_ = 0;          // of the kept answers
};

}  // namespace noxel_app::browser
