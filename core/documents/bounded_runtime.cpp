/*
 * Runs JavaScript in a QuickJS runtime held to memory, stack and time limits, and turns engine
 * failures into false, empty or error results. `make` creates the runtime and fixes the deadline,
 * `make_context` adds the global object and the native functions, and the methods that run scripts
 * or touch globals refuse until that is done. The prelude has to be evaluated before any script
 * that needs timers, TextEncoder or NativeBytes. The methods share one State, whose address the
 * interrupt handler holds. An engine value obtained here is released once unless a call takes it
 * over, and a pending exception is dropped before control returns to the C++ caller, whereas the
 * native functions leave theirs pending for the script.
 */
#include "documents/bounded_runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <zlib.h>

#include "documents/engine_heap.hpp"
#include "util/hash.hpp"

extern "C" {
#include "quickjs.h"
}

namespace noxel_core::office_export {

// The two wrapper functions receive the natives as arguments and then delete the globals, so
// afterwards the natives are reachable through these closures alone. The prelude therefore runs
// after `make_context` and once per context: a second run would find the globals gone and build a
// TextEncoder and NativeBytes around undefined. `deflateRaw` wraps the native's ArrayBuffer in a
// Uint8Array, while `crc32` and `base64` are exposed directly because they return a number and a
// string.
const std::string_view kEnginePrelude =
    "var window=globalThis;"
    "globalThis.console={log(){},warn(){},error(){}};"
    "globalThis.setImmediate=function(f,...a){Promise.resolve().then(()=>f(...a));};"
    "globalThis.setTimeout=function(f,d,...a){setImmediate(f,...a);};"
    "globalThis.clearTimeout=function(){};"
    "(function(toBytes){delete globalThis.__utf8Bytes;"
    "globalThis.TextEncoder=class TextEncoder{get encoding(){return\"utf-8\";}"
    "encode(text=\"\"){return new Uint8Array(toBytes(String(text)));}};})(globalThis.__utf8Bytes);"
    "(function(deflate,crc32,base64){delete globalThis.__deflateRaw;delete globalThis.__crc32;"
    "delete globalThis.__base64;globalThis.NativeBytes=Object.freeze({"
    "deflateRaw(bytes,level){return new Uint8Array(deflate(bytes,level));},crc32,base64});})"
    "(globalThis.__deflateRaw,globalThis.__crc32,globalThis.__base64);\n";

struct BoundedRuntime::State {
  // Declared first, so that it is dropped last: the runtime's every block lies in it.
  EngineHeap heap;
  EngineClock clock;
  std::chrono::steady_clock::time_point deadline;
  bool interrupted = false;
  // Both handles are raw: ~BoundedRuntime frees them, not State. `make` can drop a State on
  // failure because `runtime` is then still null.
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
};

namespace {

// Called by the engine while it runs script code; a non-zero answer stops the script.
int past_deadline(JSRuntime*, void* opaque) {
  auto* state = static_cast<BoundedRuntime::State*>(opaque);
  // The comparison is strict, so a script still runs at exactly the deadline and is stopped at the
  // first check after it.
  if (state->clock() > state->deadline) {
    state->interrupted = true;
    return 1;
  }
  return 0;
}

}  // namespace

// On failure no BoundedRuntime is built, so the destructor never sees a null runtime.
std::unique_ptr<BoundedRuntime> BoundedRuntime::make(const RuntimeLimits& limits, EngineClock clock) {
  auto state = std::make_unique<State>();
  state->clock = clock ? std::move(clock) : EngineClock([] { return std::chrono::steady_clock::now(); });
  state->runtime = JS_NewRuntime2(&EngineHeap::functions(), &state->heap);
  if (state->runtime == nullptr) return nullptr;
  JS_SetMemoryLimit(state->runtime, limits.memory_bytes);
  JS_SetMaxStackSize(state->runtime, limits.stack_bytes);
  // The deadline is fixed once, after the engine exists, so creating the engine costs the script
  // no time. Every later script and job draws on this same allowance: with 30 s, a script that
  // takes 20 s leaves 10 s for the rest, including any pause between calls.
  state->deadline = state->clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.time);
  // The handler keeps this plain pointer. Moving the unique_ptr into the object below leaves the
  // State where it is, so the pointer stays valid; holding State by value would break it.
  JS_SetInterruptHandler(state->runtime, past_deadline, state.get());
  return std::unique_ptr<BoundedRuntime>(new BoundedRuntime(std::move(state)));
}

BoundedRuntime::BoundedRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}

BoundedRuntime::~BoundedRuntime() {
  // The context belongs to the runtime and has to go first. Both go while `state_`, and with it
  // the heap their blocks lie in, still exists.
  if (state_->context != nullptr) JS_FreeContext(state_->context);
  JS_FreeRuntime(state_->runtime);
}

namespace {

// TextEncoder's encode: the text as UTF-8 bytes in a new ArrayBuffer. The engine writes a lone
// surrogate as the three bytes of its code point (ED A0..BF xx, which UTF-8 never holds); each
// becomes U+FFFD (EF BF BD), as TextEncoder writes it.
JSValue utf8_bytes(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(context, &length, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (text == nullptr) return JS_EXCEPTION;
  // The bytes are copied into a buffer of their own, so the engine's string can be released at
  // once and the repair below can edit in place.
  JSValue buffer = JS_NewArrayBufferCopy(context, reinterpret_cast<const std::uint8_t*>(text), length);
  JS_FreeCString(context, text);
  std::size_t size = 0;
  std::uint8_t* bytes = JS_IsException(buffer) ? nullptr : JS_GetArrayBuffer(context, &size, buffer);
  // Valid UTF-8 follows ED with 80..9F, so a second byte of A0 or more marks a surrogate, and ED
  // cannot be a continuation byte, so a match starts a character. A lone U+D834 arrives as ED A0
  // B4 and leaves as EF BF BD. Both forms take three bytes, so the length stays the same, and `i +
  // 2 < size` keeps all three inside the buffer.
  for (std::size_t i = 0; bytes != nullptr && i + 2 < size; ++i) {
    if (bytes[i] == 0xED && bytes[i + 1] >= 0xA0) {
      bytes[i] = 0xEF;
      bytes[i + 1] = 0xBF;
      bytes[i + 2] = 0xBD;
      i += 2;
    }
  }
  return buffer;
}

// The bytes of a Uint8Array (or any byte-sized typed array) or an ArrayBuffer; nothing, with a
// TypeError pending, for anything else.
std::optional<std::span<const std::uint8_t>> byte_view(JSContext* context, JSValueConst value) {
  std::size_t size = 0;
  if (JS_IsObject(value)) {
    if (const std::uint8_t* data = JS_GetArrayBuffer(context, &size, value)) return std::span(data, size);
    JS_FreeValue(context, JS_GetException(context));  // not an ArrayBuffer: perhaps a typed array
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t element = 0;
    JSValue buffer = JS_GetTypedArrayBuffer(context, value, &offset, &length, &element);
    if (JS_IsException(buffer)) {
      JS_FreeValue(context, JS_GetException(context));
    } else {
      const std::uint8_t* data = JS_GetArrayBuffer(context, &size, buffer);
      // This gives up just the extra reference obtained above; the typed array itself still holds
      // the buffer, so `data` stays valid.
      JS_FreeValue(context, buffer);
      // The view may cover part of a larger buffer. For an 11-byte buffer seen through
      // subarray(2), offset is 2 and length 9, so the span starts at the third byte. An element
      // size other than 1, as in a Uint16Array, falls through to the TypeError.
      if (data != nullptr && element == 1 && offset + length <= size) return std::span(data + offset, length);
      if (data == nullptr) JS_FreeValue(context, JS_GetException(context));
    }
  }
  JS_ThrowTypeError(context, "bytes expected (a Uint8Array or an ArrayBuffer)");
  return std::nullopt;
}

// NativeBytes.deflateRaw(bytes, level): the bytes as raw DEFLATE (no zlib header or trailer) at
// `level` (0 to 9, or -1 for zlib's default), in a new ArrayBuffer. The same input and level give
// the same bytes as any compressor that follows zlib's algorithm, as the script libraries' own does.
JSValue native_deflate_raw(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  const auto bytes = byte_view(context, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!bytes) return JS_EXCEPTION;
  std::int32_t level = Z_DEFAULT_COMPRESSION;
  // A missing or undefined level keeps zlib's default. Any other value goes through JavaScript's
  // integer conversion, so 2.7 counts as 2, and a conversion that throws leaves its own exception
  // pending.
  if (argc > 1 && !JS_IsUndefined(argv[1]) && JS_ToInt32(context, &level, argv[1]) != 0) return JS_EXCEPTION;
  if (level < -1 || level > 9) return JS_ThrowRangeError(context, "the DEFLATE level is -1 or 0 to 9");
  // zlib counts its input in a 32-bit field, so a larger size would be cut short by the cast
  // below.
  if (bytes->size() > 0xFFFF'FFFFu) return JS_ThrowRangeError(context, "too many bytes to deflate at once");
  z_stream stream{};
  // The negative window size asks for raw DEFLATE with a 32 KiB window; a positive 15 would add
  // the zlib header and trailer.
  if (::deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return JS_ThrowOutOfMemory(context);
  // deflateBound sizes the output for a single Z_FINISH call, which is why there is no loop. The
  // bound is usually larger than the result, so only the `written` bytes are handed back; empty
  // input at level 2 gives the two bytes 03 00.
  std::string out(::deflateBound(&stream, static_cast<uLong>(bytes->size())), '\0');
  stream.next_in = const_cast<Bytef*>(bytes->data());
  stream.avail_in = static_cast<uInt>(bytes->size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = ::deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  ::deflateEnd(&stream);
  // The stream has already been released, so this path needs no clean-up of its own.
  if (done != Z_STREAM_END) return JS_ThrowInternalError(context, "DEFLATE failed");
  return JS_NewArrayBufferCopy(context, reinterpret_cast<const std::uint8_t*>(out.data()), written);
}

// NativeBytes.crc32(bytes): the bytes' CRC-32 (the ZIP checksum) as an unsigned number.
JSValue native_crc32(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  const auto bytes = byte_view(context, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!bytes) return JS_EXCEPTION;
  // This call yields the starting value, 0, which is also the result for empty input.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (std::size_t at = 0; at < bytes->size();) {  // zlib takes at most 4 GiB at a time
    // Each part continues from the checksum so far, so the split does not change the result. 2.5
    // GiB is read as 1, 1 and 0.5 GiB.
    const std::size_t part = std::min<std::size_t>(bytes->size() - at, 1u << 30);
    crc = ::crc32(crc, bytes->data() + at, static_cast<uInt>(part));
    at += part;
  }
  // A 64-bit integer keeps checksums with the top bit set positive: 0xCBF43926 is 3421780262, but
  // would be -873187034 as a signed 32-bit number.
  return JS_NewInt64(context, static_cast<std::int64_t>(crc));
}

// NativeBytes.base64(bytes): the bytes in standard base64 with padding.
JSValue native_base64(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  const auto bytes = byte_view(context, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!bytes) return JS_EXCEPTION;
  const std::string text =
      hash::base64(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return JS_NewStringLen(context, text.data(), text.size());
}

// The native halves of the prelude's TextEncoder and NativeBytes, set as global functions without
// running any script (so making a context reads no clock); the prelude takes them and removes the
// globals.
bool define_natives(JSContext* context) {
  struct Native {
    const char* name;
    JSCFunction* function;
    int arguments;
  };
  // The names have to match those the prelude reads and deletes. The number is the argument count
  // the engine is told; the functions still check argc themselves.
  static constexpr Native kNatives[] = {
      {"__utf8Bytes", utf8_bytes, 1},
      {"__deflateRaw", native_deflate_raw, 2},
      {"__crc32", native_crc32, 1},
      {"__base64", native_base64, 1},
  };
  JSValue global = JS_GetGlobalObject(context);
  bool ok = true;
  for (const Native& native : kNatives) {
    JSValue function = JS_NewCFunction(context, native.function, native.name, native.arguments);
    // Setting the property takes over `function` even when it fails, so it is not freed here. The
    // short circuit keeps an exception value from being stored as a global.
    ok = !JS_IsException(function) && JS_SetPropertyStr(context, global, native.name, function) >= 0;
    if (!ok) break;
  }
  JS_FreeValue(context, global);
  if (!ok) JS_FreeValue(context, JS_GetException(context));
  return ok;
}

}  // namespace

bool BoundedRuntime::make_context() {
  // A second call keeps the existing context and its globals.
  if (state_->context != nullptr) return true;
  state_->context = JS_NewContext(state_->runtime);
  if (state_->context == nullptr) return false;
  if (!define_natives(state_->context)) {
    JS_FreeContext(state_->context);
    // Back to null, so that the destructor does not free it twice, the other methods go on
    // refusing, and a later call may try again.
    state_->context = nullptr;
    return false;
  }
  return true;
}

// Promise continuations that the script queues are not run here; they wait for `run_one_job`. The
// script's own result value is discarded.
bool BoundedRuntime::evaluate(std::string_view script, const char* file_name) {
  if (state_->context == nullptr) return false;
  const std::string text(script);  // the engine reads up to a terminating zero byte
  JSValue result = JS_Eval(state_->context, text.c_str(), text.size(), file_name,
                           JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const bool threw = JS_IsException(result);
  JS_FreeValue(state_->context, result);
  // Fetching the exception also clears it from the context, which leaves the runtime usable for
  // the next script.
  if (threw) JS_FreeValue(state_->context, JS_GetException(state_->context));
  return !threw;
}

std::optional<std::string> BoundedRuntime::compile(std::string_view script, const char* file_name,
                                                   const RuntimeLimits& limits) {
  auto engine = make(limits);
  if (engine == nullptr || !engine->make_context()) return std::nullopt;
  JSContext* context = engine->state_->context;
  const std::string text(script);  // the engine reads up to a terminating zero byte
  // With the compile-only flag the engine returns the compiled function instead of running it, so
  // a script that would throw at run time still yields bytecode.
  JSValue compiled = JS_Eval(context, text.c_str(), text.size(), file_name,
                             JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) {
    JS_FreeValue(context, JS_GetException(context));
    return std::nullopt;
  }
  std::size_t size = 0;
  std::uint8_t* bytes = JS_WriteObject(context, &size, compiled, JS_WRITE_OBJ_BYTECODE);
  JS_FreeValue(context, compiled);
  if (bytes == nullptr) {
    JS_FreeValue(context, JS_GetException(context));
    return std::nullopt;
  }
  // The bytes live in this temporary engine's memory, so they are copied out and freed before
  // `engine` goes at the end of the function.
  std::string out(reinterpret_cast<const char*>(bytes), size);
  js_free(context, bytes);
  return out;
}

bool BoundedRuntime::run_compiled(std::string_view bytecode) {
  if (state_->context == nullptr) return false;
  JSContext* context = state_->context;
  JSValue function = JS_ReadObject(context, reinterpret_cast<const std::uint8_t*>(bytecode.data()), bytecode.size(),
                                   JS_READ_OBJ_BYTECODE);
  // A failed read passes its exception on as the result, so both kinds of failure share the
  // clean-up below.
  JSValue result = JS_IsException(function) ? function : JS_EvalFunction(context, function);  // takes `function`
  const bool threw = JS_IsException(result);
  JS_FreeValue(context, result);
  if (threw) JS_FreeValue(context, JS_GetException(context));
  return !threw;
}

bool BoundedRuntime::set_global_string(const char* name, std::string_view value) {
  if (state_->context == nullptr) return false;
  // The length is explicit, so a zero byte inside `value` does not end the string.
  JSValue text = JS_NewStringLen(state_->context, value.data(), value.size());
  if (JS_IsException(text)) {
    JS_FreeValue(state_->context, JS_GetException(state_->context));
    return false;
  }
  JSValue global = JS_GetGlobalObject(state_->context);
  const int set = JS_SetPropertyStr(state_->context, global, name, text);  // takes `text`
  JS_FreeValue(state_->context, global);
  if (set < 0) {
    JS_FreeValue(state_->context, JS_GetException(state_->context));
    return false;
  }
  return true;
}

namespace {

// This one message also covers a missing context and a read that threw, so callers cannot tell
// those from a value of another type.
constexpr std::string_view kWrongType = "wrong type";

// The global `name`, owned by the caller; an exception value when it cannot be read.
JSValue read_global(JSContext* context, const char* name) {
  JSValue global = JS_GetGlobalObject(context);
  JSValue value = JS_GetPropertyStr(context, global, name);
  JS_FreeValue(context, global);
  return value;
}

}  // namespace

Result<std::optional<bool>> BoundedRuntime::global_bool(const char* name) {
  if (state_->context == nullptr) return fail(std::string(kWrongType));
  JSValue value = read_global(state_->context, name);
  // The answer starts as the error, and the branches for undefined and for a boolean replace it. A
  // null or a number matches no branch and stays an error; no truthiness conversion is applied.
  Result<std::optional<bool>> out = fail(std::string(kWrongType));
  if (JS_IsUndefined(value)) {
    out = std::optional<bool>();
  } else if (JS_IsBool(value)) {
    out = std::optional<bool>(JS_ToBool(state_->context, value) == 1);
  } else if (JS_IsException(value)) {
    JS_FreeValue(state_->context, JS_GetException(state_->context));
  }
  JS_FreeValue(state_->context, value);
  return out;
}

Result<std::optional<std::string>> BoundedRuntime::global_string(const char* name) {
  if (state_->context == nullptr) return fail(std::string(kWrongType));
  JSValue value = read_global(state_->context, name);
  Result<std::optional<std::string>> out = fail(std::string(kWrongType));
  if (JS_IsUndefined(value)) {
    out = std::optional<std::string>();
  } else if (JS_IsString(value)) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(state_->context, &length, value);
    if (text != nullptr) {
      out = std::optional<std::string>(std::string(text, length));
      JS_FreeCString(state_->context, text);
    } else {
      JS_FreeValue(state_->context, JS_GetException(state_->context));
    }
  } else if (JS_IsException(value)) {
    JS_FreeValue(state_->context, JS_GetException(state_->context));
  }
  JS_FreeValue(state_->context, value);
  return out;
}

// A job stopped at the deadline can still count as `ran`, because the engine turns the stop into a
// rejected promise. A caller that loops over jobs therefore has to ask `interrupted` as well.
BoundedRuntime::Job BoundedRuntime::run_one_job() {
  JSContext* job_context = nullptr;
  const int ran = JS_ExecutePendingJob(state_->runtime, &job_context);
  if (ran == 0) return Job::none;
  if (ran < 0) {
    // The exception lies in the context the job ran in, which the engine reports through
    // `job_context`.
    if (job_context != nullptr) JS_FreeValue(job_context, JS_GetException(job_context));
    return Job::threw;
  }
  return Job::ran;
}

// Once set, the flag is never cleared, so it tells a timeout from an ordinary script error after
// `evaluate` has returned false for either.
bool BoundedRuntime::interrupted() const { return state_->interrupted; }

std::chrono::steady_clock::time_point BoundedRuntime::deadline() const { return state_->deadline; }

}  // namespace noxel_core::office_export
