// The template look of a project: the owner's template for the finished document and their
// writing style, as instructions for the steps that write it.
#pragma once

#include <filesystem>
#include <string>

namespace noxel_core::look {

// The instructions that carry the project's saved look and writing style ("The owner's writing
// style: {}"), for a making step or, with `checking`, a checking step; empty when the project has
// no saved look. Never fails.
//
// Saved looks are not kept yet, so every project reads as one without a look.
std::string instructions(const std::filesystem::path& project, bool checking);

}  // namespace noxel_core::look
