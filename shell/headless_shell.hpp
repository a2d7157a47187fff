// A window shell without a screen: it keeps its windows, menu, tray texts, notifications and
// channel messages in memory, delivers calls and events when asked to, and ends its run loop when
// an exit goes through. The tests drive the program through it, and the program runs on it until
// the windowed shell is in place.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "shell/window_shell.hpp"

namespace noxel_app {

class HeadlessShell final : public WindowShell {
 public:
  struct Window {
    bool visible = true;
    bool focused = false;
  };

  // A live shell runs its background turns on threads of their own (the browser mode); otherwise
  // they run only when `tick` is called (tests).
  explicit HeadlessShell(bool live = false);
  ~HeadlessShell() override;

  void on_invoke(InvokeHandler handler) override;
  void on_window(WindowHandler handler) override;
  void on_run(RunHandler handler) override;
  void on_menu(MenuHandler handler) override;
  void manage(std::shared_ptr<void> state) override;
  std::shared_ptr<void> managed() const override;
  bool has_window(std::string_view label) const override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  void send(std::uint64_t channel, json::Value message) override;
  void emit(std::string_view event, json::Value payload) override;
  Result<void> set_menu(MenuBar menu) override;
  void on_notice_click(std::function<void()> handler) override;
  Result<void> start_tray(std::vector<TrayEntry> entries) override;
  void on_tray(MenuHandler handler) override;
  void set_tray_text(std::string_view id, std::string text) override;
  void every(std::chrono::milliseconds period, std::function<void()> turn) override;
  Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body) override;
  std::optional<bool> is_focused(std::string_view label) const override;
  std::optional<bool> is_visible(std::string_view label) const override;
  fs::path resource_folder() const override;
  std::string default_icon() const override;
  void exit(int code) override;

  // ---- driving it ----

  // Hands a call to the invoke handler; a name it does not handle is rejected with
  // "Command {} not found".
  void deliver(Call call);
  // Hands a call to the invoke handler; false (and nothing answered) for a name it does not handle.
  bool offer(Call call);
  // Calls `name` with `args` and gives the future answer.
  std::shared_ptr<std::optional<Reply>> invoke(std::string name, json::Value args = json::Value::object());
  // Waits until the call's answer arrived (at most `seconds`); whether it did.
  bool wait_answer(const std::shared_ptr<std::optional<Reply>>& slot, double seconds = 10) const;

  void close_window(std::string_view label);
  void request_exit(std::optional<int> code);
  void reopen();
  void menu_event(std::string_view id);

  // Blocks until an exit went through and gives its code.
  int run();
  // The exit code once an exit went through (waits at most `seconds`).
  std::optional<int> wait_exit(double seconds) const;

  std::optional<Window> window(std::string_view label) const;

  // The notices requested so far (id, title, body); while `refuse_notices` is set a request fails.
  struct Notice {
    std::uint32_t id;
    std::string title;
    std::string body;
  };
  std::vector<Notice> notices() const;
  void refuse_notices(bool refuse);
  // Where notices go on from here (the desktop's notification service, for a live shell); a
  // failure there is the request's failure.
  using NoticeSink = std::function<Result<void>(std::uint32_t id, std::string_view title, std::string_view body)>;
  void send_notices_to(NoticeSink sink);
  // A click on a notice; a choice in the tray's menu.
  void click_notice();
  void tray_event(std::string_view id);
  // The tray's entries, with their current texts; none before the tray started.
  std::optional<std::vector<TrayEntry>> tray() const;
  // Runs every background turn once, in the order they were given.
  void tick();
  std::optional<MenuBar> menu() const;
  // The channel messages sent so far, while they are kept here (no `send_to`).
  std::vector<std::pair<std::uint64_t, json::Value>> sent() const;
  // Where channel messages go on from here instead of being kept (the browser mode's gateway).
  using ChannelSink = std::function<void(std::uint64_t channel, const json::Value& message)>;
  void send_to(ChannelSink sink);
  // The program's events emitted so far, while they are kept here (no `emit_to`).
  std::vector<std::pair<std::string, json::Value>> emitted() const;
  // Where the program's events go on from here instead of being kept (the browser mode's gateway).
  using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;
  void emit_to(EventSink sink);

 private:
  Result<void> change_window(std::string_view label, const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  InvokeHandler invoke_;
  WindowHandler window_handler_;
  RunHandler run_handler_;
  MenuHandler menu_handler_;
  std::shared_ptr<void> state_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<MenuBar> menu_;
  std::optional<std::vector<TrayEntry>> tray_;
  MenuHandler tray_handler_;
  std::function<void()> click_handler_;
  std::vector<std::function<void()>> turns_;
  bool live_ = false;
  bool ending_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::uint64_t, json::Value>> sent_;
  std::optional<int> exit_code_;
  std::vector<Notice> notices_;
  bool refuse_notices_ = false;
  NoticeSink notice_sink_;
  ChannelSink channel_sink_;
  std::vector<std::pair<std::string, json::Value>> emitted_;
  EventSink event_sink_;
};

}  // namespace noxel_app
