// Prototype checks: which folder of a project holds its clickable web prototype, whether there is
// a prototype page at all, and whether the prototype is safe to open in a browser.
//
// A prototype is plain HTML, CSS and script files that open at an `index.html`. It passes its
// checks when every `src` and `href` of the page names a local file that exists, the page holds
// no inline script and no inline event handler, and none of its script files calls a dangerous
// function or names a remote address. A prototype folder named `prototype` must also show the
// sample-data banner. The checks are plain substring searches over the page text, not a parse:
// they are strict on purpose, and a page that needs more gets rewritten by its step.
//
// Every call reads the folder afresh and keeps no state; only `ready` fails, the checks report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::kit {

namespace fs = std::filesystem;

// The banner a sample-data prototype must show.
inline constexpr std::string_view kBanner = "Prototype with sample data. Integrations are mocked.";

// Why `ready` refuses a project without a prototype page.
inline constexpr std::string_view kNoPrototype =
    "This project has no prototype yet. Add a step for the Builder that asks for one, in Shape the steps before you "
    "approve the plan, or ask the coordinator to add it.";

// The project's prototype folder: code/prototype when it holds an index.html, else code itself
// when it does, else the first direct subfolder of code (in name order) that does, else the
// project's own `prototype` folder (which normally does not exist). Always a path.
fs::path folder(const fs::path& project);

// Whether the prototype folder's index.html is a regular file.
bool has_page(const fs::path& project);

// The prototype folder when it has a page that passes its checks (`smoke` for a folder named
// `prototype`, `safety` for any other); otherwise the no-prototype sentence, or
// "the prototype does not pass its checks: {problems joined by "; "}".
Result<fs::path> ready(const fs::path& project);

// The banner check ("the mock banner is missing") followed by every problem of `safety`.
std::vector<std::string> smoke(const fs::path& prototype);

// The problems of the prototype in `prototype`, in the order: unreadable page, references,
// inline scripts, inline event handlers, script files. Empty when it passes.
std::vector<std::string> safety(const fs::path& prototype);

}  // namespace noxel_core::kit
