// Files dragged onto the window, as the page sees them: the mapping of a dragged `text/uri-list`
// to local paths, and the tracker that turns the toolkit's drag signals into the page's events
// {type: "enter" | "over" | "drop" | "leave", paths}. Pure: no toolkit calls, so it is tested
// without a display.
//
// The toolkit's order of signals: motions while the pointer moves over the view (the first one
// asks for the dragged data, which arrives later), a leave when the pointer goes away, and on a
// drop a leave immediately followed by the drop. So a leave is only reported once the main loop
// has turned without a drop (`settle`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace noxel_app::drops {

// The local paths of a `text/uri-list`: one URI a line ("\r\n" or "\n"), "#" lines are comments.
// Only `file:` URIs with an empty host or "localhost" count; their paths are percent-decoded. A
// URI of another scheme or host, or one whose escapes are broken or decode to a NUL, is left out.
std::vector<std::string> file_paths(std::string_view uri_list);

struct DropEvent {
  std::string type;  // "enter", "over", "drop" or "leave"
  std::vector<std::string> paths;

  friend bool operator==(const DropEvent&, const DropEvent&) = default;
};

// {"type": ..., "paths": [...]}
noxel_core::json::Value drop_payload(const DropEvent& event);

// What the view must do after a signal.
struct DropStep {
  bool fetch = false;   // ask the drag for its `text/uri-list`
  bool finish = false;  // end the drop as taken
  bool settle = false;  // call `settle` once the main loop has turned
  std::optional<DropEvent> event;

  friend bool operator==(const DropStep&, const DropStep&) = default;
};

// One drag from outside the program over the view.
class DropTracker {
 public:
  DropStep motion();
  DropStep data(std::string_view uri_list);
  DropStep drop();
  DropStep leave();
  DropStep settle();
  // No drag is under way.
  bool idle() const { return phase_ == Phase::Idle && !drop_waiting_; }

 private:
  enum class Phase { Idle, Fetching, Hovering };
  Phase phase_ = Phase::Idle;
  bool drop_waiting_ = false;
  bool leave_waiting_ = false;
  std::vector<std::string> paths_;
};

}  // namespace noxel_app::drops
