#include "review/inbox_summary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"

namespace noxel_core::inbox_summary {

namespace fs = std::filesystem;

namespace {

Look look_of(std::string path, const struct stat& st) {
  return Look{std::move(path), static_cast<std::uint32_t>(st.st_mode), fshash::stamp_of(st)};
}

// Whether a watch of the folder an entry is named in hears of every change to it: not when the name
// is a link to what lies elsewhere, nor for a file that has another name besides (it can be written
// through that one).
bool heard(const struct stat& st) { return !S_ISLNK(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink > 1); }

// stat(2) of `file`, links followed as the readers follow them; none when nothing is there. A link
// followed leaves the scan unwatchable.
Result<std::optional<struct stat>> stat_of(Scan& scan, const fs::path& file) {
  auto st = fd::look(file);
  if (st && S_ISLNK(st->st_mode)) {
    scan.watchable = false;
    st = fd::status(file);
  }
  if (st) {
    scan.watchable = scan.watchable && heard(*st);
    return *st;
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return std::optional<struct stat>();
  return fail(file.string() + ": " + oserror::text(error));
}

// Adds the input `path` of the project; gives its state.
Result<std::optional<struct stat>> add(Scan& scan, const fs::path& folder, const std::string& path) {
  auto st = TRY(stat_of(scan, folder / path));
  scan.looks.push_back(st ? look_of(path, *st) : Look{path, 0, {}});
  return st;
}

Result<void> too_many() { return fail(std::string("too many inputs to summarise")); }

// Every entry below the open folder `dir` (the path `path`), links looked at and not followed,
// folders walked into, as the sources walk of the approval hash goes.
Result<void> add_tree(Scan& scan, const folder::Folder& dir, const std::string& path) {
  for (const std::string& name : TRY(dir.names())) {
    if (scan.looks.size() >= kMostLooks) return too_many();
    const std::string at = path + "/" + name;
    const struct stat st = TRY(dir.look(name));
    scan.looks.push_back(look_of(at, st));
    scan.watchable = scan.watchable && (S_ISLNK(st.st_mode) || heard(st));
    if (S_ISDIR(st.st_mode)) {
      scan.folders.push_back(Watched{at, {}});
      const folder::Folder inner = TRY(dir.folder(name));
      TRY_VOID(add_tree(scan, inner, at));
    }
  }
  return {};
}

constexpr std::string_view kDrafts = "code-review/drafts";

// A text view's name: its file is named after it and its project.
bool text_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The file of a project's text view, in the texts folder.
std::string text_file(const std::string& project, const std::string& name) { return project + "." + name + ".json"; }

Result<std::int64_t> read_i64_at(const json::Value& array, std::size_t i) { return json::read_i64(array.at(i)); }

// A number's eight bytes, least significant first.
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One summary as the file holds it: {"made_ns", "inputs": [digest, latest_ns], "items": […],
// "views": {…}, "texts": {…}}.
json::Value to_value(const Summary& summary) {
  json::Value out = json::Value::object();
  out["made_ns"] = summary.made_ns;
  out["inputs"] = json::Value::array({summary.fingerprint.digest, summary.fingerprint.latest_ns});
  out["items"] = summary.items;
  out["views"] = summary.views;
  json::Value texts = json::Value::object();
  for (const auto& [name, stamp] : summary.text_stamps)
    texts[name] = json::Value::array({stamp.size, stamp.modified_ns, stamp.changed_ns, stamp.inode, stamp.device});
  out["texts"] = std::move(texts);
  return out;
}

Result<Summary> from_value(const json::Value& value) {
  if (!value.is_object() || !value.contains("made_ns") || !value.contains("inputs") || !value.contains("items") ||
      !value.contains("views"))
    return fail(std::string("not a summary"));
  Summary summary;
  summary.made_ns = TRY(json::read_i64(value["made_ns"]));
  const json::Value& inputs = value["inputs"];
  if (!inputs.is_array() || inputs.size() != 2 || !inputs[0].is_string())
    return fail(std::string("not the inputs' fingerprint"));
  summary.fingerprint.digest = inputs[0].get<std::string>();
  summary.fingerprint.latest_ns = TRY(read_i64_at(inputs, 1));
  if (!value["items"].is_array()) return fail(std::string("items are not a list"));
  summary.items = value["items"];
  if (!value["views"].is_object()) return fail(std::string("views are not an object"));
  summary.views = value["views"];
  if (value.contains("texts")) {
    if (!value["texts"].is_object()) return fail(std::string("texts are not an object"));
    for (const auto& [name, stamp] : value["texts"].items()) {
      if (!text_name(name) || !stamp.is_array() || stamp.size() != 5) return fail(std::string("not a text"));
      summary.text_stamps.emplace(name, fshash::Stamp{TRY(json::read_u64(stamp[4])), TRY(json::read_u64(stamp[3])),
                                                      TRY(read_i64_at(stamp, 0)), TRY(read_i64_at(stamp, 1)),
                                                      TRY(read_i64_at(stamp, 2))});
    }
  }
  return summary;
}

Result<std::map<std::string, Summary>> read_store(const fs::path& file) {
  auto bytes = fd::read_regular(file, fd::ReadLimit{Store::kMostBytes});
  if (!bytes) return fail(std::string("cannot read"));
  const json::Value whole = TRY(json::parse(*bytes, {.most_values = Store::kMostValues}));
  if (!whole.is_object() || !whole.contains("version") || whole["version"] != Store::kVersion ||
      !whole.contains("projects") || !whole["projects"].is_object())
    return fail(std::string("another format"));
  std::map<std::string, Summary> out;
  for (const auto& [name, value] : whole["projects"].items()) out.emplace(name, TRY(from_value(value)));
  return out;
}

}  // namespace

Fingerprint fingerprint_of(std::span<const Look> looks) {
  Fingerprint out;
  // Each look as its path (no file name holds a NUL), a NUL, and its six numbers in eight bytes each.
  std::string bytes;
  bytes.reserve(looks.size() * 80);
  for (const Look& look : looks) {
    bytes += look.path;
    bytes.push_back('\0');
    for (const std::uint64_t number :
         {std::uint64_t{look.mode}, look.stamp.device, look.stamp.inode, static_cast<std::uint64_t>(look.stamp.size),
          static_cast<std::uint64_t>(look.stamp.modified_ns), static_cast<std::uint64_t>(look.stamp.changed_ns)})
      put_u64(bytes, number);
    if (look.mode != 0) out.latest_ns = std::max({out.latest_ns, look.stamp.modified_ns, look.stamp.changed_ns});
  }
  out.digest = hash::sha256_hex(bytes);
  return out;
}

Result<Fingerprint> look(const fs::path& folder) { return fingerprint_of(TRY(looks(folder))); }

Result<std::vector<Look>> looks(const fs::path& folder) { return std::move(TRY(scan(folder)).looks); }

Result<Scan> scan(const fs::path& folder) {
  Scan scan;
  std::vector<Look>& out = scan.looks;
  // The folders whose entries are inputs, each before the folders inside it.
  scan.folders = {
      Watched{"", {"project.json", "journal.db", "journal.db-wal", "sources", "source_roles.json", "selection.json",
                   "exercise.json", "code-review", "writes.json", "artifacts.json", "chats"}},
      Watched{"code-review", {"drafts"}},
      Watched{std::string(kDrafts), {}},
      Watched{"chats", {"_coordinator.json"}},
  };
  TRY(add(scan, folder, "project.json"));
  // SQLite moves the change time of a journal's files without writing to them (run as root, it
  // gives every WAL it opens its database's owner again), and every write moves the modification
  // time: the journal is looked at without its change time. A missing -wal and an empty one are
  // the same journal.
  TRY(add(scan, folder, "journal.db"));
  out.back().stamp.changed_ns = 0;
  if (auto wal = TRY(add(scan, folder, "journal.db-wal")); wal && wal->st_size == 0) out.back() = Look{"journal.db-wal", 0, {}};
  out.back().stamp.changed_ns = 0;

  if (auto sources = TRY(add(scan, folder, "sources")); sources && S_ISDIR(sources->st_mode)) {
    scan.folders.push_back(Watched{"sources", {}});
    const folder::Folder dir = TRY(folder::Folder::open_following(folder / "sources"));
    TRY_VOID(add_tree(scan, dir, "sources"));
  }
  for (const char* name : {"source_roles.json", "selection.json", "exercise.json"}) TRY(add(scan, folder, name));
  // The app's route settings, where the approval hash finds them.
  if (const fs::path projects = folder.parent_path(); !projects.empty() && projects != folder) {
    if (const fs::path app = projects.parent_path(); !app.empty() && app != projects) {
      TRY(add(scan, folder, "../../api-routes.json"));
      scan.folders.push_back(Watched{"../..", {"api-routes.json"}});
    }
  }

  if (auto drafts = TRY(add(scan, folder, std::string(kDrafts))); drafts && S_ISDIR(drafts->st_mode)) {
    const folder::Folder dir = TRY(folder::Folder::open_following(folder / kDrafts));
    for (const std::string& name : TRY(dir.names())) {
      if (fs::path(name).extension() != ".json") continue;
      if (out.size() >= kMostLooks) TRY_VOID(too_many());
      const struct stat st = TRY(dir.look(name));
      scan.watchable = scan.watchable && (S_ISLNK(st.st_mode) || heard(st));
      out.push_back(look_of(std::string(kDrafts) + "/" + name, st));
    }
  }
  TRY(add(scan, folder, "writes.json"));
  TRY(add(scan, folder, "artifacts.json"));
  TRY(add(scan, folder, "chats/_coordinator.json"));
  if (out.size() > kMostLooks) TRY_VOID(too_many());
  return scan;
}

bool settled(const Summary& summary) {
  // A time read from the file so early that the bound would not fit settles nothing.
  std::int64_t bound = 0;
  if (__builtin_sub_overflow(summary.made_ns, kSettleNs, &bound)) return false;
  return summary.fingerprint.latest_ns <= bound;
}

Store Store::load(const fs::path& file) {
  Store store;
  store.file_ = file;
  if (auto read = read_store(file)) {
    store.projects_ = std::move(*read);
  } else {
    // Whatever is there (if anything) is replaced by the next save.
    store.changed_ = fd::look(file) || (errno != ENOENT && errno != ENOTDIR);
  }
  return store;
}

const Summary* Store::find(const std::string& project) const {
  auto found = projects_.find(project);
  return found == projects_.end() ? nullptr : &found->second;
}

void Store::record(const std::string& project, Summary summary) {
  if (!settled(summary)) {
    forget(project);
    return;
  }
  std::erase_if(summary.texts, [](const auto& text) { return text.second.size() > kMostBytes; });
  summary.text_stamps.clear();
  for (const auto& [name, text] : summary.texts)
    summary.text_stamps[name] = fshash::Stamp{.size = static_cast<std::int64_t>(text.size())};
  auto found = projects_.find(project);
  // The same inputs with the same views: what is kept stands (a text view is made from the inputs
  // alone, so one of the same size is taken for the same).
  const auto same_sizes = [](const std::map<std::string, fshash::Stamp>& a, const std::map<std::string, fshash::Stamp>& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first && x.second.size == y.second.size; });
  };
  if (found != projects_.end() && found->second.fingerprint == summary.fingerprint &&
      found->second.items == summary.items && found->second.views == summary.views &&
      same_sizes(found->second.text_stamps, summary.text_stamps))
    return;
  projects_.insert_or_assign(project, std::move(summary));
  changed_ = true;
}

void Store::forget(const std::string& project) {
  if (projects_.erase(project) > 0) changed_ = true;
}

void Store::keep_only(std::span<const std::string> projects) {
  const std::set<std::string_view> kept(projects.begin(), projects.end());
  const std::size_t erased =
      std::erase_if(projects_, [&](const auto& entry) { return !kept.contains(std::string_view(entry.first)); });
  if (erased > 0) changed_ = true;
}

std::string Store::text() const {
  json::Value all = json::Value::object();
  for (const auto& [name, summary] : projects_) all[name] = to_value(summary);
  json::Value whole = json::Value::object();
  whole["version"] = kVersion;
  whole["projects"] = std::move(all);
  return whole.dump();
}

fs::path Store::texts_folder() const {
  fs::path folder = file_;
  folder += ".d";
  return folder;
}

std::optional<std::string> Store::kept_text(const std::string& project, const std::string& name) const {
  const Summary* summary = find(project);
  if (summary == nullptr) return std::nullopt;
  if (auto kept = summary->texts.find(name); kept != summary->texts.end()) return kept->second;
  const auto stamp = summary->text_stamps.find(name);
  if (stamp == summary->text_stamps.end() || stamp->second.inode == 0) return std::nullopt;
  auto folder = folder::Folder::open(texts_folder());
  if (!folder) return std::nullopt;
  auto opened = fd::open_regular(folder->get(), text_file(project, name), fd::ReadLimit{kMostBytes});
  // A file written again since, by whatever hand, is not the text the summary kept.
  if (!opened || fshash::stamp_of(opened->second) != stamp->second) return std::nullopt;
  auto read = fd::read_all(opened->first.get(), fd::ReadLimit{kMostBytes});
  if (!read || static_cast<std::int64_t>(read->size()) != stamp->second.size || read->size() < 2) return std::nullopt;
  const char first = read->front(), last = read->back();
  if (!((first == '[' && last == ']') || (first == '{' && last == '}'))) return std::nullopt;
  return std::move(*read);
}

void Store::drop_text(const std::string& project, const std::string& name) {
  auto found = projects_.find(project);
  if (found == projects_.end()) return;
  found->second.texts.erase(name);
  if (found->second.text_stamps.erase(name) > 0) changed_ = true;
}

Result<void> Store::save() {
  auto taken = take_save();
  if (!taken) return {};
  auto written = taken->write_taken();
  taken_back(*taken, written.has_value());
  return written;
}

std::optional<Store> Store::take_save() {
  if (!changed_) return std::nullopt;
  Store taken = *this;
  changed_ = false;
  return taken;
}

void Store::taken_back(const Store& written, bool ok) {
  if (!ok) changed_ = true;
  for (const auto& [project, was] : written.projects_) {
    auto found = projects_.find(project);
    // The texts stay in memory until they are on disk: a view asked for meanwhile finds them.
    if (found != projects_.end() && found->second.made_ns == was.made_ns && found->second.fingerprint == was.fingerprint) {
      found->second.text_stamps = was.text_stamps;
      found->second.texts.clear();
    }
  }
}

Result<void> Store::write_taken() {
  static std::mutex writing;
  const std::lock_guard one_at_a_time(writing);
  const fs::path folder = texts_folder();
  bool any = false;
  for (const auto& [project, summary] : projects_) any = any || !summary.texts.empty();
  // The texts' folder is the person's alone, and a folder of its own (not a link to one).
  std::optional<folder::Folder> texts_dir;
  if (any) {
    const std::string name = folder.filename().string();
    auto parent = folder::Folder::open_following(folder.parent_path());
    if (parent && (parent->make_folder(name, S_IRWXU) || errno == EEXIST))
      if (auto opened = parent->folder(name); opened && fd::set_mode(opened->get(), S_IRWXU)) texts_dir = std::move(*opened);
  }
  // A text that cannot be written is not kept: the summary then holds the rest, and that view is
  // made from the journal at the next start. Texts are replaced atomically but not synced: one
  // that a crash left short or empty does not have the stamp it was written with, so it is made
  // again, and the disk is spared a sync per project.
  folder::Replace unsynced;
  unsynced.sync = false;
  auto write_text = [&](const std::string& file, const std::string& text) -> std::optional<struct stat> {
    if (!texts_dir || !texts_dir->replace(file, text, unsynced)) return std::nullopt;
    auto st = texts_dir->look(file);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return *st;
  };
  for (auto& [project, summary] : projects_) {
    for (const auto& [name, text] : summary.texts) {
      if (auto st = write_text(text_file(project, name), text))
        summary.text_stamps[name] = fshash::stamp_of(*st);
      else
        summary.text_stamps.erase(name);
    }
    summary.texts.clear();
  }
  TRY_VOID(workspace::write_atomic(file_, text()));
  // The files of texts no summary keeps any more.
  if (auto dir = folder::Folder::open(folder)) {
    std::set<std::string> kept;
    for (const auto& [project, summary] : projects_)
      for (const auto& [name, stamp] : summary.text_stamps) kept.insert(text_file(project, name));
    if (auto names = dir->names())
      for (const std::string& name : *names)
        if (!kept.contains(name)) (void)dir->remove(name);
  }
  changed_ = false;
  return {};
}

}  // namespace noxel_core::inbox_summary
