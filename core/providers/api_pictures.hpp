// The pictures an API call shows its model: the task folder's staged pictures, read and encoded
// once per call for a model that takes them, and their share of the project hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "providers/api_catalog.hpp"

namespace noxel_core::api_pictures {

// The task folder's staged pictures as data URLs when the model takes pictures; none otherwise.
std::vector<std::string> for_model(const std::filesystem::path& folder, const api_catalog::ModelFacts& facts);

// What `count` pictures add to a project hold: 2,000 input tokens each at the model's input price,
// rounded up; nothing when the model takes no pictures or has no price.
std::uint64_t project_share(std::size_t count, const api_catalog::ModelFacts& facts);

}  // namespace noxel_core::api_pictures
