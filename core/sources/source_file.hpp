// A file taken in where it lies, never loaded whole: intake of a large PDF reads it in pieces
// (the reader's window, the hash, the copy into the project), so the file's bytes are never held
// in memory while its pages are read.
//
// The file is opened once, as fd::read_regular opens a file from outside (no link followed at its
// last component, looked at before it is opened, so that only a regular file of at most the limit
// that no journal holds is opened, through the descriptor that was looked at), and every later read
// goes through that descriptor, so a file put in the place of the path meanwhile is never read. It is read with pread(2), never mapped: a file cut
// short meanwhile reads as ended instead of faulting, and a file changed meanwhile is told by its
// size and its modification and change times (`unchanged`).
//
// Copies share the one descriptor, which is closed with the last of them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/result.hpp"

namespace noxel_core::sources {

class SourceFile {
 public:
  // Opens `path` as above; TooLarge when it holds more than `limit` bytes.
  static std::expected<SourceFile, fd::ReadFailure> open(const std::filesystem::path& path, std::uint64_t limit);
  // The same for `name` below the open folder `dir`, reached without following a link at any level.
  static std::expected<SourceFile, fd::ReadFailure> open(const folder::Folder& dir, std::string_view name,
                                                         std::uint64_t limit);
  // A file opened already as above (fd::open_regular, folder::Folder::open_regular), with its
  // status as it was looked at.
  static SourceFile adopt(fd::Fd opened, const struct stat& status);

  // The size the file had when it was opened.
  std::uint64_t size() const { return static_cast<std::uint64_t>(opened_.st_size); }

  // Reads at most `most` bytes from offset `at` into `into`: how many arrived, fewer only at the
  // end of the file (or of the size it was opened with) and none past it or on a failure.
  std::size_t read_at(std::uint64_t at, char* into, std::size_t most) const;

  // The whole file as it was opened, for the readers that need it in memory; fails when it is no
  // longer what was opened.
  Result<std::string> bytes() const;

  // Hands the file to `put` in pieces of at most 256 KiB, in order, stopping at the first failure
  // `put` gives; fails when the file is no longer what was opened (shorter, longer, or changed).
  Result<void> each_piece(const std::function<Result<void>(std::string_view piece)>& put) const;

  // The lower-case hex SHA-256 of the file, read in pieces; fails as `each_piece` does.
  Result<std::string> sha256_hex() const;

  // Whether the file still has the size and the modification and change times it was opened with.
  bool unchanged() const;

  // A copy of the file, read in pieces into a sealed file in memory whose bytes can never change,
  // and the lower-case hex SHA-256 of those bytes; fails as `each_piece` does.
  Result<std::pair<SourceFile, std::string>> sealed_copy() const;

  // The descriptor the file is read through.
  int descriptor() const { return fd_->get(); }

  friend bool operator==(const SourceFile& a, const SourceFile& b) { return a.fd_ == b.fd_; }

 private:
  SourceFile(std::shared_ptr<fd::Fd> descriptor, const struct stat& opened) : fd_(std::move(descriptor)), opened_(opened) {}

  std::shared_ptr<fd::Fd> fd_;
  struct stat opened_ {};
};

// The sentence of a file that changed while it was being taken in.
inline constexpr std::string_view kFileChanged = "the file changed while it was being read. Add it again once it is saved";

}  // namespace noxel_core::sources
