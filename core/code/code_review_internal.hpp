// What the parts of the code_review module share: its sentences and the project's file layout.
#pragma once

#include <filesystem>
#include <string_view>

namespace noxel_core::code_review {

namespace say {
// The repository.
inline constexpr std::string_view git_unavailable = "Git unavailable: ";
inline constexpr std::string_view git_failed = "Git operation failed: ";
inline constexpr std::string_view output_too_big = "Code diff exceeds 25 MB";
inline constexpr std::string_view output_not_utf8 = "Code diff is not UTF-8";
inline constexpr std::string_view existing_git = "Existing Git metadata cannot be adopted; the user's checkout stays untouched";
inline constexpr std::string_view linked_code = "Code repository cannot be a symbolic link";
inline constexpr std::string_view template_not_utf8 = "Non-UTF8 template";
inline constexpr std::string_view not_managed = "Not an app-managed code repository";
inline constexpr std::string_view config_changed = "Managed Git configuration changed; no command was run";
inline constexpr std::string_view unreviewed = "Project code has unreviewed local changes; reconcile them before continuing";
inline constexpr std::string_view bad_task = "Invalid code task id";
inline constexpr std::string_view first_commit = "Initial approved project code";
}  // namespace say

namespace layout {
inline std::filesystem::path code(const std::filesystem::path& project) { return project / "code"; }
inline std::filesystem::path review(const std::filesystem::path& project) { return project / "code-review"; }
inline std::filesystem::path pin(const std::filesystem::path& project) {
  return review(project) / "managed-config.sha256";
}
inline std::filesystem::path empty_template(const std::filesystem::path& project) {
  return review(project) / "empty-template";
}
inline std::filesystem::path config(const std::filesystem::path& project) { return code(project) / ".git" / "config"; }
inline std::filesystem::path drafts(const std::filesystem::path& project) { return review(project) / "drafts"; }
}  // namespace layout

}  // namespace noxel_core::code_review
