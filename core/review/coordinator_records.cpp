// The records of the coordinator chat: their strict readers, their written forms, and the lenient
// reading of the changes and re-runs in a model's answer.
#include <array>

#include "review/coordinator.hpp"

namespace noxel_core::coordinator {

namespace {

// These three names end up in refusals, as in "expected struct Turn", and the tests compare that
// wording.
constexpr std::string_view kChangeRecord = "struct Change";
constexpr std::string_view kProposalRecord = "struct Proposal";
constexpr std::string_view kTurnRecord = "struct Turn";

// The fields of a change in written order, and the other names each is read under.
struct ChangeKey {
  std::string_view name;
  // A pointer to member lets one table serve both directions: read_change assigns through it and
  // to_json reads through it.
  std::string Change::*field;
  // Unused slots are empty views, which change_key has to skip.
  std::array<std::string_view, 3> other;
};

// Row order is the order of keys in the written JSON, and a row's position is also its slot in
// read_change's seen array. A field of Change without a row here would be neither read nor
// written.
constexpr std::array<ChangeKey, 10> kChangeKeys{{
    {"op", &Change::op, {"kind", "type", "action"}},
    {"step", &Change::step, {}},
    {"text", &Change::text, {"note", "guide", "instructions"}},
    {"title", &Change::title, {}},
    {"id", &Change::id, {}},
    {"role", &Change::role, {}},
    {"after", &Change::after, {}},
    {"route", &Change::route, {}},
    {"model", &Change::model, {}},
    {"effort", &Change::effort, {}},
}};

// Returns a pointer into kChangeKeys itself, not to a copy, because read_change works out the row
// number from it. For "instructions" that is the text row, number 2.
const ChangeKey* change_key(std::string_view key) {
  for (const ChangeKey& k : kChangeKeys) {
    if (k.name == key) return &k;
    // Without the test for empty, a key "" in the JSON would match the first row with an unused
    // slot and be read as the step.
    for (std::string_view other : k.other)
      if (!other.empty() && other == key) return &k;
  }
  return nullptr;
}

Result<std::vector<std::string>> strings(const json::Value& v) { return json::read_strings(v); }

// A key written twice is refused while parsing, when its place in the text is still known. The
// parsed value is gone on return, so a reader must give back data that does not point into it.
template <typename T, typename Read>
Result<T> from_text(std::string_view text, Read read) {
  json::Value value = TRY(json::parse(text, {.refuse_duplicates = true}));
  return read(value);
}

}  // namespace

// Strict about values but not about which keys are there: a missing key leaves its field empty and
// an unknown one is skipped, yet a known key with a value that is not a string fails the whole
// change.
Result<Change> read_change(const json::Value& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, kChangeRecord));
  Change change;
  std::array<bool, kChangeKeys.size()> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const ChangeKey* key = change_key(it.key());
    // Skipped before its value is looked at, so an unknown key may hold a number, a list or
    // anything else.
    if (key == nullptr) continue;
    const auto index = static_cast<std::size_t>(key - kChangeKeys.data());
    // Tracks fields rather than keys, which catches "text" next to "guide", two different keys
    // that the parser lets through. The refusal gives the main name, so "note" with "instructions"
    // is reported as a duplicate `text`.
    if (seen[index]) return fail(json::duplicate_field(key->name));
    seen[index] = true;
    change.*(key->field) = TRY(json::read_string(it.value()));
  }
  return change;
}

// Unlike a change, a proposal needs all eight keys, marked by the true in each row; an empty list
// must be there as a list. One unreadable change refuses the whole proposal.
Result<Proposal> read_proposal(const json::Value& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, kProposalRecord));
  Proposal p;
  auto changes = [](const json::Value& v) { return json::read_seq<Change>(v, [](const json::Value& e) { return read_change(e); }); };
  TRY_VOID(json::read_record(value, kProposalRecord,
                             {
                                 {"id", true, json::into(p.id, json::read_string)},
                                 {"changes", true, json::into(p.changes, changes)},
                                 {"summary", true, json::into(p.summary, strings)},
                                 {"problems", true, json::into(p.problems, strings)},
                                 {"stale", true, json::into(p.stale, strings)},
                                 {"rerun", true, json::into(p.rerun, strings)},
                                 {"status", true, json::into(p.status, json::read_string)},
                                 {"plan_hash", true, json::into(p.plan_hash, json::read_string)},
                             },
                             {.positional = false}));
  return p;
}

// Only "by" and "proposal" may be left out. A null proposal reads as none, but a null "by" is
// refused, since it goes through the plain string reader.
Result<Turn> read_turn(const json::Value& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, kTurnRecord));
  Turn t;
  auto proposal = [](const json::Value& v) { return read_proposal(v); };
  TRY_VOID(json::read_record(value, kTurnRecord,
                             {
                                 {"role", true, json::into(t.role, json::read_string)},
                                 {"text", true, json::into(t.text, json::read_string)},
                                 {"at", true, json::into(t.at, json::read_u64)},
                                 {"by", false, json::into(t.by, json::read_string)},
                                 {"proposal", false, json::into_optional(t.proposal, proposal)},
                             },
                             {.positional = false}));
  return t;
}

// All or nothing: a single turn that cannot be read fails the whole chat instead of being dropped.
Result<std::vector<Turn>> read_chat(const json::Value& value) {
  return json::read_seq<Turn>(value, [](const json::Value& e) { return read_turn(e); });
}

Result<Change> read_change_text(std::string_view text) {
  return from_text<Change>(text, [](const json::Value& v) { return read_change(v); });
}
Result<Proposal> read_proposal_text(std::string_view text) {
  return from_text<Proposal>(text, [](const json::Value& v) { return read_proposal(v); });
}
Result<Turn> read_turn_text(std::string_view text) {
  return from_text<Turn>(text, [](const json::Value& v) { return read_turn(v); });
}
Result<std::vector<Turn>> read_chat_text(std::string_view text) {
  return from_text<std::vector<Turn>>(text, [](const json::Value& v) { return read_chat(v); });
}

// Writes all ten keys, empty ones too, under their main names. A change read from "kind" and
// "note" is therefore written with "op" and "text".
json::Ordered to_json(const Change& change) {
  json::Ordered out = json::Ordered::object();
  for (const ChangeKey& key : kChangeKeys) out[std::string(key.name)] = change.*(key.field);
  return out;
}

json::Ordered to_json(const Proposal& proposal) {
  json::Ordered changes = json::Ordered::array();
  for (const Change& c : proposal.changes) changes.push_back(to_json(c));
  auto list = [](const std::vector<std::string>& items) {
    // Starts as an array so that an empty list is written as [] and not as null; read_proposal
    // needs a list under each of these keys.
    json::Ordered out = json::Ordered::array();
    for (const std::string& s : items) out.push_back(s);
    return out;
  };
  json::Ordered out = json::Ordered::object();
  out["id"] = proposal.id;
  out["changes"] = std::move(changes);
  out["summary"] = list(proposal.summary);
  out["problems"] = list(proposal.problems);
  out["stale"] = list(proposal.stale);
  out["rerun"] = list(proposal.rerun);
  out["status"] = proposal.status;
  out["plan_hash"] = proposal.plan_hash;
  return out;
}

json::Ordered to_json(const Turn& turn) {
  json::Ordered out = json::Ordered::object();
  out["role"] = turn.role;
  out["text"] = turn.text;
  out["at"] = turn.at;
  out["by"] = turn.by;
  // The key is written even without a proposal, as null, which read_turn accepts as none.
  out["proposal"] = turn.proposal ? to_json(*turn.proposal) : json::Ordered(nullptr);
  return out;
}

std::string chat_text(std::span<const Turn> turns) {
  json::Ordered list = json::Ordered::array();
  for (const Turn& t : turns) list.push_back(to_json(t));
  return json::pretty(list);
}

// Made for a model's answer, where one bad element should not cost the others: what read_change
// refuses is dropped silently and the rest keep their order. An answer of the wrong shape gives an
// empty list, not an error.
std::vector<Change> changes_in(const json::Value& answer) {
  std::vector<Change> out;
  if (!answer.is_object()) return out;
  const auto found = answer.find("changes");
  if (found == answer.end() || !found->is_array()) return out;
  for (const json::Value& element : *found)
    if (auto change = read_change(element)) out.push_back(std::move(*change));
  return out;
}

// Keeps strings just as they stand, with repeats and surrounding blanks, and drops other values.
// Whether an id names a real step is not checked here, so that is left to the caller.
std::vector<std::string> reruns_in(const json::Value& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  const auto found = answer.find("rerun");
  if (found == answer.end() || !found->is_array()) return out;
  for (const json::Value& element : *found)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace noxel_core::coordinator
