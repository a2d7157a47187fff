// A time-out of the HTTPS client reads back as a time-out wherever a failure sentence is
// classified: before a connection was made (nothing sent, so a fallback may run) and after the
// request went out (the engine then treats it as a charge it cannot confirm).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/http.hpp"
#include "stage/fallback.hpp"
#include "testkit/http_access.hpp"
#include "testkit/loopback_server.hpp"

namespace noxel_core {
namespace {

constexpr std::chrono::milliseconds kShort{300};

TEST(HttpTimeouts, ClassifyAsTimeOuts) {
  testkit::StalledListener stalled;
  testkit::LoopbackServer silent([](const testkit::Received&) { return std::nullopt; });
  struct Case {
    std::string host;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{{stalled.host(), false}, {silent.host(), true}}) {
    SCOPED_TRACE(c.host);
    auto client = http::HttpClientTestAccess::make({c.host}, false, kShort);
    auto got = client.post_with_hints("http://" + c.host + "/v1/chat/completions", {}, json::Value::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sent, c.sent);
    EXPECT_THAT(got.error().message, ::testing::HasSubstr("timeout"));
    auto failure = fallback::Failure::from_note(got.error().message);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), fallback::Failure::Timeout);
    EXPECT_TRUE(failure->recoverable());
  }
}

}  // namespace
}  // namespace noxel_core
