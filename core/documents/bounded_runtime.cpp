#include "documents/bounded_runtime.hpp"

#include <cstdint>
#include <utility>

extern "C" {
#include "quickjs.h"
}

namespace noxel_core::office_export {

const std::string_view kEnginePrelude =
    "var window=globalThis;"
    "globalThis.console={log(){},warn(){},error(){}};"
    "globalThis.setImmediate=function(f,...a){Promise.resolve().then(()=>f(...a));};"
    "globalThis.setTimeout=function(f,d,...a){setImmediate(f,...a);};"
    "globalThis.clearTimeout=function(){};"
    "(function(toBytes){delete globalThis.__utf8Bytes;"
    "globalThis.TextEncoder=class TextEncoder{get encoding(){return\"utf-8\";}"
    "encode(text=\"\"){return new Uint8Array(toBytes(String(text)));}};})(globalThis.__utf8Bytes);\n";

struct BoundedRuntime::State {
  EngineClock clock;
  std::chrono::steady_clock::time_point deadline;
  bool interrupted = false;
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
};

namespace {

// Called by the engine while it runs script code; a non-zero answer stops the script.
int past_deadline(JSRuntime*, void* opaque) {
  auto* state = static_cast<BoundedRuntime::State*>(opaque);
  if (state->clock() > state->deadline) {
    state->interrupted = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::unique_ptr<BoundedRuntime> BoundedRuntime::make(const RuntimeLimits& limits, EngineClock clock) {
  auto state = std::make_unique<State>();
  state->clock = clock ? std::move(clock) : EngineClock([] { return std::chrono::steady_clock::now(); });
  state->runtime = JS_NewRuntime();
  if (state->runtime == nullptr) return nullptr;
  JS_SetMemoryLimit(state->runtime, limits.memory_bytes);
  JS_SetMaxStackSize(state->runtime, limits.stack_bytes);
  state->deadline = state->clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.time);
  JS_SetInterruptHandler(state->runtime, past_deadline, state.get());
  return std::unique_ptr<BoundedRuntime>(new BoundedRuntime(std::move(state)));
}

BoundedRuntime::BoundedRuntime(std::unique_ptr<State> state) : state_(std::move(state)) {}

BoundedRuntime::~BoundedRuntime() {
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
  JSValue buffer = JS_NewArrayBufferCopy(context, reinterpret_cast<const std::uint8_t*>(text), length);
  JS_FreeCString(context, text);
  std::size_t size = 0;
  std::uint8_t* bytes = JS_IsException(buffer) ? nullptr : JS_GetArrayBuffer(context, &size, buffer);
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

// The native half of the prelude's TextEncoder, set as a global function without running any script
// (so making a context reads no clock); the prelude takes it and removes the global.
bool define_utf8_bytes(JSContext* context) {
  JSValue global = JS_GetGlobalObject(context);
  JSValue function = JS_NewCFunction(context, utf8_bytes, "__utf8Bytes", 1);
  const bool ok = !JS_IsException(function) && JS_SetPropertyStr(context, global, "__utf8Bytes", function) >= 0;
  JS_FreeValue(context, global);
  if (!ok) JS_FreeValue(context, JS_GetException(context));
  return ok;
}

}  // namespace

bool BoundedRuntime::make_context() {
  if (state_->context != nullptr) return true;
  state_->context = JS_NewContext(state_->runtime);
  if (state_->context == nullptr) return false;
  if (!define_utf8_bytes(state_->context)) {
    JS_FreeContext(state_->context);
    state_->context = nullptr;
    return false;
  }
  return true;
}

bool BoundedRuntime::evaluate(std::string_view script, const char* file_name) {
  if (state_->context == nullptr) return false;
  const std::string text(script);  // the engine reads up to a terminating zero byte
  JSValue result = JS_Eval(state_->context, text.c_str(), text.size(), file_name,
                           JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const bool threw = JS_IsException(result);
  JS_FreeValue(state_->context, result);
  if (threw) JS_FreeValue(state_->context, JS_GetException(state_->context));
  return !threw;
}

std::optional<std::string> BoundedRuntime::compile(std::string_view script, const char* file_name,
                                                   const RuntimeLimits& limits) {
  auto engine = make(limits);
  if (engine == nullptr || !engine->make_context()) return std::nullopt;
  JSContext* context = engine->state_->context;
  const std::string text(script);  // the engine reads up to a terminating zero byte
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
  std::string out(reinterpret_cast<const char*>(bytes), size);
  js_free(context, bytes);
  return out;
}

bool BoundedRuntime::run_compiled(std::string_view bytecode) {
  if (state_->context == nullptr) return false;
  JSContext* context = state_->context;
  JSValue function = JS_ReadObject(context, reinterpret_cast<const std::uint8_t*>(bytecode.data()), bytecode.size(),
                                   JS_READ_OBJ_BYTECODE);
  JSValue result = JS_IsException(function) ? function : JS_EvalFunction(context, function);  // takes `function`
  const bool threw = JS_IsException(result);
  JS_FreeValue(context, result);
  if (threw) JS_FreeValue(context, JS_GetException(context));
  return !threw;
}

bool BoundedRuntime::set_global_string(const char* name, std::string_view value) {
  if (state_->context == nullptr) return false;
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

BoundedRuntime::Job BoundedRuntime::run_one_job() {
  JSContext* job_context = nullptr;
  const int ran = JS_ExecutePendingJob(state_->runtime, &job_context);
  if (ran == 0) return Job::none;
  if (ran < 0) {
    if (job_context != nullptr) JS_FreeValue(job_context, JS_GetException(job_context));
    return Job::threw;
  }
  return Job::ran;
}

bool BoundedRuntime::interrupted() const { return state_->interrupted; }

std::chrono::steady_clock::time_point BoundedRuntime::deadline() const { return state_->deadline; }

}  // namespace noxel_core::office_export
