// The file commands behind the dispatcher: tools and preview, starting over, intake, made files.
#include <optional>
#include <string>
#include <vector>

#include "shell/commands.hpp"
#include "shell/file_commands.hpp"

namespace noxel_app {

// Registration only stores the handlers; no file work happens until a command is invoked. The
// lambdas capture nothing and reach the shared state through the context of the call, so one
// registration holds no state of its own. Each handler passes the result of its function through
// reply_of, which keeps the shape of answers in one place.
void register_file_commands(Dispatcher& dispatcher) {
  using Strings = std::vector<std::string>;
  using Maybe = std::optional<std::string>;
  dispatcher.handle("discover_tools", [](Context& cx) { return reply_of(discover_tools(*cx.sh)); });
  // Names, template types and lambda parameters line up by position: "kind" fills the first string
  // and "name" the second. Both are strings, so swapping two names still compiles but hands
  // select_tool its values the wrong way round.
  dispatcher.handle("select_tool", with_args<std::string, std::string>(
                                       {"kind", "name"}, [](Context& cx, std::string& kind, std::string& name) {
                                         return reply_of(select_tool(*cx.sh, kind, name));
                                       }));
  dispatcher.handle("deselect_tool", with_args<std::string>({"name"}, [](Context& cx, std::string& name) {
                      return reply_of(deselect_tool(*cx.sh, name));
                    }));
  dispatcher.handle("tools", [](Context& cx) { return reply_of(tools(*cx.sh)); });
  dispatcher.handle("choose_tool", with_args<std::string, std::string>(
                                       {"name", "path"}, [](Context& cx, std::string& name, std::string& path) {
                                         return reply_of(choose_tool(*cx.sh, name, path));
                                       }));
  dispatcher.handle("start_preview", [](Context& cx) { return reply_of(start_preview(*cx.sh)); });
  dispatcher.handle("reveal_code", [](Context& cx) { return reply_of(reveal_code(*cx.sh)); });
  // The fourth name, "sourceIds", pairs with Strings, so it is read as a list of strings while the
  // three before it are single strings.
  dispatcher.handle("create_project_from",
                    with_args<std::string, std::string, std::string, Strings>(
                        {"from", "name", "brief", "sourceIds"},
                        [](Context& cx, std::string& from, std::string& name, std::string& brief, Strings& ids) {
                          return reply_of(create_project_from(*cx.sh, from, name, brief, ids));
                        }));

  dispatcher.handle("add_source_path", with_args<std::string>({"path"}, [](Context& cx, std::string& path) {
                      return reply_of(add_source_path(*cx.sh, path));
                    }));
  dispatcher.handle("add_source_url", with_args<std::string>({"url"}, [](Context& cx, std::string& url) {
                      return reply_of(add_source_url(*cx.sh, url));
                    }));
  // Bytes do not come as named arguments, so with_args is left out: the handler passes on the body
  // and headers of the call itself.
  dispatcher.handle("add_source_bytes", [](Context& cx) {
    return reply_of(add_source_bytes(*cx.sh, cx.call->body, cx.call->headers));
  });

  dispatcher.handle("final_files", [](Context& cx) { return reply_of(final_files(*cx.sh)); });
  // The two steps are optional, the subtitle is a plain string. Both steps share one type, so
  // their order in the name list alone decides which is the document and which the deck.
  dispatcher.handle("export_client_files",
                    with_args<Maybe, Maybe, std::string>(
                        {"documentStep", "deckStep", "subtitle"},
                        [](Context& cx, Maybe& document, Maybe& deck, std::string& subtitle) {
                          return reply_of(export_client_files(*cx.sh, document, deck, subtitle));
                        }));
  // Callers send this as "runInstructions"; the parameter name is local and can change freely, the
  // quoted one cannot.
  dispatcher.handle("export_package", with_args<std::string>({"runInstructions"}, [](Context& cx, std::string& note) {
                      return reply_of(export_package(*cx.sh, note));
                    }));
  dispatcher.handle("export_run_report", [](Context& cx) { return reply_of(export_run_report(*cx.sh)); });
  dispatcher.handle("open_export", with_args<std::string>({"path"}, [](Context& cx, std::string& path) {
                      return reply_of(open_export(*cx.sh, path));
                    }));
  dispatcher.handle("reveal_export", with_args<std::string>({"path"}, [](Context& cx, std::string& path) {
                      return reply_of(reveal_export(*cx.sh, path));
                    }));
}

}  // namespace noxel_app
