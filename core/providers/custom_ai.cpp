#include "providers/custom_ai.hpp"

namespace noxel_core::custom_ai {

bool model_ok(std::string_view model) {
  if (model.empty() || model.size() > 128) return false;
  for (char c : model) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '+' ||
              c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace noxel_core::custom_ai
