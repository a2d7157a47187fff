/*
 * Turns writes into JSON and back, and derives the content hash and the view row from the same
 * records. Reading starts at read_saved and goes down through read_items and read_write to
 * read_kind and read_status; an error at any depth is passed up and ends the whole read. Saving
 * runs the other way, from saved_text through kind_json and status_json. kind_json feeds both the
 * stored file and content_hash, so changing its members or their order also changes the hash that
 * earlier approvals were made under.
 */
#include "outbound/write_record.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "util/common_dir.hpp"
#include "util/hash.hpp"

namespace noxel_core::writes {

namespace {

// Every sentence of the records.
namespace record_say {
std::string id_twice(std::string_view id) { return fmt::format("more than one write is called {}", id); }
constexpr const char* interrupted_note =
    "An earlier send was interrupted. Check the destination before doing anything else";
}  // namespace record_say

// ---------------------------------------------------------------- reading writes.json

using json::Field;
using json::into;
using json::Value;

constexpr auto read_text = json::read_string;

// A file is stored as a two-element array, such as ["a.txt", "x"], path first. The size is checked
// before either element is read, so v[0] and v[1] exist.
Result<std::pair<std::string, std::string>> read_file_pair(const Value& v) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return fail(json::invalid_type(v, expected));
  if (v.size() != 2) return fail(json::invalid_length(v.size(), expected));
  std::string path = TRY(json::read_string(v[0]));
  std::string content = TRY(json::read_string(v[1]));
  return std::pair{std::move(path), std::move(content)};
}

// read_kind picks its branch by position in this list. kind_json and view_row write the same words
// as literals, so a renamed kind has to change in all three places.
constexpr std::string_view kKindNames[] = {"github", "notion"};

// The tag sits inside the object beside the other members, so it is looked up first and may stand
// anywhere. The same object is then read as a record. The tag is not in the field lists below,
// which is why deny_unknown has to be off here.
Result<Kind> read_kind(const Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum Kind"));
  auto tag = v.find("kind");
  if (tag == v.end()) return fail(json::missing_field("kind"));
  std::string name = TRY(json::read_string(*tag));
  json::RecordOptions options{.deny_unknown = false, .positional = false};
  if (name == kKindNames[0]) {
    Kind::Github g;
    TRY_VOID(json::read_record(
        v, "struct variant Kind::Github",
        {{"repo", true, into(g.repo, read_text)},
         {"branch", true, into(g.branch, read_text)},
         {"files", true,
          into(g.files, [](const Value& f) { return json::read_seq<std::pair<std::string, std::string>>(f, read_file_pair); })}},
        options));
    return Kind{std::move(g)};
  }
  if (name == kKindNames[1]) {
    Kind::Notion n;
    // "append" is the one optional member: kind_json leaves it out when false, so an absent member
    // has to keep the field's default of false.
    TRY_VOID(json::read_record(v, "struct variant Kind::Notion",
                               {{"parent", true, into(n.parent, read_text)},
                                {"title", true, into(n.title, read_text)},
                                {"body", true, into(n.body, read_text)},
                                {"append", false, into(n.append, json::read_bool)}},
                               options));
    return Kind{std::move(n)};
  }
  return fail(json::unknown_variant(name, kKindNames));
}

// The order matches the alternatives of Status::value. status_with and read_status use these
// positions as plain numbers, for example 2 for Sending, so a status has to keep its place.
constexpr std::string_view kStatusNames[] = {"Proposed", "Approved", "Sending", "Done", "Failed", "Cancelled"};

// Builds the status at a position of kStatusNames from its payload. Positions 0 and 5 carry no
// data and accept only null, so {"Proposed": null} reads the same as "Proposed".
Result<Status> status_with(std::size_t index, const Value& v) {
  json::RecordOptions options{.deny_unknown = false, .positional = false};
  switch (index) {
    case 0:
    case 5:
      if (!v.is_null()) return fail(json::invalid_type(v, "unit variant"));
      return index == 0 ? Status{Status::Proposed{}} : Status{Status::Cancelled{}};
    case 1: {
      Status::Approved a;
      TRY_VOID(json::read_record(v, "struct variant Status::Approved",
                                 {{"by", true, into(a.by, read_text)}, {"hash", true, into(a.hash, read_text)}},
                                 options));
      return Status{std::move(a)};
    }
    case 2: {
      Status::Sending s;
      TRY_VOID(json::read_record(v, "struct variant Status::Sending", {{"hash", true, into(s.hash, read_text)}},
                                 options));
      return Status{std::move(s)};
    }
    case 3: {
      Status::Done d;
      TRY_VOID(json::read_record(v, "struct variant Status::Done", {{"url", true, into(d.url, read_text)}}, options));
      return Status{std::move(d)};
    }
    // Position 4, Failed: the payload is the reason itself, as in {"Failed": "why"}, not an object
    // with members.
    default:
      return Status{Status::Failed{TRY(json::read_string(v))}};
  }
}

// The comparison is exact, so "proposed" in lower case is an unknown variant.
Result<std::size_t> status_index(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
    if (kStatusNames[i] == name) return i;
  return fail(json::unknown_variant(name, kStatusNames));
}

// A status has two stored forms: a bare string when it carries no data, and an object with a
// single key when it does, the key naming the status.
Result<Status> read_status(const Value& v) {
  if (v.is_string()) {
    std::size_t index = TRY(status_index(v.get<std::string>()));
    // A status that needs data cannot be a bare string: "Done" is refused for lacking its struct
    // and "Failed" for lacking its reason.
    if (index != 0 && index != 5)
      return fail(fmt::format("invalid type: unit variant, expected {}", index == 4 ? "newtype variant" : "struct variant"));
    // The default Value is null, which is what status_with demands for a status without data.
    return status_with(index, Value());
  }
  if (v.is_object()) {
    // Exactly one key is required, so {} is refused before begin() is used, and an object naming
    // two statuses is never settled by whichever comes first.
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    std::size_t index = TRY(status_index(v.begin().key()));
    return status_with(index, v.begin().value());
  }
  return fail(json::invalid_type(v, "enum Status"));
}

Result<Write> read_write(const Value& v) {
  // The kind and status given here are only placeholders. Both fields are required, so a
  // successful read has replaced them.
  Write w{.id = {}, .kind = Kind{Kind::Github{}}, .status = Status{Status::Proposed{}}};
  TRY_VOID(json::read_record(v, "struct Write",
                             {{"id", true, into(w.id, read_text)},
                              {"kind", true, into(w.kind, read_kind)},
                              {"status", true, into(w.status, read_status)}},
                             json::RecordOptions{.deny_unknown = false, .positional = false}));
  return w;
}

// The writes, whose ids must differ: a repeated id would make one write reachable under another's
// name.
Result<std::vector<Write>> read_items(const Value& v) {
  std::vector<Write> items;
  TRY_VOID(json::read_record(
      v, "struct Saved", {{"items", true, into(items, [](const Value& a) { return json::read_seq<Write>(a, read_write); })}},
      json::RecordOptions{.deny_unknown = false, .positional = false}));
  // The set holds views into the ids of items, so the vector must not change while the set is in
  // use.
  std::unordered_set<std::string_view> ids;
  for (const auto& w : items)
    if (!ids.insert(w.id).second) return fail(record_say::id_twice(w.id));
  return items;
}

// ---------------------------------------------------------------- writing writes.json

json::Ordered status_json(const Status& s) {
  using O = json::Ordered;
  if (s.as<Status::Proposed>()) return "Proposed";
  if (s.as<Status::Cancelled>()) return "Cancelled";
  O inner = O::object();
  if (const auto* a = s.as<Status::Approved>()) {
    inner["by"] = a->by;
    inner["hash"] = a->hash;
    // A brace list of one name-and-value pair becomes an object, here {"Approved": {...}}, and not
    // an array.
    return O{{"Approved", inner}};
  }
  if (const auto* x = s.as<Status::Sending>()) {
    inner["hash"] = x->hash;
    return O{{"Sending", inner}};
  }
  if (const auto* d = s.as<Status::Done>()) {
    inner["url"] = d->url;
    return O{{"Done", inner}};
  }
  // Only Failed can be left here, so the pointer below is not null. A new status needs its own
  // branch above this point.
  O failed = O::object();
  failed["Failed"] = s.as<Status::Failed>()->reason;
  return failed;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string_view Status::word() const {
  // Indexed by the position in the variant, so the words follow its order: Done is alternative 3
  // and gives "done".
  static constexpr std::string_view words[] = {"proposed", "approved", "sending", "done", "failed", "cancelled"};
  return words[value.index()];
}

// Ordered keeps members in the order they are assigned, so the order of these statements is the
// order in the file and in the hashed text.
json::Ordered kind_json(const Kind& kind) {
  json::Ordered o = json::Ordered::object();
  if (const auto* g = kind.github()) {
    o["kind"] = "github";
    o["repo"] = g->repo;
    o["branch"] = g->branch;
    json::Ordered files = json::Ordered::array();
    for (const auto& [path, content] : g->files) {
      json::Ordered pair = json::Ordered::array();
      pair.push_back(path);
      pair.push_back(content);
      files.push_back(std::move(pair));
    }
    o["files"] = std::move(files);
  } else {
    const auto* n = kind.notion();
    o["kind"] = "notion";
    o["parent"] = n->parent;
    o["title"] = n->title;
    o["body"] = n->body;
    if (n->append) o["append"] = true;
  }
  return o;
}

// The hash is taken from the parsed kind and not from the bytes of the file, so spacing, member
// order and ignored members in writes.json do not affect it.
std::string content_hash(const Kind& kind) { return hash::sha256_hex(json::compact(kind_json(kind))); }

std::string saved_text(const std::vector<Write>& items) {
  json::Ordered list = json::Ordered::array();
  for (const auto& w : items) {
    json::Ordered item = json::Ordered::object();
    item["id"] = w.id;
    item["kind"] = kind_json(w.kind);
    item["status"] = status_json(w.status);
    list.push_back(std::move(item));
  }
  json::Ordered saved = json::Ordered::object();
  saved["items"] = std::move(list);
  return json::pretty(saved);
}

Result<std::vector<Write>> read_saved(const fs::path& path) {
  // One item of a few hundred bytes per approved write.
  constexpr std::size_t kMostBytes = 16u << 20;
  // A file above 16,777,216 bytes is refused, and so is an object that names a member twice. The
  // result is an optional that is empty when there is no file, which becomes an empty list.
  auto items = TRY(json::read_file(path, kMostBytes, {.refuse_duplicates = true}, read_items));
  if (!items) return std::vector<Write>{};
  return std::move(*items);
}

// Unlike the stored form, the row is a json::Value, which sorts its members by name, so the order
// of the assignments below has no effect.
json::Value view_row(const Write& w) {
  json::Value row = json::Value::object();
  row["id"] = w.id;
  row["status"] = w.status.word();
  if (w.status.as<Status::Sending>())
    row["note"] = record_say::interrupted_note;
  else if (const auto* f = w.status.as<Status::Failed>())
    row["note"] = f->reason;
  else
    row["note"] = "";
  const auto* done = w.status.as<Status::Done>();
  row["url"] = done ? done->url : "";
  if (const auto* g = w.kind.github()) {
    row["kind"] = "github";
    row["repo"] = g->repo;
    row["branch"] = g->branch;
    std::vector<std::string> paths;
    json::Value files = json::Value::array();
    for (const auto& [path, content] : g->files) {
      paths.push_back(path);
      // Only the size in bytes goes into the row, not the content.
      files.push_back(json::Value{{"bytes", content.size()}, {"path", path}});
    }
    row["folder"] = app::common_dir(paths);
    row["files"] = std::move(files);
  } else {
    const auto* n = w.kind.notion();
    row["kind"] = "notion";
    row["parent"] = n->parent;
    row["title"] = n->title;
    row["body"] = n->body;
    row["append"] = n->append;
  }
  return row;
}

}  // namespace noxel_core::writes
