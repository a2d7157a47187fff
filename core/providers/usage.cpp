/*
 * Turns journal events into one usage row per task, then writes those rows as JSON, CSV or a
 * one-line summary. The public fold, `follow` and `catch_up` all end in the private fold, which
 * adds amounts to `rows_` and keeps stages and routes in maps of their own. `row_of` joins the two
 * only when rows are asked for, so a dispatch or timing may come before or after the task's usage.
 * Events must arrive in id order, since `seen_` marks where the next catch-up begins.
 */
#include "providers/usage.hpp"

#include <chrono>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "store/flow_payload.hpp"
#include "store/meters.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace noxel_core::usage {

namespace {

// The columns must stay in the order `csv` writes them; the step column holds a row's `stage`, not
// its task id.
constexpr std::string_view kHeader =
    "project,recorded_at_utc,task,step,role,route,model,tokens,dollars,dollars_status\n";
constexpr std::string_view kUnknown = "unknown";

// The view points into the payload's own string, so it must not outlive the payload. A missing
// member and one that is not text both give nullopt.
std::optional<std::string_view> text_member(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// 1234567 -> "1,234,567".
std::string grouped(double whole) {
  // The sign is taken off before grouping and put back only for a nonzero result, so -0.4 gives
  // "0" and -1234 gives "-1,234".
  const std::string out = text::grouped_digits(fmt::format("{:.0f}", std::fabs(whole)));
  return (whole < 0 && out != "0") ? "-" + out : out;
}

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

std::vector<Row> rows(std::span<const journal::Event> events, const std::map<std::string, std::string>& roles) {
  Tally tally;
  for (const auto& e : events) tally.fold(e);
  return tally.rows(roles);
}

// `follow` and `catch_up` skip whatever this refuses, so a kind newly handled in the private fold
// must be added here too.
bool Tally::reads(std::string_view kind) {
  return kind == "usage" || kind == "worker.dispatched" || kind == "worker.timing";
}

void Tally::fold(const journal::Event& e) {
  Members members{text_member(e.payload, "task"),   text_member(e.payload, "stage"),
                  text_member(e.payload, "route"),  text_member(e.payload, "model"),
                  text_member(e.payload, "step"),   text_member(e.payload, "meter"),
                  text_member(e.payload, "detail"), text_member(e.payload, "status"),
                  std::nullopt};
  if (auto v = e.payload.find("value"); v != e.payload.end() && v->is_number()) members.value = v->get<double>();
  fold(e.id, e.kind, e.at, members);
}

void Tally::follow(const journal::StoredEvent& e, const flow::detail::Fields& m) {
  // Amounts are added up, so folding an event twice would count it twice; the public fold has no
  // such check.
  if (e.id <= seen_) return;
  if (!reads(e.kind)) {
    seen_ = e.id;
    return;
  }
  using flow::detail::Key;
  fold(e.id, e.kind, e.at,
       Members{m.str(Key::Task), m.str(Key::Stage), m.str(Key::Route), m.str(Key::Model), m.str(Key::Step),
               m.str(Key::Meter), m.str(Key::Detail), m.str(Key::Status), m.number(Key::Value)});
}

void Tally::fold(std::int64_t id, std::string_view kind, std::int64_t at, const Members& m) {
  // Moves on before any filter, so an event that changes no row still counts as seen.
  seen_ = id;
  if (kind == "worker.dispatched") {
    if (m.task && m.stage) {
      std::string task(*m.task);
      // Must come before the next statement, which moves `task` away. When the task has no row yet
      // there is nothing to mark, and the stage waits in the map.
      changed(task);
      stage_of_.insert_or_assign(std::move(task), std::string(*m.stage));
    }
    return;
  }
  if (kind == "worker.timing") {
    // A timing lacking either member leaves the earlier pair whole, so a row never mixes the route
    // of one event with the model of another.
    if (m.task && m.route && m.model) {
      std::string task(*m.task);
      changed(task);
      ran_on_.insert_or_assign(std::move(task), std::pair{std::string(*m.route), std::string(*m.model)});
    }
    return;
  }
  if (kind != "usage") return;
  if (!m.step || !m.meter || (*m.meter != "api_dollars" && *m.meter != "tokens")) return;

  // The size before insertion is the index the new row will get. Rows are never removed or
  // reordered, so stored indexes stay valid.
  auto [slot, fresh] = index_.try_emplace(std::string(*m.step), rows_.size());
  if (fresh) {
    Kept row;
    // A negative time becomes 0; cast directly to unsigned it would turn into a huge one.
    row.at = at < 0 ? 0 : static_cast<std::uint64_t>(at);
    row.task = std::string(*m.step);
    // Runs before the row is pushed, while the size is still its index. `at` never changes
    // afterwards, so later usage cannot move a row across the cutoff.
    if (cutoff_ && static_cast<std::int64_t>(row.at) >= *cutoff_) recent_.push_back(rows_.size());
    rows_.push_back(std::move(row));
  }
  text_.changed(slot->second);
  // Taken only after the push above, which may reallocate the vector.
  Kept& row = rows_[slot->second];

  if (*m.meter == "tokens") {
    // The total stays unset until a first number arrives, keeping "not known" apart from 0: null,
    // null, 1500 gives 1500.
    if (m.value) row.tokens = row.tokens.value_or(0) + *m.value;
    if (!row.detail_model && m.detail) row.detail_model = std::string(*m.detail);
  } else if (m.value) {
    row.dollars = row.dollars.value_or(0) + *m.value;
    // The status changes only along with a counted amount: 0.5 reported, then 0.25 estimated,
    // gives 0.75 estimated, and a later null entry changes neither.
    row.dollars_status = m.status ? std::string(*m.status) : std::string(kUnknown);
  }
}

Result<void> Tally::catch_up(const journal::Journal& journal) {
  return journal.visit_since(seen_, [&](const journal::StoredEvent& stored) -> Result<void> {
    if (!reads(stored.kind)) {
      seen_ = stored.id;
      return {};
    }
    auto payload = json::parse(stored.payload);
    // `seen_` still names the event before this one, so the next call meets the same payload
    // again.
    if (!payload) return fail(std::move(payload).error());
    fold(journal::Event{stored.id, std::string(stored.kind), std::move(*payload), stored.at});
    return {};
  });
}

void Tally::changed(const std::string& task) {
  if (auto found = index_.find(task); found != index_.end()) text_.changed(found->second);
}

std::vector<Row> Tally::rows(const std::map<std::string, std::string>& roles) const {
  std::vector<Row> out;
  out.reserve(rows_.size());
  for (const Kept& kept : rows_) out.push_back(row_of(kept, roles));
  return out;
}

const std::string& Tally::rows_text(const std::map<std::string, std::string>& roles) {
  // A change of roles can alter any row without an event marking it, so the whole kept text is
  // dropped.
  if (roles != text_roles_) {
    text_.clear();
    text_roles_ = roles;
  }
  return text_.text(rows_.size(), [&](std::size_t i) { return to_value(row_of(rows_[i], roles)); });
}

Row Tally::row_of(const Kept& kept, const std::map<std::string, std::string>& roles) const {
  Row row;
  row.at = kept.at;
  row.task = kept.task;
  if (auto s = stage_of_.find(kept.task); s != stage_of_.end()) {
    row.stage = s->second;
    if (auto r = roles.find(s->second); r != roles.end()) row.role = r->second;
  }
  // The route's own model when a timing names one, else the first model its token entries name.
  if (auto r = ran_on_.find(kept.task); r != ran_on_.end()) {
    row.route = r->second.first;
    row.model = r->second.second;
  } else {
    row.model = kept.detail_model;
  }
  row.tokens = kept.tokens;
  row.dollars = kept.dollars;
  row.dollars_status = kept.dollars_status;
  return row;
}

// With rows at 10, 15 and 21, start 16 keeps only the last; going back to 15 needs the full scan,
// because the row at 15 was dropped from `recent_`. An unchanged start reuses the list as it is.
void Tally::add_since(std::int64_t start, Day& day) {
  const auto before = [&](std::size_t i) { return static_cast<std::int64_t>(rows_[i].at) < start; };
  if (!cutoff_ || start < *cutoff_) {
    recent_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (!before(i)) recent_.push_back(i);
  } else if (start > *cutoff_) {
    std::erase_if(recent_, before);
  }
  cutoff_ = start;
  // The list holds indexes rather than amounts, so usage folded since the last call is included.
  // Sums are added to what `day` already holds.
  for (std::size_t i : recent_) {
    const Kept& row = rows_[i];
    if (row.dollars)
      day.dollars += *row.dollars;
    else
      ++day.without_dollars;
    if (row.tokens) day.tokens += *row.tokens;
  }
}

json::Value to_value(const Row& row) {
  // In the byte order of the keys: a view writes one of these per task.
  json::Value out = json::Value::object();
  json::add_member(out, "at", row.at);
  json::add_member(out, "dollars", optional_number(row.dollars));
  json::add_member(out, "dollars_status", row.dollars_status);
  json::add_member(out, "model", optional_text(row.model));
  json::add_member(out, "role", optional_text(row.role));
  json::add_member(out, "route", optional_text(row.route));
  json::add_member(out, "stage", optional_text(row.stage));
  json::add_member(out, "task", row.task);
  json::add_member(out, "tokens", optional_number(row.tokens));
  return out;
}

std::string csv_field(std::string_view text) {
  std::string out;
  if (!text.empty() && std::string_view("-=+@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  out += text;
  // Tested after the apostrophe is added, so a guarded text is always quoted: =a"b becomes
  // "'=a""b".
  if (!out.starts_with('\'') && out.find_first_of("\n\r\",") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv(std::string_view project, std::span<const Row> rows) {
  std::string out(kHeader);
  const std::string project_field = csv_field(project);
  auto optional_field = [](const std::optional<std::string>& v) { return v ? csv_field(*v) : std::string(); };
  for (const auto& r : rows) {
    // Missing tokens are written as "unknown", while missing dollars leave an empty field and rely
    // on the status column.
    out += fmt::format("{},{},{},{},{},{},{},{},{},{}\n", project_field, clock::utc_minute(r.at), csv_field(r.task),
                       optional_field(r.stage), optional_field(r.role), optional_field(r.route),
                       optional_field(r.model), r.tokens ? meters::number_text(*r.tokens) : std::string(kUnknown),
                       r.dollars ? fmt::format("{:.6f}", *r.dollars) : std::string(), csv_field(r.dollars_status));
  }
  return out;
}

// Amounts between 0 and 0.01 get words because two decimals could show 0.004 as $0.00.
std::string today_line(std::uint64_t without_dollars, double dollars, double tokens) {
  std::string money = dollars == 0   ? std::string("$0")
                      : dollars < 0.01 ? std::string("under $0.01")
                                       : fmt::format("${:.2f}", dollars);
  std::string unknown = without_dollars > 0 ? fmt::format(" + {} unknown", without_dollars) : std::string();
  // Rounding first sends halves away from zero, so 2.5 shows as 3; formatting alone would round it
  // to the even 2.
  return fmt::format("Today: {}{} \u00b7 {} tokens", money, unknown, grouped(std::round(tokens)));
}

}  // namespace noxel_core::usage
