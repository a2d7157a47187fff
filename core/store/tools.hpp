// The command-line tool finder: where the `claude` and `codex` coding tools and the Typst program
// are found on this computer.
//
// Tools are looked for in a fixed list of folders instead of a search path: per-user folders, the
// Homebrew folders, the folders of the Node package managers and the Node version manager's
// installs (newest version first). A tool counts only when it runs with `--version` and exits
// successfully; each probe runs with nothing in its environment but a PATH made for it, its
// output is capped, and one that hangs is killed with its whole process group after a time limit
// and passed over. The person may pin `claude` or `codex` to a full path in `tools.json`; programs
// that ship with the application are found in its `binaries` folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::tools {

namespace fs = std::filesystem;

// The search path a probed tool gets when its own folder adds nothing.
inline constexpr std::string_view kBaseSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

struct Found {
  fs::path path;
  std::string version;  // its `--version` output, trimmed; may be empty or hold several lines

  bool operator==(const Found&) const = default;
};

// How each `--version` probe runs.
struct Probe {
  // A probe still running after this is killed with its process group, and its tool skipped.
  std::chrono::milliseconds limit{10'000};
  // Bytes of output kept; the rest is read and dropped.
  std::size_t cap = 64 * 1024;
};

// Full candidate paths for tool `name`, in search order: ~/.local/bin, ~/.claude/local,
// /opt/homebrew/bin, /usr/local/bin, ~/.npm-global/bin, ~/Library/pnpm, ~/.bun/bin, ~/.volta/bin,
// the `bin` folder of each ~/.nvm/versions/node/v{major}.{minor}.{patch} (newest first), then
// ~/.local/share/pnpm, /home/linuxbrew/.linuxbrew/bin and /usr/bin.
std::vector<fs::path> candidates(std::string_view name, const fs::path& home);

// The PATH given to the tool at `tool`: its own folder in front of the base search path, when
// that folder is absolute UTF-8 without ":" and not one of the base folders; else the base alone.
std::string child_path(const fs::path& tool);

// The first path that is a file (links count) and answers `--version` with success.
std::optional<Found> detect_in(const std::vector<fs::path>& paths, const Probe& probe = {});

// `detect_in` over the chosen path, when there is one, and then every candidate of `name`.
std::optional<Found> find(std::string_view name, const fs::path& home, const std::optional<fs::path>& chosen,
                          const Probe& probe = {});

// The choices in `folder`/tools.json: tool name to full path. Empty when the file is missing,
// unreadable or not an object of strings.
std::map<std::string, std::string> choices(const fs::path& folder);

// Pins `name` ("claude" or "codex") to `path`, or clears its choice when there is no path, and
// rewrites tools.json (other entries stay). Answers the version that the chosen tool gave, or
// nothing when a choice was cleared. Refuses "{name} cannot be chosen", "Give the full path,
// starting with /", util/trust's refusal of a program that another user could change, and "{path}
// did not answer --version", leaving tools.json as it was. (A candidate found on its own that
// another user could change is passed over, as one that does not answer.)
Result<std::optional<std::string>> choose(const fs::path& folder, std::string_view name,
                                          const std::optional<fs::path>& path, const Probe& probe = {});

// The folder of programs that ship with the application: `binaries` beside the running executable.
std::optional<fs::path> shipped_folder();

// `folder`/`file` when that is a file (links count).
std::optional<fs::path> bundled(const fs::path& folder, std::string_view file);

}  // namespace noxel_core::tools
