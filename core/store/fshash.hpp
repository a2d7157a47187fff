// Tree hashes of folders: every path below a folder mapped to what it is (a file's SHA-256, a
// link's target text, or a folder), in byte order of the paths. Links are recorded, never followed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "util/result.hpp"

namespace noxel_core::fshash {

// A regular file (or anything that is neither a folder nor a link): lower-case hex SHA-256.
struct File {
  std::string digest;
  bool operator==(const File&) const = default;
};
// A symbolic link: the target text stored in the link.
struct Link {
  std::string target;
  bool operator==(const Link&) const = default;
};
// A folder.
struct Dir {
  bool operator==(const Dir&) const = default;
};

using Entry = std::variant<File, Link, Dir>;

// Diagnostic form: File("ab12…"), Link("../x"), Dir.
std::string to_string(const Entry& entry);

// Relative path ("a/b.txt", '/' between components, invalid UTF-8 replaced) to entry, in byte order.
using Tree = std::map<std::string, Entry>;

// The tree as one text, the form the approval hash and a code write's action are hashed over:
// every entry as its debug-quoted path and diagnostic form, in path order, between braces:
// {"a.txt": File("ab12…"), "l": Link("../x"), "src": Dir}; "{}" for an empty tree.
std::string tree_text(const Tree& tree);

// Adds every entry below `folder` to `tree`, keyed by its path relative to `root` (`folder` lies
// at or below `root`). Nothing is skipped and nothing is followed. The first system error ends
// the walk and is returned as its text ("Permission denied (os error 13)").
Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder, Tree& tree);

// The tree of a whole folder.
Result<Tree> hash_tree(const std::filesystem::path& folder);

}  // namespace noxel_core::fshash
