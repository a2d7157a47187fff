// The code commands' seams (code/code_review_test_support.hpp), defined once for every test
// program that sets their hooks: the program calls them where they are defined.
#include "code/code_review_test_support.hpp"

namespace noxel_core::code_review::testing {
std::function<void(const std::string&, const std::string&)> on_git;
std::function<void(const std::string&)> on_turn_waiting;
}  // namespace noxel_core::code_review::testing

extern "C" void noxel_code_git_starting(const char* folder, const char* command) {
  if (noxel_core::code_review::testing::on_git) noxel_core::code_review::testing::on_git(folder, command);
}
extern "C" void noxel_code_turn_waiting(const char* project) {
  if (noxel_core::code_review::testing::on_turn_waiting) noxel_core::code_review::testing::on_turn_waiting(project);
}
