/*
 * Carries one request to a provider and works out what follows from how it ended. post adds the
 * key and turns each failure into an Ending; settle_in looks the Ending up in kSettleRule and
 * releases or charges the hold, so the book and the meters follow one table. After a rate limit,
 * gives_up tells whether to stop, retry_seconds gives the delay, and a Wait sleeps it, with
 * stoppable_wait showing its countdown through a NoticeSlot. The functions keep no count between
 * calls, so the caller has to pass in the attempt number.
 */
#include "providers/api_send.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace noxel_core::api_send {

namespace {

namespace say {
// The provider is named as the person knows it ("Anthropic", "your own AI service"), not by its route.
std::string no_key(std::string_view provider) {
  return fmt::format("cannot start: no API key is set for {}", provider);
}
std::string unreadable_key(std::string_view provider, std::string_view why) {
  return fmt::format("cannot start: the API key for {} cannot be read. {}", provider, why);
}
std::string retrying(std::string_view sentence, std::uint64_t seconds) {
  return fmt::format("{} Retrying in {} second{}.", sentence, seconds, seconds == 1 ? "" : "s");
}
std::string tried(std::uint64_t attempts) {
  return fmt::format("It was tried {} time{}. Try again in a minute, or choose another model.", attempts,
                     attempts == 1 ? "" : "s");
}
constexpr std::string_view kDailyCapAdvice = "Choose another model, or add credit to raise the allowance.";
constexpr std::string_view kOutOfCreditsAdvice = "Add credit, or choose another model.";
constexpr std::string_view kKeyLimitAdvice = "Raise the key's limit with the provider, or connect another key.";
constexpr std::string_view kOtherAdvice = "Wait a little before trying again.";
}  // namespace say

// Counts the first send too, so a request that stays rate limited is sent again at most twice.
constexpr std::uint64_t kMaxSends = 3;

using api_answer::Ending;

// What becomes of a hold.
enum class Settlement {
  Release,          // nothing is charged
  ChargeWorstCase,  // the held worst case is charged: the request may have cost that much
  ChargeActual,     // what the answer cost is charged
};

// The settle rule, for every hold an attempt is made under: the application-wide book's and
// the engine's meter (where the answer's cost is what the route counts: dollars, or tokens) and
// the project's (where it is the dollars the provider reported).
constexpr std::array<std::pair<Ending, Settlement>, 7> kSettleRule{{
    {Ending::NotSent, Settlement::Release},
    {Ending::NoAnswer, Settlement::ChargeWorstCase},
    {Ending::Declined, Settlement::Release},
    {Ending::ServerError, Settlement::ChargeWorstCase},
    {Ending::Unreadable, Settlement::ChargeWorstCase},
    {Ending::ReadUsageKnown, Settlement::ChargeActual},
    {Ending::ReadUsageUnknown, Settlement::ChargeWorstCase},
}};

// Checks at compile time that row i belongs to the ending with value i, because settlement() uses
// that value as an index and does not search. A new ending needs its own row at the matching
// position.
constexpr bool one_row_per_ending() {
  for (std::size_t i = 0; i < kSettleRule.size(); ++i)
    if (kSettleRule[i].first != static_cast<Ending>(i)) return false;
  return true;
}
static_assert(one_row_per_ending(), "the settle rule has one row per ending, in the order of the endings");

constexpr Settlement settlement(Ending ending) { return kSettleRule[static_cast<std::size_t>(ending)].second; }

void plain_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

std::expected<api_transport::HintedReply, api_answer::Attempt> post(
    apiroute::Provider provider, const api_transport::ApiTransport& transport, const connector::Credentials* keys,
    const apiroute::Built& built, const engine::RunRequest& request) {
  // Every request to a provider is built here, and goes out with its key or not at all: a key
  // that may be saved but cannot be read stops it, also on the own service, whose key is optional.
  std::vector<api_transport::Header> headers = built.headers;
  // Starts as a lookup that worked and found no key, so a null keys pointer takes the same
  // branches as a provider with no saved key.
  connector::Lookup credential = std::nullopt;
  if (keys) credential = keys->get(built.key_account);
  // Two levels are tested in turn: here whether the lookup worked, and below whether it found a
  // key.
  if (!credential) {
    return std::unexpected(api_answer::Attempt{
        api_answer::failed(say::unreadable_key(provider.display_name(), credential.error()), request), Ending::NotSent});
  }
  if (*credential) {
    // The key goes only into this call's copy of the headers; built stays as it was and can be
    // sent again.
    headers.emplace_back(built.key_header,
                         built.bearer ? fmt::format("Bearer {}", (*credential)->secret) : (*credential)->secret);
  } else if (provider != apiroute::Provider::OwnService) {
    return std::unexpected(api_answer::Attempt{api_answer::failed(say::no_key(provider.display_name()), request),
                                               Ending::NotSent});
  }

  auto sent = transport.post_with_hints(built.url, headers, built.body);
  if (sent) return std::move(*sent);
  // The transport's sent flag decides about the money: false ends as NotSent, which releases the
  // hold, while true ends as NoAnswer, which charges the worst case.
  if (!sent.error().sent)
    return std::unexpected(api_answer::Attempt{api_answer::failed(sent.error().message, request), Ending::NotSent});
  return std::unexpected(api_answer::Attempt{
      api_answer::failed(api_answer::unconfirmed_charge(provider, sent.error().message), request, true),
      Ending::NoAnswer});
}

void settle_in(spend::SpendBook& book, std::string_view key, Ending ending, std::optional<std::uint64_t> actual) {
  switch (settlement(ending)) {
    case Settlement::Release: book.release(key); return;
    case Settlement::ChargeWorstCase: book.settle(key, std::nullopt); return;
    // An empty actual makes the same call here as ChargeWorstCase does.
    case Settlement::ChargeActual: book.settle(key, actual); return;
  }
}

void settle_in(reserve::Reservations& meters, std::string_view meter, std::string_view key, Ending ending,
               std::optional<std::uint64_t> actual) {
  switch (settlement(ending)) {
    case Settlement::Release: (void)meters.release(meter, key); return;
    case Settlement::ChargeWorstCase: (void)meters.settle(meter, key, std::nullopt); return;
    case Settlement::ChargeActual: (void)meters.settle(meter, key, actual); return;
  }
}

// ---------------------------------------------------------------- NoticeSlot

void NoticeSlot::set(std::string text) {
  std::lock_guard<std::mutex> guard(mutex_);
  text_ = std::move(text);
}

void NoticeSlot::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  text_.reset();
}

std::optional<std::string> NoticeSlot::get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The copy is made while the lock is held, so a reader keeps whole text even if another thread
  // replaces it right after.
  return text_;
}

// ---------------------------------------------------------------- waits

Wait plain_wait() {
  // Nothing can interrupt this wait, and the notice text is ignored.
  return [](std::uint64_t seconds, std::string_view) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return true;
  };
}

Wait stoppable_wait(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<NoticeSlot> notice,
                    Sleep sleep) {
  if (!sleep) sleep = plain_sleep;
  // The lambda owns its share of the flag and the slot, so both live as long as the Wait does.
  // Either may be null: without a flag the wait runs to its end, and without a slot it shows
  // nothing.
  return [stop = std::move(stop), notice = std::move(notice), sleep = std::move(sleep)](
             std::uint64_t seconds, std::string_view sentence) {
    auto stopped = [&] { return stop && stop->load(); };
    auto clear = [&] {
      if (notice) notice->clear();
    };
    // For 3 seconds the notice counts 3, 2, 1 over six half-second sleeps, with the flag checked
    // before each. Zero seconds shows no notice and goes straight to the last check.
    for (std::uint64_t left = seconds; left >= 1; --left) {
      if (notice) notice->set(say::retrying(sentence, left));
      for (int half = 0; half < 2; ++half) {
        if (stopped()) {
          clear();
          return false;
        }
        sleep(std::chrono::milliseconds(500));
      }
    }
    clear();
    // Catches a stop set during the last sleep, which the loop no longer checks for.
    return !stopped();
  };
}

std::optional<std::string> gives_up(api_limits::Kind kind, std::uint64_t attempt) {
  switch (kind) {
    case api_limits::Kind::DailyCap: return std::string(say::kDailyCapAdvice);
    case api_limits::Kind::OutOfCredits: return std::string(say::kOutOfCreditsAdvice);
    case api_limits::Kind::KeyLimit: return std::string(say::kKeyLimitAdvice);
    case api_limits::Kind::Other: return std::string(say::kOtherAdvice);
    // These two limits pass with time, so only the number of sends ends the call: attempts 1 and 2
    // return nothing, attempt 3 returns the advice.
    case api_limits::Kind::PerMinute:
    case api_limits::Kind::UpstreamBusy: break;
  }
  if (attempt >= kMaxSends) return say::tried(attempt);
  return std::nullopt;
}

std::uint64_t retry_seconds(const api_limits::Hints& hints, std::uint64_t attempt, std::uint64_t now_ms) {
  std::uint64_t seconds = 0;
  if (hints.retry_after) {
    seconds = *hints.retry_after;
  } else if (hints.reset) {
    // The values are unsigned, so a reset time already past must give 0 here instead of wrapping
    // to a huge wait; the clamp then makes it one second.
    std::uint64_t ms = *hints.reset > now_ms ? *hints.reset - now_ms : 0;
    // Rounds up, since cutting off the rest would send before the reset: 1,200 ms gives 2 seconds.
    seconds = ms / 1'000 + (ms % 1'000 != 0 ? 1 : 0);
  } else {
    // Attempt 1 waits 2 seconds and attempt 2 waits 4. The shift needs an attempt below 64.
    seconds = std::uint64_t{1} << attempt;
  }
  return std::clamp<std::uint64_t>(seconds, 1, 60);
}

std::string stopped_waiting(std::string_view sentence) {
  return fmt::format("paused: {} A stop was requested while waiting to retry.", sentence);
}

}  // namespace noxel_core::api_send
