#include "stage/trace.hpp"

#include <system_error>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/artifact_name.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::trace {
namespace {

constexpr std::string_view kFolder = "trace";
constexpr std::string_view kNotATaskName = "{} is not a task name";
constexpr std::string_view kNoTrace = "no trace for task {}";
constexpr std::string_view kAtPath = "{}: {}";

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
  std::size_t first = 0;
  while (first < name.size() && (name[first] < '0' || name[first] > '9')) ++first;
  if (first == name.size()) return 0;
  std::uint64_t n = 0;
  for (char c : name.substr(first)) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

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

Result<notes::Note> read_note(const json::Value& value) {
  notes::Note note;
  auto text_into = [](std::string& out) {
    return [&out](const json::Value& v) -> Result<void> {
      out = TRY(json::read_string(v));
      return {};
    };
  };
  TRY_VOID(json::read_record(value, "struct Note",
                             {{"id", true, text_into(note.id)},
                              {"stage", true, text_into(note.stage)},
                              {"text", true, text_into(note.text)},
                              {"at", true, [&note](const json::Value& v) -> Result<void> {
                                 note.at = TRY(json::read_u64(v));
                                 return {};
                               }}}));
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

Result<Trace> read(const nlohmann::json& value) {
  Trace t;
  auto text_into = [](std::string& out) {
    return [&out](const json::Value& v) -> Result<void> {
      out = TRY(json::read_string(v));
      return {};
    };
  };
  auto notes_into = [](std::vector<notes::Note>& out) {
    return [&out](const json::Value& v) -> Result<void> {
      out = TRY(read_notes(v));
      return {};
    };
  };
  TRY_VOID(json::read_record(
      value, "struct Trace",
      {
          {"task", true, text_into(t.task)},
          {"stage", true, text_into(t.stage)},
          {"route", true, text_into(t.route)},
          {"model", true, text_into(t.model)},
          {"effort", true, text_into(t.effort)},
          {"at", true,
           [&t](const json::Value& v) -> Result<void> {
             t.at = TRY(json::read_u64(v));
             return {};
           }},
          {"guide", true, text_into(t.guide)},
          {"result_sha256", false, text_into(t.result_sha256)},
          {"notes", true, notes_into(t.notes)},
          {"everywhere_notes", false, notes_into(t.everywhere_notes)},
          {"rules", false, text_into(t.rules)},
          {"inputs", true,
           [&t](const json::Value& v) -> Result<void> {
             t.inputs = TRY(context::read_inputs(v));
             return {};
           }},
          {"skills", false,
           [&t](const json::Value& v) -> Result<void> {
             t.skills = TRY(json::read_strings(v));
             return {};
           }},
      },
      {.deny_unknown = false, .positional = false}));
  return t;
}

Result<fs::path> file(const fs::path& project, std::string_view task) {
  if (!task_name(task)) return fail(fmt::format(fmt::runtime(kNotATaskName), text::debug_quote(task)));
  return project / kFolder / fmt::format("{}.json", task);
}

Result<void> record(const fs::path& project, const Trace& trace) {
  fs::path path = TRY(file(project, trace.task));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(oserror::text(ec));
  return workspace::write_atomic(path, json::pretty(to_json(trace)));
}

Result<void> record_material(const fs::path& project, std::string_view task, std::string_view material) {
  fs::path path = TRY(file(project, task));
  return workspace::write_atomic(material_path(path), material);
}

Result<std::optional<Trace>> load(const fs::path& project, std::string_view task) {
  fs::path path = TRY(file(project, task));
  auto bytes = fileio::read_file_if_exists(path);
  if (!bytes) return fail(fmt::format(fmt::runtime(kAtPath), path.string(), bytes.error()));
  if (!*bytes) return std::optional<Trace>{};
  auto value = json::parse(**bytes, {.refuse_duplicates = true});
  if (!value) return fail(fmt::format(fmt::runtime(kAtPath), path.string(), value.error()));
  auto trace = read(*value);
  if (!trace) return fail(fmt::format(fmt::runtime(kAtPath), path.string(), trace.error()));
  return std::optional<Trace>(std::move(*trace));
}

Result<std::optional<std::string>> load_material(const fs::path& project, std::string_view task) {
  fs::path path = material_path(TRY(file(project, task)));
  auto bytes = fileio::read_file_if_exists(path);
  if (!bytes) return fail(fmt::format(fmt::runtime(kAtPath), path.string(), bytes.error()));
  if (!*bytes) return std::optional<std::string>{};
  return std::optional<std::string>(text::valid_utf8(**bytes));
}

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
  if (sha == entry->end() || !sha->is_string()) return std::optional<Trace>{};
  const std::string& want = sha->get_ref<const std::string&>();

  std::error_code ec;
  fs::directory_iterator it(project / kFolder, ec);
  if (ec) return std::optional<Trace>{};
  std::optional<Trace> chosen;
  std::uint64_t chosen_number = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string file_name = text::valid_utf8(it->path().filename().native());
    if (file_name.size() < 5 || !file_name.ends_with(".json")) continue;
    std::string task = file_name.substr(0, file_name.size() - 5);
    std::optional<Trace> trace = TRY(load(project, task));
    if (!trace || trace->stage != step || trace->result_sha256 != want) continue;
    std::uint64_t number = task_number(task);
    if (!chosen || number > chosen_number) {
      chosen = std::move(trace);
      chosen_number = number;
    }
  }
  return chosen;
}

}  // namespace noxel_core::trace
