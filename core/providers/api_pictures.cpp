/*
 * Gates picture handling on the model's facts: a model that does not see images gets no pictures
 * and adds nothing to the hold.
 */
#include "providers/api_pictures.hpp"

#include "stage/vision.hpp"

namespace noxel_core::api_pictures {

namespace {
constexpr std::uint64_t kPictureTokens = 2'000;
}  // namespace

std::vector<std::string> for_model(const std::filesystem::path& folder, const api_catalog::ModelFacts& facts) {
  if (!facts.sees_images) return {};
  return vision::data_urls(folder);
}

std::uint64_t project_share(std::size_t count, const api_catalog::ModelFacts& facts) {
  if (!facts.sees_images || !facts.prices) return 0;
  // The product is formed in integers before it becomes a double: 3 pictures give 6,000 tokens,
  // then the price applies.
  return api_catalog::ceil_micro(static_cast<double>(count * kPictureTokens) * facts.prices->first);
}

}  // namespace noxel_core::api_pictures
