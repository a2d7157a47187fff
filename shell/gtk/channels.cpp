/*
 * Carries channel messages from any thread to the page through a queue that the GTK thread
 * empties. The first message to find no drain pending posts an idle turn, and later ones join it.
 * The drain drops messages whose route is no longer current, and committing a page moves the route
 * on by one.
 */
#include "shell/gtk/channels.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/gtk/main_loop.hpp"
#include "util/json.hpp"

namespace noxel_app {

namespace json = noxel_core::json;

struct PageChannels::State {
  struct Queued {
    std::uint64_t route;
    std::uint64_t channel;
    std::uint64_t sequence;
    std::string text;
  };

  std::atomic<std::uint64_t> route{1};
  WebKitWebView* view = nullptr;  // GTK thread only
  std::mutex queue_mutex;
  std::vector<Queued> queued;
  bool drain_scheduled = false;

  void drain() {
    std::vector<Queued> batch;
    {
      // The flag is cleared under the same lock as the swap, so a message queued just after it
      // schedules a drain of its own.
      std::lock_guard hold(queue_mutex);
      batch.swap(queued);
      drain_scheduled = false;
    }
    const std::uint64_t current = route.load();
    json::Value messages = json::Value::array();
    for (auto& item : batch) {
      if (item.route != current) continue;
      messages.push_back(json::Value::array({item.channel, item.sequence, std::move(item.text)}));
    }
    if (messages.empty() || view == nullptr) return;
    // Bytes that are not valid UTF-8 are replaced, where the default error handler would throw.
    std::string script = "window.__FERNHIVE_BRIDGE__.__deliver(" +
                         messages.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

PageChannels::PageChannels() : state_(std::make_shared<State>()) {}

void PageChannels::attach(WebKitWebView* view) { state_->view = view; }

std::uint64_t PageChannels::route() const { return state_->route.load(); }

// The first call returns 1, the route that ended, and leaves 2 as the current one.
std::uint64_t PageChannels::next_page() { return state_->route.fetch_add(1); }

void PageChannels::enqueue(std::uint64_t route, std::uint64_t channel, std::uint64_t sequence, std::string text) {
  bool schedule = false;
  {
    std::lock_guard hold(state_->queue_mutex);
    state_->queued.push_back({route, channel, sequence, std::move(text)});
    schedule = !state_->drain_scheduled;
    state_->drain_scheduled = true;
  }
  if (schedule) {
    gtk_idle([weak = std::weak_ptr<State>(state_)] {
      if (auto held = weak.lock()) held->drain();
    });
  }
}

}  // namespace noxel_app
