// Storing sources: committing a prepared source under the next number, importing bytes in one
// call, and copying selected sources into another project.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "sources/sources.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/numbering.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {
namespace commit_parts {

// Writes `bytes` as the new file `name` in the open folder `dir`, synced, replacing whatever had
// that name (a left-over file, or a link that must not be written through). A failure is named as
// the writing of `folder`/`told` (the file that `name` stands for, when `name` is a temporary one).
Result<void> write_new_in(const folder::Folder& dir, const fs::path& folder, const std::string& name,
                          const std::function<Result<void>(int fd)>& fill, std::string_view told) {
  auto written = dir.remove(name);
  if (written || errno == ENOENT) written = dir.write_new_with(name, fill, {.sync = true});
  if (!written) return fail(oserror::failed("write", (folder / std::string(told)).string(), written.error()));
  return {};
}

// Why no source number could be given to a new source.
std::string no_source_id(const numbering::NoId& no) {
  if (no.why == numbering::NoId::Why::UsedUp)
    return "no source number is left: the numbers are used up. Nothing was taken in";
  return fmt::format("the next source id {} is already in use. Nothing was taken in", no.id);
}

// sources/<id> of a project, created when missing inside sources/ (itself made when missing);
// each is opened without following a link, so nothing is ever written outside the project
// through a link put in the place of either.
Result<folder::Folder> source_folder(const fs::path& project, const std::string& id) {
  const folder::Folder sources = TRY(staging::open_folder(project / "sources"));
  const fs::path folder = project / "sources" / id;
  if (auto made = sources.make_folder(id, fd::kDataFolder); !made && errno != EEXIST)
    return fail(oserror::failed("create", folder.string(), made.error()));
  auto opened = sources.folder(id);
  if (!opened) return fail(oserror::failed("open", folder.string(), opened.error()));
  return opened;
}

// Writes the original (by `write_original` into the new file's descriptor) and then the snapshot
// (through snapshot.json.tmp, moved over snapshot.json), each synced, and the folder synced after
// the move. Gives the status of the snapshot.json written.
Result<struct stat> store_source(const fs::path& project, const Snapshot& snapshot,
                                 const std::function<Result<void>(int fd)>& write_original) {
  // The extension becomes part of a file name: only the readable types, never a path.
  if (!readable_extension(snapshot.ext))
    return fail(fmt::format("the extension {} is not a type that can be read", text::debug_quote(snapshot.ext)));
  const fs::path path = project / "sources" / snapshot.id;
  const folder::Folder stored = TRY(source_folder(project, snapshot.id));
  const std::string original = "original." + snapshot.ext;
  TRY_VOID(write_new_in(stored, path, original, write_original, original));
  // The snapshot holds every page's text: it is written as it is made, never held whole as one text.
  const auto write_snapshot = [&](int out) {
    return snapshot.write_json([&](std::string_view piece) { return fd::write_all(out, piece); });
  };
  TRY_VOID(write_new_in(stored, path, "snapshot.json.tmp", write_snapshot, "snapshot.json"));
  if (auto moved = stored.rename("snapshot.json.tmp", stored, "snapshot.json"); !moved)
    return fail(oserror::failed("write", (path / "snapshot.json").string(), moved.error()));
  if (auto synced = stored.sync(); !synced) return fail(oserror::failed("write", path.string(), synced.error()));
  auto written = stored.look("snapshot.json");
  if (!written) return fail(oserror::failed("write", (path / "snapshot.json").string(), written.error()));
  return *written;
}

// A file copied into `out` in pieces; its bytes must still have the hash `sha256`.
Result<void> copy_file(int out, const SourceFile& file, std::string_view sha256) {
  hash::Sha256 digest;
  TRY_VOID(file.each_piece([&](std::string_view piece) {
    digest.update(piece);
    return fd::write_all(out, piece);
  }));
  if (digest.hex_digest() != sha256) return fail(std::string(kFileChanged));
  return {};
}

// The original of a prepared source written into `out`: its bytes, or the file it was read from,
// whose hash must still be `sha256`, the one it was prepared with.
Result<void> write_original(int out, const Prepared& prepared, std::string_view sha256) {
  if (!prepared.file) return fd::write_all(out, prepared.data);
  return copy_file(out, *prepared.file, sha256);
}

const Summary* with_hash(const std::vector<Summary>& snapshots, std::string_view sha256) {
  for (const Summary& s : snapshots)
    if (s.sha256 == sha256) return &s;
  return nullptr;
}

// Whether the project's source folder `id` holds a snapshot (a link or anything else in its place
// counts: nothing may be written there). Looked at without following a link.
bool snapshot_at(const fs::path& project, std::string_view id) {
  auto sources = folder::Folder::open(project / "sources");
  if (!sources) return false;
  auto source = sources->folder(id);
  if (!source) return errno != ENOENT;
  return source->look("snapshot.json") || errno != ENOENT;
}

// Ids become folder names in another project: plain ASCII names only.
bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string not_plain(const Summary& s) {
  return fmt::format("{} is not a plain file inside the original project", s.name);
}
std::string changed(const Summary& s) {
  return fmt::format("{} changed since it was imported. Add it again before starting over", s.name);
}

// The original of one source, opened only when it is still the plain file in the project's
// sources/ that was imported: reached through the open project folder without following a link
// at any level, its size and hash checked, read in pieces (a large original is never held whole).
Result<SourceFile> verified_original(const folder::Folder& project, const Summary& s) {
  if (!plain_id(s.id) || !readable_extension(s.ext)) return fail("the saved source has an invalid id or file type");
  auto file = SourceFile::open(project, fmt::format("sources/{}/original.{}", s.id, s.ext), kMostBytes);
  if (!file) {
    const fd::ReadFailure& failure = file.error();
    switch (failure.kind) {
      case fd::ReadError::TooLarge: return fail(changed(s));
      case fd::ReadError::NotRegular: return fail(not_plain(s));
      case fd::ReadError::Held: return fail(fmt::format("{}: {}", s.name, failure.message));
      case fd::ReadError::System:
        if (failure.error == ELOOP || failure.error == ENOTDIR) return fail(not_plain(s));
        return fail(fmt::format("{}: {}", s.name, failure.message));
    }
  }
  if (file->size() != s.bytes || file->sha256_hex() != s.sha256) return fail(changed(s));
  return std::move(*file);
}

}  // namespace commit_parts
}  // namespace

Imported<const Summary*> SourceStore::commit(Prepared prepared) {
  using namespace commit_parts;
  // A list kept across several commits (an intake's) may be behind the disk when something else
  // changed the sources meanwhile: a source it names as the same bytes must still be there, and
  // the folder it gives the new source must hold no snapshot. When either is not so, the list is
  // made again from the disk, once, and is exact from then on.
  std::optional<std::string> next;
  for (bool listed_again = false;; listed_again = true) {
    if (const Summary* same = with_hash(snapshots, prepared.sha256)) {
      if (listed_again || snapshot_at(root, same->id)) return same;
    } else {
      // A new folder is never one a stored source has: writing the new one replaces what is there.
      std::vector<std::string_view> in_use;
      in_use.reserve(snapshots.size());
      for (const Summary& s : snapshots) in_use.push_back(s.id);
      auto id = numbering::next_id("src-", in_use, source_number);
      if (!id) return std::unexpected(ImportError{ImportError::Io{no_source_id(id.error())}});
      if (listed_again || !snapshot_at(root, *id)) {
        next = std::move(*id);
        break;
      }
    }
    auto fresh = open(root);
    if (!fresh) return std::unexpected(ImportError{ImportError::Io{std::move(fresh.error())}});
    snapshots = std::move(fresh->snapshots);
  }

  Snapshot snapshot;
  snapshot.id = std::move(*next);
  snapshot.name = std::move(prepared.name);
  snapshot.ext = std::move(prepared.ext);
  snapshot.sha256 = std::move(prepared.sha256);
  snapshot.bytes = prepared.size();
  snapshot.pages = std::move(prepared.pages);
  snapshot.flags = std::move(prepared.flags);
  snapshot.suspicious = std::move(prepared.suspicious);
  snapshot.origin = std::move(prepared.origin);

  auto stored = store_source(root, snapshot, [&](int out) { return write_original(out, prepared, snapshot.sha256); });
  if (!stored) return std::unexpected(ImportError{ImportError::Io{std::move(stored.error())}});
  // The bytes and the pages are stored: only the summary is kept.
  prepared.data = std::string();
  prepared.file.reset();
  Summary summary = Summary::of(snapshot);
  snapshot = Snapshot();
  keep_summary(root, summary, *stored);
  snapshots.push_back(std::move(summary));
  return &snapshots.back();
}

Imported<Summary> SourceStore::import_with(std::string_view name, std::string_view bytes,
                                           std::vector<std::string> notes, std::string_view origin) {
  return import_with(name, bytes, std::move(notes), origin, Recognition::shared());
}

Imported<Summary> SourceStore::import_with(std::string_view name, std::string_view bytes,
                                           std::vector<std::string> notes, std::string_view origin,
                                           const Recognition& recognition) {
  if (const Summary* same = commit_parts::with_hash(snapshots, hash::sha256_hex(bytes))) return *same;
  Prepared prepared = TRY(prepare(name, std::string(bytes), std::move(notes), origin, recognition));
  const Summary* stored = TRY(commit(std::move(prepared)));
  return *stored;
}

Result<void> SourceStore::copy_selected_to(const fs::path& target, std::span<const std::string> ids) const {
  using namespace commit_parts;
  auto project = folder::Folder::open_following(root);
  if (!project) return fail(oserror::failed("open", root.string(), errno));
  for (const std::string& id : ids) {
    const auto found =
        std::find_if(snapshots.begin(), snapshots.end(), [&](const Summary& s) { return s.id == id; });
    if (found == snapshots.end())
      return fail(fmt::format("{} is no longer a source in the original project", text::debug_quote(id)));
    const SourceFile original = TRY(verified_original(*project, *found));
    const Snapshot whole = TRY(read(found->id));
    const struct stat written =
        TRY(store_source(target, whole, [&](int out) { return copy_file(out, original, found->sha256); }));
    keep_summary(target, Summary::of(whole), written);
  }
  return {};
}

}  // namespace noxel_core::sources
