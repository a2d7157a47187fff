#include "util/numbering.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace noxel_core::numbering {

std::optional<std::uint64_t> decimal(std::string_view digits) {
  // from_chars would take a leading '-' for no unsigned type, but check every byte anyway: the
  // rule is "digits only", whatever the library accepts.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::expected<std::string, NoId> next_id(std::string_view prefix, std::span<const std::string_view> ids,
                                         std::optional<std::uint64_t> (*number_of)(std::string_view id),
                                         std::uint64_t given_before) {
  // No number in use and none given before gives 1, as a largest number of 0 does.
  std::uint64_t largest = given_before;
  for (std::string_view id : ids)
    if (const auto n = number_of(id)) largest = std::max(largest, *n);
  if (largest == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(NoId{NoId::Why::UsedUp});
  std::string id = fmt::format("{}{}", prefix, largest + 1);
  // A store whose number reader agrees with this written form never gets here; one that reads an
  // id differently from how it writes it must still never hand an id out twice.
  if (std::find(ids.begin(), ids.end(), std::string_view(id)) != ids.end())
    return std::unexpected(NoId{NoId::Why::Taken, std::move(id)});
  return id;
}

}  // namespace noxel_core::numbering
