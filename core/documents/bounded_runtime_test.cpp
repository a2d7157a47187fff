#include "documents/bounded_runtime.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "documents/deck.hpp"
#include "documents/deck_library.hpp"

namespace noxel_core::office_export {
namespace {

using namespace std::chrono_literals;
using Job = BoundedRuntime::Job;

std::unique_ptr<BoundedRuntime> engine(RuntimeLimits limits = {}, EngineClock clock = {}) {
  auto made = BoundedRuntime::make(limits, std::move(clock));
  EXPECT_NE(made, nullptr);
  EXPECT_TRUE(made->make_context());
  return made;
}

// Runs jobs until the queue is empty; gives how many ran.
int drain(BoundedRuntime& runtime) {
  int turns = 0;
  while (runtime.run_one_job() != Job::none) ++turns;
  return turns;
}

TEST(BoundedRuntime, PreludeTimersBecomeJobsThatRunOneAtATime) {
  auto js = engine();
  ASSERT_TRUE(js->evaluate(kEnginePrelude, "prelude.js"));
  ASSERT_TRUE(js->evaluate(
      "console.log('x'); console.warn('y'); console.error('z');"
      "globalThis.seen = [String(window === globalThis)];"
      "setTimeout((a, b) => seen.push(a + b), 60000, 'a', 'b');"
      "clearTimeout(0);"
      "setImmediate((c) => seen.push(c), 'c');"
      "globalThis.read = () => seen.join(',');",
      "call.js"));
  ASSERT_TRUE(js->evaluate("globalThis.before = read();", "peek.js"));
  EXPECT_EQ(js->global_string("before").value(), "true");  // nothing ran before the queue turned

  EXPECT_EQ(js->run_one_job(), Job::ran);  // one continuation per turn: the timer's, not yet the other
  ASSERT_TRUE(js->evaluate("globalThis.after_one = read();", "peek.js"));
  EXPECT_EQ(js->global_string("after_one").value(), "true,ab");

  drain(*js);
  ASSERT_TRUE(js->evaluate("globalThis.after_all = read();", "peek.js"));
  EXPECT_EQ(js->global_string("after_all").value(), "true,ab,c");
  EXPECT_EQ(js->run_one_job(), Job::none);
}

// TextEncoder writes what browsers write: UTF-8, a surrogate pair as one four-byte character and a
// lone surrogate as U+FFFD. The encoded bytes are read back as "0x.." numbers joined by spaces.
TEST(BoundedRuntime, PreludeTextEncoderWritesUtf8) {
  auto js = engine();
  ASSERT_TRUE(js->evaluate(kEnginePrelude, "prelude.js"));
  ASSERT_TRUE(js->evaluate(
      "globalThis.hex = (t) => Array.from(new TextEncoder().encode(t), (b) => b.toString(16)).join(' ');"
      "globalThis.hidden = typeof __utf8Bytes + ',' + new TextEncoder().encoding + ',' +"
      " (new TextEncoder().encode() instanceof Uint8Array);",
      "encoder.js"));
  EXPECT_EQ(js->global_string("hidden").value(), "undefined,utf-8,true");
  struct EncodeCase {
    const char* script;  // a JavaScript string literal
    const char* bytes;
  };
  const EncodeCase cases[] = {
      {"''", ""},
      {"'A\\0z'", "41 0 7a"},
      {"'\\u00e9\\u65e5'", "c3 a9 e6 97 a5"},
      {"'\\ud834\\udd1e'", "f0 9d 84 9e"},               // a pair: U+1D11E
      {"'a\\ud834b'", "61 ef bf bd 62"},                   // a lone high surrogate
      {"'\\udd1e'", "ef bf bd"},                           // a lone low surrogate at the end
      {"'\\udd1e\\ud834'", "ef bf bd ef bf bd"},         // a pair in the wrong order
      {"12", "31 32"},                                       // anything else as its text
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(js->evaluate(std::string("globalThis.out = hex(") + c.script + ");", "case.js")) << c.script;
    EXPECT_EQ(js->global_string("out").value(), c.bytes) << c.script;
  }
}

// NativeBytes: raw DEFLATE that inflates back to its input, the ZIP checksum of a view into a
// larger buffer, base64, the empty cases, and refusals of what is not bytes or not a level.
TEST(BoundedRuntime, PreludeNativeBytes) {
  auto js = engine();
  ASSERT_TRUE(js->evaluate(kEnginePrelude, "prelude.js"));
  ASSERT_TRUE(js->evaluate(
      "const text = 'Fernhive packs decks. '.repeat(300);"
      "const bytes = new TextEncoder().encode(text);"
      "globalThis.text = text;"
      "globalThis.packed = NativeBytes.base64(NativeBytes.deflateRaw(bytes, 2));"
      "globalThis.same = String(NativeBytes.base64(NativeBytes.deflateRaw(bytes.buffer, 2)) === packed);"
      "globalThis.crc = String(NativeBytes.crc32(new TextEncoder().encode('xx123456789').subarray(2)));"
      "globalThis.empty = [NativeBytes.base64(NativeBytes.deflateRaw(new Uint8Array(0), 2)),"
      " NativeBytes.crc32(new Uint8Array(0)), NativeBytes.base64(new Uint8Array(0)),"
      " NativeBytes.base64(new TextEncoder().encode('Man'))].join(',');"
      "globalThis.refused = [() => NativeBytes.crc32('text'), () => NativeBytes.base64(new Uint16Array(2)),"
      " () => NativeBytes.deflateRaw(), () => NativeBytes.deflateRaw(new Uint8Array(1), 10)]"
      " .map((f) => { try { f(); return 'none'; } catch (e) { return e.name; } }).join(',');"
      "globalThis.hidden = [typeof __deflateRaw, typeof __crc32, typeof __base64, Object.isFrozen(NativeBytes)].join(',');",
      "bytes.js"));
  EXPECT_EQ(js->global_string("same").value(), "true");
  EXPECT_EQ(js->global_string("crc").value(), "3421780262");  // 0xCBF43926, the CRC-32 check value
  EXPECT_EQ(js->global_string("empty").value(), "AwA=,0,,TWFu");
  EXPECT_EQ(js->global_string("refused").value(), "TypeError,TypeError,TypeError,RangeError");
  EXPECT_EQ(js->global_string("hidden").value(), "undefined,undefined,undefined,true");

  const std::optional<std::string> deflated = decode_base64(js->global_string("packed").value().value_or(""));
  ASSERT_TRUE(deflated);
  const std::string text = js->global_string("text").value().value_or("");
  EXPECT_LT(deflated->size(), text.size() / 10);
  std::string inflated(text.size() + 1, '\0');
  z_stream stream{};
  ASSERT_EQ(::inflateInit2(&stream, -15), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated->data()));
  stream.avail_in = static_cast<uInt>(deflated->size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(::inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflated.resize(stream.total_out);
  ::inflateEnd(&stream);
  EXPECT_EQ(inflated, text);
}

// Bytecode compiled once runs in other runtimes as the script itself would, and a script that does
// not compile gives no bytecode.
TEST(BoundedRuntime, CompiledScriptsRunInAnyRuntime) {
  const auto bytecode = BoundedRuntime::compile(
      "globalThis.total = (globalThis.total || 0) + [1, 2, 3].reduce((a, b) => a + b, 0);"
      "globalThis.word = 'caf\\u00e9';",
      "compiled.js");
  ASSERT_TRUE(bytecode);
  for (int run = 0; run < 2; ++run) {
    auto js = engine();
    ASSERT_TRUE(js->run_compiled(*bytecode));
    ASSERT_TRUE(js->run_compiled(*bytecode));
    ASSERT_TRUE(js->evaluate("globalThis.seen = String(total) + ' ' + word;", "peek.js"));
    EXPECT_EQ(js->global_string("seen").value(), "12 caf\xC3\xA9");
  }
  EXPECT_FALSE(BoundedRuntime::compile("globalThis.x = ;", "broken.js"));
  EXPECT_FALSE(BoundedRuntime::compile("undeclared = 1; with (x) {}", "sloppy.js"));  // strict mode

  const auto throws = BoundedRuntime::compile("throw new Error('no');", "throws.js");
  ASSERT_TRUE(throws);  // compiling runs nothing
  EXPECT_FALSE(engine()->run_compiled(*throws));
  // A runtime without a context runs nothing.
  auto bare = BoundedRuntime::make({});
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->run_compiled(*bytecode));
}

TEST(BoundedRuntime, ScriptsRunInStrictMode) {
  auto js = engine();
  EXPECT_FALSE(js->evaluate("outputBase64 = 'x';", "bare.js"));  // an undeclared name throws
  EXPECT_EQ(js->global_string("outputBase64").value(), std::nullopt);
  EXPECT_TRUE(js->evaluate("globalThis.outputBase64 = 'x';", "global.js"));
  EXPECT_EQ(js->global_string("outputBase64").value(), "x");
}

TEST(BoundedRuntime, GlobalsAreReadByType) {
  auto js = engine();
  ASSERT_TRUE(js->evaluate("globalThis.flag = true; globalThis.off = false; globalThis.text = 'a\\u00e9\\0b';"
                           "globalThis.number = 1; globalThis.nothing = null;",
                           "globals.js"));
  EXPECT_EQ(js->global_bool("flag").value(), true);
  EXPECT_EQ(js->global_bool("off").value(), false);
  EXPECT_EQ(js->global_bool("missing").value(), std::nullopt);
  EXPECT_EQ(js->global_string("text").value(), std::string("a\xC3\xA9\0b", 5));
  EXPECT_EQ(js->global_string("missing").value(), std::nullopt);
  for (const char* wrong : {"number", "nothing", "text"}) {
    EXPECT_FALSE(js->global_bool(wrong).has_value()) << wrong;
  }
  for (const char* wrong : {"number", "nothing", "flag"}) {
    EXPECT_FALSE(js->global_string(wrong).has_value()) << wrong;
  }

  ASSERT_TRUE(js->set_global_string("inputJson", std::string("{\"t\":\"\xE2\x80\x94\"}")));
  ASSERT_TRUE(js->evaluate("globalThis.t = JSON.parse(inputJson).t;", "parse.js"));
  EXPECT_EQ(js->global_string("t").value(), "\xE2\x80\x94");
}

TEST(BoundedRuntime, MemoryAndStackLimitsStopAScriptWithoutEndingTheProgram) {
  RuntimeLimits small;
  small.memory_bytes = 8u << 20;
  auto js = engine(small);
  EXPECT_FALSE(js->evaluate("globalThis.big = 'x'.repeat(1 << 20).repeat(16);", "memory.js"));
  EXPECT_TRUE(js->evaluate("globalThis.small = 'x'.repeat(1 << 10);", "small.js"));

  // Many small blocks stop at the limit as one large one does, and leave the runtime usable.
  EXPECT_FALSE(js->evaluate("(() => { const many = []; for (;;) many.push({n: many.length}); })();",
                            "small_blocks.js"));
  EXPECT_TRUE(js->evaluate("globalThis.after = String(1 + 1);", "after.js"));
  EXPECT_EQ(js->global_string("after").value(), "2");

  auto deep = engine();
  EXPECT_FALSE(deep->evaluate("function down(n) { return down(n + 1) + 1; } down(0);", "stack.js"));
  EXPECT_TRUE(deep->evaluate("function five(n) { return n ? five(n - 1) + 1 : 0; } globalThis.r = String(five(5));",
                             "shallow.js"));
  EXPECT_EQ(deep->global_string("r").value(), "5");
}

TEST(BoundedRuntime, BlocksOfEverySizeKeepWhatWasWrittenInThem) {
  // Strings grown a character at a time across every small size and past them, arrays grown an
  // element at a time, and half of them dropped and made again: every block keeps its contents.
  auto js = engine();
  ASSERT_TRUE(js->evaluate(R"(
    const texts = [];
    const arrays = [];
    const make = (n) => {
      let text = "";
      for (let i = 0; i < n; ++i) text += String.fromCharCode(97 + (i + n) % 26);
      const array = [];
      for (let i = 0; i < n; ++i) array.push({i, n});
      return [text, array];
    };
    for (let n = 1; n <= 3000; n += 13) { const [t, a] = make(n); texts.push(t); arrays.push(a); }
    for (let k = 0; k < texts.length; k += 2) { const [t, a] = make(texts[k].length); texts[k] = t; arrays[k] = a; }
    let sum = 0;
    texts.forEach((t, k) => {
      for (let i = 0; i < t.length; ++i) sum += t.charCodeAt(i) * (i % 7 + 1);
      arrays[k].forEach((e) => { sum += e.i + (e.n === t.length ? 0 : 1e9); });
    });
    globalThis.sum = String(sum);
  )", "blocks.js"));
  long long expected = 0;
  for (int n = 1; n <= 3000; n += 13) {
    for (int i = 0; i < n; ++i) expected += (97 + (i + n) % 26) * (i % 7 + 1);
    expected += static_cast<long long>(n) * (n - 1) / 2;
  }
  EXPECT_EQ(js->global_string("sum").value(), std::to_string(expected));
}

// A clock that stands still until it is told to jump.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  EngineClock reader() const {
    return [now = now] { return *now; };
  }
};

TEST(BoundedRuntime, DeadlineInterruptsBusyScriptsAndJobs) {
  FakeClock clock;
  RuntimeLimits limits;
  auto js = engine(limits, clock.reader());
  EXPECT_EQ(js->deadline(), *clock.now + 30s);
  ASSERT_TRUE(js->evaluate("globalThis.count = 0; for (let i = 0; i < 100000; ++i) count++;", "short.js"));
  EXPECT_FALSE(js->interrupted());

  ASSERT_TRUE(js->evaluate("(async () => { for (;;) await null; })();"
                           "Promise.resolve().then(() => { for (;;) {} });",
                           "busy.js"));
  *clock.now += 30s;  // exactly at the deadline: not past it yet
  EXPECT_EQ(js->run_one_job(), Job::ran);  // the await chain's first step
  *clock.now += 1ms;
  // The busy loop is stopped; the engine turns the stop into a rejection of the continuation's
  // promise, so the job itself ends normally.
  EXPECT_EQ(js->run_one_job(), Job::ran);
  EXPECT_TRUE(js->interrupted());
  // Script code cannot catch the stop.
  EXPECT_FALSE(js->evaluate("try { for (;;) {} } catch (e) { globalThis.caught = true; }", "catch.js"));
  EXPECT_EQ(js->global_bool("caught").value(), std::nullopt);
}

TEST(BoundedRuntime, EndlessAwaitChainAlwaysHasAJob) {
  auto js = engine();
  ASSERT_TRUE(js->evaluate("(async () => { for (;;) await null; })();", "chain.js"));
  for (int turn = 0; turn < 1000; ++turn) ASSERT_EQ(js->run_one_job(), Job::ran);
  EXPECT_FALSE(js->interrupted());
}

TEST(DeckLibrary, IsBothMinifiedBuildsEachEndedByALineFeed) {
  const std::string_view text = deck_library::text();
  EXPECT_EQ(text.size(), 368'793u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("/*!\n\nJSZip v3.10.2 "));
  EXPECT_NE(text.find(");\n/* PptxGenJS 4.0.1 "), std::string_view::npos);
}

TEST(DeckLibrary, DefinesJSZipAndPptxGenJSAfterThePrelude) {
  const auto bytecode = BoundedRuntime::compile(deck_library::text(), "library.js");
  ASSERT_TRUE(bytecode);
  for (const bool compiled : {false, true}) {
    auto js = engine();
    ASSERT_TRUE(js->evaluate(kEnginePrelude, "prelude.js"));
    ASSERT_TRUE(compiled ? js->run_compiled(*bytecode) : js->evaluate(deck_library::text(), "library.js"));
    ASSERT_TRUE(js->evaluate("globalThis.kinds = typeof JSZip + ',' + typeof PptxGenJS;", "kinds.js"));
    EXPECT_EQ(js->global_string("kinds").value(), "function,function") << compiled;
  }
}

}  // namespace
}  // namespace noxel_core::office_export
