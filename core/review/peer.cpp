/*
 * Keeps the state of peer review: who owns each artifact, its versions, the reviews of it and the
 * decisions on their findings. The journal is the source: open reads the events of the five kinds
 * that matter and fold replays them in order through the registry and the reviews.
 * register_artifact and follow work on the live state, first changing the registry and then
 * appending the event that a later replay will read. Around this stand helpers that find stored
 * artifacts, copy them into task folders and shape findings as JSON or text.
 */
#include "review/peer.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "review/peer_internal.hpp"
#include "store/workspace.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

// Test seam: a test program may define this function to act between the start of a review or
// revision task and the copy of the artifact into its folder (for example to make the copy fail).
// It is weak and nothing in the shipped program defines it, so there it is never called.
extern "C" void noxel_peer_before_copy(const char* folder) __attribute__((weak));

namespace noxel_core::peer {

namespace {

// A payload's text value; missing or not text reads as the empty text.
std::string peer_payload_text(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr std::string_view kDecisionBeforeReview = "a decision came before any review";

}  // namespace

namespace detail {

// Puts the artifact into the folder of a task that is already dispatched. If the copy fails, the
// task is marked as failed with the same reason that the caller gets, so it does not stay open. If
// marking it fails as well, that error is returned instead.
Result<void> copy_into_task(flow::Studio& studio, const flow::Dispatch& dispatch, std::string_view bytes,
                            std::uint64_t now) {
  // A weak function that nobody defines has a null address, so this test is what keeps the call
  // from happening.
  if (noxel_peer_before_copy) noxel_peer_before_copy(dispatch.folder.c_str());
  auto write = [&]() -> Result<void> {
    // O_TRUNC matters when the file already exists: a shorter text would otherwise keep the tail
    // of the longer one.
    fd::Fd out = TRY(fd::open_nofollow(dispatch.folder / kTaskFile, O_WRONLY | O_CREAT | O_TRUNC));
    TRY_VOID(fd::write_all(out.get(), bytes));
    // Closing can report a write error that came late, so its result counts as part of the write.
    return out.close();
  };
  auto written = write();
  if (written) return {};
  const std::string reason = oserror::failed("write", (dispatch.folder / kTaskFile).string(), written.error());
  TRY_VOID(studio.fail(dispatch.task, reason, {}, clock::stamp(now)));
  return fail(reason);
}

Result<std::string> read_task_copy(const std::filesystem::path& folder) {
  // The same bound limits the read and goes into the error text, so the message can name the limit
  // that was applied.
  const fileio::Bound bound{workspace::kMostResultBytes};
  auto bytes = fileio::read(folder / kTaskFile, bound);
  if (!bytes) return fail(fileio::told((folder / kTaskFile).string(), bytes.error(), bound));
  return std::move(*bytes);
}

}  // namespace detail

// Gives the first team member with this role. Without a plan the error is the same as for a role
// that is not on the team.
Result<plan::Assignment> team_member(const flow::Studio& studio, std::string_view role) {
  if (const auto& current = studio.plan(); current.has_value()) {
    for (const plan::Assignment& a : current->team)
      if (a.role == role) return a;
  }
  return fail(fmt::format("the role {} is not on the approved team", text::debug_quote(role)));
}

// Two refusals get a fuller text that tells the reader who or which version is in the way; the
// others keep the registry's own wording.
std::string refusal_text(const artifact::Refusal& refusal) {
  if (const auto* r = std::get_if<artifact::NotOwner>(&refusal))
    return fmt::format("only the owner ({}) may change this artifact, and {} is not the owner", r->owner, r->by);
  if (const auto* r = std::get_if<artifact::StaleBase>(&refusal))
    return fmt::format(
        "the artifact moved on (stale base): the change was made from {}, the current version is {}. Reconcile "
        "against the current version",
        r->base, r->head);
  return artifact::to_string(refusal);
}

json::Value findings_json(const review::Report& report) {
  // Made as an array from the start, so a report without findings gives [] and not null.
  json::Value findings = json::Value::array();
  for (const review::Finding& f : report.findings)
    findings.push_back(json::Value{{"id", f.id}, {"claim", f.claim}, {"evidence", f.evidence}});
  return json::Value{{"reviewed_sha256", report.reviewed_sha256}, {"findings", std::move(findings)}};
}

// Finds the newest stored version of a name, or the newest with the given digest. If "draft" was
// stored as A and then as B, no digest gives B, and the digest of A gives A.
Result<StoredFile> stored(const flow::Studio& studio, std::string_view name, std::optional<std::string_view> sha256) {
  const std::vector<json::Value> entries = TRY(studio.project().artifacts());
  // A missing key or a value that is not text counts as no match, so odd entries are passed over
  // without an error.
  auto text_is = [](const json::Value& entry, std::string_view key, std::string_view want) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // Entries are searched from the back because later results stand at the end of the list.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const json::Value& entry = *it;
    if (!entry.is_object() || !text_is(entry, "name", name)) continue;
    if (sha256 && !text_is(entry, "sha256", *sha256)) continue;
    auto file = entry.find("file");
    // A matching entry without a file name is an error. The search does not go back to an older
    // version, which would pass off old content as current.
    if (file == entry.end() || !file->is_string()) return fail("an artifact entry has no file");
    auto sha = entry.find("sha256");
    // An entry without a digest is still usable when none was asked for; its digest is then the
    // empty text.
    std::string sha_text = sha != entry.end() && sha->is_string() ? sha->get<std::string>() : std::string();
    const std::string& file_name = file->get_ref<const std::string&>();
    std::string bytes = TRY(studio.project().read_artifact(file_name));
    return StoredFile{std::move(sha_text), studio.project().root() / "artifacts" / file_name, std::move(bytes)};
  }
  return fail(fmt::format("there is no stored artifact {}", text::debug_quote(name)));
}

// A null decision means the finding is still open, and both fields stay null. An accept fills only
// the decision; a reject also fills its reason.
json::Value finding_summary(const review::Finding& finding, const review::Decision* decision, bool escalated) {
  json::Value out{{"id", finding.id},         {"claim", finding.claim}, {"evidence", finding.evidence},
                  {"decision", nullptr},      {"reason", nullptr},      {"escalated", escalated}};
  if (decision != nullptr) {
    if (const auto* reject = std::get_if<review::Reject>(decision)) {
      out["decision"] = "reject";
      out["reason"] = reject->reason;
    } else {
      out["decision"] = "accept";
    }
  }
  return out;
}

std::string fmt_err(const review::Refusal& refusal) { return review::to_string(refusal); }

// Must name the same kinds as fold. A kind handled there but not here would be seen by from_events
// and lost by open.
bool Peer::reviews_kind(std::string_view kind) {
  return kind == "artifact.registered" || kind == "artifact.changed" || kind == "review.received" ||
         kind == "review.decided" || kind == "decision.escalated";
}

// Reads from the start of the journal, since no state is saved elsewhere by this class: each open
// is a full replay.
Result<Peer> Peer::open(const flow::Studio& studio) {
  return from_events(TRY(studio.journal().events_since(0, reviews_kind)));
}

Result<Peer> Peer::from_events(std::span<const journal::Event> events) {
  Peer peer;
  TRY_VOID(peer.fold(events));
  return peer;
}

// Applies events on top of the state already held, in the order given. The first event that is
// refused ends the replay with its error, and the events before it stay applied.
Result<void> Peer::fold(std::span<const journal::Event> events) {
  Peer& peer = *this;
  for (const journal::Event& event : events) {
    const std::string_view kind = event.kind;
    // Most of a long journal is other events: they are passed over before their payload is read.
    if (kind != "artifact.registered" && kind != "artifact.changed" && kind != "review.received" &&
        kind != "review.decided" && kind != "decision.escalated")
      continue;
    const json::Value& p = event.payload;
    const std::string name = peer_payload_text(p, "name");
    if (event.kind == "artifact.registered") {
      auto made = peer.registry_.create(name, peer_payload_text(p, "owner"), peer_payload_text(p, "sha256"));
      if (!made) return fail(artifact::to_string(made.error()));
    } else if (event.kind == "artifact.changed") {
      // An event that does not say, or says it with something other than a boolean, counts as a
      // material change.
      bool material = true;
      if (p.is_object()) {
        auto it = p.find("material");
        if (it != p.end() && it->is_boolean()) material = it->get<bool>();
      }
      auto changed = peer.registry_.change(name, peer_payload_text(p, "by"), peer_payload_text(p, "base"),
                                           peer_payload_text(p, "sha256"), material);
      if (!changed) return fail(artifact::to_string(changed.error()));
    } else if (event.kind == "review.received") {
      // A missing report becomes a null value, which leaves it to parse_report to judge.
      const json::Value report_value = p.is_object() && p.contains("report") ? p.at("report") : json::Value();
      const review::Report report = TRY(review::parse_report(report_value));
      // The first review of an artifact creates its record here; later ones add to the same
      // record.
      review::Review& record = peer.reviews_[name];
      auto received = record.receive(peer.registry_, name, peer_payload_text(p, "reviewer"), report);
      if (!received) return fail(fmt_err(received.error()));
    } else if (event.kind == "review.decided") {
      const std::string finding = peer_payload_text(p, "finding");
      // A decision settles an escalation, so the mark goes. If the finding is escalated again
      // afterwards, a later event sets it anew.
      peer.escalated_.erase({name, finding});
      review::Decision decision = review::Accept{};
      // Anything other than "accept" is taken as a reject, with an empty reason if none was
      // recorded.
      if (peer_payload_text(p, "decision") != "accept") decision = review::Reject{peer_payload_text(p, "reason")};
      // Looked up with find, because indexing the map would create an empty review and hide that a
      // decision came first.
      auto it = peer.reviews_.find(name);
      if (it == peer.reviews_.end()) return fail(std::string(kDecisionBeforeReview));
      auto decided = it->second.decide(finding, std::move(decision));
      if (!decided) return fail(fmt_err(decided.error()));
    } else if (event.kind == "decision.escalated") {
      peer.escalated_.insert({name, peer_payload_text(p, "finding")});
    }
  }
  return {};
}

// Starts the history of a stored artifact at version 1, with the digest of its newest stored file.
// The registry is asked before the journal is written, so a refused name leaves no event that
// would break every later replay.
Result<std::uint32_t> Peer::register_artifact(flow::Studio& studio, std::string_view name, std::string_view owner,
                                              std::uint64_t now) {
  const std::string sha256 = TRY(stored(studio, name)).sha256;
  auto made = registry_.create(name, owner, sha256);
  if (!made) return fail(artifact::to_string(made.error()));
  const json::Value payload{{"name", name}, {"owner", owner}, {"sha256", sha256}};
  TRY_VOID(studio.journal().append("artifact.registered", payload, clock::stamp(now)));
  return 1u;
}

// Brings the registry up to the newest stored file, for example after a step ran again. With head
// A and a stored B, it records a change from A to B.
Result<void> Peer::follow(flow::Studio& studio, std::string_view name, std::uint64_t now) {
  const std::string sha256 = TRY(stored(studio, name)).sha256;
  auto head = registry_.head(name);
  if (!head) return fail(artifact::to_string(head.error()));
  const std::string base = (*head)->sha256;
  // Nothing new was stored, so no event is written and the call can be repeated freely.
  if (sha256 == base) return {};
  auto owner = registry_.owner(name);
  if (!owner) return fail(artifact::to_string(owner.error()));
  // The change is made in the owner's name, because the registry refuses changes by others.
  const std::string by = **owner;
  auto changed = registry_.change(name, by, base, sha256, true);
  if (!changed) return fail(refusal_text(changed.error()));
  // "rerun" is only a note for readers of the journal; fold does not look at it.
  const json::Value payload{{"base", base}, {"by", by},          {"material", true},
                            {"name", name}, {"rerun", true},     {"sha256", sha256}};
  TRY_VOID(studio.journal().append("artifact.changed", payload, clock::stamp(now)));
  return {};
}

json::Value Peer::summaries() const {
  json::Value out = json::Value::object();
  for (const auto& entry : registry_.artifacts()) {
    const std::string& name = entry.first;
    auto head = registry_.head(name);
    auto owner = registry_.owner(name);
    auto reviewers = registry_.reviewers(name);
    if (!head || !owner || !reviewers) continue;
    json::Value findings = json::Value::array();
    // An artifact that has not been reviewed still appears, with an empty list of findings.
    if (auto it = reviews_.find(name); it != reviews_.end()) {
      const review::Review& rv = it->second;
      for (const review::Finding& f : rv.findings()) {
        // A finding without an entry among the decisions is passed on as a null pointer, which
        // finding_summary shows as undecided.
        auto decided = rv.decisions().find(f.id);
        findings.push_back(finding_summary(f, decided == rv.decisions().end() ? nullptr : &decided->second,
                                           escalated_.contains({name, f.id})));
      }
    }
    json::Value states = json::Value::object();
    for (const auto& [role, state] : *reviewers) states[role] = artifact::name(state);
    out[name] = json::Value{{"findings", std::move(findings)},
                            {"head", (*head)->sha256},
                            {"owner", **owner},
                            {"reviewers", std::move(states)},
                            {"version", (*head)->number}};
  }
  return out;
}

// Compares all three parts of the state, so a live Peer can be checked against one replayed from
// the journal.
bool Peer::operator==(const Peer& other) const {
  return registry_.artifacts() == other.registry_.artifacts() && reviews_ == other.reviews_ &&
         escalated_ == other.escalated_;
}

// Ends with a line break so that lines can be joined directly. A finding f1 gives "- [f1] claim
// (evidence: text)".
std::string revision_line(const review::Finding& finding) {
  return fmt::format("- [{}] {} (evidence: {})\n", finding.id, finding.claim, finding.evidence);
}

}  // namespace noxel_core::peer
