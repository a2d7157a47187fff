// Small ELF objects built byte by byte, for the tests of what the loader will load: a 64-bit
// little-endian object with one loaded segment that holds its loader's name, its dynamic section and
// the dynamic section's string table. It is not meant to run, only to be read.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct ElfImage {
  std::optional<std::string> interpreter;   // PT_INTERP
  std::vector<std::string> runpath;         // one DT_RUNPATH entry each
  std::vector<std::string> rpath;           // one DT_RPATH entry each
  std::vector<std::string> needed;          // one DT_NEEDED entry each

  std::string bytes() const {
    constexpr std::size_t kHeaders = sizeof(Elf64_Ehdr) + 4 * sizeof(Elf64_Phdr);
    constexpr std::uint64_t kBase = 0x400000;
    // The string table: a zero byte first, then each string.
    std::string strings(1, '\0');
    auto add = [&strings](const std::string& text) {
      const std::size_t at = strings.size();
      strings += text;
      strings.push_back('\0');
      return at;
    };
    std::vector<Elf64_Dyn> dynamic;
    for (const auto& entry : needed) dynamic.push_back({DT_NEEDED, {add(entry)}});
    for (const auto& entry : runpath) dynamic.push_back({DT_RUNPATH, {add(entry)}});
    for (const auto& entry : rpath) dynamic.push_back({DT_RPATH, {add(entry)}});
    const std::size_t interp_at = kHeaders;
    const std::string interp = interpreter ? *interpreter + std::string(1, '\0') : std::string();
    const std::size_t strings_at = interp_at + interp.size();
    const std::size_t dynamic_at = (strings_at + strings.size() + 7) / 8 * 8;
    dynamic.push_back({DT_STRTAB, {kBase + strings_at}});
    dynamic.push_back({DT_NULL, {0}});
    const std::size_t end = dynamic_at + dynamic.size() * sizeof(Elf64_Dyn);

    std::string out(end, '\0');
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    std::vector<Elf64_Phdr> programs;
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_offset = 0;
    load.p_vaddr = kBase;
    load.p_filesz = end;
    load.p_memsz = end;
    programs.push_back(load);
    if (interpreter) {
      Elf64_Phdr segment{};
      segment.p_type = PT_INTERP;
      segment.p_offset = interp_at;
      segment.p_vaddr = kBase + interp_at;
      segment.p_filesz = interp.size();
      programs.push_back(segment);
    }
    Elf64_Phdr segment{};
    segment.p_type = PT_DYNAMIC;
    segment.p_offset = dynamic_at;
    segment.p_vaddr = kBase + dynamic_at;
    segment.p_filesz = dynamic.size() * sizeof(Elf64_Dyn);
    programs.push_back(segment);
    header.e_phnum = static_cast<Elf64_Half>(programs.size());
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + sizeof header, programs.data(), programs.size() * sizeof(Elf64_Phdr));
    std::memcpy(out.data() + interp_at, interp.data(), interp.size());
    std::memcpy(out.data() + strings_at, strings.data(), strings.size());
    std::memcpy(out.data() + dynamic_at, dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn));
    return out;
  }
};

}  // namespace testkit
