/*
 * Drives the page routes, the stream tickets and the keep-alive line through their time limits
 * without waiting those limits out: a time point is passed in, or a clock is read that the test
 * moves by hand. The route and ticket tests call the objects directly, while the stream test goes
 * through a real HTTP server and a socket peer.
 */
#include "shell/server/page_streams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/http_peer.hpp"

namespace noxel_app {
namespace {

// A steady clock that moves only when told to; it may be read on any thread.
class ManualClock {
 public:
  // The returned function shares ownership of the counter, so it sees later `advance` calls and
  // stays valid even after this object is gone.
  browser::StreamClock source() const {
    return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
  }
  void advance(std::chrono::nanoseconds by) { *now_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST(BrowserMode, QuietPagesAreForgottenWhenAnotherPageComesButNotWhileACallRuns) {
  ManualClock clock;
  browser::PageStreams streams(std::chrono::seconds(60), clock.source());
  std::vector<std::uint64_t> forgotten;
  const auto busy = streams.route_of("b", forgotten, true);
  const auto quiet = streams.route_of("a", forgotten);
  EXPECT_TRUE(forgotten.empty());
  // 61 s is past the 60 s limit for both pages, but nothing is dropped until `route_of` is called
  // for another page.
  clock.advance(std::chrono::seconds(61));
  forgotten.clear();
  const auto next = streams.route_of("c", forgotten);
  EXPECT_EQ(forgotten, std::vector<std::uint64_t>{quiet});
  EXPECT_NE(next, quiet);
  EXPECT_EQ(streams.route_of("b", forgotten), busy) << "a page with a call in progress keeps its route";
  streams.call_ended(busy);
  clock.advance(std::chrono::seconds(61));
  forgotten.clear();
  streams.route_of("d", forgotten);
  // Searched for rather than compared with the whole list, because "c" has also been quiet for 61
  // s by now.
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), busy), forgotten.end());
}

TEST(BrowserMode, AStreamTicketServesOnceAndOnlyWithinItsLifetime) {
  using Clock = browser::Tickets::Clock;
  browser::Tickets tickets(std::chrono::seconds(30));
  const Clock::time_point start{};
  auto first = tickets.issue(start);
  auto second = tickets.issue(start);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_TRUE(tickets.redeem(*first, start + std::chrono::seconds(29)));
  EXPECT_FALSE(tickets.redeem(*first, start + std::chrono::seconds(29))) << "a ticket serves once";
  // The limit is exclusive: 29 s after issue still serves, exactly 30 s does not.
  EXPECT_FALSE(tickets.redeem(*second, start + std::chrono::seconds(30))) << "a ticket past its lifetime";
  // Asked at the issue time, when age cannot be the reason, so the refusal shows that the ticket
  // was removed.
  EXPECT_FALSE(tickets.redeem(*second, start)) << "a ticket refused once is gone";
  // Only so many wait at once: the oldest goes first.
  std::vector<std::string> many;
  // `<=` issues one ticket more than may be held, which pushes out just the first of them.
  for (std::size_t i = 0; i <= browser::Tickets::kTicketsHeld; ++i) many.push_back(tickets.issue(start).value_or(""));
  EXPECT_FALSE(tickets.redeem(many.front(), start));
  EXPECT_TRUE(tickets.redeem(many.back(), start));
}

TEST(PageStreams, AStreamWithNothingToWriteGetsAKeepAliveLineOnceItsClockPassesThePause) {
  ManualClock clock;
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  browser::PageStreams streams(std::chrono::seconds(60), clock.source());
  auto server = http::Server::listen(0);
  ASSERT_TRUE(server) << server.error();
  (*server)->serve([](const http::Head&) { return http::Verdict{}; },
                   [&streams](const http::Request&, http::Exchange& exchange) {
                     streams.serve("00112233445566778899aabbccddeeff", exchange);
                   });
  testkit::HttpPeer peer((*server)->port());
  ASSERT_TRUE(peer.send(testkit::http_request("GET", "/", {{"Host", "127.0.0.1"}})));
  auto head = peer.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(peer.read_block(), "retry: 1000");
  // The stream notes when it last wrote only after the line above: the clock moves on until the
  // comment comes, each step past the pause.
  std::optional<std::string> block;
  // At most 40 reads of 500 ms, so a stream that stays silent fails the test after about 20 s
  // instead of hanging it.
  for (int step = 0; step < 40 && !block; ++step) {
    clock.advance(std::chrono::seconds(16));
    block = peer.read_block(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(block, ": still here");
  streams.stop();
  (*server)->stop();
}

}  // namespace
}  // namespace noxel_app
