/*
 * Tests the gateway through its public methods, with no window or HTTP server. `GatewayRig` stands
 * in for both sides: its sink records channel messages as (route, channel, sequence, text), and
 * its invoke handler stores calls so that a test decides when to answer. Tests build a request
 * with `gateway_request`, pass it in, then compare the answer, the stored calls and the recorded
 * messages.
 */
#include "shell/gateway.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace noxel_app {
namespace {

// Member order matters: `gateway` keeps a reference to `authority` and its sink writes to `sunk`,
// so both are declared first and destroyed after it.
struct GatewayRig {
  acl::Authority authority = *acl::build_authority();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>> sunk;
  std::vector<Call> calls;
  Gateway gateway{authority, [this](std::uint64_t route, std::uint64_t channel, std::uint64_t sequence,
                                    std::string text) { sunk.emplace_back(route, channel, sequence, std::move(text)); }};

  // Keeps each call unanswered so that the test answers it.
  GatewayRig() {
    gateway.on_invoke([this](Call call) {
      calls.push_back(std::move(call));
      // True claims every name, so this rig never produces the dispatcher's "not found" answer.
      return true;
    });
  }

  // Returns the answer if it came during the call, or nothing if the call was stored. The callback
  // writes to a local, so a stored call must not be answered after this returns; tests that answer
  // later use `gateway.handle` with their own variable.
  std::optional<GatewayAnswer> handle(GatewayRequest request) {
    std::optional<GatewayAnswer> answer;
    gateway.handle(std::move(request), [&](GatewayAnswer a) { answer = std::move(a); });
    return answer;
  }
};

// The remaining fields keep their defaults: window "main", local origin and route 0.
GatewayRequest gateway_request(std::string key, std::string body = "{}") {
  GatewayRequest request;
  request.key = std::move(key);
  request.body = std::move(body);
  return request;
}

TEST(Gateway, RefusesBeforeTheDispatcher) {
  struct Case {
    std::string key;
    std::string window;
    acl::Origin origin;
    std::string body;
    std::string sentence;
  };
  // Each row stops at a different point. The first four fail the permission check, where an
  // unknown command and a forbidden one get different sentences. The next two pass it but carry an
  // array or broken JSON. The last is permitted, yet no shell command is registered under its key.
  const std::vector<Case> cases = {
      {"no_command_like_this", "main", acl::Origin::Local, "{}", "\"Command no_command_like_this not found\""},
      {"plugin:window|set_title", "main", acl::Origin::Local, "{}", "\"Command plugin:window|set_title not allowed by ACL\""},
      {"app_info", "other", acl::Origin::Local, "{}", "\"Command app_info not allowed by ACL\""},
      {"app_info", "main", acl::Origin::Remote, "{}", "\"Command app_info not allowed by ACL\""},
      {"app_info", "main", acl::Origin::Local, "[1]", "\"The arguments of app_info are not a JSON object.\""},
      {"app_info", "main", acl::Origin::Local, "{nope", "\"The arguments of app_info are not a JSON object.\""},
      {"plugin:app|version", "main", acl::Origin::Local, "{}", "\"Command plugin:app|version not found\""},
  };
  for (const auto& c : cases) {
    // A new rig for each row, so `calls` can only hold what this row let through.
    GatewayRig rig;
    auto request = gateway_request(c.key, c.body);
    request.window = c.window;
    request.origin = c.origin;
    auto answer = rig.handle(std::move(request));
    ASSERT_TRUE(answer) << c.key;
    EXPECT_EQ(answer->status, 400) << c.key;
    EXPECT_EQ(answer->body, c.sentence) << c.key;
    EXPECT_TRUE(rig.calls.empty()) << c.key;
  }
}

TEST(Gateway, HandsArgumentsOrRawBytesToTheDispatcher) {
  GatewayRig rig;
  // No answer yet means the call reached the dispatcher and is waiting there.
  EXPECT_FALSE(rig.handle(gateway_request("app_info", "")));
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(rig.calls[0].args, json::Value::object());

  // The length is given because the first byte is zero and would end a plain C string: 2 escaped
  // bytes plus the 9 characters of "{not json" make 11. Neither the zero byte nor the broken JSON
  // may cause a refusal.
  auto raw = gateway_request("add_source_bytes", std::string("\x00\xff{not json", 11));
  raw.headers = {{"name", "a%20b.txt"}};
  EXPECT_FALSE(rig.handle(std::move(raw)));
  ASSERT_EQ(rig.calls.size(), 2u);
  EXPECT_TRUE(rig.calls[1].args.is_null());
  EXPECT_EQ(rig.calls[1].body, std::string("\x00\xff{not json", 11));
  ASSERT_EQ(rig.calls[1].headers.size(), 1u);
  // The header value arrives still percent-encoded; the gateway does not decode it.
  EXPECT_EQ(rig.calls[1].headers[0].second, "a%20b.txt");
}

TEST(Gateway, AnswersResolvedAndRejectedCalls) {
  GatewayRig rig;
  // A vector rather than an optional, so that a second answer to one call would show up as a third
  // entry.
  std::vector<GatewayAnswer> answers;
  rig.gateway.handle(gateway_request("app_info"), [&](GatewayAnswer a) { answers.push_back(std::move(a)); });
  rig.gateway.handle(gateway_request("remove_key", R"({"route":"R1"})"),
                     [&](GatewayAnswer a) { answers.push_back(std::move(a)); });
  ASSERT_EQ(rig.calls.size(), 2u);
  EXPECT_EQ(rig.calls[1].args["route"], "R1");
  rig.calls[0].respond.answer(json::Value{{"name", "Fernhive"}});
  // A rejection can be any JSON value, not only a sentence; here the array becomes the body as it
  // is.
  rig.calls[1].respond.answer(std::unexpected(json::Value::array({"one", "two"})));
  rig.calls[1].respond.answer(json::Value(true));  // a second answer goes nowhere
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, R"({"name":"Fernhive"})");
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_EQ(answers[1].body, R"(["one","two"])");
}

TEST(Gateway, ADispatcherThatDoesNotKnowTheNameAnswersNotFound) {
  acl::Authority authority = *acl::build_authority();
  // An empty sink is allowed, since `send_locked` tests it before calling.
  Gateway gateway(authority, {});
  gateway.on_invoke([](Call) { return false; });
  std::optional<GatewayAnswer> answer;
  gateway.handle(gateway_request("app_info"), [&](GatewayAnswer a) { answer = std::move(a); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "\"Command app_info not found\"");
}

TEST(Gateway, ChannelMessagesComeInOrderBeforeTheAnswerAndLateOnesAreDropped) {
  GatewayRig rig;
  auto request = gateway_request("run_stage", R"({"engine":"api","stageId":"s1","onEvent":77})");
  request.route = 5;
  std::optional<GatewayAnswer> answer;
  // Taken inside the answer callback, so it shows how many messages had reached the sink by then,
  // not just in the end.
  std::size_t sunk_at_answer = 0;
  rig.gateway.handle(std::move(request), [&](GatewayAnswer a) {
    answer = std::move(a);
    sunk_at_answer = rig.sunk.size();
  });
  ASSERT_EQ(rig.calls.size(), 1u);
  rig.gateway.send(77, json::Value(R"({"event":"started"})"));
  // Channel 78 was never opened, so this is dropped without using a number: the next message on 77
  // still gets 2.
  rig.gateway.send(78, json::Value("another channel"));
  rig.gateway.send(77, json::Value{{"event", "progress"}, {"line", "Working"}});
  rig.gateway.send(77, json::Value(R"({"event":"finished"})"));
  rig.calls[0].respond.answer(json::Value("done"));
  // The answer has closed channel 77, so this adds no fourth entry to `sunk`.
  rig.gateway.send(77, json::Value("too late"));

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->events, 3u);
  EXPECT_EQ(sunk_at_answer, 3u);
  using Sunk = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>;
  EXPECT_EQ(rig.sunk, (std::vector<Sunk>{{5, 77, 1, R"({"event":"started"})"},
                                         {5, 77, 2, R"({"event":"progress","line":"Working"})"},
                                         {5, 77, 3, R"({"event":"finished"})"}}));

  // The channel is free again for a later call.
  rig.gateway.handle(gateway_request("run_stage", R"({"engine":"api","stageId":"s1","onEvent":77})"), [](GatewayAnswer) {});
  EXPECT_EQ(rig.calls.size(), 2u);
}

TEST(Gateway, AChannelInUseIsRefused) {
  GatewayRig rig;
  // The rig leaves this call unanswered, which keeps channel 9 open for the second request.
  rig.gateway.handle(gateway_request("run_stage", R"({"onEvent":9})"), [](GatewayAnswer) {});
  auto second = rig.handle(gateway_request("review", R"({"onEvent":9})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, "\"The progress channel 9 is already in use.\"");
  // Still one call: the refusal came before the dispatcher saw the second request.
  EXPECT_EQ(rig.calls.size(), 1u);
}

TEST(Gateway, DropListenersGetEventsUntilTheyUnlisten) {
  GatewayRig rig;
  EXPECT_FALSE(rig.gateway.listened("drag-drop"));
  auto request = gateway_request("plugin:event|listen", R"({"event":"drag-drop","handler":41})");
  request.route = 2;
  auto listened = rig.handle(std::move(request));
  ASSERT_TRUE(listened);
  ASSERT_EQ(listened->status, 200);
  EXPECT_TRUE(rig.gateway.listened("drag-drop"));

  // The object is written with "type" first but expected with "paths" first, as its compact text
  // has the keys sorted.
  rig.gateway.emit("drag-drop", json::Value{{"type", "drop"}, {"paths", json::Value::array({"/tmp/a b"})}});
  rig.gateway.emit("something-else", json::Value("x"));
  // Only one entry, because the second event has no listener.
  ASSERT_EQ(rig.sunk.size(), 1u);
  EXPECT_EQ(rig.sunk[0], std::make_tuple(std::uint64_t{2}, std::uint64_t{41}, std::uint64_t{1},
                                         std::string(R"({"paths":["/tmp/a b"],"type":"drop"})")));

  // The body of the `listen` answer is the listener id as JSON text, so it can be pasted in as a
  // number: the first listener gives "eventId":1.
  auto unlistened = rig.handle(gateway_request("plugin:event|unlisten", R"({"event":"drag-drop","eventId":)" + listened->body + "}"));
  ASSERT_TRUE(unlistened);
  EXPECT_EQ(unlistened->status, 200);
  EXPECT_FALSE(rig.gateway.listened("drag-drop"));
  rig.gateway.emit("drag-drop", json::Value{{"type", "leave"}});
  EXPECT_EQ(rig.sunk.size(), 1u);

  // In turn: no event name, no channel, and a channel that is not a number.
  for (const char* bad : {R"({"handler":41})", R"({"event":"drag-drop"})", R"({"event":"drag-drop","handler":"x"})"}) {
    auto refused = rig.handle(gateway_request("plugin:event|listen", bad));
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(refused->status, 400) << bad;
  }
}

TEST(Gateway, AForgottenRouteLosesItsChannelsAndListeners) {
  GatewayRig rig;
  // A listener on channel 3 and a running call on channel 4 share route 8, so one `forget_route`
  // must close both kinds.
  auto listen = gateway_request("plugin:event|listen", R"({"event":"drag-drop","handler":3})");
  listen.route = 8;
  rig.handle(std::move(listen));
  auto run = gateway_request("run_stage", R"({"onEvent":4})");
  run.route = 8;
  rig.gateway.handle(std::move(run), [](GatewayAnswer) {});
  rig.gateway.forget_route(8);
  rig.gateway.emit("drag-drop", json::Value("x"));
  rig.gateway.send(4, json::Value("y"));
  // Both the event and the direct message found their channels gone.
  EXPECT_TRUE(rig.sunk.empty());
}

TEST(Gateway, ShellCommandsRunWithTheirRoute) {
  GatewayRig rig;
  // Optional, so a command that never ran differs from one that ran with some route.
  std::optional<std::uint64_t> dragged;
  rig.gateway.on_shell_command("plugin:window|start_dragging", [&](const json::Value&, std::uint64_t route) -> Reply {
    dragged = route;
    return json::Value(nullptr);
  });
  // The thrown text becomes the rejection body, quoted as a JSON string, and the exception does
  // not leave `handle`.
  rig.gateway.on_shell_command("plugin:window|internal_toggle_maximize",
                               [](const json::Value&, std::uint64_t) -> Reply { throw std::runtime_error("no window"); });
  auto request = gateway_request("plugin:window|start_dragging");
  request.route = 6;
  auto answer = rig.handle(std::move(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "null");
  EXPECT_EQ(dragged, 6u);
  auto failed = rig.handle(gateway_request("plugin:window|internal_toggle_maximize"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->body, "\"no window\"");
  // Keys starting with "plugin:" are answered without reaching the application's dispatcher, even
  // when the command fails.
  EXPECT_TRUE(rig.calls.empty());
}

}  // namespace
}  // namespace noxel_app
