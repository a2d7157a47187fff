// The decision inbox of one project: everything that waits for the person (approving the plan,
// an action request, a reviewer's finding or escalation, a code draft, an external write, a
// coordinator proposal, a blocked or stopped step), each with the tier that says how much is at
// stake, in urgency order. Only reads; the facade calls `collect` under the app lock with a ledger
// it opened for the call, and merges the lists of all projects.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "store/flow.hpp"
#include "store/policy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::decision_inbox {

// One entry of the inbox. Its JSON form is one object with exactly these eight keys in this
// order, every value a string (`tier` by its lower-case name); the compact form identifies the
// item to the attention tracker, so the key order is part of the format.
struct Item {
  std::string project;   // the project name `collect` was given
  std::string stage;     // the step the item concerns; may be empty
  std::string id;        // the item's identity within its kind
  policy::Tier tier = policy::Tier::Reversible;
  std::string kind;      // "plan", "action", "finding", "escalation", "code", "write", "proposal", "failure"
  std::string title;     // the line the window shows
  std::string anchor;    // the id of the window element the item points at
  std::string revision;  // the project's approval hash when the inbox was collected

  bool operator==(const Item&) const = default;
};

// The eight keys in order.
json::Ordered to_json(const Item& item);
// No white space, keys in order, strings escaped as JSON requires and written as UTF-8.
std::string compact(const Item& item);
// A JSON array of the items, in order.
json::Ordered to_json(std::span<const Item> items);

// Reads one item: all eight keys are required ("missing field `x`"), other keys are skipped, a
// tier other than the three names is refused with the reader's "unknown variant" sentence, and a
// value of the wrong shape names "struct Item". The array form is accepted.
Result<Item> read_item(const json::Value& value);
// Reads the elements of an inbox array, in order; one refused element refuses the whole list.
Result<std::vector<Item>> read_items(const json::Value& value);

// Urgency order, then project, step and id, each compared byte by byte. Stable.
void sort(std::vector<Item>& items);

// The inbox of the studio's project, sorted; `project` is written into every item unchanged. Fails
// with the first failing input's text and gives no items then. A studio without a plan gives an
// empty list and reads nothing else.
Result<std::vector<Item>> collect(std::string_view project, const flow::Studio& studio);

}  // namespace noxel_core::decision_inbox
