// The run ledger: opening, catching up with the journal, the plan, the approval hash, approving,
// the gate, the usage ledger and the token meter.

#include <algorithm>

#include "store/flow.hpp"
#include "store/flow_internal.hpp"
#include "store/flow_payload.hpp"
#include "store/flow_replay.hpp"
#include "store/fshash.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::flow {

namespace {

namespace fs = std::filesystem;
using detail::refuse;


// The hex SHA-256 of a file's bytes, or the empty string when it does not exist. The files hashed
// are settings records (the source roles, the tool selection, the exercise rules, the request
// settings).
Result<std::string> content_hash(const fs::path& path) {
  // A missing file gives an empty digest and an empty file gives a real one, so creating an empty
  // settings file still changes the approval hash.
  auto bytes = TRY(fileio::read_file_if_exists(path, {fileio::kSettingsBytes}));
  return bytes ? hash::sha256_hex(*bytes) : std::string();
}

// The same, taken from `cache` while the file (a link followed) stays as it was.
Result<std::string> content_hash(const fs::path& path, fshash::DigestCache& cache) {
  const std::string name = path.string();
  const auto stamp = fshash::regular_stamp(name, true);
  // Without a stamp there is nothing to tell a changed file by, so the cache is bypassed and the
  // file is read directly.
  if (!stamp) return content_hash(path);
  return cache.digest(
      name, *stamp, [&] { return content_hash(path); }, [&] { return fshash::regular_stamp(name, true); });
}

// The tree of sources/ as text: {"a.txt": File("…"), "sub": Dir, "l": Link("…")}; "{}" when the
// folder cannot be looked up.
Result<std::string> sources_text(const fs::path& project, fshash::DigestCache& cache) {
  const fs::path sources = project / "sources";
  if (!fd::status(sources)) return std::string("{}");
  fshash::Tree tree;
  TRY_VOID(fshash::walk(sources, sources, tree, &cache));
  return fshash::tree_text(tree);
}

// api-routes.json of the app data folder, two levels above the project folder.
std::optional<fs::path> route_settings(fs::path root) {
  // A trailing slash leaves an empty file name, and parent_path would then remove only the slash.
  // With "/app/projects/demo/" this step gives "/app/projects/demo", so the two steps up reach
  // "/app" and the result is "/app/api-routes.json".
  if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
  const fs::path projects = root.parent_path();
  // A relative path runs out of parents and gives an empty one, while the file system root is its
  // own parent; both mean there is no folder two levels up.
  if (projects.empty() || projects == root) return std::nullopt;
  const fs::path app = projects.parent_path();
  if (app.empty() || app == projects) return std::nullopt;
  return app / "api-routes.json";
}

}  // namespace

// ---------------------------------------------------------------- opening and catching up

Studio::Studio(workspace::Project project, journal::Journal journal, clock::Source clock)
    : project_(std::move(project)),
      journal_(std::move(journal)),
      clock_(std::move(clock)),
      memory_(std::make_unique<detail::Replay>()),
      digests_(std::make_unique<fshash::DigestCache>()) {}

// Defaulted here and not in the header, where Replay and DigestCache are only declared: destroying
// their unique_ptr needs the complete types.
Studio::Studio(Studio&&) noexcept = default;
Studio& Studio::operator=(Studio&&) noexcept = default;
Studio::~Studio() = default;

// These five accessors read through memory_, which is null once the Studio has been moved from.
const std::optional<plan::Plan>& Studio::plan() const { return memory_->plan; }
const std::optional<plan::Approval>& Studio::approval() const { return memory_->approval; }
const Pairs& Studio::blocked() const { return memory_->blocked; }
std::uint32_t Studio::dispatched() const { return memory_->dispatched; }
std::int64_t Studio::seen() const { return memory_->seen; }

Result<Studio> Studio::open(workspace::Project project, clock::Source clock) {
  return open(std::move(project), std::move(clock), Follower());
}

Result<Studio> Studio::open(workspace::Project project, clock::Source clock, const Follower& follower) {
  auto journal = TRY(journal::Journal::open(project.root() / "journal.db"));
  Studio studio(std::move(project), std::move(journal), std::move(clock));
  TRY_VOID(studio.catch_up(follower ? &follower : nullptr));
  return studio;
}

Result<void> Studio::catch_up() const { return catch_up(nullptr); }

Result<void> Studio::catch_up(const Follower* follower) const {
  detail::Replay& memory = *memory_;
  detail::Fields fields;
  json::Value tree;
  TRY_VOID(journal_.visit_since(memory.seen, [&](const journal::StoredEvent& e) -> Result<void> {
    // The payload is parsed in full only when the direct read of its text fails. The tree is
    // declared outside the callback, so it is still alive while the event is folded and handed to
    // the follower.
    if (!fields.read_text(e.payload)) {
      auto parsed = json::parse(e.payload);
      if (!parsed) return noxel_core::fail(std::move(parsed).error());
      tree = std::move(*parsed);
      fields.read_tree(tree);
    }
    // The fold comes first, so a follower is not handed an event that the ledger failed to take
    // in.
    TRY_VOID(memory.fold(e.id, e.kind, fields));
    if (follower) (*follower)(e, fields);
    // This ledger's own events do not make the book stale, because its holds and settlements are
    // already in it; rebuilding is for budget changes by other writers.
    const bool own = std::erase(own_, e.id) > 0;
    if (!own && detail::moves_budget(e.kind)) book_stale_ = true;
    return {};
  }));
  std::erase_if(own_, [&](std::int64_t id) { return id <= memory.seen; });
  // The flag is cleared only after a successful rebuild, so after a failure the next catch-up
  // tries again even if no new event has arrived.
  if (book_stale_) {
    TRY_VOID(rebuild_book());
    book_stale_ = false;
  }
  return {};
}

Result<std::int64_t> Studio::record(std::string_view kind, const json::Value& payload, std::int64_t at,
                                    const plan::Plan* plan) {
  const std::int64_t id = TRY(journal_.append(kind, payload, at));
  // With 41 as the last event seen, id 42 can be folded in directly. Id 44 means other writers
  // added 42 and 43, so the event is noted as this ledger's own and all three are folded in
  // journal order by the catch-up. A direct fold that fails takes the same path.
  if (id == memory_->seen + 1) {
    detail::Fields fields;
    fields.read_tree(payload);
    if (memory_->fold(id, kind, fields, plan)) return id;
  }
  own_.push_back(id);
  (void)catch_up();
  return id;
}

Result<void> Studio::rebuild_book() const {
  const detail::Replay& memory = *memory_;
  if (!memory.budget_in_force()) {
    per_task_.reset();
    reservations_ = reserve::Reservations();
    return {};
  }
  // This ledger's open holds stay; every other running task counts as one per-task amount, as
  // opening the ledger counts it.
  std::map<std::string, std::uint64_t, std::less<>> holds;
  // Holds are carried over only if a budget was already in force here; they are taken out before
  // the new book replaces the old one.
  if (per_task_)
    if (auto held = reservations_.held(kTokens)) holds = std::move(*held);
  // Tasks held by this ledger are left out because their holds are restored below; counting them
  // here too would charge them twice. With three tasks running and one held here, two are counted.
  const auto others = static_cast<std::uint64_t>(
      std::count_if(memory.running.begin(), memory.running.end(),
                    [&](std::uint32_t task) { return !holds.contains(memory.names.text(task)); }));
  reserve::Reservations book = TRY(token_meter(memory.limit, memory.per_task, others));
  // Each hold goes back with the amount it was taken for, even when the per-task amount has
  // changed since.
  for (const auto& [task, amount] : holds) (void)book.restore_hold(kTokens, task, amount);
  reservations_ = std::move(book);
  per_task_ = memory.per_task;
  return {};
}

// ---------------------------------------------------------------- plan

Checked<void> Studio::set_plan(plan::Plan plan, std::int64_t at) {
  // Validation comes before anything is written, so a plan with problems leaves both the journal
  // and memory as they were.
  if (Sentences problems = validate_plan(plan); !problems.empty()) return std::unexpected(std::move(problems));
  json::Value payload = json::Value::object();
  payload["plan"] = plan::to_value(plan);
  payload["hash"] = plan::plan_hash(plan);
  auto appended = record("plan.set", payload, at, &plan);
  if (!appended) return std::unexpected(Sentences{appended.error()});
  // record reports success even when its catch-up failed, so memory may still lack this plan. The
  // policy check below reads the plan from memory and would otherwise judge the old one.
  if (memory_->seen < *appended)
    if (auto caught = catch_up(); !caught) return std::unexpected(Sentences{caught.error()});

  if (!memory_->policy_set) return {};
  auto matrix = policy_now();
  if (!matrix) return std::unexpected(Sentences{matrix.error()});
  if (policy::validate(*memory_->plan, *matrix)) return {};
  // The plan is already in the journal at this point, so a failure here is returned to the caller
  // but does not take the plan back.
  if (auto rebased = set_policy(policy::defaults(*memory_->plan), at); !rebased)
    return std::unexpected(Sentences{rebased.error()});
  return {};
}

// ---------------------------------------------------------------- approval

Result<std::string> Studio::approval_hash() const {
  TRY_VOID(catch_up());
  return hash_now();
}

Result<std::string> Studio::hash_now() const {
  const detail::Replay& memory = *memory_;
  if (!memory.plan) return refuse(say::kNoPlan);
  const plan::Plan& plan = *memory.plan;
  const policy::Matrix matrix = TRY(memory.matrix(plan));
  // A policy that does not fit the plan yields no hash, so such a plan cannot be approved, and an
  // existing approval reads as PlanChanged.
  TRY_VOID(policy::validate(plan, matrix));
  fshash::DigestCache& digests = *digests_;
  digests.next_round();
  const std::string sources = TRY(sources_text(project_.root(), digests));

  json::Value content = json::Value::object();
  for (const char* name : {"source_roles.json", "selection.json", "exercise.json"})
    content[name] = TRY(content_hash(project_.root() / name, digests));
  std::string api_revision;
  if (auto settings = route_settings(project_.root())) api_revision = TRY(content_hash(*settings, digests));

  // Stored approvals are compared with the hash of this text, so adding, renaming or dropping a
  // member closes the gate on them until the plan is approved again.
  json::Value input = json::Value::object();
  input["version"] = 1;
  input["plan"] = plan::to_value(plan);
  input["policy"] = policy::to_json(matrix);
  input["revision"] = memory.policy_revision;
  input["sources"] = sources;
  input["content"] = std::move(content);
  input["budget_revision"] = memory.budget_revision;
  input["api_revision"] = api_revision;
  return hash::sha256_hex(json::compact(input));
}

Result<void> Studio::approve(std::string_view by, std::int64_t at) {
  TRY_VOID(catch_up());
  if (!memory_->plan) return refuse(say::kNoPlanToApprove);
  const std::string name(text::trim(by));
  if (name.empty()) return refuse(say::kNameApprover);
  const std::string hash = TRY(hash_now());
  const policy::Matrix matrix = TRY(policy_now());
  json::Value payload = json::Value::object();
  payload["hash"] = hash;
  payload["by"] = name;
  payload["plan"] = plan::to_value(*memory_->plan);
  payload["policy"] = policy::to_json(matrix);
  payload["trigger"] = "explicit plan approval";
  TRY(record("plan.approved", payload, at));
  return {};
}

plan::Gate Studio::gate() const {
  // A gate has no way to return an error, so an unreadable journal is answered with a closed gate,
  // chosen by whether memory holds an approval.
  if (!catch_up()) return memory_->approval ? plan::Gate::PlanChanged : plan::Gate::NotApproved;
  return gate_now();
}

plan::Gate Studio::gate_now(std::string* hash_out) const {
  if (!memory_->approval) return plan::Gate::NotApproved;
  auto hash = hash_now();
  // A hash that cannot be computed closes the gate just as a different one does; hash_out is
  // written only when the gate is Allowed.
  if (!hash || *hash != memory_->approval->hash) return plan::Gate::PlanChanged;
  if (hash_out) *hash_out = std::move(*hash);
  return plan::Gate::Allowed;
}

Result<std::string> Studio::open_gate_now() const {
  std::string hash;
  switch (gate_now(&hash)) {
    case plan::Gate::Allowed: return hash;
    case plan::Gate::NotApproved: return refuse(say::kNotApproved);
    case plan::Gate::PlanChanged: return refuse(say::kPlanChanged);
  }
  // Reached only by a value outside the three cases, which is refused as well.
  return refuse(say::kNotApproved);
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
  TRY_VOID(catch_up());
  return memory_->ledger();
}

Result<const meters::Totals*> Studio::usage_totals() const {
  TRY_VOID(catch_up());
  if (memory_->usage_error) return noxel_core::fail(*memory_->usage_error);
  return &memory_->usage_totals;
}

Result<reserve::Reservations> Studio::token_meter(std::uint64_t limit, std::uint64_t per_task,
                                                  std::uint64_t running) const {
  const detail::Replay& memory = *memory_;
  if (memory.usage_error) return refuse(*memory.usage_error);
  const std::uint64_t known = memory.token_sum ? detail::whole(*memory.token_sum) : 0;
  const std::uint64_t unpriced = saturating::add(running, memory.tokens_without_value);
  // Work of unknown cost is charged at the per-task amount: 5000 known tokens, 2 running tasks, 1
  // entry without a value and 1000 per task give 5000 + 1000 * 3 = 8000 as spent. The saturating
  // sums stop at the maximum, since a wrapped total would look like an almost unused budget.
  const std::uint64_t seed = saturating::add(known, saturating::mul(per_task, unpriced));

  reserve::Reservations meter;
  meter.set_budget(kTokens, limit);
  if (auto seeded = meter.seed_spent(kTokens, seed); !seeded) return refuse(reserve::to_string(seeded.error()));
  return meter;
}

Result<void> Studio::apply_token_budget(std::uint64_t limit, std::uint64_t per_task, std::uint64_t running) {
  TRY_VOID(catch_up());
  // Replaces the whole book, and unlike rebuild_book carries no open holds over; running tasks
  // count only through the number the caller passes. If the meter cannot be built, the old book
  // and per-task amount stay.
  reservations_ = TRY(token_meter(limit, per_task, running));
  per_task_ = per_task;
  return {};
}

}  // namespace noxel_core::flow
