/*
 * Turns the caller's clock readings into occasional progress lines; a call that returns nothing
 * leaves the state alone, so frequent polling cannot delay the next line.
 */
#include "process/heartbeat.hpp"

#include <utility>

#include <fmt/format.h>

namespace noxel_core::heartbeat {

namespace {

constexpr std::uint64_t kEvery = 30;

// A clock that reads earlier counts as no time passed; plain unsigned subtraction would wrap to a
// huge number.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

Heartbeat::Heartbeat(std::string label, std::uint64_t start) : label_(std::move(label)), start_(start) {}

std::optional<std::string> Heartbeat::line(std::uint64_t now) {
  if (!last_) {
    last_ = now;
    return fmt::format("Started: {}", label_);
  }
  if (since(now, *last_) < kEvery) return std::nullopt;
  last_ = now;
  const std::uint64_t elapsed = since(now, start_);
  const std::string duration =
      elapsed > 59 ? fmt::format("{}m {:02}s", elapsed / 60, elapsed % 60) : fmt::format("{}s", elapsed);
  return fmt::format("Still working: {} ({} so far)", label_, duration);
}

}  // namespace noxel_core::heartbeat
