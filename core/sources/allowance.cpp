#include "sources/allowance.hpp"

#include <algorithm>

namespace noxel_core::allowance {
namespace {

// Larger files are refused before they are read; the allowances stop growing here.
constexpr std::uint64_t kLargest = 32ull << 20;

// The work a budget may allow for a file of this many bytes, in milliseconds of an ordinary
// machine's time: a second at least, a second and a half per MiB (counted to the byte).
std::uint64_t budget_ms(std::uint64_t bytes) {
  return std::max<std::uint64_t>(1000, (1500 * std::min(bytes, kLargest)) >> 20);
}

// How far above the budget the operating system's limit stands.
constexpr std::uint64_t kHeadroom = 4;
constexpr std::uint64_t kStartMs = 1400;

}  // namespace

std::chrono::milliseconds cpu(std::uint64_t bytes) {
  return std::chrono::milliseconds(kStartMs + kHeadroom * budget_ms(bytes));
}

std::size_t memory(std::uint64_t bytes) {
  return (160u << 20) + 8 * static_cast<std::size_t>(std::min(bytes, kLargest));
}

std::chrono::milliseconds markdown_cpu(std::uint64_t bytes) {
  return std::chrono::milliseconds(500 + ((1000 * std::min(bytes, kLargest)) >> 20));
}

std::size_t markdown_memory(std::uint64_t bytes) {
  return (96u << 20) + 96 * static_cast<std::size_t>(std::min(bytes, kLargest));
}

}  // namespace noxel_core::allowance
