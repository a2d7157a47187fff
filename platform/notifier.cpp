/*
 * Gives every libnotify call to one thread that runs its own GLib loop. Work from other threads is
 * wrapped by on_loop into a job, queued on the loop's context, and the caller blocks on a future
 * until the job has run. notify copies its text into such a job, which makes or updates a notice
 * in `shown`. Clicks travel the other way, from the library's callback to the handler kept under
 * click_mutex.
 */
#include "platform/notifier.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace noxel_platform::notices {

struct Notifier::Loop {
  std::string app_name;
  GMainContext* context = nullptr;
  GMainLoop* main_loop = nullptr;
  std::thread thread;

  std::mutex click_mutex;
  std::function<void()> click;

  // Owned by the loop's thread only: our numbers to the library's notices (each keeps the
  // service's id, so showing it again replaces the earlier one).
  std::map<std::uint32_t, NotifyNotification*> shown;

  // Runs `work` on the loop's thread and waits for it.
  template <typename F>
  auto on_loop(F work) -> decltype(work()) {
    using Value = decltype(work());
    struct Job {
      F work;
      std::promise<Value> done;
    };
    auto* job = new Job{std::move(work), {}};
    auto answer = job->done.get_future();
    // A caller that is already on the loop's thread, such as a click handler calling notify, has
    // its job run at once by GLib, so the wait below cannot block on itself. Other jobs are
    // queued, even before the loop has started. The destroy callback frees the job; the future
    // keeps its answer.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if constexpr (std::is_void_v<Value>) {
            j->work();
            j->done.set_value();
          } else {
            j->done.set_value(j->work());
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return answer.get();
  }

  void run() {
    // libnotify's D-Bus signals are delivered to the context that is the thread's default when it
    // connects, so this must come before any notice is made.
    g_main_context_push_thread_default(context);
    notify_init(app_name.c_str());
    g_main_loop_run(main_loop);
    for (auto& [id, notice] : shown) g_object_unref(notice);
    shown.clear();
    notify_uninit();
    g_main_context_pop_thread_default(context);
  }

  static void action_invoked(NotifyNotification*, char* action, gpointer data) {
    if (action == nullptr || std::string_view(action) != "default") return;
    auto* self = static_cast<Loop*>(data);
    std::function<void()> handler;
    {
      // The handler is copied out and called without the lock, so it may call on_click itself
      // without a deadlock.
      std::lock_guard hold(self->click_mutex);
      handler = self->click;
    }
    if (handler) handler();
  }

  noxel_core::Result<void> show(std::uint32_t id, const std::string& title, const std::string& body) {
    NotifyNotification* notice = nullptr;
    if (auto found = shown.find(id); found != shown.end()) {
      notice = found->second;
      notify_notification_update(notice, title.c_str(), body.c_str(), nullptr);
    } else {
      notice = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      notify_notification_add_action(notice, "default", "Open", &Loop::action_invoked, this, nullptr);
      // Kept even when showing fails below: the next request with this number then updates the
      // same notice, whose action is already in place.
      shown.emplace(id, notice);
    }
    GError* failure = nullptr;
    if (notify_notification_show(notice, &failure)) return {};
    std::string text = failure != nullptr && failure->message != nullptr ? failure->message
                                                                         : "the notification service did not answer";
    if (failure != nullptr) g_error_free(failure);
    return std::unexpected(std::move(text));
  }
};

Notifier::Notifier(std::string app_name) : loop_(std::make_unique<Loop>()) {
  loop_->app_name = std::move(app_name);
  loop_->context = g_main_context_new();
  loop_->main_loop = g_main_loop_new(loop_->context, FALSE);
  // Started last, because run() reads the name, context and loop set above.
  loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
}

Notifier::~Notifier() {
  // Quitting as a job means it runs inside the running loop. A direct call could come before
  // g_main_loop_run and be lost, and the join would then wait forever.
  loop_->on_loop([loop = loop_.get()] { g_main_loop_quit(loop->main_loop); });
  loop_->thread.join();
  g_main_loop_unref(loop_->main_loop);
  g_main_context_unref(loop_->context);
}

void Notifier::on_click(std::function<void()> handler) {
  std::lock_guard hold(loop_->click_mutex);
  loop_->click = std::move(handler);
}

noxel_core::Result<void> Notifier::notify(std::uint32_t id, std::string_view title, std::string_view body) {
  return loop_->on_loop([loop = loop_.get(), id, title = std::string(title), body = std::string(body)] {
    return loop->show(id, title, body);
  });
}

}  // namespace noxel_platform::notices
