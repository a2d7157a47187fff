// Usage per task for the window's usage table, the usage CSV a person can export, and the one-line
// summary of today's spending in the tray menu. Pure transformations of journal events and rows:
// the caller gathers the events and chooses the rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/journal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::flow::detail {
class Fields;
}

namespace noxel_core::usage {

// One task's usage. The field names are also the keys of the row's JSON object.
struct Row {
  std::uint64_t at = 0;               // Unix seconds of the task's first counted usage event
  std::string task;                   // the task id (the usage entries' step)
  std::optional<std::string> stage;   // the plan step the task ran
  std::optional<std::string> role;    // that step's owner role
  std::optional<std::string> route;   // the route the task ran on
  std::optional<std::string> model;   // the model the task ran on
  std::optional<double> tokens;       // total tokens
  std::optional<double> dollars;      // total US dollars
  std::string dollars_status = "unknown";  // status of the last dollar entry counted

  friend bool operator==(const Row&, const Row&) = default;
};

// One row per task, in the order the tasks first appear among the counted "usage" events
// ("tokens" and "api_dollars"). Stage, route and model come from "worker.dispatched" and
// "worker.timing" events (the latest one of a task wins); the role from `roles` (step id to
// owner role). A value that is not a JSON number is not counted, but its event still makes the
// row.
std::vector<Row> rows(std::span<const journal::Event> events, const std::map<std::string, std::string>& roles);

// What the tray's day line adds up: the rows without a dollar amount, the dollars and the tokens.
struct Day {
  std::uint64_t without_dollars = 0;
  double dollars = 0;
  double tokens = 0;
};

// The rows of one journal kept up to date event by event: after the events of a journal are folded
// in, in id order and each once, `rows` gives what `usage::rows` gives for them. Its keeper folds
// only the events after `seen` on each look, so a long history is read once and a look costs what
// was added since. One thread at a time.
class Tally {
 public:
  // Whether the rows are made from events of this kind; events of other kinds need not be folded.
  static bool reads(std::string_view kind);

  // Folds in the event that follows the last one folded.
  void fold(const journal::Event& event);
  // The same for an event as the run ledger's replay hands it over (`flow::Studio::Follower`):
  // events of other kinds are passed over, and events already seen are ignored.
  void follow(const journal::StoredEvent& event, const flow::detail::Fields& members);
  // Folds in the journal's events after the last one seen (one read); the payloads of the kinds
  // the rows are not made from are not parsed. A payload that cannot be read fails the call, and
  // the events before it stay folded.
  Result<void> catch_up(const journal::Journal& journal);
  // The id of the last event folded or passed over; 0 before the first.
  std::int64_t seen() const { return seen_; }

  std::vector<Row> rows(const std::map<std::string, std::string>& roles) const;
  // The rows as `rows` gives them, as the compact text of the JSON array of their `to_value`
  // objects. The text is kept: rows that changed since the last call, and the rows after them,
  // are written again; all of them when `roles` differs from the last call's.
  const std::string& rows_text(const std::map<std::string, std::string>& roles);

  // Adds the rows whose `at` is at or after `start` to `day`, row by row in row order. The rows of
  // the last start asked for are kept aside, so a later start of the same day or after costs those
  // rows only; an earlier one looks at every row again.
  void add_since(std::int64_t start, Day& day);

 private:
  struct Kept {
    std::uint64_t at = 0;
    std::string task;
    std::optional<std::string> detail_model;  // the first text detail of its token entries
    std::optional<double> tokens;
    std::optional<double> dollars;
    std::string dollars_status = "unknown";
  };

  // The payload members the rows are made from; each text is a string member, the value a number.
  struct Members {
    std::optional<std::string_view> task, stage, route, model, step, meter, detail, status;
    std::optional<double> value;
  };
  void fold(std::int64_t id, std::string_view kind, std::int64_t at, const Members& members);

  Row row_of(const Kept& kept, const std::map<std::string, std::string>& roles) const;
  // Marks the row of `task`, when it has one, as changed for `rows_text`.
  void changed(const std::string& task);

  std::int64_t seen_ = 0;
  std::unordered_map<std::string, std::string> stage_of_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> ran_on_;
  std::vector<Kept> rows_;
  std::unordered_map<std::string, std::size_t> index_;
  // The rows at or after `cutoff_`, in row order; none kept while `cutoff_` is unset.
  std::optional<std::int64_t> cutoff_;
  std::vector<std::size_t> recent_;
  // What `rows_text` wrote, and the roles it wrote it with.
  json::WrittenArray text_;
  std::map<std::string, std::string> text_roles_;
};

// The row as a JSON object; absent values are null.
json::Value to_value(const Row& row);

// The text made safe for a spreadsheet cell: a leading '-', '=', '+', '@', tab or carriage return
// gets an apostrophe in front so that it is not read as a formula; a text that then begins with
// an apostrophe, or holds a line feed, carriage return, double quote or comma, is enclosed in
// double quotes with its double quotes doubled.
std::string csv_field(std::string_view text);

// The usage CSV: a header line, then one line per row, each ended by a line feed. Every text
// column goes through `csv_field`.
std::string csv(std::string_view project, std::span<const Row> rows);

// "Today: $1.25 + 2 unknown · 12,345 tokens": today's dollars ("$0", "under $0.01" or two
// decimals), the rows without a dollar amount when there are any, and the tokens rounded and
// grouped by thousands.
std::string today_line(std::uint64_t without_dollars, double dollars, double tokens);

}  // namespace noxel_core::usage
