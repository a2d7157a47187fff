// A step too long for its service: the sentence its request is refused with, the figures read back
// from a failure note, and what the person needs to make the step fit, worked out as data (what
// each source adds to the step, and which sources to remove so that it fits) for the page to word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/plan.hpp"
#include "util/result.hpp"

namespace noxel_core::too_long {

// How the refusal's sentence begins; a step's failure note holds it after "refused: ".
inline constexpr std::string_view kStart = "what this step sends is too long";

// What a request refused for its length counted, and its service's limit, in bytes of text.
struct Counts {
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  bool operator==(const Counts&) const = default;
};

// "what this step sends is too long: it counts {count} against a limit of {limit} for this service.
// Remove a long source, or ask your coordinator to split the step", the numbers without grouping.
std::string sentence(Counts counts);

// The figures of the first such sentence in `note`; none when the note holds none.
std::optional<Counts> read(std::string_view note);

// What a step of `plan` that was refused for its length needs, as the state view carries it:
//
//   {"count", "limit",
//    "sources": [{"id", "name", "bytes", "chars", "left_out"}, …],
//    "remove": [source id, …] or null,
//    "after": bytes}
//
// "sources" holds every source in the order the step's material gives them: the bytes its block
// adds to the step, the characters of its text that block holds, and whether the material's budget
// was spent before it. "remove" holds the sources to remove, in the order chosen, so that the step
// fits: each time the one that adds the most as the sources then stand, until it fits. Removing a
// source frees its part of the material's budget, which the sources and results after it then take,
// so each choice is counted on the material put together again without the ones chosen before it.
// "after" is what the step counts without them; when removing every source still leaves it over
// the limit, "remove" is null and "after" is what it counts without any source. Fails with the
// error of reading the step's material.
Result<nlohmann::json> advice(const std::filesystem::path& project, const plan::Plan& plan, std::string_view step,
                              Counts counts);

}  // namespace noxel_core::too_long
