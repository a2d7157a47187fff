/*
 * Tracks named artifacts in memory: who owns each, its versions, and which version each reviewer
 * last saw. A change goes through can_change, which demands the owner and the current head's hash,
 * and then appends a version; nothing is overwritten. Review states are not stored but worked out
 * from the version list when asked for. Failures come back as Refusal values, which to_string
 * turns into text.
 */
#include "store/artifact.hpp"

#include <fmt/format.h>

#include "util/result.hpp"
#include "util/text.hpp"

namespace noxel_core::artifact {

namespace {

// Merges several lambdas into one visitor. std::visit needs a call for each alternative, so a new
// kind of refusal will not compile until to_string handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string q(std::string_view s) { return text::debug_quote(s); }

}  // namespace

std::string_view name(const ReviewState& state) {
  if (std::holds_alternative<Valid>(state)) return "valid";
  if (std::holds_alternative<Invalidated>(state)) return "invalidated";
  return "none";
}

std::string to_string(const Refusal& refusal) {
  return std::visit(
      Overloaded{
          [](const UnknownArtifact& r) { return fmt::format("UnknownArtifact({})", q(r.name)); },
          [](const NotOwner& r) { return fmt::format("NotOwner {{ owner: {}, by: {} }}", q(r.owner), q(r.by)); },
          [](const StaleBase& r) { return fmt::format("StaleBase {{ head: {}, base: {} }}", q(r.head), q(r.base)); },
          [](const AlreadyExists& r) { return fmt::format("AlreadyExists({})", q(r.name)); },
          [](const UnknownVersion& r) { return fmt::format("UnknownVersion({})", q(r.sha256)); },
      },
      refusal);
}

Outcome<const Artifact*> Registry::find(std::string_view name) const {
  auto it = artifacts_.find(name);
  if (it == artifacts_.end()) return std::unexpected(Refusal(UnknownArtifact{std::string(name)}));
  return &it->second;
}

Outcome<std::uint32_t> Registry::create(std::string_view name, std::string_view owner, std::string_view sha256) {
  if (artifacts_.contains(name)) return std::unexpected(Refusal(AlreadyExists{std::string(name)}));
  Artifact a;
  a.owner = owner;
  // The first version is number 1. Each artifact therefore has at least one version, which is why
  // back() is used elsewhere without an empty test.
  a.versions.push_back(Version{std::string(sha256), std::string(owner), 1, true});
  artifacts_.emplace(std::string(name), std::move(a));
  return 1u;
}

// Checks run from name to owner to base, and the first failure is the one reported. Requiring the
// head's hash means that of two edits made from the same version, the second gets StaleBase.
Outcome<void> Registry::can_change(std::string_view name, std::string_view by, std::string_view base) const {
  const Artifact* a = TRY(find(name));
  if (a->owner != by) return std::unexpected(Refusal(NotOwner{a->owner, std::string(by)}));
  const Version& head = a->versions.back();
  if (head.sha256 != base) return std::unexpected(Refusal(StaleBase{head.sha256, std::string(base)}));
  return {};
}

Outcome<std::uint32_t> Registry::change(std::string_view name, std::string_view by, std::string_view base,
                                        std::string_view sha256, bool material) {
  TRY_VOID(can_change(name, by, base));
  // can_change has just found the name, so this lookup cannot miss; it is repeated to get a
  // reference that can be modified.
  Artifact& a = artifacts_.find(name)->second;
  const std::uint32_t number = a.versions.back().number + 1;
  a.versions.push_back(Version{std::string(sha256), std::string(by), number, material});
  return number;
}

Outcome<const Version*> Registry::head(std::string_view name) const {
  const Artifact* a = TRY(find(name));
  return &a->versions.back();
}

Outcome<const std::string*> Registry::owner(std::string_view name) const {
  const Artifact* a = TRY(find(name));
  return &a->owner;
}

Outcome<std::vector<std::pair<std::string, ReviewState>>> Registry::reviewers(std::string_view name) const {
  const Artifact* a = TRY(find(name));
  std::vector<std::pair<std::string, ReviewState>> out;
  for (const auto& [reviewer, number] : a->reviews) out.emplace_back(reviewer, TRY(review_state(name, reviewer)));
  return out;
}

// Accepts the hash of any recorded version, not just the head. A second review by the same person
// replaces the first.
Outcome<void> Registry::record_review(std::string_view name, std::string_view reviewer, std::string_view sha256) {
  TRY_VOID(find(name));
  Artifact& a = artifacts_.find(name)->second;
  for (const Version& v : a.versions) {
    if (v.sha256 != sha256) continue;
    a.reviews[std::string(reviewer)] = v.number;
    return {};
  }
  return std::unexpected(Refusal(UnknownVersion{std::string(sha256)}));
}

Outcome<ReviewState> Registry::review_state(std::string_view name, std::string_view reviewer) const {
  const Artifact* a = TRY(find(name));
  auto it = a->reviews.find(std::string(reviewer));
  if (it == a->reviews.end()) return ReviewState(NotReviewed{});
  const std::uint32_t reviewed = it->second;
  const std::uint32_t head = a->versions.back().number;
  // Only later material versions cancel a review. With version 2 reviewed and version 3 not
  // material, the result is Valid{2, 3}; a material version 4 makes it Invalidated{2, 4}.
  for (const Version& v : a->versions)
    if (v.number > reviewed && v.material) return ReviewState(Invalidated{reviewed, head});
  return ReviewState(Valid{reviewed, head});
}

// Trims characters that are not alphanumeric from both ends of a word and leaves those inside:
// "(Don't" gives "don't". A word made only of punctuation is dropped.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : text::split_white_space(text)) {
    std::vector<char32_t> cs = text::scalars(word);
    std::size_t begin = 0;
    std::size_t end = cs.size();
    while (begin < end && !text::is_alphanumeric(cs[begin])) ++begin;
    while (end > begin && !text::is_alphanumeric(cs[end - 1])) --end;
    if (begin == end) continue;
    std::string kept;
    for (std::size_t i = begin; i < end; ++i) text::append_utf8(kept, cs[i]);
    out.push_back(text::to_lower(kept));
  }
  return out;
}

// Changes of case, spacing or outer punctuation are not material: "Ship it." and "ship  it" both
// give ship, it. Word order does count.
bool is_material(std::string_view before, std::string_view after) { return tokens(before) != tokens(after); }

}  // namespace noxel_core::artifact
