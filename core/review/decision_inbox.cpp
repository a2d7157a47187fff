#include "review/decision_inbox.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "code/code_review.hpp"
#include "outbound/writes.hpp"
#include "review/coordinator.hpp"
#include "review/inbox_summary.hpp"
#include "review/peer.hpp"
#include "store/fshash.hpp"
#include "util/artifact_name.hpp"
#include "util/fileio.hpp"

namespace noxel_core::decision_inbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kItemRecord = "struct Item";
constexpr std::string_view kFindingWithoutId = "Finding is missing its id";

constexpr std::array<std::string_view, 3> kTierNames = {"destructive", "consequential", "reversible"};
constexpr policy::Tier kTiers[] = {policy::Tier::Destructive, policy::Tier::Consequential,
                                   policy::Tier::Reversible};

// Draft states that wait for the person.
constexpr std::string_view kOpenDrafts[] = {"pending", "stale", "applying", "needs_permission"};
// Coordinator proposal states that wait for the person.
constexpr std::string_view kOpenProposals[] = {"pending", "blocked"};

Result<policy::Tier> read_item_tier(const json::Value& v) {
  const std::size_t index = TRY(json::read_unit_variant(v, kTierNames));
  return kTiers[index];
}

// The text at `key` of an object, or `otherwise` when it is missing or not text.
std::string member_text_or(const json::Value& object, std::string_view key, std::string_view otherwise) {
  if (!object.is_object()) return std::string(otherwise);
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(otherwise);
  return it->get<std::string>();
}

bool inbox_lists(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

json::Ordered to_json(const Item& item) {
  json::Ordered out = json::Ordered::object();
  out["project"] = item.project;
  out["stage"] = item.stage;
  out["id"] = item.id;
  out["tier"] = std::string(policy::name(item.tier));
  out["kind"] = item.kind;
  out["title"] = item.title;
  out["anchor"] = item.anchor;
  out["revision"] = item.revision;
  return out;
}

std::string compact(const Item& item) { return json::compact(to_json(item)); }

json::Ordered to_json(std::span<const Item> items) {
  json::Ordered out = json::Ordered::array();
  for (const Item& item : items) out.push_back(to_json(item));
  return out;
}

Result<Item> read_item(const json::Value& value) {
  Item item;
  TRY_VOID(json::read_record(value, kItemRecord,
                             {{"project", true, json::into(item.project, json::read_string)},
                              {"stage", true, json::into(item.stage, json::read_string)},
                              {"id", true, json::into(item.id, json::read_string)},
                              {"tier", true, json::into(item.tier, read_item_tier)},
                              {"kind", true, json::into(item.kind, json::read_string)},
                              {"title", true, json::into(item.title, json::read_string)},
                              {"anchor", true, json::into(item.anchor, json::read_string)},
                              {"revision", true, json::into(item.revision, json::read_string)}}));
  return item;
}

Result<std::vector<Item>> read_items(const json::Value& value) { return json::read_seq<Item>(value, read_item); }

void sort(std::vector<Item>& items) {
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    return std::tie(a.tier, a.project, a.stage, a.id) < std::tie(b.tier, b.project, b.stage, b.id);
  });
}

namespace {

// Where `collect` takes the review state from: replayed afresh, or kept by a cache.
using ReviewState = std::function<Result<const peer::Peer*>()>;

Result<std::vector<Item>> collect_from(std::string_view project, const flow::Studio& studio,
                                       const ReviewState& review_state) {
  const auto& plan = studio.plan();
  if (!plan) return std::vector<Item>();
  const fs::path& folder = studio.project().root();
  const std::string fallback = plan->stages.empty() ? std::string() : plan->stages.front().id;

  std::vector<Item> items;
  auto add = [&](std::string stage, std::string id, policy::Tier tier, std::string_view kind, std::string title,
                 std::string anchor) {
    items.push_back(Item{std::string(project), std::move(stage), std::move(id), tier, std::string(kind),
                         std::move(title), std::move(anchor), std::string()});
  };

  // One approval hash serves the whole collection: the plan item, the action requests waiting
  // under it and every item's revision.
  const Result<std::string> hash = studio.approval_hash();

  // The plan waits for approval when nothing approved it, or when what was approved moved since.
  {
    const auto& approval = studio.approval();
    if (!approval || !hash || approval->hash != *hash)
      add(fallback, "plan", policy::Tier::Consequential, "plan", "Review and approve the current plan and permissions",
          "plan-approval");
  }

  const std::string scope = TRY(hash);
  for (const json::Value& request : TRY(studio.pending_actions(scope))) {
    const json::Value* tier = request.is_object() && request.contains("tier") ? &request["tier"] : nullptr;
    const policy::Tier level = TRY(read_item_tier(tier ? *tier : json::Value()));
    const json::Value action = request.is_object() ? request.value("action", json::Value()) : json::Value();
    std::string id = member_text_or(request, "id", "");
    std::string title = fmt::format("{} \u2192 {}", member_text_or(action, "tool", "action"), member_text_or(action, "target", "target"));
    std::string anchor = "decision-" + id;
    add(member_text_or(action, "stage", ""), std::move(id), level, "action", std::move(title), std::move(anchor));
  }

  const peer::Peer* review = TRY(review_state());
  const json::Value summaries = review->summaries();
  for (const auto& [name, summary] : summaries.items()) {
    const json::Value reviewers = summary.value("reviewers", json::Value::object());
    const bool current = reviewers.is_object() && std::ranges::any_of(reviewers, [](const json::Value& state) {
                           return state.is_string() && state.get<std::string>() == "valid";
                         });
    if (!current) continue;
    std::string stage = fallback;
    for (const auto& step : plan->stages)
      if (app::artifact_name(step.id) == name) {
        stage = step.id;
        break;
      }
    const json::Value findings = summary.value("findings", json::Value::array());
    if (!findings.is_array()) continue;
    for (const json::Value& finding : findings) {
      if (!finding.is_object()) continue;
      if (auto decision = finding.find("decision"); decision != finding.end() && !decision->is_null()) continue;
      auto fid = finding.find("id");
      if (fid == finding.end() || !fid->is_string()) return fail(std::string(kFindingWithoutId));
      const std::string& id = fid->get_ref<const std::string&>();
      auto claim = finding.find("claim");
      std::string title = claim != finding.end() && claim->is_string() ? claim->get<std::string>() : "Review finding";
      auto escalated = finding.find("escalated");
      const bool escalation = escalated != finding.end() && escalated->is_boolean() && escalated->get<bool>();
      add(stage, fmt::format("{}:{}", name, id), escalation ? policy::Tier::Consequential : policy::Tier::Reversible,
          escalation ? "escalation" : "finding", std::move(title), fmt::format("finding-{}-{}", name, id));
    }
  }

  for (const code_review::Draft& draft : TRY(code_review::list(folder))) {
    const std::string_view status = code_review::name(draft.status);
    if (!inbox_lists(status, kOpenDrafts)) continue;
    add(draft.stage, draft.task, policy::Tier::Destructive, "code", fmt::format("Review code diff ({})", status),
        "code-" + draft.task);
  }

  for (const writes::Write& write : TRY(writes::Writes::open(folder)).items) {
    if (!write.status.as<writes::Status::Proposed>()) continue;
    add(fallback, write.id, policy::Tier::Consequential, "write", "Review an external write proposal",
        "write-" + write.id);
  }

  for (coordinator::Turn& turn : TRY(coordinator::history(folder))) {
    if (!turn.proposal || !inbox_lists(turn.proposal->status, kOpenProposals)) continue;
    add(fallback, std::move(turn.proposal->id), policy::Tier::Consequential, "proposal",
        "Review the coordinator's proposed changes", "coordinator-panel");
  }

  for (const auto& [step, reason] : studio.blocked())
    add(step, "blocked-" + step, policy::Tier::Consequential, "escalation", reason, "step-" + step);

  for (const auto& [step, reason] : TRY(studio.failed_stages())) {
    const bool in_plan =
        std::ranges::any_of(plan->stages, [&](const plan::Stage& stage) { return stage.id == step; });
    if (!in_plan) continue;
    add(step, "failed-" + step, policy::Tier::Consequential, "failure", "A step stopped: " + reason, "step-" + step);
  }

  for (Item& item : items) item.revision = scope;
  sort(items);
  return items;
}

}  // namespace

Result<std::vector<Item>> collect(std::string_view project, const flow::Studio& studio) {
  std::optional<peer::Peer> review;
  return collect_from(project, studio, [&]() -> Result<const peer::Peer*> {
    review = TRY(peer::Peer::open(studio));
    return &*review;
  });
}

struct Cache::Entry {
  flow::Studio studio;
  // The last event looked at for changes, and the journal's data_version then.
  std::int64_t last_id = 0;
  std::int64_t data_version = 0;
  // The review state (or why it could not be made), made when first needed; `review_seen` is the
  // last review event it holds, and `review_behind` says that review events arrived after it.
  std::optional<Result<peer::Peer>> review;
  std::int64_t review_seen = 0;
  bool review_behind = false;
  usage::Tally usage;
  reliability::History history;
  // When the project's inputs were last looked at for its summary; never when the ledger was
  // opened by another sweep than the inbox's.
  std::optional<std::int64_t> looked_ns;
};

namespace {

// Whether the kept ledger's inputs were looked at less than `Cache::kRelookNs` before `now`.
bool looked_lately(const Cache::Entry& kept, std::int64_t now) {
  return kept.looked_ns && now >= *kept.looked_ns && now - *kept.looked_ns < Cache::kRelookNs;
}

// Whether a summary holds the other views a background sweep makes (a page's sweep makes none, a
// maker may fail, a text may not have been written or read back).
bool has_views(const inbox_summary::Summary& summary) {
  return !summary.views.empty() && !summary.text_stamps.empty();
}

// Whether the summary answers for inputs that look as `look` says: it is settled and was made from
// inputs that looked the same.
bool answers(const inbox_summary::Summary* summary, const Result<inbox_summary::Fingerprint>& look) {
  return summary != nullptr && look && *look == summary->fingerprint && inbox_summary::settled(*summary);
}

// The threads for `count` pieces of work: one per `per_thread` pieces, as many as this process
// may run at once, at most 8.
std::size_t threads_for(std::size_t count, std::size_t per_thread) {
  // Work for one thread at most needs no question to the system (a sweep asks for every project).
  const std::size_t wanted = (count + per_thread - 1) / per_thread;
  if (wanted <= 1) return wanted;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const std::size_t cpus =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 1;
  return std::min({std::size_t{8}, std::max<std::size_t>(cpus, 1), wanted});
}

// Runs `work` for each of `count` pieces on `threads` threads, this one among them, which runs
// `meanwhile` first. Helpers that cannot be started leave their share to the others.
void run_on(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& work,
            const std::function<void()>& meanwhile = {}) {
  std::atomic<std::size_t> next{0};
  auto share = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  if (threads > 1) {
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(share);
    } catch (const std::system_error&) {
    }
  }
  if (meanwhile) meanwhile();
  share();
}

// The folder's ledger, opened and replayed, as the cache keeps it.
Result<std::unique_ptr<Cache::Entry>> open_entry(const fs::path& folder) {
  const workspace::Project opened = TRY(workspace::Project::open(folder));
  flow::Studio studio = TRY(flow::Studio::open(opened));
  const std::int64_t version = TRY(studio.journal().data_version());
  const std::int64_t last = studio.seen();
  return std::make_unique<Cache::Entry>(
      Cache::Entry{std::move(studio), last, version, {}, 0, false, {}, {}, std::nullopt});
}

}  // namespace

namespace {

std::unique_ptr<watch::Watcher> kernel_watcher() {
  auto watcher = watch::kernel();
  return watcher ? std::move(*watcher) : nullptr;
}

}  // namespace

Cache::Cache() : Cache(fshash::realtime_ns) {}
Cache::Cache(Clock clock) : Cache(std::move(clock), kernel_watcher()) {}
Cache::Cache(Clock clock, std::unique_ptr<watch::Watcher> watcher)
    : clock_(std::move(clock)), inputs_(std::move(watcher)) {}
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

void Cache::forget(const fs::path& folder) { entries_.erase(folder); }

void Cache::keep_only(std::span<const fs::path> folders) {
  read_summaries();
  // Every sweep ends here: a set, so that many projects do not cost each other's count of looks.
  const std::set<fs::path> kept(folders.begin(), folders.end());
  std::erase_if(entries_, [&](const auto& entry) { return !kept.contains(entry.first); });
  inputs_.keep_only(kept);
  if (summaries_) {
    std::vector<std::string> names;
    names.reserve(folders.size());
    for (const fs::path& folder : folders) names.push_back(folder.filename().string());
    summaries_->keep_only(names);
  }
}

void Cache::keep_summaries(const fs::path& file, Views views) {
  views_ = std::move(views);
  if (summaries_ ? summaries_->file() == file : unread_ == file) return;
  summaries_.reset();
  unread_ = file;
  read_ = {};
}

std::optional<Cache::Reading> Cache::reading() {
  if (!unread_) return std::nullopt;
  if (read_.valid()) return Reading{std::nullopt, read_};
  std::packaged_task<Read()> read(
      [file = *unread_] { return std::make_shared<inbox_summary::Store>(inbox_summary::Store::load(file)); });
  read_ = read.get_future().share();
  return Reading{std::move(read), read_};
}

void Cache::read_summaries() {
  if (!unread_) return;
  Read read;
  if (read_.valid()) {
    // A reading that failed or was dropped unrun is done here.
    try {
      read = read_.get();
    } catch (...) {
    }
    read_ = {};
  }
  summaries_ = std::make_unique<inbox_summary::Store>(read ? std::move(*read) : inbox_summary::Store::load(*unread_));
  unread_.reset();
}

const inbox_summary::Summary* Cache::trusted(std::string_view name, bool text, const fs::path& folder) {
  if (!summaries_ || entries_.contains(folder)) return nullptr;
  const inbox_summary::Summary* summary = summaries_->find(folder.filename().string());
  if (summary == nullptr) return nullptr;
  const bool held = text ? summary->text_stamps.contains(std::string(name)) : summary->views.contains(std::string(name));
  return held && answers(summary, look_now(folder).second) ? summary : nullptr;
}

std::pair<std::optional<std::int64_t>, Result<inbox_summary::Fingerprint>> Cache::look_now(const fs::path& folder) {
  if (ahead_)
    if (const auto found = ahead_->looks.find(folder); found != ahead_->looks.end()) return {ahead_->taken_ns, found->second};
  return {std::nullopt, inputs_.look(folder, clock_())};
}

bool Cache::looks_at(const fs::path& folder, std::int64_t now) const {
  if (!summaries_ && !unread_) return false;
  if (auto found = entries_.find(folder); found != entries_.end()) return !looked_lately(*found->second, now);
  // Summaries not read yet may hold any project.
  return !summaries_ || summaries_->find(folder.filename().string()) != nullptr;
}

void Cache::look_ahead(std::span<const fs::path> folders, std::optional<Asked> asked, bool heard_before) {
  ahead_.reset();
  if (!summaries_ && !unread_) return;
  // The looks of the page's sweep before, when they began after this call was asked.
  if (asked && last_page_ && last_page_->began >= *asked && summaries_) {
    const bool covered = std::ranges::all_of(folders, [&](const fs::path& folder) {
      return !looks_at(folder, last_page_->taken_ns) || last_page_->looks.contains(folder);
    });
    if (covered) {
      ahead_ = last_page_;
      return;
    }
  }
  Ahead ahead;
  ahead.page = asked.has_value();
  ahead.began = std::chrono::steady_clock::now();
  // The time first, then the looks: what is collected after them is never older than they are.
  ahead.taken_ns = clock_();
  auto due_now = [&] {
    std::vector<fs::path> due;
    for (const fs::path& folder : folders)
      if (looks_at(folder, ahead.taken_ns)) due.push_back(folder);
    return due;
  };
  std::vector<fs::path> due = due_now();
  if (!heard_before) inputs_.hear();
  constexpr std::size_t kFoldersPerThread = 8;
  const std::size_t threads = threads_for(due.size(), kFoldersPerThread);
  // Summaries not read yet are read on this thread while the helpers look, each folder whose
  // ledger is not kept looked at meanwhile as if it had one; alone, this thread reads them first
  // and looks only where a summary is.
  const bool reading = unread_.has_value();
  if (reading && threads <= 1) {
    read_summaries();
    due = due_now();
  }
  // Projects whose inputs did not change since they were last looked at are not looked at again;
  // the others are, on the helper threads, between the watches' two steps.
  std::vector<std::optional<Result<inbox_summary::Fingerprint>>> looks(due.size());
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (auto known = inputs_.known(due[i], ahead.taken_ns, true)) {
      looks[i] = std::move(*known);
    } else {
      inputs_.begin(due[i]);
      unknown.push_back(i);
    }
  }
  std::vector<std::optional<Result<inbox_summary::Scan>>> scans(unknown.size());
  run_on(
      threads_for(unknown.size(), kFoldersPerThread), unknown.size(),
      [&](std::size_t k) { scans[k] = inbox_summary::scan(due[unknown[k]]); }, [&] { read_summaries(); });
  for (std::size_t k = 0; k < unknown.size(); ++k)
    looks[unknown[k]] = inputs_.end(due[unknown[k]], std::move(*scans[k]), ahead.taken_ns);
  // A folder looked at while the summaries were read and that has none is looked at no further.
  for (std::size_t i = 0; i < due.size(); ++i)
    if (!reading || looks_at(due[i], ahead.taken_ns)) ahead.looks.emplace(due[i], std::move(*looks[i]));
  ahead_ = std::move(ahead);
}

void Cache::open_ahead(std::span<const fs::path> folders) {
  read_summaries();
  std::vector<fs::path> due;
  for (const fs::path& folder : folders) {
    if (entries_.contains(folder) || opened_.contains(folder)) continue;
    // A summary that its inputs still match answers without the ledger.
    const inbox_summary::Summary* summary = summaries_ ? summaries_->find(folder.filename().string()) : nullptr;
    if (ahead_)
      if (const auto look = ahead_->looks.find(folder); look != ahead_->looks.end() && answers(summary, look->second))
        continue;
    due.push_back(folder);
  }
  // Each replay is a few thousand events at least: a thread per two folders.
  std::vector<std::optional<Result<std::unique_ptr<Entry>>>> opened(due.size());
  run_on(threads_for(due.size(), 2), due.size(), [&](std::size_t i) {
    // A ledger that cannot be opened for an unforeseen reason is left to the call that needs it.
    try {
      opened[i] = open_entry(due[i]);
    } catch (...) {
    }
  });
  for (std::size_t i = 0; i < due.size(); ++i)
    if (opened[i]) opened_.emplace(due[i], std::move(*opened[i]));
}

bool Cache::take_let_go() { return std::exchange(let_go_, false); }

void Cache::drop_looks() {
  if (ahead_ && ahead_->page) last_page_ = std::move(ahead_);
  ahead_.reset();
  opened_.clear();
}

std::optional<json::Value> Cache::summarised(std::string_view name, const fs::path& folder) {
  read_summaries();
  const inbox_summary::Summary* summary = trusted(name, false, folder);
  if (summary == nullptr) return std::nullopt;
  return summary->views.at(std::string(name));
}

std::optional<std::string> Cache::summarised_text(std::string_view name, const fs::path& folder) {
  read_summaries();
  if (trusted(name, true, folder) == nullptr) return std::nullopt;
  auto text = summaries_->kept_text(folder.filename().string(), std::string(name));
  // A text that does not read back is made again by the next background sweep that looks.
  if (!text) summaries_->drop_text(folder.filename().string(), std::string(name));
  return text;
}

Result<void> Cache::save_summaries() {
  read_summaries();
  if (!summaries_) return {};
  return summaries_->save();
}

std::optional<inbox_summary::Store> Cache::take_summaries() {
  read_summaries();
  if (!summaries_) return std::nullopt;
  return summaries_->take_save();
}

void Cache::summaries_written(const inbox_summary::Store& written, bool ok) {
  read_summaries();
  if (summaries_ && summaries_->file() == written.file()) summaries_->taken_back(written, ok);
}

Result<Cache::Entry*> Cache::entry(const fs::path& folder) {
  // A ledger opened ahead is kept from now on, and brought up to date as any kept one.
  if (auto ahead = opened_.extract(folder); ahead && !entries_.contains(folder)) {
    if (!ahead.mapped()) return fail(std::move(ahead.mapped()).error());
    entries_.emplace(folder, std::move(*ahead.mapped()));
  }
  auto found = entries_.find(folder);
  if (found != entries_.end()) {
    Entry& kept = *found->second;
    const journal::Journal& journal = kept.studio.journal();
    auto version = journal.data_version();
    if (!version) {
      entries_.erase(found);
      return fail(std::move(version).error());
    }
    if (*version != kept.data_version) {
      std::int64_t last = kept.last_id;
      bool reviews = false;
      auto looked = journal.visit_since(kept.last_id, [&](const journal::StoredEvent& event) -> Result<void> {
        last = event.id;
        reviews = reviews || peer::Peer::reviews_kind(event.kind);
        return {};
      });
      if (!looked) {
        entries_.erase(found);
        return fail(std::move(looked).error());
      }
      if (last == kept.last_id) {
        // Changed, yet nothing new after the last event seen: replay everything.
        entries_.erase(found);
        found = entries_.end();
      } else {
        kept.data_version = *version;
        kept.last_id = last;
        kept.review_behind = kept.review_behind || reviews;
      }
    }
  }
  if (found == entries_.end()) found = entries_.emplace(folder, TRY(open_entry(folder))).first;
  Entry& kept = *found->second;
  // The plan and blocked steps are answered from memory: bring it up to date first.
  TRY_VOID(kept.studio.catch_up());
  return &kept;
}

Result<const flow::Studio*> Cache::ledger(const fs::path& folder) {
  Entry* kept = TRY(entry(folder));
  return &kept->studio;
}

Result<Cache::Kept> Cache::kept(const fs::path& folder) {
  Entry* kept = TRY(entry(folder));
  return Kept{&kept->studio, &kept->usage, &kept->history};
}

namespace {

// The entry's review state brought up to date: made from the whole journal the first time, and
// afterwards from the review events after the last it holds. A state that could not be made stays
// so until review events arrive; a read that fails is answered and tried again on the next call.
Result<const peer::Peer*> current_review(Cache::Entry& kept) {
  const journal::Journal& journal = kept.studio.journal();
  if (kept.review && kept.review_behind) {
    if (*kept.review) {
      auto events = TRY(journal.events_since(kept.review_seen, peer::Peer::reviews_kind));
      // A refusal here is the refusal a replay of the whole journal meets: it stands for the state.
      if (auto folded = (*kept.review)->fold(events); !folded)
        kept.review = Result<peer::Peer>(fail(std::move(folded).error()));
      else if (!events.empty())
        kept.review_seen = events.back().id;
    } else {
      kept.review.reset();
    }
    kept.review_behind = false;
  }
  if (!kept.review) {
    auto events = TRY(journal.events_since(0, peer::Peer::reviews_kind));
    kept.review = peer::Peer::from_events(events);
    kept.review_seen = events.empty() ? 0 : events.back().id;
    kept.review_behind = false;
  }
  if (!*kept.review) return fail(kept.review->error());
  return &**kept.review;
}

}  // namespace

Result<std::vector<Item>> Cache::collect(std::string_view project, const fs::path& folder) {
  // The items from the kept ledger (opened when not kept yet); `looked_ns` noted when given.
  auto from_ledger = [&](std::optional<std::int64_t> looked_ns = std::nullopt) -> Result<std::vector<Item>> {
    Entry* kept = TRY(entry(folder));
    if (looked_ns) kept->looked_ns = looked_ns;
    return collect_from(project, kept->studio, [kept]() { return current_review(*kept); });
  };
  read_summaries();
  if (!summaries_) return from_ledger();
  const std::string name = folder.filename().string();
  // The time first, then the inputs, then the collection: a summary then never claims a state of
  // its inputs later than the one its items were collected from.
  std::int64_t now = clock_();
  if (auto found = entries_.find(folder); found != entries_.end() && looked_lately(*found->second, now))
    return from_ledger();
  // A project neither kept nor summarised is collected, and its inputs looked at on its next
  // call: a page that opens every project once (a fresh start without summaries) does not pay
  // for summaries that a background sweep makes a moment later.
  const bool ledger_kept = entries_.contains(folder);
  const inbox_summary::Summary* summary = ledger_kept ? nullptr : summaries_->find(name);
  if (!ledger_kept && summary == nullptr) return from_ledger();
  // The look taken ahead for the whole sweep stands for one taken now, with its earlier time.
  auto [ahead_ns, fingerprint] = look_now(folder);
  if (ahead_ns) now = *ahead_ns;
  // Whether a settled summary made from inputs that look as they do now holds all it should (a
  // summary without the other views a background sweep makes is made again by that sweep).
  const auto holds = [&](const inbox_summary::Summary* kept) {
    return answers(kept, fingerprint) && (!views_ || has_views(*kept));
  };
  // Items that do not read back are no answer: the project is collected instead.
  if (fingerprint && !ledger_kept && holds(summary))
    if (auto items = read_items(summary->items)) {
      for (Item& item : *items) item.project = std::string(project);
      return items;
    }
  auto items = from_ledger(now);
  if (!items || !fingerprint) {
    summaries_->forget(name);
    return items;
  }
  // Inputs that look as a settled summary says hold the items it holds: nothing to record. A
  // summary made now that would not be trusted is not recorded either, nor one over a summary
  // made from a later look (the looks taken were a waiting call's).
  if (const inbox_summary::Summary* kept = summaries_->find(name); holds(kept) || (kept && kept->made_ns > now)) {
    // A background sweep lets the ledger go once a summary with its views has answered for the
    // inputs as they are for a while: the project is answered from it from now on.
    if (views_ && ledger_kept && held_ != folder && holds(kept) && kept->made_ns <= now - kRelookNs) {
      entries_.erase(folder);
      let_go_ = true;
    }
    return items;
  }
  inbox_summary::Summary made;
  made.fingerprint = std::move(*fingerprint);
  made.made_ns = now;
  if (inbox_summary::settled(made)) {
    made.items = json::Value(to_json(*items));
    // The other views from the same ledger; a summary without them still spares the inbox.
    if (views_) {
      if (auto kept = this->kept(folder))
        if (auto views = views_(*kept, now); views && views->values.is_object()) {
          made.views = std::move(views->values);
          made.texts = std::move(views->texts);
        }
    }
  }
  summaries_->record(name, std::move(made));
  return items;
}

}  // namespace noxel_core::decision_inbox
