// Hooks on the code_review test seams, for the tests of code drafts and of those who use them.
// The test kit defines the seams (noxel_code_git_starting, noxel_code_turn_waiting) and these
// hooks once (testkit/code_seams.cpp), for every test program that sets them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace noxel_core::code_review::testing {

// Called before each git command starts, on the thread that runs it, with the folder it runs in
// and the git command's name ("status", "worktree", ...); it may hold the command there.
extern std::function<void(const std::string& folder, const std::string& command)> on_git;
// Called when a code command must wait for the turn another command holds, with the project folder.
extern std::function<void(const std::string& project)> on_turn_waiting;

// Clears both hooks when it goes, however the test ends.
struct Hooks {
  Hooks() = default;
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;
  ~Hooks() {
    on_git = nullptr;
    on_turn_waiting = nullptr;
  }
};

// A latch one thread raises and another waits on. The wait is for the event; its deadline of
// minutes is reached only by a test that fails, which then fails instead of hanging.
class Latch {
 public:
  void raise() {
    std::lock_guard held(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // Whether it was raised.
  bool wait() {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, std::chrono::minutes(2), [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard held(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace noxel_core::code_review::testing
