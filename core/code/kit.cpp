/*
 * Finds a project's prototype page and checks it before it is used. `folder` picks the place,
 * `has_page` and `ready` confirm that a page is really there, and `ready` then runs `smoke` or
 * `safety` and turns their problems into one error. The checks search the page and its scripts as
 * plain text rather than parsing them, and each appends readable messages to a shared list, where
 * an empty list means that nothing was found.
 */
#include "code/kit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "code/code.hpp"
#include "code/preview.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/text.hpp"

namespace noxel_core::kit {
namespace {

constexpr std::string_view kKitPage = "index.html";
// Also decides how strict `ready` is: a folder with this name must carry the mock banner as well.
constexpr std::string_view kKitSampleFolder = "prototype";

// Whether `path` is a regular file itself, not a link to one.
bool kit_regular_file(const fs::path& path) {
  auto seen = fd::look(path);
  return seen && S_ISREG(seen->st_mode);
}

// The page as UTF-8 text, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> kit_read_text(const fs::path& path) {
  auto bytes = fileio::read_file(path, {preview::kMaxServedBytes});
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool kit_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The double-quoted values of `attribute` in the page, left to right: each match of `{attribute}="`
// up to the next double quote. A match without a closing quote gives no value.
std::vector<std::string_view> kit_attribute_values(std::string_view page, std::string_view attribute) {
  // The match is textual, so an attribute whose name merely ends this way, such as data-src, is
  // picked up too. The returned views point into `page`, which must outlive them.
  const std::string opener = std::string(attribute) + "=\"";
  std::vector<std::string_view> values;
  std::size_t from = 0;
  while (true) {
    std::size_t match = page.find(opener, from);
    if (match == std::string_view::npos) break;
    std::size_t start = match + opener.size();
    std::size_t close = page.find('"', start);
    if (close == std::string_view::npos) {
      // No quote is left after this point, so the next search for the opener, which contains one,
      // fails and ends the loop.
      from = start;
      continue;
    }
    values.push_back(page.substr(start, close - start));
    from = close;
  }
  return values;
}

void kit_check_references(const fs::path& prototype, std::string_view page, std::vector<std::string>& problems) {
  for (std::string_view attribute : {std::string_view("src"), std::string_view("href")}) {
    for (std::string_view value : kit_attribute_values(page, attribute)) {
      // These forms are refused before the disk is looked at, so a value with ".." never leads to
      // a look outside the prototype. Other values are taken as file names exactly as written:
      // "app.js?v=2" is looked up under that whole name.
      if (kit_contains(value, "://") || value.starts_with('/') || kit_contains(value, ".."))
        problems.push_back(fmt::format("{}=\"{}\" is not a local relative file", attribute, value));
      else if (!kit_regular_file(prototype / fs::path(std::string(value))))
        problems.push_back(fmt::format("{}=\"{}\" does not exist", attribute, value));
    }
  }
}

void kit_check_inline_scripts(std::string_view page, std::vector<std::string>& problems) {
  std::size_t from = 0;
  while (true) {
    std::size_t open = page.find("<script", from);
    if (open == std::string_view::npos) return;
    // 7 is the length of "<script", so the search for the tag's end starts just after it.
    std::size_t tag_end = page.find('>', open + 7);
    if (tag_end == std::string_view::npos) return;
    std::size_t body_start = tag_end + 1;
    std::size_t close = page.find("</script>", body_start);
    std::string_view body = close == std::string_view::npos ? std::string_view() : page.substr(body_start, close - body_start);
    // White space between the tags is allowed, so a script loaded through `src` with an empty body
    // passes. Each script with a body adds its own message.
    if (!text::trim(body).empty()) problems.emplace_back("index.html has an inline script");
    from = tag_end;
  }
}

void kit_check_event_handlers(std::string_view page, std::vector<std::string>& problems) {
  // HTML attribute names ignore case, so the page is lowered first and onClick= is matched as
  // well. The leading space in each pattern keeps longer names such as data-onclick= from
  // matching.
  const std::string lowered = text::to_lower(page);
  constexpr std::array<std::string_view, 5> kHandlers = {" onclick=", " onload=", " onerror=", " onsubmit=",
                                                         " onchange="};
  for (std::string_view handler : kHandlers) {
    if (kit_contains(lowered, handler)) {
      problems.emplace_back("index.html has an inline event handler");
      return;
    }
  }
}

void kit_check_scripts(const fs::path& prototype, std::string_view page, std::vector<std::string>& problems) {
  constexpr std::array<std::string_view, 6> kDangerous = {"eval(",          "new Function",  "document.write",
                                                          "importScripts", "WebSocket(",    "XMLHttpRequest"};
  // The scripts are listed and read through the open prototype folder, never through a link.
  auto dir = folder::Folder::open(prototype);
  if (!dir) return;
  auto listed = dir->names();
  if (!listed) return;
  for (const std::string& entry : *listed) {
    if (fs::path(entry).extension().native() != ".js") continue;
    // The raw name is still needed to read the file; the cleaned one goes into messages and the
    // search of the page.
    const std::string name = text::valid_utf8(entry);
    // A test script is checked only when the page mentions its name, since otherwise it is not
    // part of what the page loads by name.
    if (name.ends_with(".test.js") && !kit_contains(page, name)) continue;
    auto bytes = dir->read(entry);
    const std::string script = bytes && text::is_valid_utf8(*bytes) ? std::move(*bytes) : std::string();
    // A pattern counts wherever it stands, even in a comment or a string, and is reported once per
    // script however often it occurs.
    for (std::string_view pattern : kDangerous)
      if (kit_contains(script, pattern)) problems.push_back(fmt::format("{} uses {}", name, pattern));
    if (kit_contains(script, "http://") || kit_contains(script, "https://"))
      problems.push_back(fmt::format("{} refers to a remote address", name));
  }
}

}  // namespace

// Tries code/prototype, then code itself, then the folders inside code, and the first that holds a
// page wins. The order matters when several have one.
fs::path folder(const fs::path& project) {
  const fs::path code = project / "code";
  const fs::path sample = code / kKitSampleFolder;
  if (kit_regular_file(sample / kKitPage)) return sample;
  if (kit_regular_file(code / kKitPage)) return code;

  // The first folder of the code (in byte order) that holds a page, looked at through the open
  // code folder.
  if (auto opened = code::open_code(project); opened && *opened) {
    const folder::Folder& dir = **opened;
    for (const std::string& name : dir.names().value_or(std::vector<std::string>{})) {
      auto page = dir.look(name + "/" + std::string(kKitPage));
      if (page && S_ISREG(page->st_mode)) return code / name;
    }
  }
  // This default is returned without looking for a page, so callers must check for one themselves,
  // as `has_page` and `ready` do.
  return project / kKitSampleFolder;
}

bool has_page(const fs::path& project) { return kit_regular_file(folder(project) / kKitPage); }

Result<fs::path> ready(const fs::path& project) {
  fs::path prototype = folder(project);
  // Checked first so that a project without a page gets its own message rather than a list of
  // failed checks.
  if (!kit_regular_file(prototype / kKitPage)) return fail(std::string(kNoPrototype));
  // Only the folder's last name counts, so both code/prototype and the default folder get the
  // banner check; a page found elsewhere in the code gets the safety checks alone.
  auto problems = prototype.filename().native() == kKitSampleFolder ? smoke(prototype) : safety(prototype);
  if (!problems.empty())
    return fail(fmt::format("the prototype does not pass its checks: {}", fmt::join(problems, "; ")));
  return prototype;
}

std::vector<std::string> smoke(const fs::path& prototype) {
  std::vector<std::string> problems;
  const fs::path page = prototype / kKitPage;
  const std::string text = kit_read_text(page).value_or(std::string());
  // The banner is reported only when the page exists. For a missing page, `safety` gives the one
  // message that matters.
  if (!kit_contains(text, kBanner) && kit_regular_file(page)) problems.emplace_back("the mock banner is missing");
  for (auto& problem : safety(prototype)) problems.push_back(std::move(problem));
  return problems;
}

std::vector<std::string> safety(const fs::path& prototype) {
  auto page = kit_read_text(prototype / kKitPage);
  // A page that cannot be read or is not valid UTF-8 gets this same message, and the remaining
  // checks are skipped because they need its text.
  if (!page) return {"index.html is missing"};
  std::vector<std::string> problems;
  kit_check_references(prototype, *page, problems);
  kit_check_inline_scripts(*page, problems);
  kit_check_event_handlers(*page, problems);
  kit_check_scripts(prototype, *page, problems);
  return problems;
}

}  // namespace noxel_core::kit
