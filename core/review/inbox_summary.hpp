// What each project's decision inbox held when the program last collected it, kept between starts
// in one file of the app data folder, so that the first inbox after a start reads, for a project
// whose inputs did not change while the program was away, its summary instead of replaying its
// journal.
//
// A summary also keeps the project's other views across every project (its line in the project
// list, its share of the reliability report, its recent usage for the tray), by name, made from
// the same state of its inputs as its items.
//
// A project's items are a function of its journal and of the files `decision_inbox::collect`
// reads: project.json (the project is opened), sources/ (every entry; each folder through its own
// times, so that adds and removals show), source_roles.json, selection.json, exercise.json, the
// app's route settings two levels up (these the approval hash covers), the code drafts folder and
// its drafts, writes.json and the coordinator chat; the other views read artifacts.json (the
// results stored) besides. A fingerprint is the state of each of them as
// stat(2) tells it, without reading: kind, size, modification and change times to the
// nanosecond, inode and device. The journal is in it as journal.db and journal.db-wal, without
// their change times (SQLite moves them without writing; every write moves the modification
// time); a missing and an empty -wal are one state (the database file holds every event either
// way), so a WAL that SQLite removed at the last close matches the empty one an open connection
// keeps. A summary keeps of these looks their digest and the latest time among them, so that the
// file stays small and reads quickly however many inputs a project has.
//
// A summary is trusted only when every time in its fingerprint lies at least `kSettleNs` before
// the moment it was made: a file written again within one tick of the file system's clock may
// keep all its times, as git treats a racily clean index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/fshash.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::inbox_summary {

// One input as stat(2) tells it; `mode` 0 (and an empty stamp) for an input that is not there.
struct Look {
  std::string path;  // relative to the project folder, '/' between components
  std::uint32_t mode = 0;
  fshash::Stamp stamp;
  bool operator==(const Look&) const = default;
};

// What a summary keeps of the looks at its inputs.
struct Fingerprint {
  std::string digest;  // lower-case hex SHA-256 of every look, in order
  // The latest modification or change time of an input that is there.
  std::int64_t latest_ns = std::numeric_limits<std::int64_t>::min();
  bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint_of(std::span<const Look> looks);

// Every input of the project's inbox, in a fixed order. Fails when an input cannot be looked at
// for another reason than its absence (a folder that cannot be listed): such a project is not
// summarised. A project with more than `kMostLooks` inputs is not either.
inline constexpr std::size_t kMostLooks = 20'000;
Result<std::vector<Look>> looks(const std::filesystem::path& folder);
// The fingerprint of those looks.
Result<Fingerprint> look(const std::filesystem::path& folder);

// A folder that holds inputs, as a watcher of changes covers it: its path relative to the project
// folder ("" for the project folder itself, "../.." for the app's) and the names of the entries in it
// that are inputs (none: every entry).
struct Watched {
  std::string path;
  std::vector<std::string> names;
  bool operator==(const Watched&) const = default;
};
// The looks, and what a watcher of the folders that hold them must cover so that a change to any
// input is heard: every such folder, each before the folders inside it (a folder that is not there
// is heard of when it is made, in the folder above). `watchable` is false when a watch of those
// folders would miss a change: an input reached through a symbolic link (the sources folder, a
// file or a folder on the way) or a file with another name besides.
struct Scan {
  std::vector<Look> looks;
  std::vector<Watched> folders;
  bool watchable = true;
};
Result<Scan> scan(const std::filesystem::path& folder);

// Time the file system's clock may stand still between two writes of a file, as the digest cache
// of the approval hash allows it.
inline constexpr std::int64_t kSettleNs = fshash::DigestCache::kSettleNs;

struct Summary {
  Fingerprint fingerprint;
  json::Value items = json::Value::array();  // the items as the inbox writes them, in order
  json::Value views = json::Value::object();  // the other views, by name
  // Views kept as the text `json::compact` writes for them, by name, each in a file of its own
  // beside the summaries' file (a long list is neither parsed nor held when the summaries are
  // read): the stamp of each file as it was written (only the size before), and the texts made in
  // this run that are not written yet. A text over `Store::kMostBytes` is not kept.
  std::map<std::string, fshash::Stamp> text_stamps;
  std::map<std::string, std::string> texts;
  std::int64_t made_ns = 0;  // Unix time in ns, taken before the fingerprint was
  bool operator==(const Summary&) const = default;
};

// What a summary keeps besides the items, as its maker gives it.
struct Views {
  json::Value values = json::Value::object();
  std::map<std::string, std::string> texts;
};

// Whether every time in the fingerprint lies `kSettleNs` or more before the summary was made.
bool settled(const Summary& summary);

// The summaries of every project, by project folder name. One thread at a time.
class Store {
 public:
  // The file's limits: a larger one is not read, and one of more values is not parsed past them
  // (bytes alone do not bound the memory a parse builds: a file of small numbers takes some 64
  // bytes of memory per byte read). A summary takes a few hundred values; the file of a hundred
  // projects is some 60 KB and 10,000 values.
  static constexpr std::size_t kMostBytes = 64 * 1024 * 1024;
  static constexpr std::size_t kMostValues = 1'000'000;
  static constexpr int kVersion = 3;

  // Reads `file`. A file that is missing, cannot be read, is larger than the limit, does not parse
  // or is of another version gives an empty store, and the next `save` replaces it: summaries only
  // spare work, so their loss is told to no one.
  static Store load(const std::filesystem::path& file);

  const Summary* find(const std::string& project) const;
  // The text view `name` of the project's summary: from memory, or read from its file, which must
  // still have the stamp it was written with and hold a JSON array or object. None when there is
  // none.
  std::optional<std::string> kept_text(const std::string& project, const std::string& name) const;
  // Forgets the project's text view `name` (its file did not read back).
  void drop_text(const std::string& project, const std::string& name);
  // The folder of the text views' files: the summaries' file name with ".d" added, beside it.
  std::filesystem::path texts_folder() const;
  // Keeps the summary when it is settled, and forgets the project's otherwise (a summary that
  // differs from it no longer holds; one made now is not trusted yet).
  void record(const std::string& project, Summary summary);
  void forget(const std::string& project);
  // Forgets the projects not named.
  void keep_only(std::span<const std::string> projects);

  // Whether something changed since the file was read or written.
  bool changed() const { return changed_; }
  // Writes the file atomically (mode 0600) when something changed, the text views made since
  // first (their memory is given back then), and removes the files of text views no summary
  // keeps: `take_save`, `write_taken` and `taken_back` in one.
  Result<void> save();
  // A save in three steps, so that its keeper's lock is not held while the disk is written: takes
  // a copy of the summaries with the texts not written yet, and counts this store as saved (none
  // when nothing changed); the copy then writes itself (writers of one process go
  // one at a time), recording the stamps of the texts it wrote; and this store takes back those
  // stamps for the summaries that are still the ones taken. A write that failed leaves this store
  // to be saved again.
  std::optional<Store> take_save();
  Result<void> write_taken();
  void taken_back(const Store& written, bool ok);

  const std::filesystem::path& file() const { return file_; }
  // The file's text for what is kept now.
  std::string text() const;

 private:
  std::filesystem::path file_;
  std::map<std::string, Summary> projects_;
  bool changed_ = false;
};

}  // namespace noxel_core::inbox_summary
