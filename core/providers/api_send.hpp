// How the API engine sends a built request and what it does with the holds and rate limits that
// come of it: the key goes on the request, the transport's failures become outcomes, every hold
// is settled by how the attempt ended, and a rate-limited request waits, visibly and stoppably,
// before it is sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/api_answer.hpp"
#include "providers/api_transport.hpp"
#include "providers/apiroute.hpp"
#include "providers/spend.hpp"
#include "sources/connector.hpp"
#include "stage/api_limits.hpp"
#include "stage/engine.hpp"
#include "store/reserve.hpp"

namespace noxel_core::api_send {

// ---- Sending ----

// Sends the built request with its key (none is needed on the own service) and gives the reply,
// or the attempt a missing key or a failed send comes to. Touches no hold.
std::expected<api_transport::HintedReply, api_answer::Attempt> post(
    apiroute::Provider provider, const api_transport::ApiTransport& transport, const connector::Credentials* keys,
    const apiroute::Built& built, const engine::RunRequest& request);

// ---- The settle rule ----

// Settles or releases the hold of `key` in a book by how the attempt ended: released, charged the
// worst case, or charged `actual`.
void settle_in(spend::SpendBook& book, std::string_view key, api_answer::Ending ending,
               std::optional<std::uint64_t> actual);
// The same for the hold of `key` in one of a set of meters.
void settle_in(reserve::Reservations& meters, std::string_view meter, std::string_view key,
               api_answer::Ending ending, std::optional<std::uint64_t> actual);

// ---- Retries ----

// What an engine waiting to retry tells the person ("… Retrying in 3 seconds."), read by the
// shell's progress pulse. Shared by every engine of a run; empty while no engine waits.
class NoticeSlot {
 public:
  void set(std::string text);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;  // the "notice" lock
  std::optional<std::string> text_;
};

// Waits between retries: (seconds, notice) -> whether to go on.
using Wait = std::function<bool(std::uint64_t seconds, std::string_view notice)>;
// How the stoppable wait sleeps one slice; the plain sleep unless a test passes its own.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Sleeps the seconds through and goes on.
Wait plain_wait();
// Shows "{sentence} Retrying in {n} seconds." in the notice slot each second and ends early
// (within half a second) when `stop` is set, clearing the notice either way.
Wait stoppable_wait(std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<NoticeSlot> notice,
                    Sleep sleep);

// The advice that ends a call after its `attempt`-th send ended in a rate limit of `kind`: the
// limit's own for a limit that does not pass, the number of tries after the third send; none
// while the request is to be sent again.
std::optional<std::string> gives_up(api_limits::Kind kind, std::uint64_t attempt);
// How long to wait before the next send: the answer's retry-after, else until its reset time,
// else 2^attempt seconds; always within one to sixty seconds.
std::uint64_t retry_seconds(const api_limits::Hints& hints, std::uint64_t attempt, std::uint64_t now_ms);
// The note of a call stopped while waiting to retry.
std::string stopped_waiting(std::string_view sentence);

}  // namespace noxel_core::api_send
