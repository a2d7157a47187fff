// The route settings of the data folder, the list of AI connections that can run now, and the
// command-line tools found on this machine.
#pragma once

#include <filesystem>
#include <vector>
#include <string>

#include "providers/apiconfig.hpp"
#include "shell/shared.hpp"

namespace noxel_app {

// The route settings of `dir`/api-routes.json; empty when the file is missing, unreadable, not
// JSON or has any problem at all.
noxel_core::apiconfig::Config api_config(const fs::path& dir);

// The key test `has_key` with a key the keyring cannot read now counted as present. A route whose
// key may well be saved but cannot be read still runs: it keeps its steps (they are not moved to
// other routes) and gets its engine, whose requests each read the key and stop before sending with
// the keyring's sentence, rather than the run saying that no key is connected.
noxel_core::apiconfig::HasKey unreadable_key_counts(noxel_core::apiconfig::HasKey has_key);

// The routes that can run, in route order, for the settings of `dir` and the key test: the ready
// ones and those whose key the keyring cannot read now (see unreadable_key_counts).
std::vector<std::string> runnable_routes(const fs::path& dir, const noxel_core::apiconfig::HasKey& has_key);

// Hands the ready routes to the App under the app lock (a broken lock stops with its name).
void refresh_runnable(Shared& sh, const noxel_core::apiconfig::HasKey& has_key);
// The same with the program's keychain as the key test.
void refresh_runnable(Shared& sh);

// "claude" and "codex", each tried at the path chosen in `dir`/tools.json first; the tools not
// found are left out.
ToolMap find_tools(const fs::path& dir);

}  // namespace noxel_app
