/*
 * Gives each test a directory of its own that lasts as long as the TempDir object, and reads or
 * writes whole files as bytes, throwing when one cannot be opened.
 */
#include "testkit/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fernhive-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // Errors go into ec because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Make everything writable first so read-only fixtures are removed too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows symbolic links, so links are skipped to leave targets outside
    // the directory unchanged.
    if (!it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                          std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << bytes;
}

}  // namespace testkit
