/*
 * Binds the program-level commands, from notifications and preflight to links, the log and
 * updates, to handlers on a Dispatcher. A handler gets a Context, whose sh leads to the shell's
 * folder and shared state and whose app leads to the running application, and leaves the real work
 * to a free function. What comes back becomes the Reply: statuses are written as JSON, and errors
 * are wrapped as a json::Value in std::unexpected. Handlers with arguments go through with_args,
 * which pairs the argument keys with the lambda's parameter types.
 */
#include <string>

#include <chrono>

#include "code/running_code.hpp"
#include "shell/attention.hpp"
#include "shell/commands.hpp"
#include "shell/context.hpp"
#include "shell/program_info.hpp"
#include "shell/routes.hpp"
#include "util/clock.hpp"

namespace noxel_app {

void register_program_commands(Dispatcher& dispatcher) {
  dispatcher.handle("attention_status", with_args<std::optional<bool>>({"takeOpen"}, [](Context& cx, std::optional<bool> take) -> Reply {
                      // A missing takeOpen counts as false, so a plain status request and an
                      // explicit false behave the same.
                      return json::written(attention::to_json(attention::attention_status(*cx.sh->attention, take.value_or(false))));
                    }));
  dispatcher.handle("set_notifications", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto status = attention::set_notifications(cx.sh->dir, *cx.sh->attention, on);
                      // The status may be dereferenced only after this check; on failure the page
                      // gets the error in place of a status.
                      if (!status) return std::unexpected(json::Value(status.error()));
                      return json::written(attention::to_json(*status));
                    }));
  dispatcher.handle("set_notification_names", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto status = attention::set_notification_names(cx.sh->dir, *cx.sh->attention, on);
                      if (!status) return std::unexpected(json::Value(status.error()));
                      return json::written(attention::to_json(*status));
                    }));
  dispatcher.handle("test_notification", [](Context& cx) -> Reply {
    // The desk is a local built over the application for this one call, so nothing may keep a
    // reference to it afterwards.
    attention::ShellDesk desk(*cx.app);
    return reply_of(attention::test_notification(desk, *cx.sh->attention));
  });
  dispatcher.handle("notify_run", with_args<std::string>({"outcome"}, [](Context& cx, const std::string& outcome) -> Reply {
                      attention::ShellDesk desk(*cx.app);
                      return reply_of(attention::notify_run(desk, *cx.sh, *cx.sh->attention, outcome,
                                                            std::chrono::steady_clock::now()));
                    }));
  dispatcher.handle("app_info", [](Context& cx) -> Reply { return app_info(*cx.sh, kVersion); });
  dispatcher.handle("open_link", with_args<std::string>({"link"}, [](Context& cx, const std::string& link) -> Reply {
                      return reply_of(open_link(link, cx.app->resource_folder(), opener_of(*cx.sh)));
                    }));
  dispatcher.handle("export_log", [](Context& cx) -> Reply {
    return reply_of(export_log(cx.sh->dir, kVersion, noxel_core::clock::now(), opener_of(*cx.sh)));
  });
  dispatcher.handle("preflight", [](Context& cx) -> Reply {
    // The pointer is copied so that the closure captures it by value and holds no reference to cx.
    auto sh = cx.sh;
    auto checked = blocking(sh->running, [sh] {
      // The search finishes before with() is entered, so the callback there only has to move the
      // finished map into place.
      auto found = find_tools(sh->dir);
      sh->tools->with([&](ToolMap& tools) { tools = std::move(found); });
      return preflight_checks(sh->dir);
    });
    if (!checked) return std::unexpected(json::Value(checked.error()));
    // Runs after the new tool map is stored, and is skipped when the blocking call gives an error.
    refresh_runnable(*sh);
    return std::move(*checked);
  });
  dispatcher.handle("write_stress_report", with_args<AnyJson>({"report"}, [](Context&, const AnyJson& report) -> Reply {
                      return reply_of(write_stress_report(report.value));
                    }));
  dispatcher.handle("check_update", [](Context&) -> Reply { return check_update(); });
  dispatcher.handle("install_update", [](Context& cx) -> Reply {
    // There is no success path: the reply is an error carrying the refusal built from the shell's
    // state.
    return std::unexpected(json::Value(install_update_refusal(*cx.sh)));
  });
  dispatcher.handle("keynote_installed", [](Context&) -> Reply { return keynote_installed(); });
  dispatcher.handle("set_running_code", with_args<bool>({"on"}, [](Context& cx, bool on) -> Reply {
                      auto stored = noxel_core::running_code::set(cx.sh->dir, on);
                      if (!stored) return std::unexpected(json::Value(stored.error()));
                      // Echoes the requested value, and only once it has been stored.
                      return on;
                    }));
}

}  // namespace noxel_app
