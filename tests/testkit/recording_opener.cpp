/*
 * Stands in for a real opener by storing requests and answering from settings the test made
 * beforehand. The three start methods go through record, which stores the request and then applies
 * the set failure. One mutex guards the requests and the settings, so a test may change or read
 * them while another thread opens something.
 */
#include "testkit/recording_opener.hpp"

#include <utility>

namespace testkit {

void RecordingOpener::fail_with(std::optional<std::string> sentence) {
  std::lock_guard held(mutex_);
  failure_ = std::move(sentence);
}

void RecordingOpener::end_watched_with(std::optional<int> status) {
  std::lock_guard held(mutex_);
  watched_status_ = status;
}

void RecordingOpener::set_desktop(bool desktop) {
  std::lock_guard held(mutex_);
  desktop_ = desktop;
}

bool RecordingOpener::desktop() const {
  std::lock_guard held(mutex_);
  return desktop_;
}

std::vector<RecordingOpener::Request> RecordingOpener::requests() const {
  std::lock_guard held(mutex_);
  return requests_;
}

noxel_core::Result<void> RecordingOpener::start_open(std::string_view target,
                                                     noxel_platform::opener::Environment environment) {
  return record({Request::Kind::Open, std::string(target), environment});
}

noxel_core::Result<void> RecordingOpener::start_reveal(const std::filesystem::path& path) {
  auto recorded = record({Request::Kind::Reveal, path.string(), noxel_platform::opener::Environment::AllowList});
  // The record comes first, so a sentence set with fail_with wins over this one. The lock is
  // already released by then; desktop() takes it again, and the mutex is not recursive.
  if (recorded && !desktop()) return std::unexpected(std::string("this session has no desktop to show it on"));
  return recorded;
}

noxel_core::Result<std::optional<int>> RecordingOpener::start_open_watched(std::string_view target,
                                                                            std::chrono::milliseconds settle) {
  (void)settle;
  // No environment is passed in here, so AllowList is stored, which matters when requests are
  // compared for equality.
  if (auto recorded = record({Request::Kind::Open, std::string(target), noxel_platform::opener::Environment::AllowList});
      !recorded) {
    return std::unexpected(recorded.error());
  }
  std::lock_guard held(mutex_);
  return watched_status_;
}

noxel_core::Result<void> RecordingOpener::record(Request request) {
  std::lock_guard held(mutex_);
  requests_.push_back(std::move(request));
  // The failure is copied, not moved out, so it also answers later requests.
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace testkit
