// The checks a proposed write passes before it is recorded, and again before it is sent: the
// repository, branch and paths of a GitHub write, the parent, title and size of a Notion page,
// and no secret in anything that would leave the computer.
#pragma once

#include <string_view>

#include "outbound/write_record.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

// Nothing, or "{path} is not a usable repository path: {reason}".
Result<void> check_repo_path(std::string_view path);

// Nothing, or "{label} contains what looks like a secret ({rule}, line {n}). Remove it first" for
// the first finding that is not personal data.
Result<void> no_secret(std::string_view label, std::string_view text);

// The kind to record, or the first refusal: a GitHub kind unchanged; a Notion kind with its
// parent read as a dashed page id and its title trimmed.
Result<Kind> check_kind(const Kind& kind);

}  // namespace noxel_core::writes
