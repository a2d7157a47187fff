#include "store/plan.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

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

// The waits of a plan as numbers: each id stands for the first stage that has it (that stage
// decides the id's needs, and a wait names the id), so every walk is linear in the steps and their
// waits however long the chains are. Built once per call; a plan is plain data and keeps nothing.
class WaitGraph {
 public:
  explicit WaitGraph(const std::vector<Stage>& stages) : stages_(stages) {
    first_.reserve(stages.size());
    for (std::size_t i = 0; i < stages.size(); ++i) first_.try_emplace(stages[i].id, i);
  }

  // The index of the first stage with this id.
  std::optional<std::size_t> first(std::string_view id) const {
    const auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }
  // The index of the first stage that shares the id of stage `i`.
  std::size_t first_of(std::size_t i) const { return first_.find(stages_[i].id)->second; }

  // Calls `each` with the first-stage index of every need of the first stage `i`, in order,
  // repeats kept.
  template <typename F>
  void each_need(std::size_t i, F&& each) const {
    const Stage& s = stages_[i];
    if (s.after.empty()) {
      if (i > 0) each(first_of(i - 1));
      return;
    }
    for (const auto& wait : s.after)
      if (auto w = first(wait)) each(*w);
  }

  // The first stages reached from `start` over `next` (start itself only when a path leads back
  // to it), marked by index.
  template <typename Next>
  std::vector<bool> reached_from(std::size_t start, Next&& next) const {
    std::vector<bool> reached(stages_.size(), false);
    std::vector<std::size_t> work = {start};
    while (!work.empty()) {
      const std::size_t j = work.back();
      work.pop_back();
      next(j, [&](std::size_t i) {
        if (reached[i]) return;
        reached[i] = true;
        work.push_back(i);
      });
    }
    return reached;
  }

  // The ids of every stage, in plan order, whose first stage is marked, leaving out `id`'s stages
  // unless `keep_id`.
  std::vector<std::string> listed(const std::vector<bool>& marked, std::string_view id, bool keep_id) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < stages_.size(); ++i)
      if ((keep_id || stages_[i].id != id) && marked[first_of(i)]) out.push_back(stages_[i].id);
    return out;
  }

 private:
  const std::vector<Stage>& stages_;
  std::unordered_map<std::string_view, std::size_t> first_;  // id -> index of its first stage
};

}  // namespace

std::vector<std::string> Plan::needs(std::string_view id) const {
  const WaitGraph graph(stages);
  std::vector<std::string> out;
  if (auto i = graph.first(id)) graph.each_need(*i, [&](std::size_t j) { out.push_back(stages[j].id); });
  return out;
}

std::vector<std::string> Plan::missing_waits(std::string_view id) const {
  const WaitGraph graph(stages);
  std::vector<std::string> out;
  if (auto i = graph.first(id))
    for (const auto& wait : stages[*i].after)
      if (!graph.first(wait)) out.push_back(wait);
  return out;
}

// One walk from the step over its needs.
std::vector<std::string> Plan::ancestors(std::string_view id) const {
  const WaitGraph graph(stages);
  const auto start = graph.first(id);
  if (!start) return {};
  const auto above = graph.reached_from(*start, [&](std::size_t j, auto&& visit) { graph.each_need(j, visit); });
  return graph.listed(above, id, true);
}

// One walk from the step over the needs turned around.
std::vector<std::string> Plan::descendants(std::string_view id) const {
  const WaitGraph graph(stages);
  const auto start = graph.first(id);
  if (!start) return {};
  // needed_by[j]: the first stages whose needs include first stage j.
  std::vector<std::vector<std::size_t>> needed_by(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i)
    if (graph.first_of(i) == i) graph.each_need(i, [&](std::size_t j) { needed_by[j].push_back(i); });
  const auto below = graph.reached_from(*start, [&](std::size_t j, auto&& visit) {
    for (std::size_t i : needed_by[j]) visit(i);
  });
  return graph.listed(below, id, false);
}

std::vector<std::string> Plan::ready(std::span<const std::string> done) const {
  const std::unordered_set<std::string_view> finished(done.begin(), done.end());
  const WaitGraph graph(stages);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (finished.contains(stages[i].id)) continue;
    bool all_done = true;
    graph.each_need(graph.first_of(i), [&](std::size_t j) { all_done = all_done && finished.contains(stages[j].id); });
    if (all_done) out.push_back(stages[i].id);
  }
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

using json::Field;
using json::into;
using json::into_optional;
using json::Value;

constexpr auto read_text = json::read_string;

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

Result<Stage> read_stage(const Value& v) {
  Stage s;
  TRY_VOID(json::read_record(v, "struct Stage",
                             {{"id", true, into(s.id, read_text)},
                              {"title", true, into(s.title, read_text)},
                              {"owner_role", true, into(s.owner_role, read_text)},
                              {"guide", false, into(s.guide, read_text)},
                              {"after", false, into(s.after, json::read_strings)},
                              {"uses", false, into_optional(s.uses, read_step_model)}}));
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
