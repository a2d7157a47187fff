/*
 * Turns usage entries into journal payloads and back, and folds them into totals per meter and
 * rows per step, rendered as text. An entry goes out through `record` as a "usage" event and comes
 * back through `Ledger::from_events`, where one malformed usage event fails the whole ledger.
 * `Totals::add` does all the folding, and entry order matters to it, since a later plan window
 * reading replaces an earlier one. The `Ledger` queries refold every entry on each call.
 */
#include "store/meters.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace noxel_core::meters {

namespace {

// Indexed by the enum's integer value, and `meter_named` casts the position back, so the order
// must match `Meter`. These texts are also stored in the journal: renaming one makes events
// already written with it malformed.
constexpr std::string_view kMeterNames[] = {"api_dollars", "plan_window", "tokens"};
constexpr std::string_view kStatusNames[] = {"reported", "estimated", "reconciled", "unknown"};

std::string malformed(std::int64_t id) { return fmt::format("malformed usage event {}", id); }

// "claude 27%, codex 5%": the reading per window name, names in byte order; "unknown" when there
// is none.
template <typename Windows>
std::string window_text(const Windows& last) {
  if (last.empty()) return "unknown";
  std::string out;
  for (const auto& [detail, value] : last) {
    if (!out.empty()) out += ", ";
    out += detail;
    out += ' ';
    // A window whose last entry had no value keeps its name, as in "claude 27%, codex unknown".
    out += value ? number_text(*value) + "%" : "unknown";
  }
  return out;
}

Totals totals_of(const std::vector<Entry>& entries) {
  Totals totals;
  for (const auto& e : entries) totals.add(e);
  return totals;
}

}  // namespace

std::string_view name(Meter meter) { return kMeterNames[static_cast<int>(meter)]; }
std::string_view name(Status status) { return kStatusNames[static_cast<int>(status)]; }

std::optional<Meter> meter_named(std::string_view n) {
  for (int i = 0; i < 3; ++i)
    if (kMeterNames[i] == n) return static_cast<Meter>(i);
  return std::nullopt;
}

std::optional<Status> status_named(std::string_view n) {
  for (int i = 0; i < 4; ++i)
    if (kStatusNames[i] == n) return static_cast<Status>(i);
  return std::nullopt;
}

json::Value to_payload(const Entry& entry) {
  // Status and value fall together: a reported NaN is stored as status "unknown" with a null
  // value, a pair that `from_events` accepts.
  bool known = entry.status != Status::Unknown && entry.value && std::isfinite(*entry.value);
  json::Value payload = json::Value::object();
  payload["detail"] = entry.detail;
  payload["meter"] = std::string(name(entry.meter));
  payload["status"] = std::string(name(known ? entry.status : Status::Unknown));
  payload["step"] = entry.step;
  payload["value"] = known ? json::Value(*entry.value) : json::Value(nullptr);
  return payload;
}

Result<std::int64_t> record(journal::Journal& journal, const Entry& entry, std::int64_t at) {
  return journal.append("usage", to_payload(entry), at);
}

Result<Ledger> Ledger::from_events(const std::vector<journal::Event>& events) {
  Ledger ledger;
  for (const auto& ev : events) {
    if (ev.kind != "usage") continue;
    const json::Value& p = ev.payload;
    if (!p.is_object()) return fail(malformed(ev.id));
    // A null pointer means the key is absent, which differs from a stored JSON null: "value" must
    // be present even when the status is unknown.
    auto field = [&](const char* key) -> const json::Value* {
      auto it = p.find(key);
      return it == p.end() ? nullptr : &*it;
    };
    Entry e;
    const json::Value* meter = field("meter");
    if (!meter || !meter->is_string()) return fail(malformed(ev.id));
    auto m = meter_named(meter->get_ref<const std::string&>());
    if (!m) return fail(malformed(ev.id));
    e.meter = *m;
    const json::Value* status = field("status");
    if (!status || !status->is_string()) return fail(malformed(ev.id));
    auto s = status_named(status->get_ref<const std::string&>());
    if (!s) return fail(malformed(ev.id));
    e.status = *s;
    const json::Value* value = field("value");
    if (!value) return fail(malformed(ev.id));
    // A number and the status "unknown" exclude each other, and any other status needs a number.
    if (value->is_number()) {
      if (e.status == Status::Unknown) return fail(malformed(ev.id));
      e.value = value->get<double>();
    } else if (e.status != Status::Unknown) {
      return fail(malformed(ev.id));
    }
    const json::Value* step = field("step");
    if (!step || !step->is_string()) return fail(malformed(ev.id));
    e.step = step->get<std::string>();
    const json::Value* detail = field("detail");
    if (!detail || !detail->is_string()) return fail(malformed(ev.id));
    e.detail = detail->get<std::string>();
    ledger.entries.push_back(std::move(e));
  }
  return ledger;
}

void Totals::add(const Entry& e) {
  Aggregate& a = meters_[static_cast<int>(e.meter)];
  if (e.value) {
    // The sum stays unset until a first value arrives, which keeps "unknown" apart from a true
    // total of 0.
    a.sum = a.sum.value_or(0.0) + *e.value;
    ++a.with_value;
  } else {
    ++a.without_value;
  }
  // A new step takes the index its row is about to get; a known step keeps its old one. Rows are
  // only appended here, in order of first appearance, so stored indices stay right.
  auto [slot, fresh] = step_index_.try_emplace(e.step, steps_.size());
  if (fresh) steps_.push_back(Step{e.step, std::nullopt, {}});
  steps_text_.changed(slot->second);
  Step& step = steps_[slot->second];
  if (e.meter == Meter::Tokens && e.value) step.tokens = step.tokens.value_or(0.0) + *e.value;
  if (e.meter == Meter::PlanWindow) {
    // Readings are replaced, not summed, and a missing value replaces too: 27 followed by an entry
    // without a value shows "unknown".
    windows_.insert_or_assign(e.detail, e.value);
    step.windows.insert_or_assign(e.detail, e.value);
  }
}

std::string Totals::display(Meter meter) const {
  if (meter == Meter::PlanWindow) return window_text(windows_);
  const Aggregate& a = meters_[static_cast<int>(meter)];
  if (!a.sum) return "unknown";
  std::string total = meter == Meter::Tokens ? number_text(*a.sum) : dollar_text(*a.sum);
  // Token values 1200 and 300 plus one entry without a value give "1500 (1 entry unknown)".
  if (a.without_value == 0) return total;
  return fmt::format("{} ({} {} unknown)", total, a.without_value, a.without_value == 1 ? "entry" : "entries");
}

std::vector<StepRow> Totals::step_rows() const {
  std::vector<StepRow> rows;
  rows.reserve(steps_.size());
  for (const Step& step : steps_)
    rows.push_back({step.step, step.tokens ? number_text(*step.tokens) : "unknown", window_text(step.windows)});
  return rows;
}

const std::string& Totals::step_rows_text() const {
  return steps_text_.text(steps_.size(), [&](std::size_t i) {
    const Step& step = steps_[i];
    // In the byte order of the keys.
    json::Value row = json::Value::object();
    json::add_member(row, "plan_window", window_text(step.windows));
    json::add_member(row, "step", step.step);
    json::add_member(row, "tokens", step.tokens ? number_text(*step.tokens) : "unknown");
    return row;
  });
}

Aggregate Ledger::aggregate(Meter meter) const { return totals_of(entries).aggregate(meter); }

std::string Ledger::display(Meter meter) const { return totals_of(entries).display(meter); }

std::vector<StepRow> Ledger::step_rows() const { return totals_of(entries).step_rows(); }

std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Fixed notation without a precision gives the shortest digits that read back exactly; a whole
  // value comes out without a point.
  char buf[400];
  // Fixed notation writes out at most 309 digits before the point and some 325 characters for the
  // tiniest values, so any finite double fits the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string dollar_text(double value) {
  if (value > 0 && value < 0.000001) return "<$0.000001";
  if (value == 0) return "$0.00";
  // 1.5 becomes "1.500000", then "$1.5". For 10 the trimming of zeros stops at the point, which is
  // then dropped, leaving "$10".
  std::string s = fmt::format("{:.6f}", value);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return "$" + s;
}

}  // namespace noxel_core::meters
