/*
 * Checks the catalog from both ends: JSON texts go through `parse` and the rows are compared
 * whole, and rows go through `store` into a temporary folder and come back through `load`.
 * Expected rows start from `plain` and are then changed field by field, so a row compares equal
 * only when its absent values stayed absent too. The file tests also pin the exact text written,
 * and feed hand-written files to `load` to show what it refuses, drops or works out again.
 */
#include "providers/catalog.hpp"

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::catalog {
namespace {

// `data` must be JSON text itself, since it is pasted in as the member's value. On a typing
// mistake `.value()` throws, which fails the test instead of passing an empty answer on.
json::Value answer(const char* data) { return json::parse(std::string("{\"data\":") + data + "}").value(); }

// The row expected from an element that has only an id: the name falls back to the id and the
// maker is the part before the first '/', so "m/x:free" gives "m". Context length and prices stay
// absent and both flags stay false.
Model plain(std::string id) {
  Model m;
  m.id = id;
  m.name = id;
  m.maker = id.substr(0, id.find('/'));
  return m;
}

TEST(CatalogParse, Rows) {
  // Twelve elements go in and seven rows come out. The capital letter, the second '/', the numeric
  // id, the bare string and the repeated "a/one" each cost a row. In the first "a/one", the length
  // 128000.0, the price given as a number and the negative price are only left out, and the row
  // stays.
  auto got = parse(answer(R"([
    {"id":"z-ai/glm-5","name":"GLM 5","context_length":128000,
     "pricing":{"prompt":"0.000003","completion":" 0.0000151 "},
     "architecture":{"input_modalities":["text","image"]}},
    {"id":"a/one","name":"   ","context_length":128000.0,"pricing":{"prompt":0.000001,"completion":"-0.000001"}},
    {"id":"a/one","name":"the second a/one"},
    {"id":"Upper/case"},
    {"id":"a/b/c"},
    {"id":5},
    "not an object",
    {"id":"openrouter/free","pricing":{"prompt":"0","completion":"0"},"context_length":-1},
    {"id":"m/x:free","pricing":{"prompt":"0.0000001","completion":"0"}},
    {"id":"m/y:free"},
    {"id":"m/z:free","pricing":{"prompt":"+0","completion":"-0"},"architecture":{"input_modalities":"image"}},
    {"id":"m/bad","pricing":{"prompt":"abc","completion":"1e-6"}}
  ])"));

  // 0.000003 per token is 3 per million and 0.0000151 is 15.1. The doubles are compared exactly,
  // so the rounding to six decimals has to absorb any error of the multiplication.
  Model glm = plain("z-ai/glm-5");
  glm.name = "GLM 5";
  glm.context_length = 128000;
  glm.input_per_mtok = 3;
  glm.output_per_mtok = 15.1;
  glm.sees_images = true;
  Model one = plain("a/one");  // first of the two, blank name replaced by the id
  // The unreadable "abc" loses only its own price: "1e-6" is still read, exponent and all, and
  // becomes 1.
  Model bad = plain("m/bad");
  bad.output_per_mtok = 1;
  // The ":free" ending does not set the flag. This row has an input price of 0.1, and the next one
  // has no prices at all, so neither is free.
  Model x = plain("m/x:free");
  x.input_per_mtok = 0.1;
  x.output_per_mtok = 0;
  Model y = plain("m/y:free");
  // "+0" and "-0" both read as zero, so both prices are present and the row is free. Its input
  // kinds are a text instead of an array, which leaves `sees_images` false.
  Model z = plain("m/z:free");
  z.input_per_mtok = 0;
  z.output_per_mtok = 0;
  z.free = true;
  Model router = plain("openrouter/free");
  router.input_per_mtok = 0;
  router.output_per_mtok = 0;
  router.free = true;

  // Byte order of the ids, not the order of the answer: "z-ai/glm-5" came first and ends last.
  EXPECT_EQ(got, (std::vector<Model>{one, bad, x, y, z, router, glm}));
}

TEST(CatalogParse, PricesTooLargePerMillionStayAbsent) {
  // 1e303 per token fits a double; per million it does not, so it is dropped like a negative
  // price instead of being stored as null and lost. Prices that fit per million are kept, even
  // where the rounding to six decimals would overflow (1e300 per token).
  auto got = parse(answer(R"([
    {"id":"a/one","pricing":{"prompt":"1e303","completion":"0"}},
    {"id":"a/two","pricing":{"prompt":"1e300","completion":"1e-300"}},
    {"id":"a/three","pricing":{"prompt":"1.7e302","completion":"2e302"}}
  ])"));
  // The indexes follow the sorted ids, so "a/three" comes before "a/two".
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "a/one");
  EXPECT_EQ(got[0].input_per_mtok, std::nullopt);
  EXPECT_EQ(got[0].output_per_mtok, 0.0);
  EXPECT_EQ(got[1].id, "a/three");
  // 1.7e302 times a million is 1.7e308, just under the largest double of about 1.797e308; 2e302
  // would give 2e308 and is dropped.
  EXPECT_EQ(got[1].input_per_mtok, 1.7e302 * 1e6);
  EXPECT_EQ(got[1].output_per_mtok, std::nullopt);
  EXPECT_EQ(got[2].id, "a/two");
  EXPECT_EQ(got[2].input_per_mtok, 1e300 * 1e6);
  // 1e-300 is far below six decimals and rounds to 0, which is a price and not an absent one.
  EXPECT_EQ(got[2].output_per_mtok, 0.0);

  // Stored and read back: what was kept stays, what was absent stays absent.
  testkit::TempDir dir;
  ASSERT_TRUE(store(dir.path(), Saved{1, got}));
  auto back = load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->models, got);
}

TEST(CatalogParse, NoList) {
  // Three shapes without a usable list: no `data` member, a `data` that is an object, and an
  // answer that is itself an array.
  EXPECT_TRUE(parse(json::parse(R"({"models":[]})").value()).empty());
  EXPECT_TRUE(parse(json::parse(R"({"data":{"id":"a/b"}})").value()).empty());
  EXPECT_TRUE(parse(json::parse("[]").value()).empty());
}

TEST(CatalogFile, StoreAndLoad) {
  testkit::TempDir dir;
  EXPECT_FALSE(load(dir.path()));
  // The refusal comes before anything appears under the real name, so an empty answer cannot
  // replace a good catalog.
  EXPECT_EQ(store(dir.path(), Saved{5, parse(answer("[]"))}).error(), "OpenRouter returned no models");
  EXPECT_FALSE(std::filesystem::exists(dir / "openrouter-models.json"));

  Model a = plain("a/one");
  a.name = "One \"quoted\"";
  a.context_length = 1000;
  a.input_per_mtok = 0.25;
  a.output_per_mtok = 2;
  a.sees_images = true;
  // The second row has no prices, so its flag must be false here: `load` works `free` out from the
  // prices, and a true one would not survive the round trip.
  Saved saved{1772874300, {a, plain("openrouter/free")}};
  ASSERT_TRUE(store(dir.path(), saved));
  // Members come in the order of the struct's fields. The price 2 is written as 2.0 because it is
  // a double, while the context length stays a whole number.
  EXPECT_EQ(testkit::read_file(dir / "openrouter-models.json"),
            R"({"fetched_at":1772874300,"models":[{"id":"a/one","name":"One \"quoted\"","maker":"a",)"
            R"("context_length":1000,"input_per_mtok":0.25,"output_per_mtok":2.0,"free":false,"sees_images":true},)"
            R"({"id":"openrouter/free","name":"openrouter/free","maker":"openrouter","context_length":null,)"
            R"("input_per_mtok":null,"output_per_mtok":null,"free":false,"sees_images":false}]})");
  EXPECT_FALSE(std::filesystem::exists(dir / "openrouter-models.json.tmp"));
  auto back = load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, saved);
  ASSERT_TRUE(back->find("openrouter/free"));
  EXPECT_EQ(back->find("openrouter/free")->maker, "openrouter");
  // A mere beginning of an id finds nothing.
  EXPECT_EQ(back->find("openrouter/fre"), nullptr);
}

TEST(CatalogFile, LoadChecksWhatItReads) {
  testkit::TempDir dir;
  // Each call writes the whole file again, so the cases do not affect each other.
  auto load_text = [&](const std::string& text) {
    testkit::write_file(dir / "openrouter-models.json", text);
    return load(dir.path());
  };
  // `rest` goes right before the closing brace and so starts with a comma unless it is empty. The
  // text claims `free` is true in each row, so a false after loading shows that the stored flag
  // was not taken over.
  auto model = [](const std::string& id, const std::string& rest) {
    return R"({"id":")" + id + R"(","name":"n","maker":"m","free":true,"sees_images":false)" + rest + "}";
  };

  // Models the route no longer accepts are dropped; none left reads as none.
  EXPECT_FALSE(load_text(R"({"fetched_at":1,"models":[)" + model("Old/Name", "") + "]}"));
  // Missing required members, a repeated key, a wrong type or bad JSON read as none.
  EXPECT_FALSE(load_text(R"({"fetched_at":1,"models":[{"id":"a/b","name":"n","maker":"m","free":true}]})"));
  EXPECT_FALSE(load_text(R"({"models":[)" + model("a/b", "") + "]}"));
  EXPECT_FALSE(load_text(R"({"fetched_at":1,"fetched_at":2,"models":[)" + model("a/b", "") + "]}"));
  EXPECT_FALSE(load_text(R"({"fetched_at":"1","models":[)" + model("a/b", "") + "]}"));
  EXPECT_FALSE(load_text("{"));

  // Four rows go in and the first is dropped for its id. The members "extra" and "unknown" are
  // ignored, unlike a missing or repeated one, which spoils the whole file.
  auto got = load_text(R"({"fetched_at":7,"extra":true,"models":[)" + model("Old/Name", "") + "," +
                       model("a/b", R"(,"input_per_mtok":1,"output_per_mtok":0,"unknown":1)") + "," +
                       model("c/d:free", R"(,"input_per_mtok":-2,"output_per_mtok":0)") + "," +
                       model("e/f:free", R"(,"input_per_mtok":0,"output_per_mtok":-0.0)") + "]}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fetched_at, 7u);
  ASSERT_EQ(got->models.size(), 3u);
  // `free` is worked out again from the prices; a negative price is dropped.
  EXPECT_FALSE(got->models[0].free);
  EXPECT_EQ(got->models[0].input_per_mtok, 1.0);
  // The input price of -2 was dropped, and a row with one price missing is not free even though
  // the other is 0.
  EXPECT_FALSE(got->models[1].free);
  EXPECT_EQ(got->models[1].input_per_mtok, std::nullopt);
  EXPECT_EQ(got->models[1].output_per_mtok, 0.0);
  // -0.0 equals zero, so it is not dropped as negative and the row counts as free.
  EXPECT_TRUE(got->models[2].free);
}

TEST(CatalogOffline, BuiltInList) {
  auto list = offline();
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic/claude-haiku-5.5", "openai/gpt-6.1-terra",
                                           "mistralai/mistral-small-2603", "deepseek/deepseek-v4.1-flash",
                                           "openrouter/free"}));
  // Comparing with `plain` shows that this row has no prices and no context length.
  EXPECT_EQ(list[2], plain("mistralai/mistral-small-2603"));
  // The flag is set here although the row has no prices, so it is not worked out as in `load`.
  EXPECT_TRUE(list[4].free);
  // `to_value` gives its members in alphabetical order, unlike the saved file.
  EXPECT_EQ(json::compact(to_value(list[4])),
            R"({"context_length":null,"free":true,"id":"openrouter/free","input_per_mtok":null,)"
            R"("maker":"openrouter","name":"openrouter/free","output_per_mtok":null,"sees_images":false})");
}

}  // namespace
}  // namespace noxel_core::catalog
