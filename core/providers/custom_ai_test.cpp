/*
 * Tests the address rules, the model-name rule and the check of a service, the last without a
 * network. `ScriptedTransport` gives back one prepared answer and records each request, so a test
 * can look at both the sentence or names returned and what was sent. The addresses used for those
 * checks come from `check_address` itself, so a fault there shows in them as well. Expected
 * sentences are written out in full, except the hint, whose wording has a test of its own.
 */
#include "providers/custom_ai.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sources/connector.hpp"
#include "util/json.hpp"

namespace noxel_core::custom_ai {
// GoogleTest finds this through the namespace of `Address`, so it has to stay in `custom_ai`.
// Without it a failed comparison would print the object's raw bytes.
void PrintTo(const Address& a, std::ostream* os) { *os << a.url << " " << a.host << (a.local ? " local" : ""); }
}  // namespace noxel_core::custom_ai

namespace noxel_core {
namespace {

using custom_ai::Address;

// Joins the two parts as `check_address` should: one space between the sentence and the hint. The
// hint is read from the code, so a change of its wording fails only where it is spelled out.
std::string with_hint(std::string_view sentence) { return fmt::format("{} {}", sentence, custom_ai::address_hint()); }

TEST(OwnServiceAddress, HintWording) {
  // The one place that spells out the hint; the other tests compare against whatever
  // `address_hint` gives.
  EXPECT_EQ(custom_ai::address_hint(),
            "It usually looks like https://api.example.com/v1 or, for an app on this computer, "
            "http://localhost:11434/v1. The service's own help pages call it the \"base URL\" or "
            "\"OpenAI-compatible endpoint\".");
}

TEST(OwnServiceAddress, NormalisesAcceptedAddresses) {
  // `want` lists the address, the host with its port, and whether it is local. In the first case
  // the host is lower-cased, the port 8443 stays in both texts, and the outer spaces and the final
  // slash go.
  struct Case {
    const char* typed;
    Address want;
  } cases[] = {
      {"  https://AI.Example.COM:8443/v1/ ", {"https://ai.example.com:8443/v1", "ai.example.com:8443", false}},
      {"https://ai.example.com/v1/chat/completions", {"https://ai.example.com/v1", "ai.example.com", false}},
      {"https://ai.example.com/v1/chat/completions/", {"https://ai.example.com/v1", "ai.example.com", false}},
      {"https://ai.example.com/v1/completions", {"https://ai.example.com/v1", "ai.example.com", false}},
      {"https://ai.example.com/v1/models//", {"https://ai.example.com/v1", "ai.example.com", false}},
      // Each ending goes at most once, in its order.
      {"https://ai.example.com/v1/models/models", {"https://ai.example.com/v1/models", "ai.example.com", false}},
      {"https://ai.example.com/v1/models/completions", {"https://ai.example.com/v1", "ai.example.com", false}},
      {"https://ai.example.com/v1/completions/models",
       {"https://ai.example.com/v1/completions", "ai.example.com", false}},
      {"https://ai.example.com", {"https://ai.example.com", "ai.example.com", false}},
      {"https://ai.example.com/", {"https://ai.example.com", "ai.example.com", false}},
      {"http://localhost:11434/v1", {"http://localhost:11434/v1", "localhost:11434", true}},
      {"http://127.0.0.1:1234/v1", {"http://127.0.0.1:1234/v1", "127.0.0.1:1234", true}},
      {"https://localhost/v1", {"https://localhost/v1", "localhost", true}},
      {"http://LOCALHOST:8080/V1/x_y~z.-", {"http://localhost:8080/V1/x_y~z.-", "localhost:8080", true}},
      {"https://a.b:65535", {"https://a.b:65535", "a.b:65535", false}},
      // The endings come off the path, never the host.
      {"https://models/", {"https://models", "models", false}},
      {"https://completions/models", {"https://completions", "completions", false}},
  };
  for (const auto& c : cases) {
    auto got = custom_ai::check_address(c.typed);
    // The message after `<<` is evaluated only when the check fails, so `error()` is not called on
    // a good result. The check must also stop the test, as the next line dereferences `got`.
    ASSERT_TRUE(got) << c.typed << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(OwnServiceAddress, RefusesWithTheFirstProblem) {
  // The sentences stand without the hint, which `with_hint` adds in the loop.
  const char* empty = "Type the service's address.";
  const char* space = "The address has a space in it.";
  const char* scheme = "The address must start with https://.";
  const char* parts = "Use only the address, with no user name, password, ? or # parts.";
  const char* host = "The part after https:// is not a usable server name.";
  const char* port = "The number after the colon is not a usable port.";
  const char* plain =
      "The address must start with https://, so what is sent is encrypted. Plain http:// is allowed only for an "
      "app on this computer, such as http://localhost:11434.";
  const char* chars = "The address has characters that are not allowed.";
  // Labels of 63, 63, 63 and 62 letters with three dots make 254, one byte over the limit.
  // Dropping the first letter gives the 253 that is still accepted at the end of the test.
  std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(62, 'd');  // 254 bytes
  ASSERT_EQ(long_host.size(), 254u);
  struct Case {
    std::string typed;
    const char* sentence;
  } cases[] = {
      {"", empty},
      {" \t\n", empty},
      {"https://ai.exa mple.com", space},
      {"https://ai.example.com/v1\t/x", space},
      {"https://ai.example.com/\x7F", space},
      {"HTTPS://ai.example.com", scheme},
      {"ftp://ai.example.com", scheme},
      {"ai.example.com/v1", scheme},
      {"https://user:pw@ai.example.com", parts},
      {"https://ai.example.com/v1?x=1", parts},
      {"https://ai.example.com/v1#top", parts},
      {"https://ai.example.com\\v1", parts},
      {"https://ai_example.com", host},
      {"https://ai.example.com./v1", host},
      {"https://ai..example.com", host},
      {"https://-ai.example.com", host},
      {"https://ai.-example.com", host},
      {"https://" + long_host, host},
      {"https://[::1]:8080/v1", host},
      {"https://", host},
      {"https:///v1", host},
      {"https://:443", host},
      {"https://caf\xC3\xA9.example", host},
      {"https://ai.example.com:0", port},
      {"https://ai.example.com:65536", port},
      {"https://ai.example.com:/v1", port},
      {"https://ai.example.com:+80", port},
      {"https://ai.example.com:99999999999999999999", port},
      {"http://localhost/v1", plain},
      {"http://192.168.1.5:11434/v1", plain},
      {"http://ai.example.com:80/v1", plain},
      {"https://ai.example.com/v1%20", chars},
      {"https://ai.example.com/v1:x", chars},
      {"https://ai.example.com/caf\xC3\xA9", chars},
  };
  for (const auto& c : cases) {
    auto got = custom_ai::check_address(c.typed);
    // Must stop the test on an accepted address, because `error()` may only be read from a failed
    // result.
    ASSERT_FALSE(got) << c.typed;
    EXPECT_EQ(got.error(), with_hint(c.sentence)) << c.typed;
  }
  // 253 bytes is still a usable host.
  EXPECT_TRUE(custom_ai::check_address("https://" + long_host.substr(1)));
}

TEST(OwnServiceModel, NamesTheServiceLists) {
  // The names hold ':', '/' and '@', which services use for tags and makers. The last one shows
  // that a leading space is not trimmed away but refused.
  EXPECT_TRUE(custom_ai::model_ok("qwen3:8b"));
  EXPECT_TRUE(custom_ai::model_ok("meta/llama-3.1@latest"));
  EXPECT_FALSE(custom_ai::model_ok(" qwen3:8b"));
}

// A transport that answers from a script and remembers what it was asked.
class ScriptedTransport final : public connector::Transport {
 public:
  // Takes the whole `expected`, so a test can script either a response or a transport error.
  explicit ScriptedTransport(std::expected<connector::Response, connector::TransportError> answer)
      : answer_(std::move(answer)) {}
  // Gives the same answer on each call, whatever was asked; a test that cares about the request
  // has to look in `requests`.
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) const override {
    requests.push_back(request);
    return answer_;
  }
  // Mutable because `get` is const in the interface and still has to record here. Requests stay in
  // the order they were made and add up over all calls on one transport.
  mutable std::vector<connector::Request> requests;

 private:
  std::expected<connector::Response, connector::TransportError> answer_;
};

// Scripts an answer that arrived, whatever its status: a 500 is a response here, not a transport
// error.
ScriptedTransport answering(std::uint16_t status, std::string body) {
  return ScriptedTransport(connector::Response{status, std::move(body)});
}

// Dereferenced without a test, so the text must be one that `check_address` accepts; the same goes
// for `local`.
Address hosted() { return *custom_ai::check_address("https://ai.example.com/v1"); }
Address local() { return *custom_ai::check_address("http://localhost:11434/v1"); }

TEST(OwnServiceCheck, AsksForTheModelListWithTheKeyWhenGiven) {
  auto t = answering(200, R"({"data":[]})");
  // Made up at run time; any text would do, as the code under test does not judge the form of a
  // key.
  std::string key = "sk-" + std::string(20, 'x');
  ASSERT_TRUE(custom_ai::check_service(hosted(), key, t));
  // Uses the same transport as the call above, so the two requests end up side by side in its
  // record.
  ASSERT_TRUE(custom_ai::check_service(hosted(), std::nullopt, t));
  // Stops the test before the indexing below when a request is missing.
  ASSERT_EQ(t.requests.size(), 2u);
  EXPECT_EQ(t.requests[0].url, "https://ai.example.com/v1/models");
  EXPECT_EQ(t.requests[0].headers, (std::vector<connector::Header>{{"Authorization", "Bearer " + key}}));
  // Without a key the header is left out altogether, not sent with an empty value.
  EXPECT_TRUE(t.requests[1].headers.empty());
}

TEST(OwnServiceCheck, RefusedAnswersBecomeSentences) {
  std::string key = "sk-" + std::string(20, 'y');
  // `with_key` changes the outcome only for 401 and 403. The statuses 199 and 302 lie outside the
  // accepted 200 to 299. The 403 with a valid JSON body shows that the status is judged before the
  // body, and 204 that a good status with an empty body still fails.
  struct Case {
    std::uint16_t status;
    std::string body;
    bool with_key;
    std::string sentence;
  } cases[] = {
      {401, "", true, "The service refused this key. Check you copied all of it."},
      {403, "{}", true, "The service refused this key. Check you copied all of it."},
      {401, "", false, "The service needs a key. Paste the key from the service's website."},
      {403, "", false, "The service needs a key. Paste the key from the service's website."},
      {404, "not found", true,
       "The address answered, but has no AI service there (status 404). " + std::string(custom_ai::address_hint())},
      {500, "", false, "The service could not be checked right now (status 500). Try again in a minute."},
      {302, "", false, "The service could not be checked right now (status 302). Try again in a minute."},
      {199, "", false, "The service could not be checked right now (status 199). Try again in a minute."},
      {200, "<html>hello</html>", false,
       "The address answered, but not like an AI service. Check it ends where the service's help says, often with "
       "/v1."},
      {204, "", false,
       "The address answered, but not like an AI service. Check it ends where the service's help says, often with "
       "/v1."},
  };
  for (const auto& c : cases) {
    auto t = answering(c.status, c.body);
    // Both arms become an optional string, so one call covers the cases with and without a key.
    auto got = custom_ai::check_service(hosted(), c.with_key ? std::optional(key) : std::nullopt, t);
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(), c.sentence) << c.status;
    // The key must not appear in the sentence. This holds for the cases without a key as well,
    // where it was not even passed.
    EXPECT_EQ(got.error().find(key), std::string::npos);
  }
}

TEST(OwnServiceCheck, NoAnswerIsWordedForWhereTheServiceIs) {
  // The scripted error carries a technical text. The comparisons below are for the whole sentence,
  // so they would fail if any of it came through.
  ScriptedTransport t(std::unexpected(connector::TransportError::network("connection refused (os error 111)")));
  auto far = custom_ai::check_service(hosted(), std::nullopt, t);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(),
            "That address could not be reached. Check it is typed correctly and that this computer is online.");
  // The same failure on the same transport, so only the `local` flag of the address can make the
  // sentence differ.
  auto near = custom_ai::check_service(local(), std::nullopt, t);
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error(),
            "Nothing answered at that address on this computer. Check the app (such as Ollama or LM Studio) is open "
            "and its server is switched on, and that the port number matches.");
}

// Fetches the names for one body with status 200. `ASSERT_TRUE` cannot be used in a function that
// returns a value, so a failure is recorded and an empty list is returned in place of
// dereferencing `got`.
std::vector<std::string> models_of(const std::string& body) {
  auto t = answering(200, body);
  auto got = custom_ai::check_service(hosted(), std::nullopt, t);
  EXPECT_TRUE(got) << body;
  return got ? *got : std::vector<std::string>{};
}

TEST(OwnServiceCheck, ReadsModelNames) {
  using V = std::vector<std::string>;
  // Names come back in the order listed, not sorted.
  EXPECT_EQ(models_of(R"({"object":"list","data":[{"id":"qwen3:8b"},{"id":"llama3.1"}]})"), (V{"qwen3:8b", "llama3.1"}));
  // A numeric id falls back to a text name; an unusable text id does not.
  EXPECT_EQ(models_of(R"({"data":[{"id":7,"name":"seven"},{"id":"has space","name":"ok"},{"name":"named"}]})"),
            (V{"seven", "named"}));
  // "models" is read when "data" is not a list.
  EXPECT_EQ(models_of(R"({"data":{"id":"x"},"models":[{"name":"gemma3:4b"},{"model":"x"},"plain",{"id":null}]})"),
            (V{"gemma3:4b"}));
  // An empty "data" list still counts as the list, so "models" is not looked at.
  EXPECT_EQ(models_of(R"({"data":[],"models":[{"id":"ignored"}]})"), V{});
  // This body and the two after it are valid JSON without a list to read. Each must be a success
  // with no names; `models_of` would record a failure otherwise.
  EXPECT_EQ(models_of(R"({"other":true})"), V{});
  // A list at the top level is not searched, even though its entries look right.
  EXPECT_EQ(models_of(R"([{"id":"a"}])"), V{});
  EXPECT_EQ(models_of(R"("text")"), V{});
}

TEST(OwnServiceCheck, KeepsTheFirstFiftyUsableNames) {
  json::Value data = json::Value::array();
  data.push_back({{"id", "not usable"}});  // skipped, does not count
  // Sixty usable names follow the unusable one. Fifty are kept, m0 to m49; if the skipped entry
  // counted, the last would be m48.
  for (int i = 0; i < 60; ++i) data.push_back({{"id", fmt::format("m{}", i)}});
  auto got = models_of(json::compact(json::Value{{"data", data}}));
  // Checked first because `front` and `back` are undefined on an empty vector.
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got.back(), "m49");
}

}  // namespace
}  // namespace noxel_core
