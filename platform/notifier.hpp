// Desktop notices on Linux through the freedesktop notification service, reached with libnotify.
//
// Every notice carries a number of the program's own; a later notice with the same number replaces
// the earlier one on the screen. Clicking a notice (its "default" action) calls the click handler,
// on the notifier's own thread. The notifier runs a GLib main loop of its own on that thread, so
// clicks arrive whatever else the program runs; every library call is made there.
//
// Making a notifier never fails and asks nothing of the service: with no session bus or no
// notification service, each request fails with the library's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace noxel_platform::notices {

class Notifier {
 public:
  explicit Notifier(std::string app_name);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The handler of a click on any notice; replaces the earlier one.
  void on_click(std::function<void()> handler);

  // Shows a notice and waits until the service has taken it or refused it.
  noxel_core::Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace noxel_platform::notices
