// What the coordinator's source files share: the sentences about a proposal looked up by id, and
// the test for a proposal that still waits for the person.
#pragma once

#include <string_view>

#include "review/coordinator.hpp"

namespace noxel_core::coordinator::detail {

inline constexpr std::string_view kNoProposal = "there is no proposal {}";
inline constexpr std::string_view kNotWaiting = "the proposal {} is {}, not waiting";

// "pending" or "blocked": the person may still apply or dismiss it.
inline bool waiting(const Proposal& proposal) { return proposal.status == "pending" || proposal.status == "blocked"; }

}  // namespace noxel_core::coordinator::detail
