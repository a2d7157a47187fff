// Source intake. The slow part (reading files, preparing them, fetching a page) runs on the
// blocking pool without any lock; only keeping takes the app lock, once for each file as soon as
// it is prepared, so an intake holds one file's text at a time, however many files a folder has.
// The command counts as a project job from before the slow part until keeping has returned, so
// Quit waits for the keeping too, and no other project can be opened in between: what was read
// for one project is never kept in another.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "shell/commands/files.hpp"
#include "shell/commands/files_internal.hpp"
#include "shell/commands/run_events.hpp"
#include "sources/webpage.hpp"
#include "util/heap.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace {

namespace app = noxel_core::app;
namespace webpage = noxel_core::webpage;

// Prepares the items one after another and keeps each under the app lock as soon as it is
// prepared; the intake answer, or the first failure to keep (the files kept before it stay). What
// the heap held for the files' text is given back afterwards. Once Fernhive is stopping, the file
// being read is given up (its reading may have been cut short) and the rest are not read: each is
// a skipped row, and the person is told of them under the stop's line. `folder` is the folder
// that was added, if one was.
Result<json::Value> prepare_and_keep(Shared& sh, std::vector<app::IntakeItem> items,
                                     const app::IntakeProgress& progress = {},
                                     const std::optional<std::string>& folder = std::nullopt) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(item.name);
  const noxel_core::quitting::Switch& quit = *sh.quitting;
  app::Keeping keeping;
  Result<void> kept;
  std::size_t handed = 0;
  // The first item the stop left unadded: the one being read when it came, or the next one.
  std::optional<std::size_t> cut;
  app::App::prepare_each(
      std::move(items),
      [&](app::PreparedItem item) {
        const std::size_t at = handed++;
        if (quit.thrown()) {
          cut = at;
          return false;
        }
        kept = sh.app->with([&](app::App& a) { return a.keep_prepared_into(std::move(item), keeping); });
        if (kept && quit.thrown()) {
          cut = at + 1;
          return false;
        }
        return kept.has_value();
      },
      progress, quit);
  noxel_core::heap::give_back();
  if (!kept) return std::unexpected(std::move(kept).error());
  if (cut && *cut < names.size()) {
    const std::span<const std::string> left(names.begin() + static_cast<std::ptrdiff_t>(*cut), names.end());
    sh.tell_stopped(intake_not_added(left, folder));
    for (std::size_t at = 0; at < left.size() && kept; ++at) {
      app::PreparedItem skipped{left[at], std::unexpected(intake_stopped_reason(left[at], at == 0))};
      kept = sh.app->with([&](app::App& a) { return a.keep_prepared_into(std::move(skipped), keeping); });
    }
    if (!kept) return std::unexpected(std::move(kept).error());
  }
  if (keeping.answer.is_null()) return sh.app->with([&](app::App& a) { return a.keep_prepared({}); });
  return std::move(keeping.answer);
}

bool intake_name_byte_allowed(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

std::string intake_progress_line(std::size_t at, std::size_t count, std::string_view name) {
  if (count < 2) return fmt::format("Reading {}…", name);
  return fmt::format("Reading {} ({} of {})…", name, at + 1, count);
}

std::string intake_not_added(std::span<const std::string> names, const std::optional<std::string>& folder) {
  const std::string& first = names.front();
  if (!folder)
    return fmt::format("{} was not added: Fernhive stopped while reading it. Add it again when Fernhive runs again.",
                       first);
  const std::string again =
      "Add the folder again when Fernhive runs again: the files it added already are not added twice.";
  if (names.size() == 1)
    return fmt::format("{} of {} was not added: Fernhive stopped while reading it. {}", first, *folder, again);
  const std::size_t more = names.size() - 1;
  return fmt::format("{} and {} more file{} of {} were not added: Fernhive stopped while reading {}. {}", first, more,
                     more == 1 ? "" : "s", *folder, first, again);
}

std::string intake_stopped_reason(std::string_view name, bool cut) {
  return fmt::format("Fernhive stopped {} reading {}, so it was not added. Add it again when Fernhive runs again",
                     cut ? "while" : "before", name);
}

Result<json::Value> add_source_path(Shared& sh, std::string_view path, const app::IntakeProgress& progress) {
  const fs::path home = file_commands_home();
  std::optional<std::string> folder;
  Result<json::Value> kept;
  {
    ProjectJob job(sh);
    auto done = pooled([&] {
      auto list = app::App::read_source_path(path, home);
      if (!list) {
        kept = std::unexpected(std::move(list).error());
        return;
      }
      folder = std::move(list->folder);
      kept = prepare_and_keep(sh, std::move(list->items), progress, folder);
    });
    if (!done) return std::unexpected(done.error());
  }
  if (!kept) return kept;
  return app::App::folder_result(std::move(*kept), folder);
}

Result<json::Value> add_source_url_with(Shared& sh, std::string_view url, const webpage::Fetch& fetcher) {
  const std::string typed(url);
  ProjectJob job(sh);
  auto page = pooled([&] { return webpage::fetch_page(typed, fetcher); });
  if (!page) return std::unexpected(page.error());
  return sh.app->with([&](app::App& a) { return a.keep_page(typed, *page); });
}

Result<json::Value> add_source_url(Shared& sh, std::string_view url) {
  auto web = webpage::PublicWeb::make();
  return add_source_url_with(sh, url, web);
}

Result<json::Value> add_source_bytes(Shared& sh, const std::optional<std::string>& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!body) return std::unexpected(std::string("the file did not arrive as bytes"));
  const std::string* header = nullptr;
  for (const auto& [key, value] : headers) {
    if (noxel_core::text::ascii_lower(key) == "name") {
      header = &value;
      break;
    }
  }
  if (header == nullptr) return std::unexpected(std::string("the file had no name"));
  for (unsigned char c : *header) {
    if (!intake_name_byte_allowed(c)) return std::unexpected(std::string("the file had no name"));
  }
  std::string name = app::percent_decode(*header);

  ProjectJob job(sh);
  auto kept = pooled([&] {
    std::vector<app::IntakeItem> items;
    items.push_back({std::move(name), *body});
    return prepare_and_keep(sh, std::move(items));
  });
  if (!kept) return std::unexpected(kept.error());
  return std::move(*kept);
}

void register_file_intake_commands(Dispatcher& dispatcher) {
  // With a channel (`onEvent`), each file of the path is told on it before it is read.
  dispatcher.handle("add_source_path",
                    with_args<std::string, std::optional<Whole>>(
                        {"path", "onEvent"}, [](Context& cx, std::string& path, std::optional<Whole>& channel) {
                          app::IntakeProgress progress;
                          if (channel) {
                            progress = [events = EventChannel(cx.app, channel->value)](
                                           std::size_t at, std::size_t count, std::string_view name) {
                              events.send(RunProgress{intake_progress_line(at, count, name)});
                            };
                          }
                          return reply_of(add_source_path(*cx.sh, path, progress));
                        }));
  dispatcher.handle("add_source_url", with_args<std::string>({"url"}, [](Context& cx, std::string& url) {
                      return reply_of(add_source_url(*cx.sh, url));
                    }));
  dispatcher.handle("add_source_bytes", [](Context& cx) {
    return reply_of(add_source_bytes(*cx.sh, cx.call->body, cx.call->headers));
  });
}

}  // namespace noxel_app
