// The desktop window: a single-instance GTK application ("app.fernhive.mac") whose window "main"
// shows the embedded front end in a WebKit view.
//
// The shell keeps the window's life (the application, the window and its view, the program's
// handlers, the tray, desktop notices and quitting) and wires its parts, each a unit of its own:
// the page's two URI schemes (schemes.hpp: the page on "app", the page's calls on "ipc", handed to
// the gateway), the channel messages on their way back to the page (channels.hpp), files dragged
// onto the view from outside as "drag-drop" events (drop_target.hpp over drops.hpp) and the
// application menu (menu.hpp).
//
// Every GTK and WebKit call runs on the GTK thread: the thread that opened the shell and runs it.
// The shell's methods may be called from any thread; they pass their work to the GTK thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/gtk/drops.hpp"
#include "shell/startup.hpp"
#include "shell/window_shell.hpp"

namespace noxel_app {

class GtkWindowShell final : public WindowShell {
 public:
  struct Impl;

  ~GtkWindowShell() override;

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
  Result<void> unminimize(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) const override;
  std::optional<bool> is_visible(std::string_view label) const override;
  void send(std::uint64_t channel, json::Value message) override;
  void emit(std::string_view event, json::Value payload) override;
  Result<void> set_menu(MenuBar menu) override;
  void on_notice_click(std::function<void()> handler) override;
  Result<void> start_tray(std::vector<TrayEntry> entries) override;
  void on_tray(MenuHandler handler) override;
  void set_tray_text(std::string_view id, std::string text) override;
  void every(std::chrono::milliseconds period, std::function<void()> turn) override;
  Result<void> notify(std::uint32_t id, std::string_view title, std::string_view body) override;
  fs::path resource_folder() const override;
  // The default icon as PNG bytes.
  std::string default_icon() const override;
  void exit(int code) override;

  // Runs the application's main loop until an exit went through; gives its code.
  int run();

  // Sends a drop event of files dragged onto the view to the page's listeners.
  void emit_drop(const drops::DropEvent& event);

  // For tests on a display: the GtkApplication, the GtkWindow and the WebKitWebView (GTK thread).
  void* application() const;
  void* window() const;
  void* web_view() const;

 private:
  friend std::expected<std::shared_ptr<GtkWindowShell>, int> open_gtk_shell(const AppContext&, int, char**,
                                                                            const std::function<void()>&);
  friend std::expected<OpenedShell, int> open_window_shell(const AppContext&, int, char**,
                                                           const std::function<void()>&);
  explicit GtkWindowShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens the window: GTK started over the program's arguments, the application registered, the
// window built and its page loading. Gives exit code 1 when there is no display (with one line on
// standard error) and 0 when another instance runs (it was asked to show its window).
// `before_window` runs once no other instance took the launch, before the web view (whose data
// manager keeps its files in the data folder) and the window are built: the program's claim of its
// data folder.
std::expected<std::shared_ptr<GtkWindowShell>, int> open_gtk_shell(const AppContext& context, int argc, char** argv,
                                                                   const std::function<void()>& before_window = {});

// The same as a `ShellOpener`, for the program's `main`.
std::expected<OpenedShell, int> open_window_shell(const AppContext& context, int argc, char** argv,
                                                  const std::function<void()>& claim);

}  // namespace noxel_app
