// The artifact registry: which step results of a project exist as reviewable artifacts, who owns
// each, every version each went through, and which version each checking role last reviewed.
// Only the owner may change an artifact, and only from its current version; a review holds until
// a later version changes the content materially. Pure logic over values: no files, no journal.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace noxel_core::artifact {

struct Version {
  std::string sha256;  // hex SHA-256 of the content in this version
  std::string by;      // the role that made it
  std::uint32_t number = 0;
  bool material = true;  // whether it changed the content materially; true for the first

  bool operator==(const Version&) const = default;
};

struct Artifact {
  std::string owner;
  std::vector<Version> versions;                   // oldest first, never empty; the last is the head
  std::map<std::string, std::uint32_t> reviews;    // reviewer to the version number last reviewed

  bool operator==(const Artifact&) const = default;
};

// One reviewer's standing on one artifact.
struct NotReviewed {
  bool operator==(const NotReviewed&) const = default;
};
struct Valid {
  std::uint32_t reviewed = 0;
  std::uint32_t head = 0;
  bool operator==(const Valid&) const = default;
};
struct Invalidated {
  std::uint32_t reviewed = 0;
  std::uint32_t head = 0;
  bool operator==(const Invalidated&) const = default;
};
using ReviewState = std::variant<NotReviewed, Valid, Invalidated>;

// "none", "valid" or "invalidated".
std::string_view name(const ReviewState& state);

// Why an operation was refused. A refused operation changes nothing.
struct UnknownArtifact {
  std::string name;
  bool operator==(const UnknownArtifact&) const = default;
};
struct NotOwner {
  std::string owner;
  std::string by;
  bool operator==(const NotOwner&) const = default;
};
struct StaleBase {
  std::string head;
  std::string base;
  bool operator==(const StaleBase&) const = default;
};
struct AlreadyExists {
  std::string name;
  bool operator==(const AlreadyExists&) const = default;
};
struct UnknownVersion {
  std::string sha256;
  bool operator==(const UnknownVersion&) const = default;
};
using Refusal = std::variant<UnknownArtifact, NotOwner, StaleBase, AlreadyExists, UnknownVersion>;

// Diagnostic form: UnknownArtifact("summary"), NotOwner { owner: "writer", by: "analyst" }.
std::string to_string(const Refusal& refusal);

template <typename T>
using Outcome = std::expected<T, Refusal>;

class Registry {
 public:
  // Registers a new artifact with version 1 {sha256, by owner, material}; gives 1.
  Outcome<std::uint32_t> create(std::string_view name, std::string_view owner, std::string_view sha256);
  // Whether `by` may change the artifact from `base`: the owner, from the head's hash.
  Outcome<void> can_change(std::string_view name, std::string_view by, std::string_view base) const;
  // Appends a version after `can_change`; gives its number. Identical content still makes a version.
  Outcome<std::uint32_t> change(std::string_view name, std::string_view by, std::string_view base,
                                std::string_view sha256, bool material);
  Outcome<const Version*> head(std::string_view name) const;
  Outcome<const std::string*> owner(std::string_view name) const;
  // Every reviewer in byte order with its review state.
  Outcome<std::vector<std::pair<std::string, ReviewState>>> reviewers(std::string_view name) const;
  // Binds the reviewer's review to the oldest version with that hash, replacing any earlier one.
  Outcome<void> record_review(std::string_view name, std::string_view reviewer, std::string_view sha256);
  Outcome<ReviewState> review_state(std::string_view name, std::string_view reviewer) const;

  const std::map<std::string, Artifact, std::less<>>& artifacts() const { return artifacts_; }

 private:
  Outcome<const Artifact*> find(std::string_view name) const;
  std::map<std::string, Artifact, std::less<>> artifacts_;
};

// The words of a text for comparing versions: split at white space, punctuation and symbols
// stripped from both ends of each word, lower-cased, empty words dropped.
std::vector<std::string> tokens(std::string_view text);

// Whether the change from `before` to `after` is more than white space, punctuation at word
// edges or letter case.
bool is_material(std::string_view before, std::string_view after);

}  // namespace noxel_core::artifact
