// The App record's core: attaching a project, the open project's name and folder, the
// application settings, and the two helpers other parts of the facade share.
#include "app/app.hpp"
#include "util/clock.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::app {

std::string percent_decode(std::string_view escaped) { return text::valid_utf8(text::percent_decode(escaped)); }

Result<void> App::attach(flow::Studio opened, std::string_view name) {
  auto at = clock::stamp(clock());
  TRY(opened.recover(at));
  peer::Peer review = TRY(peer::Peer::open(opened));
  peer = std::move(review);
  studio = std::move(opened);
  open = std::string(name);
  kept_usage.reset();
  return {};
}

Result<void> App::open_and_attach(workspace::Project project, std::string_view name) {
  usage::Tally tally;
  flow::Studio opened = TRY(flow::Studio::open(
      std::move(project), clock,
      [&](const journal::StoredEvent& event, const flow::detail::Fields& members) { tally.follow(event, members); }));
  const fs::path folder = opened.project().root();
  TRY_VOID(attach(std::move(opened), name));
  kept_usage.emplace(KeptUsage{});
  kept_usage->folder = folder;
  kept_usage->tally = std::move(tally);
  return {};
}

std::optional<std::string> App::open_name() const {
  if (!studio) return std::nullopt;
  return text::valid_utf8(studio->project().root().filename().string());
}

Result<fs::path> App::project_root() const {
  if (!studio) return fail(std::string(kNoProject));
  return studio->project().root();
}

Result<flow::Studio*> App::open_studio() {
  if (!studio) return fail(std::string(kNoProject));
  return &*studio;
}

void App::set_presentation(bool on, std::string_view home) {
  if (on)
    presentation = std::string(home);
  else
    presentation.reset();
}

void App::set_runnable(std::optional<std::vector<std::string>> routes) { runnable = std::move(routes); }

std::string App::import_problem(std::string_view file_name, const sources::ImportError& reason) {
  // The reason's own sentence names the file as the import saw it; the person sees the name
  // as it was given.
  if (std::holds_alternative<sources::ImportError::BadName>(reason.kind))
    return fmt::format("{} has a name NOXEL cannot keep", file_name);
  return reason.sentence(file_name);
}

}  // namespace noxel_core::app
