#include "shell/server/page_streams.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace noxel_app::browser {

namespace json = noxel_core::json;

namespace {

// How long a stream with nothing to write waits before a comment line keeps it open.
constexpr auto kKeepAlivePause = std::chrono::seconds(15);
// How many written events a page's stream keeps for the page coming back.
constexpr std::size_t kRecentEvents = 4096;

}  // namespace

PageStreams::PageStreams(std::chrono::seconds quiet, StreamClock clock) : quiet_(quiet), clock_(std::move(clock)) {}

PageStreams::TimePoint PageStreams::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

PageStreams::Stream& PageStreams::stream_locked(std::string_view stream_id) {
  auto found = by_id_.find(stream_id);
  if (found != by_id_.end()) return found->second;
  Stream& made = by_id_[std::string(stream_id)];
  made.route = next_route_++;
  made.quiet_since = now();
  ids_.emplace(made.route, std::string(stream_id));
  return made;
}

std::uint64_t PageStreams::route_of(std::string_view stream_id, std::vector<std::uint64_t>& forgotten, bool calling) {
  std::lock_guard held(mutex_);
  if (!by_id_.contains(stream_id)) {
    const auto at = now();
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      const Stream& stream = it->second;
      if (!stream.connected && stream.calls == 0 && at - stream.quiet_since > quiet_) {
        forgotten.push_back(stream.route);
        ids_.erase(stream.route);
        it = by_id_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Stream& stream = stream_locked(stream_id);
  if (calling) ++stream.calls;
  return stream.route;
}

void PageStreams::call_ended(std::uint64_t route) {
  std::lock_guard held(mutex_);
  auto id = ids_.find(route);
  if (id == ids_.end()) return;
  Stream& stream = by_id_.find(id->second)->second;
  if (stream.calls > 0) --stream.calls;
  stream.quiet_since = now();
}

void PageStreams::queue(std::uint64_t route, std::uint64_t channel, std::uint64_t sequence, std::string_view text) {
  std::lock_guard held(mutex_);
  auto id = ids_.find(route);
  if (id == ids_.end()) return;
  Stream& stream = by_id_.find(id->second)->second;
  stream.held.push_back(fmt::format("id: {}\ndata: [{},{},{}]\n\n", stream.next_event++, channel, sequence,
                                    json::compact(json::Value(std::string(text)))));
  changed_.notify_all();
}

void PageStreams::serve(std::string_view stream_id, http::Exchange& exchange, std::optional<std::uint64_t> last_seen) {
  // The connection takes the stream over before its answer starts, so that of two connections of
  // one page the one whose answer began last is the one that stays.
  std::unique_lock held(mutex_);
  const std::string id(stream_id);
  std::uint64_t generation = ++stream_locked(id).generation;
  stream_locked(id).connected = true;
  changed_.notify_all();  // an older connection of this page ends
  held.unlock();
  bool opened = exchange.open_stream(200, {{"Content-Type", "text/event-stream; charset=utf-8"},
                                           {"Cache-Control", "no-store"},
                                           {"X-Content-Type-Options", "nosniff"}}) &&
                exchange.write("retry: 1000\n\n");
  held.lock();
  if (!opened || stopping_ || stream_locked(id).generation != generation) {
    if (Stream& gone = stream_locked(id); gone.generation == generation) {
      gone.connected = false;
      gone.quiet_since = now();
    }
    return;
  }
  // A page that saw no event on its earlier connection names none: it gets every kept event again.
  if (Stream& back = stream_locked(id); last_seen.value_or(0) < back.written) {
    const std::uint64_t again = std::min<std::uint64_t>(back.written - last_seen.value_or(0), back.recent.size());
    for (std::uint64_t i = 0; i < again; ++i) {
      back.held.push_front(std::move(back.recent.back()));
      back.recent.pop_back();
    }
    back.written -= again;
  }
  auto last_write = now();
  for (;;) {
    // The stream may have been forgotten meanwhile only if it was not connected: it is.
    Stream* stream = &stream_locked(id);
    changed_.wait_for(held, std::chrono::milliseconds(250), [&] {
      return stopping_ || stream->generation != generation || !stream->held.empty();
    });
    if (stopping_ || stream->generation != generation) break;
    // Events count as written once taken: should this connection fail or be taken over while
    // writing, the page's next connection names the last event it saw and gets the rest again.
    std::deque<std::string> batch;
    batch.swap(stream->held);
    stream->written += batch.size();
    for (const auto& event : batch) stream->recent.push_back(event);
    while (stream->recent.size() > kRecentEvents) stream->recent.pop_front();
    held.unlock();
    bool ok = true;
    const auto at = now();
    if (!batch.empty()) {
      std::string text;
      for (const auto& event : batch) text += event;
      ok = exchange.write(text);
      last_write = at;
    } else if (at - last_write > kKeepAlivePause) {
      ok = exchange.write(": still here\n\n");
      last_write = at;
    } else {
      ok = !exchange.peer_gone(std::chrono::milliseconds(0));
    }
    held.lock();
    if (!ok) break;
  }
  Stream& stream = stream_locked(id);
  if (stream.generation == generation) {
    stream.connected = false;
    stream.quiet_since = now();
  }
}

void PageStreams::stop() {
  std::lock_guard held(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

// ---- the stream tickets ----

std::optional<std::string> Tickets::issue(Clock::time_point now) {
  auto made = noxel_core::random::random_hex(16);
  if (!made) return std::nullopt;
  std::lock_guard held(mutex_);
  while (!held_.empty() && (held_.front().second <= now || held_.size() >= kTicketsHeld)) held_.pop_front();
  held_.emplace_back(*made, now + lifetime_);
  return std::move(*made);
}

bool Tickets::redeem(std::string_view ticket, Clock::time_point now) {
  std::lock_guard held(mutex_);
  bool good = false;
  for (auto it = held_.begin(); it != held_.end();) {
    if (noxel_core::hash::same_secret(it->first, ticket)) {
      good = it->second > now;
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return good;
}

}  // namespace noxel_app::browser
