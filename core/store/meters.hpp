// Usage records and the usage ledger. Every engine call reports what it used as usage entries;
// each is journaled as one "usage" event, and the ledger rebuilt from the journal gives meter
// totals, their display texts and one row per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/journal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::meters {

// What an entry measures: API dollars (a double of dollars), the percent of a subscription usage
// window, or tokens. Stored as "api_dollars", "plan_window", "tokens".
enum class Meter { ApiDollars, PlanWindow, Tokens };
// How the value was obtained. Stored as "reported", "estimated", "reconciled", "unknown"; an
// "unknown" entry has no value, every other one has.
enum class Status { Reported, Estimated, Reconciled, Unknown };

std::string_view name(Meter meter);
std::string_view name(Status status);
std::optional<Meter> meter_named(std::string_view name);
std::optional<Status> status_named(std::string_view name);

struct Entry {
  std::string step;  // the task id of the call that used it
  Meter meter = Meter::Tokens;
  std::optional<double> value;
  Status status = Status::Unknown;
  std::string detail;  // the producer's label; for "plan_window", the window's name
  bool operator==(const Entry&) const = default;
};

// Appends the entry as a "usage" event at time `at`; gives the event id or the journal's failure.
// An entry whose value is missing or not finite, or whose status is "unknown", is stored as
// "unknown" with a null value, so the stored event always reads back.
Result<std::int64_t> record(journal::Journal& journal, const Entry& entry, std::int64_t at);
// The payload `record` stores for the entry.
json::Value to_payload(const Entry& entry);

struct Aggregate {
  std::optional<double> sum;  // absent when no entry has a value
  std::size_t with_value = 0;
  std::size_t without_value = 0;
};

struct StepRow {
  std::string step;
  std::string tokens;
  std::string plan_window;
  bool operator==(const StepRow&) const = default;
};

// The totals of a usage ledger kept entry by entry: the same aggregates, display texts and step rows
// as a Ledger holding the same entries in the same order, each entry counted once when it is added,
// so a long history costs its new entries only.
class Totals {
 public:
  void add(const Entry& entry);

  Aggregate aggregate(Meter meter) const { return meters_[static_cast<int>(meter)]; }
  std::string display(Meter meter) const;
  std::vector<StepRow> step_rows() const;
  // The step rows as the compact text of the JSON array of their {"plan_window", "step", "tokens"}
  // objects. The text is kept between calls: rows changed since the last call, and the rows after
  // them, are written again.
  const std::string& step_rows_text() const;

 private:
  // The last value per plan-window name, names in byte order.
  using Windows = std::map<std::string, std::optional<double>, std::less<>>;
  struct Step {
    std::string step;
    std::optional<double> tokens;
    Windows windows;
  };

  Aggregate meters_[3];
  Windows windows_;
  std::vector<Step> steps_;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> step_index_;
  mutable json::WrittenArray steps_text_;
};

class Ledger {
 public:
  std::vector<Entry> entries;  // in journal order

  // Reads the "usage" events among `events` (others are skipped); a malformed one fails the
  // whole call with "malformed usage event {id}".
  static Result<Ledger> from_events(const std::vector<journal::Event>& events);

  Aggregate aggregate(Meter meter) const;
  // "1200.5", "1200.5 (1 entry unknown)", "$0.0042", "claude 27%, codex 5%" or "unknown".
  std::string display(Meter meter) const;
  // One row per step in order of first appearance: its tokens and plan-window texts.
  std::vector<StepRow> step_rows() const;
};

// A whole value without a point ("1200"), anything else in the fewest plain decimal digits that
// read back as the same double ("12.5").
std::string number_text(double value);
// "<$0.000001" below a micro-dollar, "$0.00" for zero, otherwise six decimals with trailing
// zeros and point removed ("$0.0042", "$1.5", "$3").
std::string dollar_text(double value);

}  // namespace noxel_core::meters
