// Running a piece of a test as a person without root's powers, for what such a person meets: a
// folder they may not write to refuses them, where root would be let through.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

// The user the work runs as when the test runs as root.
inline constexpr unsigned kPersonUid = 65534;

// Runs `work` and gives the text it answers. When this process is not root's, `work` runs here.
// As root, everything in `give` (with all it holds, links not followed) is first handed to user
// kPersonUid, and `work` runs in a child process that has become that user; its answer comes back
// through a pipe. The child must not touch what the parent shares with other threads (a database
// connection): file operations and the App's pure parts only.
std::string as_person(const std::filesystem::path& give, const std::function<std::string()>& work);

}  // namespace testkit
