// New ids for the stores whose records are named by a prefix and a decimal number ("w12", "p3",
// "src-7"). A new record gets one above the largest number in use, read at 64 bits: never the
// count of records (records are removed, and ids are edited by hand) and never a narrower read
// (a number past 32 bits would be skipped and handed out again). Each store keeps its own rule
// for reading the number of one of its ids; the numbering is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace noxel_core::numbering {

// `digits` as a number: one or more ASCII digits and nothing else (leading zeros allowed), below
// 2^64; none otherwise (a sign, a space, an empty text, a number that does not fit).
std::optional<std::uint64_t> decimal(std::string_view digits);

// Why a store could not number a new record.
struct NoId {
  enum class Why {
    UsedUp,  // the largest number in use is 2^64 - 1: nothing is left above it
    Taken,   // the id one above the largest is already in use; `id` names it
  };
  Why why;
  std::string id = {};
};

// The id of a new record: `prefix` and one above the largest number that `number_of` reads from
// `ids` (the ids in use; 1 when none of them reads as a number). A store that keeps the last number
// it gave passes it as `given_before`, which counts as in use, so that the number of a record
// since removed is not given again. Linear in the ids.
std::expected<std::string, NoId> next_id(std::string_view prefix, std::span<const std::string_view> ids,
                                         std::optional<std::uint64_t> (*number_of)(std::string_view id),
                                         std::uint64_t given_before = 0);

}  // namespace noxel_core::numbering
