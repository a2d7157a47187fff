/*
 * Writes a refusal sentence from a byte count and a limit, finds both figures again in a longer
 * note, and works out which sources to drop to get under the limit. Writer and reader share the
 * same text pieces, so a changed wording moves both, but a note with the older wording then no
 * longer reads back. The advice measures one loaded material again for each set of dropped sources
 * and applies only the difference to the request's count.
 */
#include "stage/too_long.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "stage/context.hpp"
#include "textsafety/guard.hpp"
#include "util/json.hpp"

namespace noxel_core::too_long {
namespace {

constexpr std::string_view kCounts = ": it counts ";
constexpr std::string_view kAgainst = " against a limit of ";

// The unsigned decimal number at the front of `text`, and the rest after it.
std::optional<std::uint64_t> number_at(std::string_view& text) {
  std::uint64_t n = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for 64 bits counts as none. `text` moves on only after a success: "1,200"
  // yields 1 and leaves ",200", which `read` then refuses.
  if (failure != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return n;
}

// `count` with `now` bytes of material in place of `whole`, never below 0.
std::uint64_t recounted(std::uint64_t count, std::size_t whole, std::size_t now) {
  // Two branches keep the unsigned subtraction from wrapping: with count 100 and whole 40, now 10
  // gives 70 and now 50 gives 110.
  if (now >= whole) return count + (now - whole);
  const std::size_t less = whole - now;
  return count > less ? count - less : 0;
}

}  // namespace

std::string sentence(Counts counts) {
  return fmt::format("{}{}{}{}{} for this service. Remove a long source, or ask your coordinator to split the step",
                     kStart, kCounts, counts.count, kAgainst, counts.limit);
}

std::optional<Counts> read(std::string_view note) {
  const std::size_t at = note.find(kStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = note.substr(at + kStart.size());
  if (!rest.starts_with(kCounts)) return std::nullopt;
  rest.remove_prefix(kCounts.size());
  const auto count = number_at(rest);
  if (!count || !rest.starts_with(kAgainst)) return std::nullopt;
  rest.remove_prefix(kAgainst.size());
  const auto limit = number_at(rest);
  if (!limit) return std::nullopt;
  return Counts{*count, *limit};
}

Result<nlohmann::json> advice(const std::filesystem::path& project, const plan::Plan& plan, std::string_view step,
                              Counts counts) {
  const context::Material material = TRY(context::Material::read(project, plan, step));
  // A code as long as a run's, so that every block weighs what it did in the refused request.
  const std::string code = guard::boundary();
  const std::size_t whole = material.text(code).size();

  json::Value listed = json::Value::array();
  for (const context::Share& share : material.shares(code))
    listed.push_back(json::Value{{"id", share.id},
                                 {"name", share.name},
                                 {"bytes", share.bytes},
                                 {"chars", share.kept},
                                 {"left_out", share.left_out}});

  std::vector<std::string> removed;
  std::uint64_t after = counts.count;
  bool fits = after <= counts.limit;
  // Each turn starts again from the original count, so errors cannot add up over several removals.
  while (!fits) {
    const std::vector<context::Share> left = material.shares(code, removed);
    const context::Share* most = nullptr;
    // The strict comparison keeps the earliest source when two weigh the same.
    for (const context::Share& share : left)
      if (most == nullptr || share.bytes > most->bytes) most = &share;
    if (most == nullptr) break;
    removed.push_back(most->id);
    after = recounted(counts.count, whole, material.text(code, removed).size());
    fits = after <= counts.limit;
  }

  // Null says that no removal helps; an empty array says that the count was within the limit
  // already.
  json::Value remove = json::Value();
  if (fits) {
    remove = json::Value::array();
    for (const std::string& id : removed) remove.push_back(id);
  }
  return json::Value{{"count", counts.count},
                     {"limit", counts.limit},
                     {"sources", std::move(listed)},
                     {"remove", std::move(remove)},
                     {"after", after}};
}

}  // namespace noxel_core::too_long
