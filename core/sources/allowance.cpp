#include "sources/allowance.hpp"

#include <algorithm>

namespace noxel_core::allowance {
namespace {

// Larger files are refused before they are read; the allowances stop growing here.
constexpr std::uint64_t kLargest = 32ull << 20;

}  // namespace

std::chrono::milliseconds cpu(std::uint64_t bytes) {
  // Half a second per MiB counted to the byte, so that a file just under a MiB is not held to the
  // base alone.
  return std::chrono::milliseconds(1400 + ((500 * std::min(bytes, kLargest)) >> 20));
}

std::size_t memory(std::uint64_t bytes) {
  return (160u << 20) + 8 * static_cast<std::size_t>(std::min(bytes, kLargest));
}

}  // namespace noxel_core::allowance
