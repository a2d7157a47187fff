#include "store/meters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace noxel_core::meters {

namespace {

constexpr std::string_view kMeterNames[] = {"api_dollars", "plan_window", "tokens"};
constexpr std::string_view kStatusNames[] = {"reported", "estimated", "reconciled", "unknown"};

std::string malformed(std::int64_t id) { return fmt::format("malformed usage event {}", id); }

// "claude 27%, codex 5%": the last value per window name, names in byte order; "unknown" when
// there is none.
template <typename Entries>
std::string window_text(const Entries& entries) {
  std::map<std::string, std::optional<double>> last;
  for (const Entry* e : entries) last.insert_or_assign(e->detail, e->value);
  if (last.empty()) return "unknown";
  std::string out;
  for (const auto& [detail, value] : last) {
    if (!out.empty()) out += ", ";
    out += detail;
    out += ' ';
    out += value ? number_text(*value) + "%" : "unknown";
  }
  return out;
}

std::vector<const Entry*> of_meter(const std::vector<Entry>& entries, Meter meter, const std::string* step) {
  std::vector<const Entry*> out;
  for (const auto& e : entries)
    if (e.meter == meter && (!step || e.step == *step)) out.push_back(&e);
  return out;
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

Aggregate Ledger::aggregate(Meter meter) const {
  Aggregate a;
  for (const auto& e : entries) {
    if (e.meter != meter) continue;
    if (e.value) {
      a.sum = a.sum.value_or(0.0) + *e.value;
      ++a.with_value;
    } else {
      ++a.without_value;
    }
  }
  return a;
}

std::string Ledger::display(Meter meter) const {
  if (meter == Meter::PlanWindow) return window_text(of_meter(entries, meter, nullptr));
  Aggregate a = aggregate(meter);
  if (!a.sum) return "unknown";
  std::string total = meter == Meter::Tokens ? number_text(*a.sum) : dollar_text(*a.sum);
  if (a.without_value == 0) return total;
  return fmt::format("{} ({} {} unknown)", total, a.without_value, a.without_value == 1 ? "entry" : "entries");
}

std::vector<StepRow> Ledger::step_rows() const {
  std::vector<std::string> steps;
  for (const auto& e : entries)
    if (std::find(steps.begin(), steps.end(), e.step) == steps.end()) steps.push_back(e.step);
  std::vector<StepRow> rows;
  for (const auto& step : steps) {
    std::optional<double> tokens;
    for (const Entry* e : of_meter(entries, Meter::Tokens, &step))
      if (e->value) tokens = tokens.value_or(0.0) + *e->value;
    rows.push_back({step, tokens ? number_text(*tokens) : "unknown",
                    window_text(of_meter(entries, Meter::PlanWindow, &step))});
  }
  return rows;
}

std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Fixed notation without a precision gives the shortest digits that read back exactly; a whole
  // value comes out without a point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string dollar_text(double value) {
  if (value > 0 && value < 0.000001) return "<$0.000001";
  if (value == 0) return "$0.00";
  std::string s = fmt::format("{:.6f}", value);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return "$" + s;
}

}  // namespace noxel_core::meters
