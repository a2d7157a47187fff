#include "sources/sources.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "store/fshash.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/json.hpp"
#include "util/numbering.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

constexpr std::array<std::string_view, 22> kReadable{
    "txt", "md",  "csv",  "json", "pdf", "docx", "xlsx", "pptx", "doc",  "xls",  "ppt",
    "html", "htm", "png", "jpg",  "jpeg", "tif", "tiff", "heic", "gif",  "bmp",  "webp"};

// Why a snapshot that parsed is still refused. Its id and extension become parts of paths, so
// they must be exactly what the folder layout allows.
std::string not_its_folder(std::string_view id) {
  return fmt::format("the id {} is not the name of its folder", text::debug_quote(id));
}
std::string not_a_source_id(std::string_view id) {
  return fmt::format("the id {} is not a source id", text::debug_quote(id));
}
std::string not_readable(std::string_view ext) {
  return fmt::format("the extension {} is not a type that can be read", text::debug_quote(ext));
}

// "src-" followed by one or more ASCII digits.
bool is_source_id(std::string_view id) {
  if (!id.starts_with("src-") || id.size() == 4) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Snapshot> read_fields(const json::Value& value) {
  Snapshot s;
  TRY_VOID(json::read_record(value, "struct Snapshot",
                             {
                                 {"id", true, json::into(s.id, json::read_string)},
                                 {"name", true, json::into(s.name, json::read_string)},
                                 {"ext", true, json::into(s.ext, json::read_string)},
                                 {"sha256", true, json::into(s.sha256, json::read_string)},
                                 {"bytes", true, json::into(s.bytes, json::read_u64)},
                                 {"pages", true, json::into(s.pages, json::read_strings)},
                                 {"flags", true, json::into(s.flags, json::read_strings)},
                                 {"suspicious", false, json::into(s.suspicious, json::read_strings)},
                                 {"origin", false, json::into(s.origin, json::read_string)},
                             },
                             {.deny_unknown = false, .positional = false}));
  return s;
}

constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kWordsRead = 12;
constexpr std::size_t kMostOpening = 4096;

// The first twelve white-space-separated words of a text, joined with single spaces, cut to
// kMostOpening bytes (between two characters).
std::string opening_words(std::string_view text) {
  std::string out;
  std::size_t words = 0;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size() && out.size() < kMostOpening) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(text, pos);
    if (text::is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (words == kWordsRead) break;
      if (words > 0) out += ' ';
      ++words;
      in_word = true;
    }
    if (out.size() + (pos - start) > kMostOpening) break;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::atomic<std::uint64_t> reads{0};
std::atomic<std::uint64_t> looked{0};
std::atomic<std::uint64_t> writes{0};

// The first "# " heading among the first five lines of a page, trimmed and cut.
std::optional<std::string> heading_title(std::string_view page) {
  for (int line = 0; line < 5 && !page.empty(); ++line) {
    const std::size_t end = page.find('\n');
    std::string_view current = page.substr(0, end);
    page = end == std::string_view::npos ? std::string_view() : page.substr(end + 1);
    if (!current.starts_with("# ")) continue;
    const std::string_view rest = text::trim(current.substr(2));
    if (rest.empty()) return std::nullopt;
    return text::cut(rest, kTitleChars);
  }
  return std::nullopt;
}

// The summaries of the snapshots read in this run, by the sources/ folder they are in and the
// source folder's name. Each open puts back exactly what it listed, so a removed source or
// project leaves nothing behind here after its next listing. A snapshot.json is known by its
// stamp: a file replaced (a new commit renames a new one into place), or written again in place,
// is another one.
struct Known {
  fshash::Stamp key;
  Summary summary;
};
using KnownFolder = std::map<std::string, Known, std::less<>>;
std::mutex known_lock;
std::map<std::string, KnownFolder, std::less<>> known;

// The most of a snapshot.json that is read: every page's text of a document of at most kMostBytes,
// escaped as JSON text.
constexpr std::size_t kMostSnapshotBytes = 64u << 20;

// The snapshot.json of the source folder `folder`, read from the open folder `dir` without
// following a link; none when there is no regular file of that name. `file` names it in sentences.
// With `key`, the file's identity is given there too.
Result<std::optional<Snapshot>> read_snapshot(const folder::Folder& dir, const fs::path& file, std::string_view folder,
                                             fshash::Stamp* key = nullptr) {
  // Bytes that are not UTF-8 are found by the parser, which says where they are.
  constexpr json::FileOptions kOptions{.refuse_duplicates = true, .check_utf8 = false};
  auto opened = dir.open_regular("snapshot.json", fd::ReadLimit{kMostSnapshotBytes});
  std::expected<std::string, fd::ReadFailure> bytes = std::unexpected(fd::ReadFailure{fd::ReadError::System, {}, 0});
  if (opened) {
    if (key) *key = fshash::stamp_of(opened->second);
    bytes = fd::read_all(opened->first.get(), fd::ReadLimit{kMostSnapshotBytes});
  } else {
    bytes = std::unexpected(std::move(opened.error()));
  }
  if (!bytes) {
    if (bytes.error().kind == fd::ReadError::NotRegular) return std::nullopt;
    const int error = bytes.error().error;
    if (error == ENOENT || error == ELOOP) return std::nullopt;
    if (bytes.error().kind == fd::ReadError::TooLarge)
      return fail(fileio::told(file.string(), bytes.error(), {kMostSnapshotBytes}));
    return fail(fmt::format("{}: {}", file.string(), bytes.error().message));
  }
  reads.fetch_add(1, std::memory_order_relaxed);
  auto value = json::parse(*bytes, {.refuse_duplicates = true});
  bytes->clear();
  bytes->shrink_to_fit();
  if (!value) return fail(json::content_failure(file, kOptions, value.error()));
  auto read = read_fields(*value);
  if (!read) return fail(json::content_failure(file, kOptions, read.error()));
  Snapshot snapshot = std::move(*read);
  std::string reason;
  if (!is_source_id(snapshot.id)) reason = not_a_source_id(snapshot.id);
  else if (snapshot.id != folder) reason = not_its_folder(snapshot.id);
  else if (!readable_extension(snapshot.ext)) reason = not_readable(snapshot.ext);
  if (!reason.empty()) return fail(json::content_failure(file, {}, reason));
  return std::optional<Snapshot>(std::move(snapshot));
}

// ---- the summaries kept beside the sources

constexpr std::string_view kSummaries = "source_summaries";
// What a kept summary holds; another version is made again from its snapshot. A change to what
// `Summary::of` takes from a snapshot changes this number.
constexpr std::uint64_t kSummaryVersion = 1;
// A kept summary is a few KiB at most (the opening is cut to 4 KiB); a larger file is not read.
constexpr std::uint64_t kMostSummaryBytes = 1u << 20;
constexpr std::size_t kMostSummaryValues = 10'000;

std::string summary_file(std::string_view id) { return fmt::format("{}.json", id); }

// The snapshot's state as a kept summary records it: what stat(2) tells without reading, the
// device aside (a disk may have another number after a restart; the inode and the times are kept
// by the disk itself).
json::Ordered stamp_record(const fshash::Stamp& stamp) {
  json::Ordered out;
  out["inode"] = stamp.inode;
  out["size"] = stamp.size;
  out["modified_ns"] = stamp.modified_ns;
  out["changed_ns"] = stamp.changed_ns;
  return out;
}

std::string summary_text(const Summary& s, const fshash::Stamp& snapshot) {
  json::Ordered out;
  out["version"] = kSummaryVersion;
  out["snapshot"] = stamp_record(snapshot);
  out["id"] = s.id;
  out["name"] = s.name;
  out["ext"] = s.ext;
  out["sha256"] = s.sha256;
  out["bytes"] = s.bytes;
  out["pages"] = s.page_count;
  out["flags"] = s.flags;
  out["suspicious"] = s.suspicious;
  out["origin"] = s.origin;
  out["title"] = s.title ? json::Ordered(*s.title) : json::Ordered(nullptr);
  out["opening"] = s.opening;
  return json::pretty(out);
}

Result<std::optional<std::string>> read_title(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(json::read_string(v)));
}

// The summary kept in `dir` for the source folder `name`, when it is one of this version, made from
// a snapshot.json whose state is `snapshot` now, and names a source that a snapshot could: none
// otherwise (the caller reads the snapshot and keeps a new one).
std::optional<Summary> kept_summary(const folder::Folder& dir, std::string_view name, const fshash::Stamp& snapshot) {
  auto bytes = dir.read(summary_file(name), fd::ReadLimit{kMostSummaryBytes});
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes, {.refuse_duplicates = true, .most_values = kMostSummaryValues});
  if (!value) return std::nullopt;
  Summary s;
  std::uint64_t version = 0;
  fshash::Stamp made;
  auto stamp = [&](const json::Value& v) {
    return json::read_record(v, "struct Stamp",
                             {
                                 {"inode", true, json::into(made.inode, json::read_u64)},
                                 {"size", true, json::into(made.size, json::read_i64)},
                                 {"modified_ns", true, json::into(made.modified_ns, json::read_i64)},
                                 {"changed_ns", true, json::into(made.changed_ns, json::read_i64)},
                             },
                             {.deny_unknown = true, .positional = false});
  };
  auto read = json::read_record(*value, "struct Summary",
                                {
                                    {"version", true, json::into(version, json::read_u64)},
                                    {"snapshot", true, stamp},
                                    {"id", true, json::into(s.id, json::read_string)},
                                    {"name", true, json::into(s.name, json::read_string)},
                                    {"ext", true, json::into(s.ext, json::read_string)},
                                    {"sha256", true, json::into(s.sha256, json::read_string)},
                                    {"bytes", true, json::into(s.bytes, json::read_u64)},
                                    {"pages", true, json::into(s.page_count, json::read_u64)},
                                    {"flags", true, json::into(s.flags, json::read_strings)},
                                    {"suspicious", true, json::into(s.suspicious, json::read_strings)},
                                    {"origin", true, json::into(s.origin, json::read_string)},
                                    {"title", true, json::into(s.title, read_title)},
                                    {"opening", true, json::into(s.opening, json::read_string)},
                                },
                                {.deny_unknown = true, .positional = false});
  if (!read || version != kSummaryVersion) return std::nullopt;
  made.device = snapshot.device;
  if (made != snapshot) return std::nullopt;
  // The id and the extension become parts of paths: only what a snapshot itself may hold.
  if (s.id != name || !is_source_id(s.id) || !readable_extension(s.ext)) return std::nullopt;
  return s;
}

// Writes the summary of the snapshot whose state is `snapshot` beside the project's sources,
// replacing the one kept before. Not synced: a summary lost or left short by a crash does not read
// back, and the next open makes it again from the snapshot. A summary that cannot be written only
// costs that open the snapshot's read. `dir` is the summaries' folder when the caller has it open.
void write_summary(const fs::path& project, const Summary& summary, const fshash::Stamp& snapshot,
                   std::optional<folder::Folder>* dir = nullptr) {
  std::optional<folder::Folder> opened;
  if (dir == nullptr) dir = &opened;
  if (!*dir) {
    auto made = staging::open_folder(project / std::string(kSummaries));
    if (!made) return;
    *dir = std::move(*made);
  }
  folder::Replace unsynced;
  unsynced.sync = false;
  (void)(*dir)->replace(summary_file(summary.id), summary_text(summary, snapshot), unsynced);
}

}  // namespace

Summary Summary::of(const Snapshot& s) {
  Summary out{s.id, s.name, s.ext, s.sha256, s.bytes, s.pages.size(), s.flags, s.suspicious, s.origin, {}, {}};
  if (!s.pages.empty()) {
    out.title = heading_title(s.pages.front());
    out.opening = opening_words(s.pages.front());
  }
  return out;
}

std::uint64_t snapshot_reads() { return reads.load(std::memory_order_relaxed); }
std::uint64_t sources_looked_at() { return looked.load(std::memory_order_relaxed); }
std::uint64_t store_writes() { return writes.load(std::memory_order_relaxed); }

Result<Snapshot> Snapshot::parse(std::string_view json_text) {
  return read_fields(TRY(json::parse(json_text, {.refuse_duplicates = true})));
}

Result<void> Snapshot::write_json(const std::function<Result<void>(std::string_view piece)>& put) const {
  // The layout json::pretty gives the record: a two-space indent, "[]" for an empty list. The text
  // is handed on once a piece has gathered, and a long page is escaped a slice at a time (each
  // ending between two characters), so what is held here stays near one piece, however long a
  // page is.
  static constexpr std::size_t kPiece = 256u << 10;
  static constexpr std::size_t kSlice = 64u << 10;
  std::string out;
  auto spill = [&]() -> Result<void> {
    if (out.size() < kPiece) return {};
    TRY_VOID(put(out));
    out.clear();
    return {};
  };
  auto literal = [&](std::string_view s) -> Result<void> {
    // Text that is not valid UTF-8 is escaped whole: a cut inside a broken sequence could change
    // how it is replaced.
    if (s.size() <= kSlice || !text::is_valid_utf8(s)) {
      json::write_string(out, s);
      return spill();
    }
    out += '"';
    while (!s.empty()) {
      std::size_t cut = std::min(s.size(), kSlice);
      while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      json::write_escaped(out, s.substr(0, cut));
      s.remove_prefix(cut);
      TRY_VOID(spill());
    }
    out += '"';
    return {};
  };
  auto key = [&](std::string_view field, bool first = false) {
    out += first ? "{\n  " : ",\n  ";
    json::write_string(out, field);
    out += ": ";
  };
  auto list = [&](std::string_view field, const std::vector<std::string>& items) -> Result<void> {
    key(field);
    if (items.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      TRY_VOID(literal(items[i]));
    }
    out += "\n  ]";
    return {};
  };
  key("id", true);
  json::write_string(out, id);
  key("name");
  json::write_string(out, name);
  key("ext");
  json::write_string(out, ext);
  key("sha256");
  json::write_string(out, sha256);
  key("bytes");
  out += std::to_string(bytes);
  TRY_VOID(list("pages", pages));
  TRY_VOID(list("flags", flags));
  TRY_VOID(list("suspicious", suspicious));
  key("origin");
  json::write_string(out, origin);
  out += "\n}";
  return put(out);
}

std::string Snapshot::to_json() const {
  std::string text;
  (void)write_json([&](std::string_view piece) -> Result<void> {
    text += piece;
    return {};
  });
  return text;
}

std::optional<std::uint64_t> source_number(std::string_view id) {
  while (id.starts_with("src-")) id.remove_prefix(4);
  if (id.starts_with('+')) id.remove_prefix(1);
  return numbering::decimal(id);
}

bool readable_extension(std::string_view ext) {
  return std::find(kReadable.begin(), kReadable.end(), ext) != kReadable.end();
}

Result<SourceStore> SourceStore::open(const fs::path& project) {
  const fs::path folder = project / "sources";
  const ::noxel_core::folder::Folder sources = TRY(staging::open_folder(folder));

  SourceStore store{project, {}};
  auto names = sources.names();
  if (!names) return fail(oserror::failed("read", folder.string(), names.error()));
  KnownFolder before;
  {
    std::lock_guard lock(known_lock);
    if (auto it = known.find(folder.native()); it != known.end()) before = std::move(it->second);
  }
  // The summaries kept beside the sources, when there are any (a project kept before they were
  // made has none yet: each is made as its snapshot is read).
  std::optional<::noxel_core::folder::Folder> kept;
  if (auto opened = ::noxel_core::folder::Folder::open(project / std::string(kSummaries))) kept = std::move(*opened);
  KnownFolder listed;
  for (const std::string& name : *names) {
    // Only real folders count: a link could lead the store's paths out of the project.
    auto source = sources.folder(name);
    if (!source) continue;
    looked.fetch_add(1, std::memory_order_relaxed);
    // A snapshot already read in this run, or whose kept summary was made from it as it is now,
    // is only looked at: it is never changed once committed, and another file in its place has
    // another identity.
    if (auto seen = source->look("snapshot.json"); seen && S_ISREG(seen->st_mode)) {
      const fshash::Stamp key = fshash::stamp_of(*seen);
      if (auto it = before.find(name); it != before.end() && it->second.key == key) {
        store.snapshots.push_back(it->second.summary);
        listed.insert(before.extract(it));
        continue;
      }
      if (kept)
        if (auto summary = kept_summary(*kept, name, key)) {
          store.snapshots.push_back(*summary);
          listed.insert_or_assign(name, Known{key, std::move(*summary)});
          continue;
        }
    }
    fshash::Stamp key;
    auto snapshot = TRY(read_snapshot(*source, folder / name / "snapshot.json", name, &key));
    if (!snapshot) continue;
    Summary summary = Summary::of(*snapshot);
    snapshot.reset();
    write_summary(project, summary, key, &kept);
    store.snapshots.push_back(summary);
    listed.insert_or_assign(name, Known{key, std::move(summary)});
  }
  {
    std::lock_guard lock(known_lock);
    known.insert_or_assign(folder.native(), std::move(listed));
  }
  std::stable_sort(store.snapshots.begin(), store.snapshots.end(), [](const Summary& a, const Summary& b) {
    return source_number(a.id).value_or(0) < source_number(b.id).value_or(0);
  });
  return store;
}

Result<Snapshot> SourceStore::read(std::string_view id) const {
  const auto listed = std::find_if(snapshots.begin(), snapshots.end(), [&](const Summary& s) { return s.id == id; });
  if (listed == snapshots.end()) return fail(fmt::format("{} is not a source of this project", text::debug_quote(id)));
  const fs::path folder = root / "sources";
  const fs::path file = folder / listed->id / "snapshot.json";
  const ::noxel_core::folder::Folder sources = TRY(staging::open_folder(folder));
  auto source = sources.folder(listed->id);
  if (!source) return fail(oserror::failed("open", (folder / listed->id).string(), source.error()));
  auto snapshot = TRY(read_snapshot(*source, file, listed->id));
  if (!snapshot || snapshot->sha256 != listed->sha256)
    return fail(json::content_failure(file, {}, "the source changed since it was listed"));
  return std::move(*snapshot);
}

// Later opens, in this run and after a start, know the written snapshot by its status and do not
// read it again.
void keep_summary(const fs::path& project, const Summary& summary, const struct stat& written) {
  const fshash::Stamp key = fshash::stamp_of(written);
  write_summary(project, summary, key);
  writes.fetch_add(1, std::memory_order_relaxed);
  const fs::path folder = project / "sources";
  std::lock_guard lock(known_lock);
  known[folder.native()].insert_or_assign(summary.id, Known{key, summary});
}

void forget_source(const fs::path& project, std::string_view id) {
  writes.fetch_add(1, std::memory_order_relaxed);
  if (!is_source_id(id)) return;
  if (auto dir = ::noxel_core::folder::Folder::open(project / std::string(kSummaries))) (void)dir->remove(summary_file(id));
}

std::optional<fs::path> SourceStore::original_path(std::string_view id) const {
  for (const Summary& s : snapshots)
    if (s.id == id) return root / "sources" / s.id / ("original." + s.ext);
  return std::nullopt;
}

}  // namespace noxel_core::sources
