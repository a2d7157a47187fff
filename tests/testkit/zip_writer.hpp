// Builds ZIP archives in memory for tests: Office files, export packages and the broken archives
// that readers must refuse. Parts are stored or deflated (raw DEFLATE through zlib); every field a
// reader checks can be bent on purpose (method number, flags, declared size, entry count, comment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class ZipWriter {
 public:
  enum class Method : std::uint16_t { Stored = 0, Deflate = 8 };

  struct Part {
    std::string name;
    // The bytes as they are to appear in the archive: already compressed when `raw` is set.
    std::string data;
    std::uint16_t method = 8;
    std::uint16_t flags = 0;
    // The uncompressed size written in the headers; the real one when not set.
    std::optional<std::uint32_t> declared_size;
    // `data` is written as it is, whatever the method says.
    bool raw = false;
  };

  // Adds a part whose content is `content`, compressed with `method`.
  ZipWriter& add(std::string_view name, std::string_view content, Method method = Method::Deflate);
  // Adds a part exactly as described.
  ZipWriter& add(Part part);
  // Adds `data` as the part's stored bytes, whatever `method` says (0 stored, 8 deflate, or any
  // other number), with these flags and, when given, this declared uncompressed size.
  ZipWriter& add_raw(std::string_view name, std::string data, std::uint16_t method, std::uint16_t flags = 0,
                     std::optional<std::uint32_t> declared_size = std::nullopt);
  // Adds a central-directory record `name` that has no stored data of its own: it points at the
  // local header of the earlier part `of`, moved on by `skip` bytes, and repeats that part's
  // method, flags and sizes (its compressed size replaced by `compressed` when given). With no
  // skip both names share one stored copy of the data; a skip needs a local header placed there.
  ZipWriter& alias(std::string_view name, std::string_view of, std::uint32_t skip = 0,
                   std::optional<std::uint32_t> compressed = std::nullopt);
  // The archive comment (at most 65,535 bytes).
  ZipWriter& comment(std::string text);
  // Writes this number into the end record in place of the real entry count.
  ZipWriter& stated_count(std::uint16_t count);

  std::string finish() const;

  // Raw DEFLATE of `content` (no zlib header), as a ZIP part stores it, at zlib's `level` (1
  // fastest, 9 smallest).
  static std::string deflate(std::string_view content, int level = 1);

 private:
  struct Alias {
    std::string name;
    // The index of the part whose local header it points at.
    std::size_t of = 0;
    std::uint32_t skip = 0;
    std::optional<std::uint32_t> compressed;
  };

  std::vector<Part> parts_;
  std::vector<Alias> aliases_;
  std::string comment_;
  std::optional<std::uint16_t> stated_count_;
};

// An archive of the given (name, content) parts, all deflated.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts);

// A Word file of a few kilobytes whose styles part inflates to 20 MiB: more than a reader may hold
// under a limit of a few MiB.
std::string docx_with_heavy_styles();

}  // namespace testkit
