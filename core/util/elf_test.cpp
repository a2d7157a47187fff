/*
 * Checks what `loading` reads from a program file and what `expand` makes of one search entry.
 * Most tests build an ELF image in memory and pass its bytes through `read_bytes`, which puts them
 * in a real file because `loading` takes a descriptor. The result has two layers: an error for
 * headers that do not hold together, and an empty optional for a file that is no ELF object. The
 * error cases each damage a copy of one good image.
 */
#include "util/elf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/elf_image.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"

namespace noxel_core::elf {
namespace {

// The descriptor closes before the folder is removed, since locals go in reverse order. A failed
// open is only noted by EXPECT_TRUE, and `loading` is still called.
Result<std::optional<Loading>> read_bytes(const std::string& bytes) {
  testkit::TempDir tmp;
  const auto path = tmp / "object";
  testkit::write_file(path, bytes);
  fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file.ok());
  return loading(file.get());
}

TEST(Elf, TheLoaderTheSearchFoldersAndTheLibrariesAreRead) {
  testkit::ElfImage image;
  image.interpreter = "/lib64/ld-linux-x86-64.so.2";
  // Two strings, the first a colon list of two folders, must come out as three entries in this
  // order.
  image.runpath = {"$ORIGIN/../lib:/opt/tool/lib", "/more"};
  image.needed = {"libtool.so.1", "libc.so.6"};
  auto read = read_bytes(image.bytes());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->interpreter, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ((*read)->search, (std::vector<std::string>{"$ORIGIN/../lib", "/opt/tool/lib", "/more"}));
  EXPECT_EQ((*read)->needed, (std::vector<std::string>{"libtool.so.1", "libc.so.6"}));
}

TEST(Elf, RpathCountsOnlyWithoutRunpath) {
  testkit::ElfImage both;
  both.runpath = {"/run"};
  both.rpath = {"/old"};
  auto read = read_bytes(both.bytes());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->search, std::vector<std::string>{"/run"});
  testkit::ElfImage old;
  old.rpath = {"/old"};
  read = read_bytes(old.bytes());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->search, std::vector<std::string>{"/old"});
}

TEST(Elf, OnlyAnElfObjectIsRead) {
  // The last literal is split because E is a hex digit and would otherwise join the \x7f escape.
  for (const std::string& bytes : {std::string(), std::string("#!/bin/sh\necho\n"), std::string("\x7f" "EL")}) {
    auto read = read_bytes(bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
  }
  testkit::ElfImage plain;
  auto read = read_bytes(plain.bytes());
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->interpreter);
  EXPECT_TRUE((*read)->search.empty());
}

// Headers that point past the file, or a name table outside what is loaded, are told, never read
// past.
TEST(Elf, HeadersThatDoNotHoldTogetherAreAnError) {
  testkit::ElfImage image;
  image.runpath = {"/lib"};
  image.needed = {"libx.so"};
  const std::string whole = image.bytes();
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    // The ELF header stays whole, but 8 bytes cannot hold even one 56-byte program header.
    std::string cut = whole.substr(0, sizeof(Elf64_Ehdr) + 8);
    cases.push_back({"program headers cut off", cut});
  }
  {
    // The string table's address moved outside the loaded segment.
    std::string moved = whole;
    // Relies on the image ending with its dynamic section, DT_STRTAB second to last; the assert
    // below stops the test if that layout changes.
    const std::size_t dynamic_at = moved.size() - 2 * sizeof(Elf64_Dyn);
    Elf64_Dyn strtab;
    std::memcpy(&strtab, moved.data() + dynamic_at, sizeof strtab);
    ASSERT_EQ(strtab.d_tag, DT_STRTAB);
    strtab.d_un.d_ptr += 1 << 30;
    std::memcpy(moved.data() + dynamic_at, &strtab, sizeof strtab);
    cases.push_back({"string table outside", moved});
  }
  {
    std::string wrong = whole;
    Elf64_Ehdr header;
    std::memcpy(&header, wrong.data(), sizeof header);
    header.e_phentsize = 3;
    std::memcpy(wrong.data(), &header, sizeof header);
    cases.push_back({"program header of another size", wrong});
  }
  {
    // The section ends before its end marker: what lies past it would never be looked at.
    std::string unended = whole;
    Elf64_Ehdr header;
    std::memcpy(&header, unended.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr program;
      const std::size_t at = header.e_phoff + i * sizeof program;
      std::memcpy(&program, unended.data() + at, sizeof program);
      if (program.p_type != PT_DYNAMIC) continue;
      // Only the recorded size shrinks, by one 16-byte entry; the bytes stay in the file.
      program.p_filesz -= sizeof(Elf64_Dyn);
      std::memcpy(unended.data() + at, &program, sizeof program);
    }
    cases.push_back({"no end marker", unended});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bytes(c.bytes);
    EXPECT_FALSE(read);
  }
}

TEST(Elf, TokensAreExpandedAsTheLoaderExpandsThem) {
  struct Case {
    std::string entry;
    std::vector<std::string> folders;
  };
  // Order counts, as whole vectors are compared. A longer name such as "$ORIGINAL" is no token,
  // ".." is kept, and an empty entry gives one empty folder, not none.
  const std::vector<Case> cases = {
      {"$ORIGIN/../lib", {"/opt/t/bin/../lib"}},
      {"${ORIGIN}/lib", {"/opt/t/bin/lib"}},
      {"/usr/$LIB/t",
       {"/usr/lib/x86_64-linux-gnu/t", "/usr/lib64/t", "/usr/lib/t", "/usr/lib/i386-linux-gnu/t", "/usr/lib32/t"}},
      {"/p/$PLATFORM", {"/p/x86_64", "/p/haswell", "/p/xeon_phi", "/p/i686", "/p/i386"}},
      {"$ORIGINAL/x", {"$ORIGINAL/x"}},
      {"lib", {"lib"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto folders = expand(c.entry, "/opt/t/bin");
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, c.folders);
  }
  std::string many;
  // With five values for each "$LIB", eight of them would name 5^8 = 390625 folders, far above
  // kMostExpanded (64).
  for (int i = 0; i < 8; ++i) many += "/$LIB";
  EXPECT_FALSE(expand(many, "/o"));
}

}  // namespace
}  // namespace noxel_core::elf
