#include "util/http_door.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testkit/http_peer.hpp"
#include "testkit/loopback_server.hpp"

namespace noxel_core::http_door {
namespace {

using namespace std::chrono_literals;
using testkit::HttpPeer;

// A waiting limit for the peers' reads that only a broken door reaches on a busy machine.
constexpr auto kDoorPatience = 120s;

Answer door_answer(int status, std::string body, bool close = false) {
  Answer answer;
  answer.head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n", status, body.size());
  answer.body = std::make_shared<const std::string>(std::move(body));
  answer.close = close;
  return answer;
}

std::string door_end_name(End end) {
  switch (end) {
    case End::Whole: return "whole";
    case End::Full: return "full";
    case End::Ended: return "ended";
    case End::Late: return "late";
  }
  return "?";
}

// The request line of a head.
std::string door_line(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find("\r\n"))); }

// A door on a port of its own, run on a thread of its own until the rig ends.
// With `later`, the run starts at `start`: connections made before it wait in the listener's
// queue and are taken in their order, with what they sent.
class DoorRig {
 public:
  DoorRig(Limits limits, Judge judge, Rules rules = {}, bool later = false) {
    auto listener = listen_loopback(0, SOMAXCONN);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port;
    auto door = Door::open(std::move(listener->fd), limits, std::move(rules), std::move(judge));
    EXPECT_TRUE(door) << door.error();
    door_ = std::move(*door);
    if (!later) start();
  }
  ~DoorRig() {
    door_->stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { end_ = door_->run(); });
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Door> door_;
  std::thread thread_;
  RunEnd end_;
};

// Answers every whole head with 200 and "<how> <request line>", and closes the rest unanswered.
Verdict door_echo(const Arrival& arrival) {
  if (arrival.end != End::Whole) return Verdict::closing();
  return Verdict::answering(door_answer(200, door_end_name(arrival.end) + " " + door_line(arrival.bytes)));
}

// True when the door closed the connection without a byte of answer.
bool door_closed_unanswered(HttpPeer& peer) { return !peer.read_reply(kDoorPatience) && peer.closed(kDoorPatience); }

TEST(HttpDoor, EachHeadIsJudgedWithHowItCame) {
  Limits limits;
  limits.head_bytes = 64;
  limits.head_time = 300ms;
  DoorRig rig(limits, [](const Arrival& arrival) {
    return Verdict::answering(door_answer(200, door_end_name(arrival.end) + ":" + std::string(arrival.bytes), true));
  });
  struct Case {
    std::string sent;
    bool finish;  // the peer ends its sending after the bytes
    std::string answer;
  };
  const std::string full(80, 'x');
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\n\r\nextra", false, "whole:GET /a HTTP/1.1\r\n\r\n"},
      {full, false, "full:" + full.substr(0, 64)},
      {"GET /b HTTP/1.1\r\n", true, "ended:GET /b HTTP/1.1\r\n"},
      {"", true, "ended:"},
      // Neither whole nor ended: the deadline judges what came.
      {"GET /c", false, "late:GET /c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send(c.sent));
    if (c.finish) peer.finish_sending();
    auto reply = peer.read_reply(kDoorPatience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.answer);
    EXPECT_TRUE(peer.closed(kDoorPatience));
  }
}

TEST(HttpDoor, WorkForAHeadThatDidNotArriveWholeRunsOnWhatCameAndCloses) {
  Limits limits;
  limits.head_bytes = 64;
  limits.head_time = 300ms;
  std::atomic<int> ran{0};
  DoorRig rig(limits, [&](const Arrival& arrival) {
    // "POST": work that declares a body of one byte; anything else: work without a body.
    Work work;
    work.body_bytes = arrival.bytes.starts_with("POST") ? 1 : 0;
    work.run = [&ran, text = door_end_name(arrival.end) + ":" + std::string(arrival.bytes)](Exchange& exchange, std::string) {
      ++ran;
      exchange.send(fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n\r\n{}", text.size(), text));
      return true;  // asks to keep the connection, which only a whole head may
    };
    return Verdict::working(std::move(work));
  });
  struct Case {
    std::string name;
    std::string sent;
    bool finish;  // the peer ends its sending after the bytes
    std::optional<std::string> answer;  // none: closed unanswered
  };
  // The bytes past the limit are still unread when the work is done: they are read away before
  // the close, so that the answer is not lost to a reset.
  const std::string full = "GET /" + std::string(4000, 'x');
  const std::vector<Case> cases = {
      {"cut at the limit", full, false, "full:" + full.substr(0, 64)},
      {"half-closed before its blank line", "GET /b HTTP/1.1\r\n", true, "ended:GET /b HTTP/1.1\r\n"},
      {"timed out after part of it", "GET /c HTTP/1.1\r\nHost: x", false, "late:GET /c HTTP/1.1\r\nHost: x"},
      {"declaring a body it cannot have", "POST /d HTTP/1.1\r\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send(c.sent));
    if (c.finish) peer.finish_sending();
    if (!c.answer) {
      EXPECT_TRUE(door_closed_unanswered(peer));
      continue;
    }
    auto reply = peer.read_reply(kDoorPatience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, *c.answer);
    EXPECT_TRUE(peer.closed(kDoorPatience)) << "the connection stayed open after a head that was not whole";
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(HttpDoor, WorkThatClosesAfterAWholeRequestFreesItsThreadAtOnceButReadsOutAClientStillSending) {
  Limits limits;
  limits.workers = 1;
  limits.linger = std::chrono::hours(1);  // a lingering close would hold the one worker past the peers' patience
  Rules rules;
  rules.busy = door_answer(503, "busy", true);
  DoorRig rig(limits, [](const Arrival&) {
    Work work;
    work.run = [](Exchange& exchange, std::string) {
      exchange.send("HTTP/1.1 200 X\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
      return false;
    };
    return Verdict::working(std::move(work));
  }, rules);
  // One request on a connection of its own: the answer's body, once the door has closed the
  // connection (so that its worker has ended when the answer was work).
  const auto ask = [&rig] {
    HttpPeer peer(rig.port());
    if (!peer.send("GET /a HTTP/1.1\r\n\r\n")) return std::string("unsent");
    auto reply = peer.read_reply(kDoorPatience);
    if (!reply) return std::string("unanswered");
    return peer.closed(kDoorPatience) ? reply->body : std::string("left open");
  };
  {
    SCOPED_TRACE("a whole request, nothing after it");
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send("GET /a HTTP/1.1\r\n\r\n"));
    auto reply = peer.read_reply(kDoorPatience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
    // The close is the work's end: the one worker is free for the next request at once.
    EXPECT_TRUE(peer.closed(kDoorPatience));
    EXPECT_EQ(ask(), "done") << "the door held its worker until the client closed";
  }
  {
    SCOPED_TRACE("bytes past the request: read away until the client ends");
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
    auto reply = peer.read_reply(kDoorPatience);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
    ASSERT_TRUE(peer.send("more"));
    peer.finish_sending();
    EXPECT_TRUE(peer.closed(kDoorPatience));
    // The worker ends once it has read the client's end, soon after the client sees the door's.
    const auto until = std::chrono::steady_clock::now() + kDoorPatience;
    std::string body;
    while ((body = ask()) == "busy" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(body, "done");
  }
}

TEST(HttpDoor, AConnectionCarriesAnswersAndWorkWithBoundedBodiesInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool holding_started = false;
  Limits limits;
  limits.body_bytes = 8;
  limits.workers = 1;
  limits.keep = 0ms;  // the one worker is free as soon as its work is done
  Rules rules;
  rules.busy = door_answer(503, "busy", true);
  rules.too_large = door_answer(413, "too large", true);
  DoorRig rig(limits, [&](const Arrival& arrival) {
    const std::string line = door_line(arrival.bytes);
    // "POST /task/N": work with a body of N bytes, answered with the body; "/hold" waits first.
    if (line.starts_with("POST /")) {
      const bool hold = line.starts_with("POST /hold/");
      Work work;
      work.body_bytes = std::stoull(line.substr(line.find('/', 6) + 1));
      work.run = [&, hold](Exchange& exchange, std::string body) {
        if (hold) {
          std::unique_lock held(mutex);
          holding_started = true;
          changed.notify_all();
          changed.wait(held, [&] { return released; });
        }
        return exchange.send(fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n\r\n{}", body.size() + 5, "work:" + body));
      };
      return Verdict::working(std::move(work));
    }
    return door_echo(arrival);
  }, rules);
  // The held work lets go before the door ends, whatever the checks found.
  auto release = [&] {
    std::lock_guard held(mutex);
    released = true;
    changed.notify_all();
  };
  std::shared_ptr<void> released_at_end(nullptr, [&](void*) { release(); });

  // Heads and bodies sent at once, in one piece: each is answered in turn on the one connection.
  HttpPeer peer(rig.port());
  ASSERT_TRUE(peer.send("GET /one HTTP/1.1\r\n\r\nPOST /task/5 HTTP/1.1\r\n\r\nhelloGET /two HTTP/1.1\r\n\r\n"));
  for (const std::string expected : {"whole GET /one HTTP/1.1", "work:hello", "whole GET /two HTTP/1.1"}) {
    auto reply = peer.read_reply(kDoorPatience);
    ASSERT_TRUE(reply) << expected;
    EXPECT_EQ(reply->body, expected);
  }
  // After its work the connection still carries requests.
  ASSERT_TRUE(peer.send("POST /task/3 HTTP/1.1\r\n\r\nabc"));
  EXPECT_EQ(peer.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "work:abc");

  // A body over the limit is refused on its head, before any of it is read.
  HttpPeer large(rig.port());
  ASSERT_TRUE(large.send("POST /task/9 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(large.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).status, 413);
  EXPECT_TRUE(large.closed(kDoorPatience));

  // One worker: while it holds, the next work is told the door is busy; answers from the door go on.
  // The worker is free again only once the work before has returned, which may come after its
  // answer arrived: until the held work has reached the worker, it may be told busy itself, and is
  // then sent again.
  std::optional<HttpPeer> holding;
  std::thread reading;
  std::optional<testkit::HttpReply> held_answer;
  bool answered_early = false;
  // Whatever the checks found, the held work lets go and its reader ends before they go away.
  std::shared_ptr<void> joined_at_end(nullptr, [&](void*) {
    release();
    if (reading.joinable()) reading.join();
  });
  for (int attempt = 0; attempt < 1'000; ++attempt) {
    holding.emplace(rig.port());
    ASSERT_TRUE(holding->send("POST /hold/0 HTTP/1.1\r\n\r\n"));
    answered_early = false;
    reading = std::thread([&] {
      auto reply = holding->read_reply(kDoorPatience);
      std::lock_guard held(mutex);
      held_answer = std::move(reply);
      answered_early = true;
      changed.notify_all();
    });
    std::unique_lock held(mutex);
    ASSERT_TRUE(changed.wait_for(held, kDoorPatience, [&] { return holding_started || answered_early; }));
    if (holding_started) break;
    held.unlock();
    reading.join();
    ASSERT_TRUE(held_answer);
    ASSERT_EQ(held_answer->body, "busy");
  }
  ASSERT_TRUE(holding_started);
  HttpPeer next(rig.port());
  ASSERT_TRUE(next.send("POST /task/0 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(next.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "busy");
  HttpPeer answered(rig.port());
  ASSERT_TRUE(answered.send("GET /three HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answered.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).status, 200);
  release();
  reading.join();
  ASSERT_TRUE(held_answer);
  EXPECT_EQ(held_answer->body, "work:");
}

TEST(HttpDoor, SilentConnectionsNeverPushOutAHeadThatBeganNorAConnectionBackFromWork) {
  Limits limits;
  limits.seats = 3;
  limits.keep = 0ms;  // a connection goes back to the door as soon as its work is done
  DoorRig rig(limits, [](const Arrival& arrival) {
    if (door_line(arrival.bytes).starts_with("POST /work")) {
      Work work;
      work.run = [](Exchange& exchange, std::string) { return exchange.send("HTTP/1.1 200 X\r\nContent-Length: 4\r\n\r\nwork"); };
      return Verdict::working(std::move(work));
    }
    return door_echo(arrival);
  });
  // The person's connection, back at the door after its work, and a head that has begun to arrive.
  HttpPeer own(rig.port());
  ASSERT_TRUE(own.send("POST /work HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(own.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "work");
  HttpPeer begun(rig.port());
  ASSERT_TRUE(begun.send("GET /begun HTTP/1.1\r\n"));
  // Ten times as many silent connections as there are seats.
  std::vector<std::unique_ptr<HttpPeer>> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(std::make_unique<HttpPeer>(rig.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // A request after them all: once it is answered, the door has taken every one before it.
  HttpPeer after(rig.port());
  ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(after.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /after HTTP/1.1");

  EXPECT_TRUE(door_closed_unanswered(*silent.front())) << "the oldest silent connection made room";
  ASSERT_TRUE(begun.send("\r\n"));
  EXPECT_EQ(begun.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /begun HTTP/1.1");
  ASSERT_TRUE(own.send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(own.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /again HTTP/1.1");

}

TEST(HttpDoor, HeadsThatBeganInEverySeatNeitherKeepANewcomerOutNorArePushedOutByIt) {
  Limits limits;
  limits.seats = 2;
  DoorRig rig(limits, door_echo);
  HttpPeer first(rig.port());
  HttpPeer second(rig.port());
  for (HttpPeer* peer : {&first, &second}) ASSERT_TRUE(peer->send("GET /held HTTP/1.1\r\n"));
  // A newcomer that has sent nothing yet keeps a seat of its own until its head comes: once a
  // request after it is answered, the door has taken it, and its head is still answered.
  HttpPeer newcomer(rig.port());
  HttpPeer probe(rig.port());
  for (HttpPeer* peer : {&probe, &newcomer}) {
    ASSERT_TRUE(peer->send("GET /new HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(peer->read_reply(kDoorPatience).value_or(testkit::HttpReply{}).status, 200);
  }
  for (HttpPeer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->send("\r\n"));
    EXPECT_EQ(peer->read_reply(kDoorPatience).value_or(testkit::HttpReply{}).status, 200);
  }
}

TEST(HttpDoor, HeadsThatBeganPushOutOnlyEachOtherNeverAConnectionThatHasNotSentYet) {
  Limits limits;
  limits.seats = 2;
  DoorRig rig(limits, door_echo, {}, true);
  // Before the door runs: the page's connection, which has not sent its head yet, and then more
  // heads that began (one partial line each) than there are seats. The door takes them in order.
  HttpPeer page(rig.port());
  std::vector<std::unique_ptr<HttpPeer>> begun;
  for (int i = 0; i < 6; ++i) {
    begun.push_back(std::make_unique<HttpPeer>(rig.port()));
    ASSERT_TRUE(begun.back()->send(fmt::format("GET /begun/{} HTTP/1.1\r\n", i)));
  }
  rig.start();
  // A request after them all: once it is answered, the door has taken every one before it.
  HttpPeer after(rig.port());
  ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(after.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /after HTTP/1.1");

  ASSERT_TRUE(page.send("GET /page HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(page.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /page HTTP/1.1")
      << "heads that began pushed out a connection that had not sent yet";
  // The oldest heads that began made room for the later ones; the newest are still answered.
  EXPECT_TRUE(door_closed_unanswered(*begun.front()));
  for (std::size_t i = begun.size() - 2; i < begun.size(); ++i) {
    ASSERT_TRUE(begun[i]->send("\r\n"));
    EXPECT_EQ(begun[i]->read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, fmt::format("whole GET /begun/{} HTTP/1.1", i));
  }
}

TEST(HttpDoor, ALargeAnswerThatIsNotTakenHoldsUpNoOtherHead) {
  const auto large = std::make_shared<const std::string>(std::string(std::size_t{32} << 20, 'f'));
  // The large answer waits to be taken while the others are served: on a busy machine that takes
  // longer than the usual time an answer may wait.
  Limits patient;
  patient.head_time = kDoorPatience;
  DoorRig rig(patient, [&](const Arrival& arrival) {
    if (door_line(arrival.bytes).starts_with("GET /large")) {
      Answer answer;
      answer.head = fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n\r\n", large->size());
      answer.body = large;
      answer.close = false;
      return Verdict::answering(std::move(answer));
    }
    return door_echo(arrival);
  });
  HttpPeer slow(rig.port());
  ASSERT_TRUE(slow.send("GET /large HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    HttpPeer quick(rig.port());
    ASSERT_TRUE(quick.send("GET /small HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(quick.read_reply(kDoorPatience).value_or(testkit::HttpReply{}).body, "whole GET /small HTTP/1.1");
  }
  auto whole = slow.read_reply(kDoorPatience);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), large->size());
}

TEST(HttpDoor, ARunEndsOnItsLastAnswerAtItsDeadlineOrWhenStoppedAndClosesItsListener) {
  auto judge = [](const Arrival& arrival) {
    if (door_line(arrival.bytes).starts_with("GET /last")) return Verdict::answering(door_answer(200, "last", true), true);
    return Verdict::answering(door_answer(404, "", true));
  };
  // Each door owns a listener of its own; once the run has ended nothing listens on its port.
  struct Opened {
    std::unique_ptr<Door> door;
    std::uint16_t port = 0;
  };
  auto open_door = [&]() -> Opened {
    auto listener = listen_loopback(0, 8);
    if (!listener) {
      ADD_FAILURE() << "no listener: errno " << listener.error();
      return {};
    }
    const std::uint16_t port = listener->port;
    auto door = Door::open(std::move(listener->fd), {}, {}, judge);
    if (!door) {
      ADD_FAILURE() << door.error();
      return {};
    }
    return {std::move(*door), port};
  };
  {
    Opened opened = open_door();
    ASSERT_TRUE(opened.door);
    const std::uint16_t port = opened.port;
    std::thread client([port] {
      for (const char* target : {"/other", "/last"}) {
        HttpPeer peer(port);
        peer.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", target));
        peer.read_reply(kDoorPatience);
      }
    });
    EXPECT_EQ(opened.door->run(Clock::now() + kDoorPatience).why, RunEnd::Why::Last);
    client.join();
    EXPECT_EQ(testkit::loopback_exchange(port, ""), "connect failed") << "the listener is still open";
  }
  {
    Opened opened = open_door();
    ASSERT_TRUE(opened.door);
    EXPECT_EQ(opened.door->run(Clock::now() + 100ms).why, RunEnd::Why::Deadline);
    EXPECT_EQ(testkit::loopback_exchange(opened.port, ""), "connect failed") << "the listener is still open";
  }
  {
    Opened opened = open_door();
    ASSERT_TRUE(opened.door);
    opened.door->stop();
    EXPECT_EQ(opened.door->run().why, RunEnd::Why::Stopped);
    EXPECT_EQ(testkit::loopback_exchange(opened.port, ""), "connect failed") << "the listener is still open";
  }
}

}  // namespace
}  // namespace noxel_core::http_door
