// An opener that starts nothing: it records each request, and can be told to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opener.hpp"

namespace testkit {

class RecordingOpener final : public noxel_platform::opener::Opener {
 public:
  struct Request {
    enum class Kind { Open, Reveal };
    Kind kind = Kind::Open;
    std::string target;  // the address or the path, as given
    noxel_platform::opener::Environment environment = noxel_platform::opener::Environment::AllowList;

    bool operator==(const Request&) const = default;
  };

  // Every later request fails with `sentence` (none: they succeed again). A failed request is
  // still recorded.
  void fail_with(std::optional<std::string> sentence);
  // How a later watched open's opener ends: its exit status, or none while it still runs (the
  // default).
  void end_watched_with(std::optional<int> status);
  std::vector<Request> requests() const;
  // Whether the session it stands for has a desktop (it has one by default). Without one, a reveal
  // is recorded and fails as the desktop's does when no file manager answers.
  void set_desktop(bool desktop);

 protected:
  noxel_core::Result<void> start_open(std::string_view target,
                                      noxel_platform::opener::Environment environment) override;
  noxel_core::Result<void> start_reveal(const std::filesystem::path& path) override;
  noxel_core::Result<std::optional<int>> start_open_watched(std::string_view target,
                                                            std::chrono::milliseconds settle) override;
  bool desktop() const override;

 private:
  noxel_core::Result<void> record(Request request);

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<std::string> failure_;
  std::optional<int> watched_status_;
  bool desktop_ = true;
};

}  // namespace testkit
