// The run ledger: opening and replay, the plan, the approval hash, approving, the gate, the
// usage ledger and the token meter.
#include <sys/stat.h>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "store/fshash.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

namespace fs = std::filesystem;
using detail::policy_in;
using detail::refuse;
using detail::str;
using detail::str_or_empty;

constexpr std::string_view kTokens = "tokens";

// A non-negative integer member, or none.
std::optional<std::uint64_t> count(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The hex SHA-256 of a file's bytes, or the empty string when it does not exist.
Result<std::string> content_hash(const fs::path& path) {
  auto bytes = TRY(fileio::read_file_if_exists(path));
  return bytes ? hash::sha256_hex(*bytes) : std::string();
}

// The tree of sources/ as text: {"a.txt": File("…"), "sub": Dir, "l": Link("…")}; "{}" when the
// folder cannot be looked up.
Result<std::string> sources_text(const fs::path& project) {
  const fs::path sources = project / "sources";
  struct stat st {};
  if (::stat(sources.c_str(), &st) != 0) return std::string("{}");
  fshash::Tree tree;
  TRY_VOID(fshash::walk(sources, sources, tree));
  return fshash::tree_text(tree);
}

// api-routes.json of the app data folder, two levels above the project folder.
std::optional<fs::path> route_settings(fs::path root) {
  if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
  const fs::path projects = root.parent_path();
  if (projects.empty() || projects == root) return std::nullopt;
  const fs::path app = projects.parent_path();
  if (app.empty() || app == projects) return std::nullopt;
  return app / "api-routes.json";
}

// The largest id among events of the given kinds, 0 when there is none.
std::int64_t last_id(const std::vector<journal::Event>& events, std::string_view a, std::string_view b = {}) {
  std::int64_t id = 0;
  for (const auto& e : events)
    if (e.kind == a || (!b.empty() && e.kind == b)) id = std::max(id, e.id);
  return id;
}

}  // namespace

Result<policy::Matrix> detail::policy_in(const plan::Plan& plan, const std::vector<journal::Event>& events) {
  const journal::Event* last = nullptr;
  for (const auto& e : events)
    if (e.kind == "policy.set") last = &e;
  if (!last) return policy::defaults(plan);
  if (!last->payload.is_object() || !last->payload.contains("matrix"))
    return noxel_core::fail(json::missing_field("matrix"));
  return policy::read_matrix(last->payload.at("matrix"));
}

// ---------------------------------------------------------------- opening

Result<Studio> Studio::open(workspace::Project project, clock::Source clock) {
  auto journal = TRY(journal::Journal::open(project.root() / "journal.db"));
  auto events = TRY(journal.events_since(0));

  std::optional<plan::Plan> plan;
  std::optional<plan::Approval> approval;
  Pairs blocked;
  std::vector<std::string> running;
  std::uint32_t dispatched = 0;
  bool budget_seen = false;
  std::uint64_t limit = 0;
  std::uint64_t per_task = 0;

  for (const auto& e : events) {
    const json::Value& p = e.payload;
    const std::string task = str_or_empty(p, "task");
    if (e.kind == "budget.set") {
      limit = count(p, "limit").value_or(0);
      per_task = count(p, "per_task").value_or(0);
      budget_seen = true;
    } else if (e.kind == "budget.raised") {
      if (budget_seen)
        if (auto raised = count(p, "limit")) limit = *raised;
    } else if (e.kind == "worker.dispatched") {
      running.push_back(task);
      ++dispatched;
    } else if (e.kind == "worker.finished" || e.kind == "worker.failed") {
      std::erase(running, task);
    } else if (e.kind == "plan.set") {
      const json::Value member = p.is_object() && p.contains("plan") ? p.at("plan") : json::Value();
      auto read = plan::read(member);
      if (!read) return refuse(say::plan_set(e.id, read.error()));
      plan = std::move(*read);
    } else if (e.kind == "plan.approved") {
      approval = plan::Approval{str_or_empty(p, "hash"), str_or_empty(p, "by")};
    } else if (e.kind == "stage.blocked") {
      blocked.emplace_back(str_or_empty(p, "stage"), str_or_empty(p, "reason"));
    } else if (e.kind == "stage.unblocked") {
      if (auto stage = str(p, "stage"))
        std::erase_if(blocked, [&](const auto& b) { return b.first == *stage; });
    }
  }

  Studio studio(std::move(project), std::move(journal), std::move(clock));
  studio.plan_ = std::move(plan);
  studio.approval_ = std::move(approval);
  studio.blocked_ = std::move(blocked);
  studio.dispatched_ = dispatched;
  // The budget in force, seeded from the events just read: the same as applying it afresh.
  if (budget_seen && per_task >= 1 && per_task <= limit) {
    studio.reservations_ = TRY(token_meter(limit, per_task, running.size(), events));
    studio.per_task_ = per_task;
  }
  return studio;
}

// ---------------------------------------------------------------- plan

Checked<void> Studio::set_plan(plan::Plan plan, std::int64_t at) {
  if (Sentences problems = validate_plan(plan); !problems.empty()) return std::unexpected(std::move(problems));
  json::Value payload = json::Value::object();
  payload["plan"] = plan::to_value(plan);
  payload["hash"] = plan::plan_hash(plan);
  if (auto appended = journal_.append("plan.set", payload, at); !appended)
    return std::unexpected(Sentences{appended.error()});
  plan_ = std::move(plan);

  auto events = journal_.events_since(0);
  if (!events) return std::unexpected(Sentences{events.error()});
  const bool explicit_policy =
      std::any_of(events->begin(), events->end(), [](const auto& e) { return e.kind == "policy.set"; });
  if (!explicit_policy) return {};
  auto matrix = policy_in(*plan_, *events);
  if (!matrix) return std::unexpected(Sentences{matrix.error()});
  if (policy::validate(*plan_, *matrix)) return {};
  if (auto rebased = set_policy(policy::defaults(*plan_), at); !rebased)
    return std::unexpected(Sentences{rebased.error()});
  return {};
}

// ---------------------------------------------------------------- approval

Result<std::string> Studio::approval_hash() const {
  if (!plan_) return refuse(say::kNoPlan);
  auto events = TRY(journal_.events_since(0));
  return approval_hash_of(*plan_, events);
}

Result<std::string> Studio::approval_hash_of(const plan::Plan& plan, const std::vector<journal::Event>& events) const {
  const policy::Matrix matrix = TRY(policy_in(plan, events));
  TRY_VOID(policy::validate(plan, matrix));
  const std::int64_t policy_revision = last_id(events, "policy.set");
  const std::string sources = TRY(sources_text(project_.root()));

  json::Value content = json::Value::object();
  for (const char* name : {"source_roles.json", "selection.json", "exercise.json"})
    content[name] = TRY(content_hash(project_.root() / name));
  std::string api_revision;
  if (auto settings = route_settings(project_.root())) api_revision = TRY(content_hash(*settings));
  const std::int64_t budget_revision = last_id(events, "budget.set", "budget.raised");

  json::Value input = json::Value::object();
  input["version"] = 1;
  input["plan"] = plan::to_value(plan);
  input["policy"] = policy::to_json(matrix);
  input["revision"] = policy_revision;
  input["sources"] = sources;
  input["content"] = std::move(content);
  input["budget_revision"] = budget_revision;
  input["api_revision"] = api_revision;
  return hash::sha256_hex(json::compact(input));
}

Result<void> Studio::approve(std::string_view by, std::int64_t at) {
  if (!plan_) return refuse(say::kNoPlanToApprove);
  const std::string name(text::trim(by));
  if (name.empty()) return refuse(say::kNameApprover);
  const std::string hash = TRY(approval_hash());
  const policy::Matrix matrix = TRY(policy());
  json::Value payload = json::Value::object();
  payload["hash"] = hash;
  payload["by"] = name;
  payload["plan"] = plan::to_value(*plan_);
  payload["policy"] = policy::to_json(matrix);
  payload["trigger"] = "explicit plan approval";
  TRY(journal_.append("plan.approved", payload, at));
  approval_ = plan::Approval{hash, name};
  return {};
}

plan::Gate Studio::gate() const {
  if (!approval_) return plan::Gate::NotApproved;
  auto hash = approval_hash();
  if (!hash || *hash != approval_->hash) return plan::Gate::PlanChanged;
  return plan::Gate::Allowed;
}

Result<void> Studio::open_gate() const {
  switch (gate()) {
    case plan::Gate::Allowed: return {};
    case plan::Gate::NotApproved: return refuse(say::kNotApproved);
    case plan::Gate::PlanChanged: return refuse(say::kPlanChanged);
  }
  return refuse(say::kNotApproved);
}

// ---------------------------------------------------------------- usage and the token meter

Result<meters::Ledger> Studio::ledger() const {
  auto events = TRY(journal_.events_since(0));
  return meters::Ledger::from_events(events);
}

Result<reserve::Reservations> Studio::token_meter(std::uint64_t limit, std::uint64_t per_task, std::uint64_t running,
                                                  const std::vector<journal::Event>& events) {
  const meters::Ledger usage = TRY(meters::Ledger::from_events(events));
  const meters::Aggregate tokens = usage.aggregate(meters::Meter::Tokens);
  const std::uint64_t known = tokens.sum ? detail::whole(*tokens.sum) : 0;
  const std::uint64_t unpriced = running + tokens.without_value;
  const std::uint64_t seed = saturating::add(known, saturating::mul(per_task, unpriced));

  reserve::Reservations meter;
  meter.set_budget(kTokens, limit);
  if (auto seeded = meter.seed_spent(kTokens, seed); !seeded) return refuse(reserve::to_string(seeded.error()));
  return meter;
}

Result<void> Studio::apply_token_budget(std::uint64_t limit, std::uint64_t per_task, std::uint64_t running) {
  auto events = TRY(journal_.events_since(0));
  reservations_ = TRY(token_meter(limit, per_task, running, events));
  per_task_ = per_task;
  return {};
}

}  // namespace noxel_core::flow
