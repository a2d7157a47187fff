/*
 * Turns a dragged URI list into local paths and drives the state machine of a drag. The tracker
 * goes from Idle to Fetching on the first motion or drop, to Hovering when the data arrives, and
 * back to Idle on a drop or a settled leave. A drop ahead of its data and a leave that a drop may
 * still follow are kept as flags until a later signal decides them.
 */
#include "shell/gtk/drops.hpp"

#include <cstddef>
#include <utility>

#include "util/text.hpp"

namespace noxel_app::drops {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !ascii_iequal(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !ascii_iequal(host, "localhost")) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // A query or fragment is no part of a file's name.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // A broken escape or an escaped NUL names no file.
  return noxel_core::text::percent_decode_strict(path);
}

}  // namespace

std::vector<std::string> file_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    std::size_t end = uri_list.find('\n');
    // Without a line feed `end` is npos and the line is the whole remainder, so a last line with
    // no ending still counts.
    std::string_view line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = path_of_file_uri(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

noxel_core::json::Value drop_payload(const DropEvent& event) {
  noxel_core::json::Value payload = noxel_core::json::Value::object();
  payload["type"] = event.type;
  payload["paths"] = noxel_core::json::Value::array();
  for (const auto& path : event.paths) payload["paths"].push_back(path);
  return payload;
}

DropStep DropTracker::motion() {
  DropStep step;
  // The pointer is back over the view, so a leave still waiting to settle is void.
  leave_waiting_ = false;
  switch (phase_) {
    case Phase::Idle:
      phase_ = Phase::Fetching;
      step.fetch = true;
      break;
    case Phase::Fetching:
      break;
    case Phase::Hovering:
      step.event = DropEvent{"over", paths_};
      break;
  }
  return step;
}

DropStep DropTracker::data(std::string_view uri_list) {
  DropStep step;
  if (phase_ == Phase::Idle) return step;  // the drag already left
  paths_ = file_paths(uri_list);
  // The page gets "drop" here with no "enter" before it, since the drop came while the data was
  // still being fetched.
  if (drop_waiting_) {
    step.event = DropEvent{"drop", std::move(paths_)};
    step.finish = true;
    *this = DropTracker();
    return step;
  }
  if (phase_ == Phase::Fetching) {
    phase_ = Phase::Hovering;
    step.event = DropEvent{"enter", paths_};
  }
  return step;
}

DropStep DropTracker::drop() {
  DropStep step;
  leave_waiting_ = false;
  if (phase_ == Phase::Hovering) {
    step.event = DropEvent{"drop", std::move(paths_)};
    step.finish = true;
    *this = DropTracker();
    return step;
  }
  // A drop with no motion before it has no data yet, so it asks for the data itself.
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Fetching;
    step.fetch = true;
  }
  drop_waiting_ = true;
  return step;
}

DropStep DropTracker::leave() {
  DropStep step;
  // A waiting drop still needs its data, so a leave must not lead to a reset.
  if (phase_ == Phase::Idle || drop_waiting_) return step;
  leave_waiting_ = true;
  step.settle = true;
  return step;
}

DropStep DropTracker::settle() {
  DropStep step;
  if (!leave_waiting_) return step;
  // While fetching, the page has heard no "enter", so the drag ends without an event.
  if (phase_ == Phase::Hovering) step.event = DropEvent{"leave", {}};
  *this = DropTracker();
  return step;
}

}  // namespace noxel_app::drops
