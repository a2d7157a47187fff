/*
 * Pins the wording of the built-in guides, so that an edit to a text, a step name or the step
 * order makes a test fail until the expected values are changed too. Two tables in the same step
 * order hold a length and a SHA-256 for each step; the loops walk them by index next to all(), and
 * the length test also fetches each guide through find. Optional guides are not in that list and
 * are checked through their own functions. The remaining tests cover what a length or hash does
 * not explain when it fails: unknown keys, unfilled placeholders, a non-ASCII character, quoting,
 * and the seam between the two prototype parts.
 */
#include "stage/workflow_guides.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::workflow_guides {
namespace {

// One row of the length table. A row's position matters as well as its content, because row i is
// compared with all()[i]: rows 0 to 4 are the writing steps, so row 5 must be case_study/frame. A
// new step needs a row at the same position here and in the digest table.
struct Length {
  std::string_view workflow;
  std::string_view step;
  // Counted in Unicode scalar values, not bytes, and with "{LABELS}" still in place, so the
  // placeholder adds its own 8 characters.
  std::size_t chars;
};

// Every guide's length in characters (Unicode scalar values), in step order.
constexpr Length kLengths[] = {
    {"writing", "outline", 310},
    {"writing", "draft", 341},
    {"writing", "edit", 291},
    {"writing", "review", 334},
    {"writing", "finish", 752},
    {"case_study", "frame", 485},
    {"case_study", "analyse", 480},
    {"case_study", "numbers", 516},
    {"case_study", "recommend", 1029},
    {"case_study", "review", 835},
    {"case_study", "document", 1866},
    {"case_study", "deck", 1024},
    {"case_study", "polish_document", 1289},
    {"case_study", "polish_deck", 1580},
    {"case_study", "final", 1463},
    {"case_study", "finish_deck", 754},
    {"case_study", "finish_document", 763},
    {"proposal", "scope", 161},
    {"proposal", "draft", 174},
    {"proposal", "risks", 265},
    {"proposal", "review", 292},
    {"proposal", "finish", 796},
    {"research_brief", "read", 184},
    {"research_brief", "findings", 202},
    {"research_brief", "brief", 168},
    {"research_brief", "review", 220},
    {"research_brief", "finish", 744},
    {"app_development", "spec", 152},
    {"app_development", "attack_spec", 565},
    {"app_development", "build", 301},
    {"app_development", "security", 412},
    {"app_development", "ux", 358},
    {"app_development", "fix", 262},
    {"app_development", "test", 258},
    {"app_development", "document", 328},
    {"app_development", "review", 292},
    {"social_publishing", "draft", 1079},
    {"social_publishing", "review", 414},
    {"social_publishing", "queue", 402},
    {"brainstorm", "frame", 310},
    {"brainstorm", "market", 275},
    {"brainstorm", "customers", 294},
    {"brainstorm", "ideas_a", 369},
    {"brainstorm", "ideas_b", 369},
    {"brainstorm", "attack_b", 379},
    {"brainstorm", "attack_a", 379},
    {"brainstorm", "options", 390},
    {"brainstorm", "dissent", 309},
    {"brainstorm", "memo", 472},
    {"brainstorm", "review", 343},
    {"brainstorm", "finish", 751},
    {"quick_brainstorm", "frame", 210},
    {"quick_brainstorm", "ideas", 369},
    {"quick_brainstorm", "review", 373},
    {"quick_brainstorm", "memo", 372},
};

// One row of the digest table, matched by position like the length rows. Steps that share a text
// share a digest: ideas_a and ideas_b of brainstorm and ideas of quick_brainstorm have the same
// one, as do the review steps of proposal and app_development. Rewording one of such a group means
// a new digest for that row alone, unless the others are reworded with it.
struct Digest {
  std::string_view workflow;
  std::string_view step;
  // Compared as text, so the hex digits must be lower case, as sha256_hex is expected to return
  // them.
  std::string_view sha256;
};

// Every guide's SHA-256 (lower-case hex of its UTF-8 bytes), in step order: a changed word that
// keeps the length still shows.
constexpr Digest kDigests[] = {
    {"writing", "outline", "42a10ca17a8bd3fc8335239c8a57ef0deb0580a85641ac2520b5ab8e73b4ced8"},
    {"writing", "draft", "1bea160aa84b84983f4ab5093448735817b97f53ece4c83f549608089e08311b"},
    {"writing", "edit", "6becd19a5dcda3dbf96a19f1f5e4de966812bc4953c5588d2fe595ce06f64efa"},
    {"writing", "review", "b060497bd23cb8cdfc4c4213cc18e4a4d6abc4790f197ccf30454d87cc7993a9"},
    {"writing", "finish", "49dc33b6e93b2a6c341631f21e4d84a88c8ef6de3dfead1dd3a63816ac838055"},
    {"case_study", "frame", "3812acd21e3f3083d3e41fd78ec6534d50c9cc68e6c5ea0d5318353ab9eafc1c"},
    {"case_study", "analyse", "409942875c58a08dceb13c11c53584565bc8530d40b1c3bd9dae9a8efa7d45ef"},
    {"case_study", "numbers", "5f83ba78d12aca92248d9fb93fc0218259004c4e3cbd6e9281685cbf4deff5c5"},
    {"case_study", "recommend", "7b0237e29fce7aa1503b1fcc8342f845ec82873104cf7ad7ed6304ac2569a0cf"},
    {"case_study", "review", "007c15d2ca6f3e77fcc78dc99fd7fa5a9405d68ceb79480ec371b71d382ebf44"},
    {"case_study", "document", "c2a572465b2538d1b17de2a6cdcba875888ca6a214705d28d86412c997cdb2be"},
    {"case_study", "deck", "08c6ecc349c4047906f58ac70c5859c55bdadcba230e4b675254170455c42309"},
    {"case_study", "polish_document", "04f42518b17437aac9b4378625ce21af93f619884df975659c7e4662957c7521"},
    {"case_study", "polish_deck", "4c5d85ce9f086b81a451749e56d9ebc882af99728c3e661d82f5022e99bb6771"},
    {"case_study", "final", "23cd5c9267c3a5196fb384a0cff8495600969a120e9d5a9f3dcff550859d20dc"},
    {"case_study", "finish_deck", "f4176cc622909e6aa3ded1028260e8d76a9f38af8c0ea1396ad6a871cdd154e8"},
    {"case_study", "finish_document", "d5ae8908b6f774ff41eca0f464374427d82433067bed6095ad0c8970716fa861"},
    {"proposal", "scope", "09895d082a707791fb3f33733a17af3fe302b81ece421bf4e7110deff0ee1a4c"},
    {"proposal", "draft", "1548dad55bd54089425e5e4c024df186266b254c105fa714f3c2f2ddcb17e932"},
    {"proposal", "risks", "8100db4c1459a0b2481a2b3d59a20d765ba8beb86e97b5e2623615fb518174d3"},
    {"proposal", "review", "a09a79257cfb4282c11d75a5903b8f984d112584d1d9bcb60ef3442c4d2b6328"},
    {"proposal", "finish", "786276494802d7bc658099c9d83e50b5c244c81caf0c8f6367626f582eb37934"},
    {"research_brief", "read", "95ea1ed2e40d1a2e1c3d1369f9b1c6f17b9089ef739363a33dead80493fdc5fc"},
    {"research_brief", "findings", "14f9977368bc62f424913ddace1121d177c06ce2f898628e2653204f9ee2cf64"},
    {"research_brief", "brief", "e8e96538d43b610c12c6a284d5a3f7596425a6710b9f52a3799c6be3b11b80ab"},
    {"research_brief", "review", "7c1db75873193df99181d5a08c516dddd358846866ea78e7f7d7a930849dc620"},
    {"research_brief", "finish", "f374505025a56d4c0d4bc4e53457344160f9571d21f9be3fbd1d5ea3fe032dc6"},
    {"app_development", "spec", "6870f06a3d3c6c438ccd7590e401048c85edcb19874acd9e08a40e87590489dd"},
    {"app_development", "attack_spec", "ffcf0f0cd714f1700c776be6e49e7fcbaaea8412255278d8be3297f71c56d484"},
    {"app_development", "build", "c5ddb97f0e041624d89319ef9841fa1732437e1b967792529a7acd04fd182197"},
    {"app_development", "security", "7df7e8b724b64aad5729ff210fc47b04dec20bddb53716f179951e20f33e5f41"},
    {"app_development", "ux", "5c1618251d7d54d9c6a9a09ee1773c9540e2d5ed64e324e3d61b76a9b39f35f4"},
    {"app_development", "fix", "e06eefbe003b5cc6842efc4d32af5a18c1c4a4104736296625f7f81d2ffb9f16"},
    {"app_development", "test", "df572110da427a27deb6cc9fb142d060f2d952d4bbfd9b2baa38edcb921de24c"},
    {"app_development", "document", "bffb676ce801564285c8dcfd4a079e70639b8d2d34dc90a3b972945383d479b3"},
    {"app_development", "review", "a09a79257cfb4282c11d75a5903b8f984d112584d1d9bcb60ef3442c4d2b6328"},
    {"social_publishing", "draft", "00b3ee288d036f8f297eb1233b6c559e53f667dba97d10d8a78f938e33dd5c57"},
    {"social_publishing", "review", "926b87f0c3eb035acf420872fbef4eea108478faa2e22955e0eac47805709b0b"},
    {"social_publishing", "queue", "2763f768b3b276b25dbf1dec2abba5f62b4aee90e700b2f63509954804f4805d"},
    {"brainstorm", "frame", "69dc034270246b9af6b4601d279fa99f4fb85594c5a8d92e259ce14d4e5efe3f"},
    {"brainstorm", "market", "2cd561418fa6c4638c35815a61dad0e297597e6acb14455242da21396fa1a4b9"},
    {"brainstorm", "customers", "c1a6a21f90136a597d43bf836922d1bd0e7dbad7e4c818e3c4240a663b2088d4"},
    {"brainstorm", "ideas_a", "697c6e9df1f200b5b673ca7e686b2ecf79f61e961be1772e92c25b3020814dc7"},
    {"brainstorm", "ideas_b", "697c6e9df1f200b5b673ca7e686b2ecf79f61e961be1772e92c25b3020814dc7"},
    {"brainstorm", "attack_b", "b2d2b9dbf3146777ab116d15e0c1b4c4bdc6d0e514172fec0c9d6dd8fefea967"},
    {"brainstorm", "attack_a", "b2d2b9dbf3146777ab116d15e0c1b4c4bdc6d0e514172fec0c9d6dd8fefea967"},
    {"brainstorm", "options", "b8a73882002b3df4e087013c319b0f3e0e6fb6094715f8afa196cb7f4e89b514"},
    {"brainstorm", "dissent", "7bda5d7b3963aa3bd6d09b1d407468d04c4e2793bc0ee126122192f9c2b70518"},
    {"brainstorm", "memo", "1bc5ac9dc051608e79bb83c7ab5bc8ade7a9ec862b0d5c492017b8032ad510a0"},
    {"brainstorm", "review", "f654040bf3c661c4d4e9abe29f51f73e5685f813d630640f04b4a83a3c14da4f"},
    {"brainstorm", "finish", "ac942c9caa36c79602df627e4fab3faf0935870691e7913faefa946f0d58afad"},
    {"quick_brainstorm", "frame", "f8cd4e38489f349c598030d4a9c741c3dccff2f0fd878488f4095170b55bf30d"},
    {"quick_brainstorm", "ideas", "697c6e9df1f200b5b673ca7e686b2ecf79f61e961be1772e92c25b3020814dc7"},
    {"quick_brainstorm", "review", "3bc7d926b8c9926534f5869e9eb011af43107ae26e5439024e08686ba333d243"},
    {"quick_brainstorm", "memo", "ea779b06bc5cc34eeef091b5384454086e580b73a09b1466e6233cca04cf1c95"},
};

TEST(WorkflowGuides, EveryStepGuideHasItsLength) {
  // Ends the test on a size mismatch, since the loop below indexes all() with the table's row
  // number and would otherwise run past the end of a shorter list.
  ASSERT_EQ(all().size(), std::size(kLengths));
  for (std::size_t i = 0; i < std::size(kLengths); ++i) {
    const Length& want = kLengths[i];
    // Adds the workflow and step to the message of any failure in this pass of the loop, which
    // would otherwise show bare numbers. The views are copied into strings to be joined with +.
    SCOPED_TRACE(std::string(want.workflow) + "/" + std::string(want.step));
    // Checks the order as well as the names: two swapped steps fail here even though find would
    // still return the right text for both.
    EXPECT_EQ(all()[i].workflow, want.workflow);
    EXPECT_EQ(all()[i].step, want.step);
    auto guide = find(want.workflow, want.step);
    // A missing guide stops the whole test, because the lines below dereference the optional. The
    // other checks in the loop use EXPECT and let the remaining guides be tested.
    ASSERT_TRUE(guide.has_value());
    EXPECT_EQ(text::scalar_count(*guide), want.chars);
    EXPECT_EQ(guide->find('\n'), std::string_view::npos);
    EXPECT_TRUE(text::is_valid_utf8(*guide));
  }
}

TEST(WorkflowGuides, OptionalGuidesHaveTheirLengths) {
  EXPECT_EQ(text::scalar_count(polish_finish()), 1283u);
  EXPECT_EQ(text::scalar_count(prototype()), 1008u);
  EXPECT_EQ(text::scalar_count(web_research_plain()), 603u);
  EXPECT_EQ(text::scalar_count(web_research_social()), 936u);
}

// Hashes the text held in the list, while the length test measures what find returns, so both ways
// to a guide are covered. Replacing a word by another of equal length leaves the length test
// passing and fails here.
TEST(WorkflowGuides, EveryGuideHasItsDigest) {
  ASSERT_EQ(all().size(), std::size(kDigests));
  for (std::size_t i = 0; i < std::size(kDigests); ++i) {
    const Digest& want = kDigests[i];
    SCOPED_TRACE(std::string(want.workflow) + "/" + std::string(want.step));
    EXPECT_EQ(all()[i].workflow, want.workflow);
    EXPECT_EQ(all()[i].step, want.step);
    EXPECT_EQ(hash::sha256_hex(all()[i].text), want.sha256);
  }
  EXPECT_EQ(hash::sha256_hex(polish_finish()), "553625e9fffa874a97048b57c7fd05c408e4516d738554b3f78cdd12edb11b06");
  // Covers the joined text. The hash stays the same if words move from the end of the first part
  // to the start of the rules; the join test below pins where the split lies.
  EXPECT_EQ(hash::sha256_hex(prototype()), "170a08c423449ee6af7d52f93e132d23fbfd7cde500dcb5b603855cf63780a88");
  EXPECT_EQ(hash::sha256_hex(web_research_plain()), "4c07ea60612069b2e8c0160710d5a2b8212e04109461e4c4808a81b194ae2f86");
  EXPECT_EQ(hash::sha256_hex(web_research_social()), "1758fc2c680a457de313ae6a67bddecccf36789731eae220af2a025a135da273");
}

TEST(WorkflowGuides, UnknownStepsHaveNoGuide) {
  // "memo" is a step of brainstorm and quick_brainstorm but not of writing, so a match on the step
  // name alone must not be enough.
  EXPECT_FALSE(find("writing", "memo").has_value());
  // Workflow ids are matched with their case: "writing" has an outline step, "Writing" has none.
  EXPECT_FALSE(find("Writing", "outline").has_value());
  EXPECT_FALSE(find("", "polish_finish").has_value());
}

TEST(WorkflowGuides, PlaceholdersStayUnfilled) {
  EXPECT_NE(find("brainstorm", "market")->find("{LABELS}"), std::string_view::npos);
  // Here the placeholder must also be the very end of the guide, so whatever is filled in follows
  // the last sentence after one space.
  EXPECT_TRUE(std::string_view(*find("quick_brainstorm", "review")).ends_with("do not invent one. {LABELS}"));
}

TEST(WorkflowGuides, SocialPostsUseTheMiddleDot) {
  // The middle dot is one character but two bytes.
  auto draft = *find("social_publishing", "draft");
  EXPECT_NE(draft.find("Post 1 \u00b7 LinkedIn"), std::string_view::npos);
  // In valid UTF-8 an ASCII character takes one byte and the middle dot two, so one extra byte
  // means the dot is the sole non-ASCII character: 1079 characters, 1080 bytes. A second dot or a
  // curly quote would break the equality.
  EXPECT_EQ(draft.size(), text::scalar_count(draft) + 1);
}

TEST(WorkflowGuides, SocialWebResearchQuotesSeeMoreOnce) {
  std::string_view g = web_research_social();
  auto at = g.find("\"see more\"");
  // Must stop the test when the phrase is absent: npos + 1 wraps to 0, so the next search would
  // start over, find nothing and pass as if the phrase occurred once.
  ASSERT_NE(at, std::string_view::npos);
  // Starting one past the first hit skips that hit, so npos here means there is no second one.
  EXPECT_EQ(g.find("\"see more\"", at + 1), std::string_view::npos);
  EXPECT_NE(g.find("shown before \"see more\"; image sizes"), std::string_view::npos);
  EXPECT_EQ(web_research_plain().find('"'), std::string_view::npos);
}

TEST(WorkflowGuides, PrototypeIsItsTwoPartsJoined) {
  // Compares contents, with nothing inserted between the parts; the space at the seam has to come
  // from the rules themselves.
  EXPECT_EQ(prototype(), std::string(prototype_first_part()) + std::string(web_prototype_rules()));
  EXPECT_TRUE(std::string_view(prototype_first_part()).ends_with("which recommendation it carries out."));
  EXPECT_TRUE(std::string_view(web_prototype_rules()).starts_with(" If this step asks for a web prototype,"));
  // Looks across the seam: "carries out." ends the first part and " If this step" opens the rules,
  // so a lost or doubled space between them is caught.
  EXPECT_NE(prototype().find("carries out. If this step"), std::string_view::npos);
}

}  // namespace
}  // namespace noxel_core::workflow_guides
