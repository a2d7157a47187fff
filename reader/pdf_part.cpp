#include "pdf_part.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "util/fd.hpp"
#include "util/trust.hpp"

namespace noxel_reader::pdf_part {
namespace {

std::string& found() {
  static std::string path;
  return path;
}

const Table* loaded = nullptr;

}  // namespace

std::string locate() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  const fs::path part = self.parent_path() / kFileName;
  if (!fs::is_regular_file(part, ec)) return {};
  // Its folder is this program's, which the program that started it judged; the file itself must be
  // its owner's alone to change, or it is not loaded.
  const auto seen = noxel_core::fd::look(part);
  if (!seen) return {};
  if (auto judged = noxel_core::trust::judge_file(*seen, part); !judged) {
    std::fprintf(stderr, "noxel-reader: the PDF part is not loaded: %s.\n",
                 noxel_core::trust::sentence(judged.error()).c_str());
    return {};
  }
  found() = part.string();
  return found();
}

bool load() {
  if (loaded != nullptr) return false;
  const std::string& path = found();
  // Bound lazily: only the library functions a document reaches are looked up. Never unloaded.
  void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  const auto entry = module != nullptr ? reinterpret_cast<Entry>(::dlsym(module, kEntry)) : nullptr;
  loaded = entry != nullptr ? entry() : nullptr;
  if (loaded == nullptr) {
    const char* why = path.empty() ? "it is not beside the program" : ::dlerror();
    std::fprintf(stderr, "noxel-reader: the PDF part %s could not be loaded: %s\n", std::string(kFileName).c_str(),
                 why != nullptr ? why : "no entry");
    std::_Exit(noxel_core::reader::kPdfPartMissing);
  }
  return true;
}

const Table& table() {
  load();
  return *loaded;
}

}  // namespace noxel_reader::pdf_part

// The PDF pages' functions as the reader's own code calls them.
namespace noxel_core::pdf_pages {

using noxel_reader::pdf_part::table;

std::uint64_t Work::allowance(std::size_t file_bytes) { return table().allowance(file_bytes); }

std::optional<std::vector<PageRead>> read_pages(std::string_view bytes) { return table().read_all(bytes); }

std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each) {
  return table().read_each(bytes, each);
}

std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each, std::uint64_t allowance) {
  return table().read_within(bytes, each, allowance);
}

std::optional<std::size_t> read_pages(const Source& source, const EachPage& each, std::uint64_t allowance,
                                      const MayRender& may_render) {
  return table().read_source(source, each, allowance, may_render);
}

}  // namespace noxel_core::pdf_pages
