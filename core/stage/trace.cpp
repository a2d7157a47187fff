/*
 * Keeps one JSON record per task, with a text file beside it, and finds the record behind a step's
 * current result. Each record's path comes from `file`, which checks the task name first, so
 * reading and writing refuse the same names. `record` runs first because it makes the folder; the
 * result's hash comes later, by loading the record and writing it back whole. The search joins on
 * that hash: it takes the one in the step's newest artifact entry and looks for records of the
 * step that carry it.
 */
#include "stage/trace.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/artifact_name.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::trace {
namespace {

constexpr std::string_view kFolder = "trace";
constexpr std::string_view kNotATaskName = "{} is not a task name";
constexpr std::string_view kNoTrace = "no trace for task {}";
constexpr std::string_view kAtPath = "{}: {}";
// The most of a trace record that is read: the notes, rules and inputs a step was given.
constexpr std::size_t kMostTraceBytes = 16u << 20;

// The name becomes part of a path, so dots and slashes must stay out: "..", "a/b" and "t.1" are
// refused. The ranges are spelled out so that the answer does not depend on the locale, and bytes
// of non-ASCII letters fall outside them.
bool task_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The number in a task name: everything from its first ASCII digit, read as an unsigned 64-bit
// decimal; 0 when there is no digit, a non-digit follows, or the number does not fit.
std::uint64_t task_number(std::string_view name) {
  // "t10" gives 10 and "t2" gives 2, so tasks compare by number and not as text. "t1-2" gives 0,
  // because the digits from the first one on must reach the end of the name.
  std::size_t first = name.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  std::string_view digits = name.substr(first);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// `replace_extension` adds the missing dot itself: "t3.json" becomes "t3.material.txt". Task names
// hold no dot, so ".json" is the only extension it can replace.
fs::path material_path(const fs::path& trace_file) {
  fs::path p = trace_file;
  return p.replace_extension("material.txt");
}

json::Ordered note_json(const notes::Note& note) {
  json::Ordered v = json::Ordered::object();
  v["id"] = note.id;
  v["stage"] = note.stage;
  v["text"] = note.text;
  v["at"] = note.at;
  return v;
}

// The keys must match those `note_json` writes. All four are required, so one incomplete note
// fails the whole trace that holds it.
Result<notes::Note> read_note(const json::Value& value) {
  notes::Note note;
  TRY_VOID(json::read_record(value, "struct Note",
                             {{"id", true, json::into(note.id, json::read_string)},
                              {"stage", true, json::into(note.stage, json::read_string)},
                              {"text", true, json::into(note.text, json::read_string)},
                              {"at", true, json::into(note.at, json::read_u64)}}));
  return note;
}

Result<std::vector<notes::Note>> read_notes(const json::Value& value) {
  return json::read_seq<notes::Note>(value, [](const json::Value& v) { return read_note(v); });
}

}  // namespace

nlohmann::ordered_json to_json(const Trace& t) {
  json::Ordered v = json::Ordered::object();
  v["task"] = t.task;
  v["stage"] = t.stage;
  v["route"] = t.route;
  v["model"] = t.model;
  v["effort"] = t.effort;
  v["at"] = t.at;
  v["guide"] = t.guide;
  v["result_sha256"] = t.result_sha256;
  v["notes"] = json::Ordered::array();
  for (const auto& n : t.notes) v["notes"].push_back(note_json(n));
  v["everywhere_notes"] = json::Ordered::array();
  for (const auto& n : t.everywhere_notes) v["everywhere_notes"].push_back(note_json(n));
  v["rules"] = t.rules;
  v["inputs"] = json::Ordered::array();
  for (const auto& in : t.inputs) v["inputs"].push_back(context::to_json(in));
  v["skills"] = t.skills;
  return v;
}

// The second value of each entry says whether the key is required. A key added to `to_json` later
// must be optional here, or records written before it stop loading.
Result<Trace> read(const nlohmann::json& value) {
  Trace t;
  using json::into;
  constexpr auto text = json::read_string;
  TRY_VOID(json::read_record(value, "struct Trace",
                             {
                                 {"task", true, into(t.task, text)},
                                 {"stage", true, into(t.stage, text)},
                                 {"route", true, into(t.route, text)},
                                 {"model", true, into(t.model, text)},
                                 {"effort", true, into(t.effort, text)},
                                 {"at", true, into(t.at, json::read_u64)},
                                 {"guide", true, into(t.guide, text)},
                                 {"result_sha256", false, into(t.result_sha256, text)},
                                 {"notes", true, into(t.notes, read_notes)},
                                 {"everywhere_notes", false, into(t.everywhere_notes, read_notes)},
                                 {"rules", false, into(t.rules, text)},
                                 {"inputs", true, into(t.inputs, context::read_inputs)},
                                 {"skills", false, into(t.skills, json::read_strings)},
                             },
                             {.deny_unknown = false, .positional = false}));
  return t;
}

// Only the name is checked and the path built; nothing on disk is touched. The refused name is
// quoted so that spaces and control characters show in the message.
Result<fs::path> file(const fs::path& project, std::string_view task) {
  if (!task_name(task)) return fail(fmt::format(fmt::runtime(kNotATaskName), text::debug_quote(task)));
  return project / kFolder / fmt::format("{}.json", task);
}

// The name is checked before the folder is made, so a refused task leaves nothing behind.
Result<void> record(const fs::path& project, const Trace& trace) {
  fs::path path = TRY(file(project, trace.task));
  std::error_code ec;
  ec = fd::make_folders(path.parent_path());
  if (ec) return fail(oserror::failed("create", path.parent_path().string(), ec));
  return workspace::write_atomic(path, json::pretty(to_json(trace)));
}

Result<void> record_material(const fs::path& project, std::string_view task, std::string_view material) {
  fs::path path = TRY(file(project, task));
  return workspace::write_atomic(material_path(path), material);
}

// A success can still hold no trace, so callers have two things to test: the result for a fault,
// then the optional for a missing file.
Result<std::optional<Trace>> load(const fs::path& project, std::string_view task) {
  fs::path path = TRY(file(project, task));
  // Bytes that are not UTF-8 are found by the parser, which says where they are.
  return json::read_file(path, kMostTraceBytes, {.refuse_duplicates = true, .check_utf8 = false}, read);
}

// The size limit is the one for stored results, not the one for trace records. The bytes go
// through `valid_utf8` rather than being refused, unlike a trace, where the parser reports bad
// bytes as a fault.
Result<std::optional<std::string>> load_material(const fs::path& project, std::string_view task) {
  fs::path path = material_path(TRY(file(project, task)));
  auto bytes = fileio::read_file_if_exists(path, {workspace::kMostResultBytes});
  if (!bytes) return fail(fmt::format(fmt::runtime(kAtPath), path.string(), bytes.error()));
  if (!*bytes) return std::optional<std::string>{};
  return std::optional<std::string>(text::valid_utf8(**bytes));
}

// Loads, changes and rewrites the whole record, so another write between the two steps would be
// lost; the callers' lock prevents that. A second call replaces the earlier hash. Keys that `read`
// ignored are not written back.
Result<void> set_result(const fs::path& project, std::string_view task, std::string_view sha256) {
  std::optional<Trace> trace = TRY(load(project, task));
  if (!trace) return fail(fmt::format(fmt::runtime(kNoTrace), task));
  trace->result_sha256 = std::string(sha256);
  return record(project, *trace);
}

Result<std::optional<Trace>> latest_for(const fs::path& project, std::string_view step) {
  auto opened = TRY(workspace::Project::open(project));
  std::vector<json::Value> entries = TRY(opened.artifacts());
  const std::string name = app::artifact_name(step);
  const json::Value* entry = nullptr;
  // Entries are walked from the end because the last one with the name is the current result.
  // Entries that are not objects or have no text name are passed over. `entry` points into
  // `entries`, which must stay unchanged while it is used.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->is_object()) continue;
    auto n = it->find("name");
    if (n != it->end() && n->is_string() && n->get_ref<const std::string&>() == name) {
      entry = &*it;
      break;
    }
  }
  if (entry == nullptr) return std::optional<Trace>{};
  auto sha = entry->find("sha256");
  // The search stops here rather than falling back to an older entry, whose trace would describe a
  // result that is no longer current.
  if (sha == entry->end() || !sha->is_string()) return std::optional<Trace>{};
  const std::string& want = sha->get_ref<const std::string&>();

  // The traces are listed through the open project folder, never through a link.
  auto root = folder::Folder::open(project);
  // A failure to open the project folder or the trace folder is carried along to the one check
  // below, where it becomes none.
  auto traces = root ? root->folder(kFolder) : fail(std::move(root.error()));
  auto names = traces ? traces->names() : fail(std::move(traces.error()));
  if (!names) return std::optional<Trace>{};
  std::optional<Trace> chosen;
  std::uint64_t chosen_number = 0;
  for (const std::string& listed : *names) {
    std::string file_name = text::valid_utf8(listed);
    // Material files end in ".txt" and drop out here. Any other name ending in ".json" must be a
    // task name, since `load` fails on it and ends the search.
    if (file_name.size() < 5 || !file_name.ends_with(".json")) continue;
    std::string task = file_name.substr(0, file_name.size() - 5);
    std::optional<Trace> trace = TRY(load(project, task));
    // The step id is compared as well as the hash, because two steps can produce the same bytes
    // and so the same hash.
    if (!trace || trace->stage != step || trace->result_sha256 != want) continue;
    std::uint64_t number = task_number(task);
    // The first match is taken even when its number is 0. On equal numbers, as with "a7" and "t7",
    // the one listed first stays.
    if (!chosen || number > chosen_number) {
      chosen = std::move(trace);
      chosen_number = number;
    }
  }
  return chosen;
}

}  // namespace noxel_core::trace
