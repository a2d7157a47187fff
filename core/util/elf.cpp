#include "util/elf.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "util/oserror.hpp"

namespace noxel_core::elf {
namespace {

// Reads exactly `size` bytes at `at`; false when the file holds fewer there.
Result<bool> read_exactly(int fd, void* into, std::size_t size, std::uint64_t at) {
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(oserror::last());
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The string at `at` of the file, up to its zero byte: at most kMostString bytes, read in small
// pieces so that a short string costs a short read.
Result<std::optional<std::string>> read_string(int fd, std::uint64_t at) {
  std::string out;
  char piece[256];
  while (out.size() < kMostString) {
    ssize_t got;
    do got = ::pread(fd, piece, sizeof piece, static_cast<off_t>(at + out.size()));
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(oserror::last());
    if (got == 0) return std::optional<std::string>();
    const auto n = static_cast<std::size_t>(got);
    if (const void* end = std::memchr(piece, '\0', n)) {
      out.append(piece, static_cast<std::size_t>(static_cast<const char*>(end) - piece));
      return std::optional<std::string>(std::move(out));
    }
    out.append(piece, n);
  }
  return std::optional<std::string>();
}

template <typename Ehdr, typename Phdr, typename Dyn>
Result<std::optional<Loading>> read_object(int fd) {
  Ehdr header{};
  if (!TRY(read_exactly(fd, &header, sizeof header, 0))) return std::optional<Loading>();
  if (header.e_phentsize != sizeof(Phdr)) return fail("the program's headers are not of the size its kind has");
  // The kernel itself refuses more than 64 KiB of program headers.
  if (header.e_phnum == 0 || static_cast<std::size_t>(header.e_phnum) * sizeof(Phdr) > 65536)
    return std::optional<Loading>(Loading{});
  std::vector<Phdr> programs(header.e_phnum);
  if (!TRY(read_exactly(fd, programs.data(), programs.size() * sizeof(Phdr), header.e_phoff)))
    return fail("the program's headers lie outside the file");
  Loading out;
  const Phdr* dynamic = nullptr;
  for (const Phdr& program : programs) {
    if (program.p_type == PT_INTERP) {
      auto name = TRY(read_string(fd, program.p_offset));
      if (!name) return fail("the program's loader is not named within the file");
      out.interpreter = std::move(*name);
    } else if (program.p_type == PT_DYNAMIC && dynamic == nullptr) {
      dynamic = &program;
    }
  }
  if (dynamic == nullptr) return std::optional<Loading>(std::move(out));
  // The dynamic section's string table is named by its address once loaded: the loaded segment
  // that holds it gives its place in the file.
  auto file_offset = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
    for (const Phdr& program : programs) {
      if (program.p_type == PT_LOAD && address >= program.p_vaddr && address - program.p_vaddr < program.p_filesz)
        return program.p_offset + (address - program.p_vaddr);
    }
    return std::nullopt;
  };
  const std::size_t count = std::min<std::size_t>(dynamic->p_filesz / sizeof(Dyn), kMostDynamic);
  std::vector<Dyn> entries(count);
  if (count > 0 && !TRY(read_exactly(fd, entries.data(), count * sizeof(Dyn), dynamic->p_offset)))
    return fail("the program's dynamic section lies outside the file");
  // The loader reads up to the end marker: a section whose marker lies past what is read here could
  // hold entries that were never looked at.
  if (std::none_of(entries.begin(), entries.end(), [](const Dyn& entry) { return entry.d_tag == DT_NULL; }))
    return fail("the program's dynamic section has no end within what Fernhive reads");
  std::optional<std::uint64_t> strings;
  std::vector<std::uint64_t> runpath, rpath, needed;
  for (const Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    const auto value = static_cast<std::uint64_t>(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) strings = value;
    if (entry.d_tag == DT_RUNPATH) runpath.push_back(value);
    if (entry.d_tag == DT_RPATH) rpath.push_back(value);
    if (entry.d_tag == DT_NEEDED) needed.push_back(value);
  }
  if (runpath.empty() && rpath.empty() && needed.empty()) return std::optional<Loading>(std::move(out));
  if (!strings) return fail("the program names libraries without a table of their names");
  const std::optional<std::uint64_t> table = file_offset(*strings);
  if (!table) return fail("the program's table of library names lies outside what it loads");
  auto name_at = [&](std::uint64_t offset) -> Result<std::string> {
    auto name = TRY(read_string(fd, *table + offset));
    if (!name) return fail("a library name of the program is not within the file");
    return std::move(*name);
  };
  // The loader reads DT_RUNPATH where there is one, and DT_RPATH only where there is none.
  for (std::uint64_t offset : runpath.empty() ? rpath : runpath) {
    const std::string list = TRY(name_at(offset));
    std::size_t at = 0;
    while (true) {
      const std::size_t colon = list.find(':', at);
      out.search.push_back(list.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  }
  for (std::uint64_t offset : needed) out.needed.push_back(TRY(name_at(offset)));
  return std::optional<Loading>(std::move(out));
}

}  // namespace

Result<std::optional<Loading>> loading(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!TRY(read_exactly(fd, ident, sizeof ident, 0)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::optional<Loading>();
  // Only this machine's byte order is read; the kernel runs nothing else here.
  if (ident[EI_DATA] != ELFDATA2LSB) return std::optional<Loading>();
  if (ident[EI_CLASS] == ELFCLASS64) return read_object<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return read_object<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
  return std::optional<Loading>();
}

std::optional<std::vector<std::string>> expand(const std::string& entry, const std::string& origin) {
  // The values the loader may give each token here, for a 64-bit or a 32-bit program: $LIB is the
  // system's library folder (Debian names it by its multiarch triple; other builds use lib64, lib32
  // or lib), $PLATFORM the processor's name, which newer loaders refine by what it can do.
  struct Token {
    std::string_view name;
    std::vector<std::string> values;
  };
  const Token tokens[] = {
      {"ORIGIN", {origin}},
      {"LIB", {"lib/x86_64-linux-gnu", "lib64", "lib", "lib/i386-linux-gnu", "lib32"}},
      {"PLATFORM", {"x86_64", "haswell", "xeon_phi", "i686", "i386"}},
  };
  std::vector<std::string> out = {""};
  std::size_t at = 0;
  while (at < entry.size()) {
    const std::size_t dollar = entry.find('$', at);
    const std::string plain = entry.substr(at, dollar == std::string::npos ? std::string::npos : dollar - at);
    for (std::string& path : out) path += plain;
    if (dollar == std::string::npos) break;
    at = dollar + 1;
    const bool braced = at < entry.size() && entry[at] == '{';
    const Token* met = nullptr;
    for (const Token& token : tokens) {
      const std::size_t from = at + (braced ? 1 : 0);
      if (entry.compare(from, token.name.size(), token.name) != 0) continue;
      const std::size_t after = from + token.name.size();
      if (braced ? (after < entry.size() && entry[after] == '}')
                 : (after == entry.size() || !(std::isalnum(static_cast<unsigned char>(entry[after])) || entry[after] == '_'))) {
        met = &token;
        at = after + (braced ? 1 : 0);
        break;
      }
    }
    if (met == nullptr) {
      for (std::string& path : out) path += '$';
      continue;
    }
    std::vector<std::string> grown;
    for (const std::string& path : out)
      for (const std::string& value : met->values) grown.push_back(path + value);
    out = std::move(grown);
    if (out.size() > kMostExpanded) return std::nullopt;
  }
  return out;
}

}  // namespace noxel_core::elf
