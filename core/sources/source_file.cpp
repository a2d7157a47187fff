// A file taken in where it lies: opened once, read in pieces through its descriptor.
#include "sources/source_file.hpp"

#include <fcntl.h>

#include <algorithm>

#include "store/fshash.hpp"
#include "util/channel.hpp"
#include "util/hash.hpp"

namespace noxel_core::sources {
namespace {

// Small enough that a piece beside the pages of a long source costs little, large enough that a
// file of the largest size takes a hundred reads.
constexpr std::size_t kPiece = 256u << 10;

}  // namespace

// The limit goes to the opening call, so a refusal comes back as a ReadFailure before any
// SourceFile exists. The status from that same opening is kept as the mark for later checks.
std::expected<SourceFile, fd::ReadFailure> SourceFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = fd::open_regular(AT_FDCWD, path.native(), fd::ReadLimit{static_cast<std::size_t>(limit)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SourceFile(std::make_shared<fd::Fd>(std::move(opened->first)), opened->second);
}

// Looks the name up through the folder already held, not through a full path.
std::expected<SourceFile, fd::ReadFailure> SourceFile::open(const folder::Folder& dir, std::string_view name,
                                                            std::uint64_t limit) {
  auto opened = dir.open_regular(name, fd::ReadLimit{static_cast<std::size_t>(limit)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SourceFile(std::make_shared<fd::Fd>(std::move(opened->first)), opened->second);
}

// Takes over the descriptor. The status must belong to that same file, since unchanged() compares
// against it.
SourceFile SourceFile::adopt(fd::Fd opened, const struct stat& status) {
  return SourceFile(std::make_shared<fd::Fd>(std::move(opened)), status);
}

std::size_t SourceFile::read_at(std::uint64_t at, char* into, std::size_t most) const {
  // Also keeps size() - at below from wrapping round, as both are unsigned.
  if (at >= size()) return 0;
  // Stops at size() even if more is asked: with a size of 10, at 8 and most 5, it reads 2 bytes.
  most = static_cast<std::size_t>(std::min<std::uint64_t>(most, size() - at));
  // A failed read gives no bytes: the caller finds fewer than it asked for, as when the file shrank.
  const auto got = fd::read_into(fd_->get(), into, most, static_cast<off_t>(at));
  return got ? *got : 0;
}

// Reads in order through one reused buffer, so a piece is valid only during its call to put. A
// file of 600 KiB comes as 256, 256 and 88 KiB; an empty one never calls put. The change check
// comes last, so whatever put gathered must be dropped when this fails.
Result<void> SourceFile::each_piece(const std::function<Result<void>(std::string_view piece)>& put) const {
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size())), '\0');
  for (std::uint64_t at = 0; at < size();) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size() - at));
    const std::size_t got = read_at(at, piece.data(), want);
    if (got != want) return fail(std::string(kFileChanged));
    TRY_VOID(put(std::string_view(piece.data(), got)));
    at += got;
  }
  // A rewrite that keeps the length still gives full reads, so the stamp is compared as well.
  if (!unchanged()) return fail(std::string(kFileChanged));
  return {};
}

Result<std::string> SourceFile::bytes() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  TRY_VOID(each_piece([&](std::string_view piece) -> Result<void> {
    out += piece;
    return {};
  }));
  return out;
}

// Holds one piece at a time, so the memory used does not grow with the file.
Result<std::string> SourceFile::sha256_hex() const {
  hash::Sha256 digest;
  TRY_VOID(each_piece([&](std::string_view piece) -> Result<void> {
    digest.update(piece);
    return {};
  }));
  return digest.hex_digest();
}

// The digest and the copy are fed the same pieces in one pass, so the digest returned describes
// the bytes in the copy.
Result<std::pair<SourceFile, std::string>> SourceFile::sealed_copy() const {
  fd::Fd copy = TRY(channel::memory_file("source"));
  hash::Sha256 digest;
  TRY_VOID(each_piece([&](std::string_view piece) -> Result<void> {
    digest.update(piece);
    return fd::write_all(copy.get(), piece);
  }));
  // Sealing has to follow the last write.
  TRY_VOID(channel::seal(copy.get()));
  // Taken once the copy is complete, so that its size and stamp are those of the finished file.
  const struct stat sealed = TRY(fd::status(copy.get()));
  return std::pair{SourceFile(std::make_shared<fd::Fd>(std::move(copy)), sealed), digest.hex_digest()};
}

// A status that cannot be read counts as changed.
bool SourceFile::unchanged() const {
  const Result<struct stat> now = fd::status(fd_->get());
  return now && fshash::stamp_of(*now) == fshash::stamp_of(opened_);
}

}  // namespace noxel_core::sources
