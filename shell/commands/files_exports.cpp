// The made files. The making commands are counted jobs on the blocking pool: each finds Typst,
// reads what its files need under the app lock, makes them without it (app::ExportWork) and takes
// the lock again only to put them in place and answer, so every view answers meanwhile. The two
// viewing commands accept only what lies inside the open project's `exports` folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/app.hpp"
#include "code/code_review.hpp"
#include "documents/clientfiles.hpp"
#include "platform/opener.hpp"
#include "shell/commands/files.hpp"
#include "shell/commands/files_internal.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"

namespace noxel_app {

namespace {

namespace app = noxel_core::app;
namespace clientfiles = noxel_core::clientfiles;

// The Keynote deck needs Keynote, which this system never has at this place.
constexpr std::string_view kKeynoteApp = "/Applications/Keynote.app";
// How long "Open" listens for the opener's end: one that finds no application ends well within
// it; one still running by then has handed the file to an application.
constexpr std::chrono::seconds kOpenSettle{5};

clientfiles::Tools found_file_tools(const fs::path& home) {
  clientfiles::Tools found = clientfiles::Tools::detect(home);
  auto app = noxel_core::fd::status(fs::path(kKeynoteApp));
  found.keynote = app && S_ISDIR(app->st_mode);
  return found;
}

// Whose turn `begin` reads in besides the app lock's.
enum class Reads { Lock, Repository };

// How many times a read in the repository's turn is tried when another project was opened between
// the turn and the lock.
constexpr int kMostTurnTries = 3;

using Begin = std::function<Result<app::ExportWork>(app::App&, const clientfiles::Tools&)>;

// The making itself, on the work's thread: finds the tools without the lock, reads what the files
// need under it (`begin`), then makes them without it and takes it again to place them. What reads
// the project's code reads it in the repository's turn (taken before the app lock, as every code
// command takes it), so that no git of a code command writes the code meanwhile: an apply is read
// whole, its commit and its record with its files, or not at all.
Result<json::Value> make(const std::shared_ptr<Shared>& sh, const fs::path& project, const Begin& begin, Reads reads) {
  clientfiles::Tools found = found_file_tools(file_commands_home());
  auto work = [&]() -> Result<app::ExportWork> {
    for (int tries = 1;; ++tries) {
      std::optional<noxel_core::code_review::Turn> turn;
      if (reads == Reads::Repository) turn.emplace(project);
      bool elsewhere = false;
      auto begun = sh->app->with([&](app::App& a) -> Result<app::ExportWork> {
        auto now_open = a.project_root();
        if (now_open && *now_open != project) {
          elsewhere = true;
          return std::unexpected(std::string(app::kElsewhere));
        }
        return begin(a, found);
      });
      if (!elsewhere || reads == Reads::Lock || tries == kMostTurnTries) return begun;
    }
  }();
  if (!work) return std::unexpected(std::move(work).error());
  return std::move(*work).run([&](const app::ExportWork::Step& step) { return sh->app->with(step); });
}

// The files of `kind` (one `key` of it) made as the program's work in the open project: asked for
// again while the same is made, the ask joins it. Answers at once with the work's record
// ({"work": {id, kind, key, state}}); the page is told when it ends (the event "work"), so no call
// is held open for the length of the making. `then` adds to the answer of made files.
Result<json::Value> make_files(const std::shared_ptr<Shared>& sh, std::string_view kind, std::string key, Begin begin,
                               Reads reads = Reads::Lock,
                               std::function<void(Shared&, json::Value&)> then = {}) {
  auto project = open_project_folder(*sh);
  if (!project) return std::unexpected(std::move(project).error());
  auto begun = sh->works->begin(*project, kind, std::move(key),
                                [sh, project = *project, begin = std::move(begin), reads, then = std::move(then)]() {
                                  auto made = make(sh, project, begin, reads);
                                  if (made && then) then(*sh, *made);
                                  return made;
                                });
  return json::Value{{"work", begun.work.view()}};
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool inside_folder(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_at;
  return outer_end == outer.end();
}

}  // namespace

std::string no_desktop_to_open(const fs::path& file) {
  return fmt::format("Fernhive is running without a desktop here, so it cannot open files. This one is at {}",
                     file.string());
}

std::string no_desktop_to_show(const fs::path& file) {
  return fmt::format("Fernhive is running without a desktop here, so no file manager can show this. It is at {}",
                     file.string());
}

// The final files, and whether this session has a desktop to open them on (`desktop`).
Result<json::Value> final_files(const std::shared_ptr<Shared>& sh) {
  return make_files(
      sh, "final_files", "",
      [](app::App& a, const clientfiles::Tools& found) { return a.begin_final_files(found); }, Reads::Lock,
      [](Shared& held, json::Value& answer) {
        if (answer.is_object()) answer["desktop"] = held.opener->has_desktop();
      });
}

Result<json::Value> export_client_files(const std::shared_ptr<Shared>& sh, const std::optional<std::string>& document_step,
                                        const std::optional<std::string>& deck_step, std::string_view subtitle) {
  // The same steps and subtitle asked for again while they are made join that work.
  const std::string key = json::Value::array({document_step ? json::Value(*document_step) : json::Value(nullptr),
                                              deck_step ? json::Value(*deck_step) : json::Value(nullptr),
                                              std::string(subtitle)})
                              .dump();
  return make_files(sh, "client_files", key,
                    [document_step, deck_step, subtitle = std::string(subtitle)](app::App& a,
                                                                                 const clientfiles::Tools& found) {
                      return a.begin_export_client_files(document_step, deck_step, subtitle, found,
                                                         noxel_core::clock::now());
                    });
}

Result<json::Value> export_package(const std::shared_ptr<Shared>& sh, std::string_view run_instructions) {
  // The same note asked for again while the package is made joins it; another note is another package.
  return make_files(
      sh, "package", std::string(run_instructions),
      [run_instructions = std::string(run_instructions)](app::App& a, const clientfiles::Tools& found) {
        return a.begin_export_package(run_instructions, found, noxel_core::clock::now());
      },
      Reads::Repository);
}

Result<json::Value> export_run_report(const std::shared_ptr<Shared>& sh) {
  return make_files(sh, "run_report", "", [](app::App& a, const clientfiles::Tools& found) {
    return a.begin_export_run_report(found, noxel_core::clock::now());
  });
}

Result<fs::path> exported(Shared& sh, std::string_view path) {
  auto root = open_project_folder(sh);
  if (!root) return std::unexpected(root.error());
  // The file is named to the opener, so it is checked where it lies in the end.
  auto file = noxel_core::fd::real_path(fs::path(std::string(path)));
  if (!file) return std::unexpected(std::string("that file is not there"));
  auto exports = noxel_core::fd::real_path(*root / "exports");
  if (!exports) return std::unexpected(std::string("there is no exports folder"));
  if (!inside_folder(*file, *exports)) {
    return std::unexpected(std::string("only files made by NOXEL in this project can be shown"));
  }
  return *file;
}

Result<void> open_export(Shared& sh, std::string_view path) {
  auto file = exported(sh, path);
  if (!file) return std::unexpected(file.error());
  const fs::path extension = file->extension();
  if (extension != ".docx" && extension != ".pptx" && extension != ".pdf") {
    return std::unexpected(std::string("only a Word file, a PDF, or a deck can be opened"));
  }
  if (!sh.opener->has_desktop()) return std::unexpected(no_desktop_to_open(*file));
  auto watched = sh.opener->open_watched(file->string(), kOpenSettle);
  if (!watched) return std::unexpected(watched.error());
  if (watched->has_value() && **watched != 0) return std::unexpected(std::string(kNoViewer));
  return {};
}

Result<void> reveal_export(Shared& sh, std::string_view path) {
  auto file = exported(sh, path);
  if (!file) return std::unexpected(file.error());
  auto shown = sh.opener->reveal(*file);
  if (!shown && !sh.opener->has_desktop()) return std::unexpected(no_desktop_to_show(*file));
  return shown;
}

// {works: [...]}: the program's work of the open project, at work and lately ended, oldest first.
Result<json::Value> works(Shared& sh) {
  json::Value listed = json::Value::array();
  if (auto project = open_project_folder(sh))
    for (const Work& work : sh.works->of(*project)) listed.push_back(work.view());
  return json::Value{{"works", std::move(listed)}};
}

// The record of the work `id`, as the page is told of it; null when none is known by that id.
Result<json::Value> work(Shared& sh, std::string_view id) {
  if (auto found = sh.works->find(std::string(id))) return found->view();
  return json::Value(nullptr);
}

void register_file_export_commands(Dispatcher& dispatcher) {
  using Maybe = std::optional<std::string>;
  dispatcher.handle("work_list", [](Context& cx) { return reply_of(works(*cx.sh)); });
  dispatcher.handle("work_state", with_args<std::string>({"id"}, [](Context& cx, std::string& id) {
                      return reply_of(work(*cx.sh, id));
                    }));
  dispatcher.handle("final_files", [](Context& cx) { return reply_of(final_files(cx.sh)); });
  dispatcher.handle("export_client_files",
                    with_args<Maybe, Maybe, std::string>(
                        {"documentStep", "deckStep", "subtitle"},
                        [](Context& cx, Maybe& document, Maybe& deck, std::string& subtitle) {
                          return reply_of(export_client_files(cx.sh, document, deck, subtitle));
                        }));
  dispatcher.handle("export_package", with_args<std::string>({"runInstructions"}, [](Context& cx, std::string& note) {
                      return reply_of(export_package(cx.sh, note));
                    }));
  dispatcher.handle("export_run_report", [](Context& cx) { return reply_of(export_run_report(cx.sh)); });
  dispatcher.handle("open_export", with_args<std::string>({"path"}, [](Context& cx, std::string& path) {
                      return reply_of(open_export(*cx.sh, path));
                    }));
  dispatcher.handle("reveal_export", with_args<std::string>({"path"}, [](Context& cx, std::string& path) {
                      return reply_of(reveal_export(*cx.sh, path));
                    }));
}

}  // namespace noxel_app
