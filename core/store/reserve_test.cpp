#include "store/reserve.hpp"

#include <gtest/gtest.h>

namespace noxel_core::reserve {
namespace {

TEST(Refusal, TextForms) {
  EXPECT_EQ(to_string(Insufficient{"tokens", 1, 0}), "Insufficient { meter: \"tokens\", wanted: 1, available: 0 }");
  EXPECT_EQ(to_string(Paused{"api_dollars"}), "Paused { meter: \"api_dollars\" }");
  EXPECT_EQ(to_string(UnknownMeter{"x"}), "UnknownMeter(\"x\")");
  EXPECT_EQ(to_string(AlreadyReserved{"t1"}), "AlreadyReserved(\"t1\")");
  EXPECT_EQ(to_string(NotReserved{"a\"b\\c"}), "NotReserved(\"a\\\"b\\\\c\")");
}

TEST(Reservations, EveryOperationNeedsANamedMeter) {
  Reservations r;
  const Refusal unknown = UnknownMeter{"tokens"};
  EXPECT_EQ(r.seed_spent("tokens", 1).error(), unknown);
  EXPECT_EQ(r.reserve("tokens", "t1", 1).error(), unknown);
  EXPECT_EQ(r.settle("tokens", "t1", 1).error(), unknown);
  EXPECT_EQ(r.release("tokens", "t1").error(), unknown);
  EXPECT_EQ(r.available("tokens").error(), unknown);
  EXPECT_EQ(r.limit("tokens").error(), unknown);
  EXPECT_EQ(r.spent("tokens").error(), unknown);
  EXPECT_EQ(r.unknown_charges("tokens").error(), unknown);
  EXPECT_EQ(r.is_paused("tokens").error(), unknown);
  EXPECT_EQ(r.raise_and_resume("tokens", 5).error(), unknown);
  EXPECT_EQ(r.held("tokens").error(), unknown);
  EXPECT_EQ(r.restore_hold("tokens", "t1", 1).error(), unknown);
  r.set_budget("api_dollars", 5);
  EXPECT_EQ(r.available("tokens").error(), unknown);
}

TEST(Reservations, AvailableCountsSpendingAndHolds) {
  Reservations r;
  r.set_budget("tokens", 1000);
  ASSERT_TRUE(r.seed_spent("tokens", 300));
  ASSERT_TRUE(r.reserve("tokens", "t1", 200));
  ASSERT_TRUE(r.reserve("tokens", "t2", 100));
  EXPECT_EQ(r.available("tokens").value(), 400u);
  ASSERT_TRUE(r.reserve("tokens", "t3", 400));  // exactly what is left
  EXPECT_EQ(r.available("tokens").value(), 0u);
  EXPECT_EQ(r.reserve("tokens", "t4", 1).error(), Refusal(Insufficient{"tokens", 1, 0}));
  EXPECT_FALSE(r.is_paused("tokens").value());

  // Over-budget settles and a lowered limit never make it negative.
  EXPECT_EQ(r.settle("tokens", "t1", 5000).value(), 5000u);
  EXPECT_EQ(r.available("tokens").value(), 0u);
  EXPECT_TRUE(r.is_paused("tokens").value());
}

TEST(Reservations, KeysAreSingleUse) {
  Reservations r;
  r.set_budget("tokens", 100);
  ASSERT_TRUE(r.reserve("tokens", "t1", 10));
  EXPECT_EQ(r.reserve("tokens", "t1", 1).error(), Refusal(AlreadyReserved{"t1"}));
  EXPECT_EQ(r.settle("tokens", "t1", 7).value(), 7u);
  EXPECT_EQ(r.reserve("tokens", "t1", 1).error(), Refusal(AlreadyReserved{"t1"}));
  // Settling again reports the first charge and changes nothing; a settled key cannot be released.
  EXPECT_EQ(r.settle("tokens", "t1", 99).value(), 7u);
  EXPECT_EQ(r.spent("tokens").value(), 7u);
  EXPECT_EQ(r.release("tokens", "t1").error(), Refusal(NotReserved{"t1"}));
  EXPECT_EQ(r.settle("tokens", "t9", 1).error(), Refusal(NotReserved{"t9"}));

  // A released key may be held again, and release charges nothing.
  ASSERT_TRUE(r.reserve("tokens", "t2", 50));
  ASSERT_TRUE(r.release("tokens", "t2"));
  EXPECT_EQ(r.release("tokens", "t2").error(), Refusal(NotReserved{"t2"}));
  ASSERT_TRUE(r.reserve("tokens", "t2", 50));
  EXPECT_EQ(r.spent("tokens").value(), 7u);
}

TEST(Reservations, SettleWithoutAnAmountChargesTheHold) {
  Reservations r;
  r.set_budget("tokens", 100);
  ASSERT_TRUE(r.reserve("tokens", "t1", 30));
  EXPECT_EQ(r.settle("tokens", "t1", std::nullopt).value(), 30u);
  EXPECT_EQ(r.unknown_charges("tokens").value(), 1u);
  EXPECT_EQ(r.spent("tokens").value(), 30u);
  ASSERT_TRUE(r.reserve("tokens", "t2", 10));
  ASSERT_TRUE(r.settle("tokens", "t2", 10));
  EXPECT_EQ(r.unknown_charges("tokens").value(), 1u);
}

TEST(Reservations, PausingAndResuming) {
  Reservations r;
  r.set_budget("tokens", 100);
  ASSERT_TRUE(r.reserve("tokens", "t1", 60));
  ASSERT_TRUE(r.reserve("tokens", "t2", 40));
  ASSERT_TRUE(r.settle("tokens", "t1", 120));  // more than held: charged in full, pauses
  EXPECT_TRUE(r.is_paused("tokens").value());
  EXPECT_EQ(r.reserve("tokens", "t3", 0).error(), Refusal(Paused{"tokens"}));
  ASSERT_TRUE(r.release("tokens", "t2"));  // releasing neither pauses nor resumes
  EXPECT_TRUE(r.is_paused("tokens").value());

  // set_budget keeps spending, holds and the flag.
  r.set_budget("tokens", 1000);
  EXPECT_TRUE(r.is_paused("tokens").value());
  EXPECT_EQ(r.spent("tokens").value(), 120u);
  EXPECT_EQ(r.limit("tokens").value(), 1000u);

  ASSERT_TRUE(r.raise_and_resume("tokens", 120));  // equal to spent: stays paused
  EXPECT_TRUE(r.is_paused("tokens").value());
  ASSERT_TRUE(r.raise_and_resume("tokens", 121));
  EXPECT_FALSE(r.is_paused("tokens").value());
  EXPECT_EQ(r.available("tokens").value(), 1u);
  ASSERT_TRUE(r.raise_and_resume("tokens", 50));  // lower than spent: paused again
  EXPECT_TRUE(r.is_paused("tokens").value());

  // A zero limit pauses at the first seed, even of 0; set_budget below spent does not pause.
  r.set_budget("api_dollars", 0);
  ASSERT_TRUE(r.seed_spent("api_dollars", 0));
  EXPECT_TRUE(r.is_paused("api_dollars").value());
  r.set_budget("other", 10);
  ASSERT_TRUE(r.seed_spent("other", 5));
  r.set_budget("other", 1);
  EXPECT_FALSE(r.is_paused("other").value());
  EXPECT_EQ(r.available("other").value(), 0u);
}

// A charge too large to add (an absurd token count from a provider) must not wrap the spending
// round to a small number: that would resume a spent meter and hand out its budget again.
TEST(Reservations, ARestoredHoldIsTakenWithoutRoomOrPauseAndSettlesAsAnyHold) {
  Reservations r;
  r.set_budget("tokens", 1'000);
  ASSERT_TRUE(r.seed_spent("tokens", 1'000).has_value());
  EXPECT_EQ(r.reserve("tokens", "t1", 500).error(), Refusal(Paused{"tokens"}));
  ASSERT_TRUE(r.restore_hold("tokens", "t1", 500).has_value());
  EXPECT_EQ(r.restore_hold("tokens", "t1", 500).error(), Refusal(AlreadyReserved{"t1"}));
  EXPECT_EQ(r.held("tokens").value(), (std::map<std::string, std::uint64_t, std::less<>>{{"t1", 500}}));
  EXPECT_EQ(r.available("tokens").value(), 0u);
  EXPECT_EQ(r.settle("tokens", "t1", 200).value(), 200u);
  EXPECT_EQ(r.spent("tokens").value(), 1'200u);
  EXPECT_TRUE(r.held("tokens").value().empty());
  EXPECT_EQ(r.restore_hold("tokens", "t1", 1).error(), Refusal(AlreadyReserved{"t1"}));
}

TEST(Reservations, SpendingNeverWrapsAround) {
  Reservations r;
  r.set_budget("tokens", 1000);
  ASSERT_TRUE(r.seed_spent("tokens", 300));
  ASSERT_TRUE(r.reserve("tokens", "t1", 10));
  ASSERT_TRUE(r.settle("tokens", "t1", UINT64_MAX));
  EXPECT_EQ(r.spent("tokens").value(), UINT64_MAX);
  EXPECT_TRUE(r.is_paused("tokens").value());
  EXPECT_EQ(r.available("tokens").value(), 0u);
  ASSERT_TRUE(r.seed_spent("tokens", 5));
  EXPECT_EQ(r.spent("tokens").value(), UINT64_MAX);

  // Spending and holds that together pass the range leave nothing available.
  r.set_budget("big", UINT64_MAX);
  ASSERT_TRUE(r.reserve("big", "a", UINT64_MAX - 10));
  ASSERT_TRUE(r.reserve("big", "b", 10));
  ASSERT_TRUE(r.settle("big", "a", UINT64_MAX - 5));
  EXPECT_FALSE(r.is_paused("big").value());
  EXPECT_EQ(r.available("big").value(), 0u);
  EXPECT_EQ(r.reserve("big", "c", 1).error(), Refusal(Insufficient{"big", 1, 0}));
}

}  // namespace
}  // namespace noxel_core::reserve
