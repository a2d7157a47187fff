#include "store/plan.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "util/hash.hpp"
#include "util/json.hpp"

namespace noxel_core::plan {

namespace {

constexpr std::array<std::string_view, 2> kPrivacyNames = {"standard", "no_retention"};

}  // namespace

std::string_view name(Privacy privacy) {
  return privacy == Privacy::NoRetention ? kPrivacyNames[1] : kPrivacyNames[0];
}

std::string_view display_name(Gate gate) {
  switch (gate) {
    case Gate::Allowed: return "Allowed";
    case Gate::NotApproved: return "NotApproved";
    case Gate::PlanChanged: return "PlanChanged";
  }
  return "Allowed";
}

// ---------------------------------------------------------------- dependency rules

namespace {

const Stage* first_stage(const Plan& plan, std::string_view id) {
  for (const auto& s : plan.stages)
    if (s.id == id) return &s;
  return nullptr;
}

bool has_stage(const Plan& plan, std::string_view id) { return first_stage(plan, id) != nullptr; }

}  // namespace

std::vector<std::string> Plan::needs(std::string_view id) const {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    if (s.id != id) continue;
    std::vector<std::string> out;
    if (s.after.empty()) {
      if (i > 0) out.push_back(stages[i - 1].id);
      return out;
    }
    for (const auto& wait : s.after)
      if (has_stage(*this, wait)) out.push_back(wait);
    return out;
  }
  return {};
}

std::vector<std::string> Plan::missing_waits(std::string_view id) const {
  std::vector<std::string> out;
  if (const Stage* s = first_stage(*this, id))
    for (const auto& wait : s->after)
      if (!has_stage(*this, wait)) out.push_back(wait);
  return out;
}

std::vector<std::string> Plan::ancestors(std::string_view id) const {
  std::vector<std::string> work = needs(id);
  std::set<std::string, std::less<>> seen;
  while (!work.empty()) {
    std::string next = std::move(work.back());
    work.pop_back();
    if (!seen.insert(next).second) continue;
    for (auto& n : needs(next)) work.push_back(std::move(n));
  }
  std::vector<std::string> out;
  for (const auto& s : stages)
    if (seen.contains(s.id)) out.push_back(s.id);
  return out;
}

// The steps that reach `id` through needs are found by one walk from `id` over the needs turned
// around, on the graph of first stages (the first stage with an id decides its needs, as in
// `needs`). Linear in the steps and their waits, however long the chains are.
std::vector<std::string> Plan::descendants(std::string_view id) const {
  std::unordered_map<std::string_view, std::size_t> first;  // id -> index of its first stage
  first.reserve(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) first.try_emplace(stages[i].id, i);
  const auto target = first.find(id);
  if (target == first.end()) return {};

  // needed_by[j]: the first stages whose needs include the step of first stage j.
  std::vector<std::vector<std::size_t>> needed_by(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    if (first.at(s.id) != i) continue;
    if (s.after.empty()) {
      if (i > 0) needed_by[first.at(stages[i - 1].id)].push_back(i);
      continue;
    }
    for (const auto& wait : s.after)
      if (auto w = first.find(wait); w != first.end()) needed_by[w->second].push_back(i);
  }

  std::vector<bool> reaches(stages.size(), false);
  std::vector<std::size_t> work = {target->second};
  while (!work.empty()) {
    const std::size_t j = work.back();
    work.pop_back();
    for (std::size_t i : needed_by[j])
      if (!reaches[i]) {
        reaches[i] = true;
        work.push_back(i);
      }
  }
  std::vector<std::string> out;
  for (const auto& s : stages)
    if (s.id != id && reaches[first.at(s.id)]) out.push_back(s.id);
  return out;
}

std::vector<std::string> Plan::ready(std::span<const std::string> done) const {
  auto is_done = [&](std::string_view id) { return std::find(done.begin(), done.end(), id) != done.end(); };
  std::vector<std::string> out;
  for (const auto& s : stages) {
    if (is_done(s.id)) continue;
    auto wanted = needs(s.id);
    if (std::all_of(wanted.begin(), wanted.end(), is_done)) out.push_back(s.id);
  }
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

using json::Field;
using json::Value;

// A field reader that stores the value read by `read` into `target`.
template <typename T, typename F>
std::function<Result<void>(const Value&)> into(T& target, F read) {
  return [&target, read](const Value& v) -> Result<void> {
    target = TRY(read(v));
    return {};
  };
}

Result<std::string> read_text(const Value& v) { return json::read_string(v); }

Result<StepModel> read_step_model(const Value& v) {
  StepModel m;
  TRY_VOID(json::read_record(v, "struct StepModel",
                             {{"route", true, into(m.route, read_text)},
                              {"model", true, into(m.model, read_text)},
                              {"effort", true, into(m.effort, read_text)}}));
  return m;
}

Result<Assignment> read_assignment(const Value& v) {
  Assignment a;
  TRY_VOID(json::read_record(v, "struct Assignment",
                             {{"role", true, into(a.role, read_text)},
                              {"route", true, into(a.route, read_text)},
                              {"model", true, into(a.model, read_text)},
                              {"effort", true, into(a.effort, read_text)}}));
  return a;
}

Result<std::vector<Assignment>> read_assignments(const Value& v) {
  return json::read_seq<Assignment>(v, read_assignment);
}

// "uses": a step model, or null for none.
Result<std::optional<StepModel>> read_uses(const Value& v) {
  if (v.is_null()) return std::optional<StepModel>();
  return TRY(read_step_model(v));
}

Result<Stage> read_stage(const Value& v) {
  Stage s;
  TRY_VOID(json::read_record(v, "struct Stage",
                             {{"id", true, into(s.id, read_text)},
                              {"title", true, into(s.title, read_text)},
                              {"owner_role", true, into(s.owner_role, read_text)},
                              {"guide", false, into(s.guide, read_text)},
                              {"after", false, into(s.after, json::read_strings)},
                              {"uses", false, into(s.uses, read_uses)}}));
  return s;
}

Result<Privacy> read_privacy(const Value& v) {
  auto index = TRY(json::read_unit_variant(v, kPrivacyNames));
  return index == 1 ? Privacy::NoRetention : Privacy::Standard;
}

}  // namespace

Result<Plan> read(const Value& value) {
  Plan p;
  TRY_VOID(json::read_record(
      value, "struct Plan",
      {{"brief", true, into(p.brief, read_text)},
       {"stages", true, into(p.stages, [](const Value& v) { return json::read_seq<Stage>(v, read_stage); })},
       {"team", true, into(p.team, read_assignments)},
       {"fallbacks", false, into(p.fallbacks, read_assignments)},
       {"privacy", false, into(p.privacy, read_privacy)},
       {"keynote", false, into(p.keynote, json::read_bool)}}));
  return p;
}

// ---------------------------------------------------------------- writing

namespace {

// Writes the compact or the pretty text of a plan in one pass, keys in declared order.
class TextWriter {
 public:
  explicit TextWriter(bool pretty) : pretty_(pretty) {}

  std::string finish() { return std::move(out_); }

  void plan(const Plan& p) {
    open('{');
    string_member("brief", p.brief);
    key("stages");
    open('[');
    for (const auto& s : p.stages) {
      element();
      stage(s);
    }
    close(']');
    assignments("team", p.team);
    if (!p.fallbacks.empty()) assignments("fallbacks", p.fallbacks);
    if (p.privacy != Privacy::Standard) string_member("privacy", name(p.privacy));
    if (p.keynote) {
      key("keynote");
      out_ += "true";
    }
    close('}');
  }

 private:
  std::string out_;
  bool pretty_;
  // One entry per open bracket: whether anything has been written inside it yet.
  std::vector<bool> filled_;

  void newline() {
    out_.push_back('\n');
    out_.append(filled_.size() * 2, ' ');
  }
  void open(char bracket) {
    out_.push_back(bracket);
    filled_.push_back(false);
  }
  void close(char bracket) {
    bool filled = filled_.back();
    filled_.pop_back();
    if (pretty_ && filled) newline();
    out_.push_back(bracket);
  }
  // Starts the next member or element of the innermost bracket.
  void element() {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
    if (pretty_) newline();
  }
  // Plain printable ASCII goes straight through; anything else takes the system's string writer.
  void string(std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    });
    if (!plain) return json::write_string(out_, s);
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }
  void key(std::string_view k) {
    element();
    string(k);
    out_ += pretty_ ? ": " : ":";
  }
  void string_member(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void assignments(std::string_view k, const std::vector<Assignment>& list) {
    key(k);
    open('[');
    for (const auto& a : list) {
      element();
      open('{');
      string_member("role", a.role);
      string_member("route", a.route);
      string_member("model", a.model);
      string_member("effort", a.effort);
      close('}');
    }
    close(']');
  }
  void stage(const Stage& s) {
    open('{');
    string_member("id", s.id);
    string_member("title", s.title);
    string_member("owner_role", s.owner_role);
    if (!s.guide.empty()) string_member("guide", s.guide);
    if (!s.after.empty()) {
      key("after");
      open('[');
      for (const auto& wait : s.after) {
        element();
        string(wait);
      }
      close(']');
    }
    if (s.uses) {
      key("uses");
      open('{');
      string_member("route", s.uses->route);
      string_member("model", s.uses->model);
      string_member("effort", s.uses->effort);
      close('}');
    }
    close('}');
  }
};

Value assignment_value(const Assignment& a) {
  return Value{{"role", a.role}, {"route", a.route}, {"model", a.model}, {"effort", a.effort}};
}

Value assignments_value(const std::vector<Assignment>& list) {
  Value out = Value::array();
  for (const auto& a : list) out.push_back(assignment_value(a));
  return out;
}

}  // namespace

Value to_value(const Plan& plan) {
  Value stages = Value::array();
  for (const auto& s : plan.stages) {
    Value v = Value{{"id", s.id}, {"title", s.title}, {"owner_role", s.owner_role}};
    if (!s.guide.empty()) v["guide"] = s.guide;
    if (!s.after.empty()) v["after"] = s.after;
    if (s.uses) v["uses"] = Value{{"route", s.uses->route}, {"model", s.uses->model}, {"effort", s.uses->effort}};
    stages.push_back(std::move(v));
  }
  Value out = Value::object();
  out["brief"] = plan.brief;
  out["stages"] = std::move(stages);
  out["team"] = assignments_value(plan.team);
  if (!plan.fallbacks.empty()) out["fallbacks"] = assignments_value(plan.fallbacks);
  if (plan.privacy != Privacy::Standard) out["privacy"] = std::string(name(plan.privacy));
  if (plan.keynote) out["keynote"] = true;
  return out;
}

std::string to_pretty(const Plan& plan) {
  TextWriter w(true);
  w.plan(plan);
  return w.finish();
}

std::string to_compact(const Plan& plan) {
  TextWriter w(false);
  w.plan(plan);
  return w.finish();
}

std::string plan_hash(const Plan& plan) { return hash::sha256_hex(to_compact(plan)); }

}  // namespace noxel_core::plan
