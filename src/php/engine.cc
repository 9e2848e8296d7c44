/*
 * Connects the embedded PHP interpreter's C glue to Engine and Request objects. One process-wide
 * pointer holds the live Engine. The glue's write and header callbacks arrive with the opaque host
 * pointer that a Request registered, and RequestCallbacks maps that pointer through the engine's
 * contexts_ table back to its Request. The Request then forwards bytes to its Writers or updates
 * its header map. Engine::New must come before NewRequest, and only one Request may exist at a
 * time; Destroy on either side unregisters contexts, and the engine's Destroy clears the global so
 * that a new engine can start.
 */
#include "php/engine.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "glue/glue.h"

namespace kx::php {
namespace {

// The process slot: the interpreter's callbacks find contexts only through
// the engine held here.
Engine* g_engine = nullptr;

const Error& ErrMultipleEngines() {
  static const Error e = Error::New("Cannot activate multiple engine instances");
  return e;
}
const Error& ErrEngineInit() {
  static const Error e = Error::New("PHP engine failed to initialize");
  return e;
}
const Error& ErrContextInit() {
  static const Error e = Error::New("Failed to initialize context for PHP engine");
  return e;
}

// Used for both a path and a code text, so the message may quote a whole Eval source.
Error ExecError(const std::string& what) { return Errorf("Error executing script '{}' in context", what); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes allowed in a header name (an HTTP token).
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Letters are tested by folding case with | 0x20; strchr also matches the terminator, so the
  // '\0' test keeps a NUL byte from counting as a token byte.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Header operations of the server module.
constexpr int kHeaderReplace = 0;
constexpr int kHeaderAdd = 1;
constexpr int kHeaderDelete = 2;

}  // namespace

// The glue's callbacks land here.
struct RequestCallbacks {
  static Request* Find(void* host) {
    // Null when no engine runs or the host is not registered, e.g. a callback after the Request
    // was unregistered; callers then return -1 or drop the header.
    if (g_engine == nullptr || host == nullptr) return nullptr;
    auto it = g_engine->contexts_.find(host);
    return it == g_engine->contexts_.end() ? nullptr : it->second;
  }
  static long WriteOut(void* host, std::string_view bytes) {
    Request* c = Find(host);
    return c != nullptr ? c->WriteOut(bytes) : -1;
  }
  static long WriteLog(void* host, std::string_view bytes) {
    if (host == nullptr) {
      // Outside any request: the interpreter's own start-up and shutdown.
      LogWarn("php: {}", bytes);
      // Claims the whole length, as a writer that took everything would.
      return static_cast<long>(bytes.size());
    }
    Request* c = Find(host);
    return c != nullptr ? c->WriteLog(bytes) : -1;
  }
  static void SetHeader(void* host, int op, std::string_view line) {
    if (Request* c = Find(host)) c->SetHeader(op, line);
  }
};

Result<size_t> StringWriter::Write(std::string_view bytes) {
  // min keeps room at zero once the text has reached the limit, avoiding unsigned wrap: limit 10
  // with 8 held and 5 offered takes 2, sets truncated_ and reports 2.
  size_t room = limit_ - std::min(limit_, text_.size());
  size_t take = std::min(room, bytes.size());
  if (take < bytes.size()) truncated_ = true;
  text_.append(bytes.data(), take);
  return {take, {}};
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // Any non-token byte, such as a space, returns the name untouched, e.g. "x test" stays as is.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  // upper is true at the start and after each hyphen: "content-TYPE" becomes "Content-Type" and
  // "x--y" becomes "X--Y".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// ---- Engine ------------------------------------------------------------------

Result<std::unique_ptr<Engine>> Engine::New(const std::optional<std::string>& open_basedir) {
  // Checked before the interpreter is initialised, so a second New leaves the running interpreter
  // alone.
  if (g_engine != nullptr) return {nullptr, ErrMultipleEngines()};
  if (kx_php_engine_init(nullptr, open_basedir ? open_basedir->c_str() : nullptr) != 0)
    return {nullptr, ErrEngineInit()};
  std::unique_ptr<Engine> engine(new Engine());
  // The flag and the global are set only after init succeeds, so a failed New records no engine;
  // SetCurrent installs this engine's receiver table as the current one.
  engine->started_ = true;
  g_engine = engine.get();
  ReceiverTable::SetCurrent(&engine->receivers_);
  return {std::move(engine), {}};
}

// Destroy returns at once when the engine has already been stopped, so an explicit Destroy before
// destruction does no second shutdown.
Engine::~Engine() { Destroy(); }

Result<std::unique_ptr<Request>> Engine::NewRequest() {
  // One request at a time: the interpreter has a single current request.
  if (!started_ || !contexts_.empty()) return {nullptr, ErrContextInit()};
  std::unique_ptr<Request> ctx(new Request(this));
  // Registered before the request starts, so that whatever the start-up
  // writes finds its context.
  void* host = ctx.get();
  contexts_[host] = ctx.get();
  ctx->context_ = kx_php_context_new(host);
  if (ctx->context_ == nullptr) {
    // On failure the entry is removed and engine_ cleared, so destroying the discarded Request
    // finds nothing to unregister.
    contexts_.erase(host);
    ctx->engine_ = nullptr;
    return {nullptr, ErrContextInit()};
  }
  return {std::move(ctx), {}};
}

Engine* Engine::Current() { return g_engine; }

void Engine::Destroy() {
  if (!started_) return;
  // Before the contexts: their objects keep a valid class until they end.
  receivers_.DestroyAll();
  // Pointers are copied out first because each Request::Destroy erases itself from contexts_,
  // which would break a loop over the map.
  std::vector<Request*> live;
  for (auto& [host, ctx] : contexts_) live.push_back(ctx);
  for (Request* ctx : live) ctx->Destroy();
  for (Request* ctx : live) ctx->engine_ = nullptr;
  contexts_.clear();
  kx_php_engine_shutdown();
  started_ = false;
  // The slot is cleared only if it points here, so a stale engine cannot unhook a newer one.
  if (g_engine == this) {
    g_engine = nullptr;
    ReceiverTable::SetCurrent(nullptr);
  }
}

Error Engine::Define(const std::string& name, ReceiverFactory factory) {
  // A stopped engine has no receivers, so no name is a duplicate here.
  if (!started_) return Errorf("Failed to define receiver '{}'", name);
  return receivers_.Define(name, std::move(factory));
}

// ---- Request ------------------------------------------------------------------

Request::~Request() { Destroy(); }

Error Request::Exec(const std::string& path) {
  // A destroyed request has no context, so Exec after Destroy reports the same error as a failed
  // run.
  if (context_ == nullptr) return ExecError(path);
  if (kx_php_context_exec(context_, path.c_str()) != 0) return ExecError(path);
  return {};
}

Result<Value*> Request::Eval(const std::string& code) {
  if (context_ == nullptr) return {nullptr, ExecError(code)};
  void* result = nullptr;
  if (kx_php_context_eval(context_, code.c_str(), &result) != 0) return {nullptr, ExecError(code)};
  auto value = NewValueFromPtr(result);
  // The glue's result is freed right after conversion and before the error check, so it is
  // released on both paths.
  kx_php_zval_free(result);
  if (value.err) return {nullptr, value.err};
  // Kept in values_ so the returned pointer stays valid until Destroy.
  values_.push_back(std::make_unique<Value>(std::move(value.value)));
  return {values_.back().get(), {}};
}

Error Request::BindValue(const std::string& name, Value value) {
  if (context_ == nullptr) return ErrContextInit();
  kx_php_context_bind(context_, name.c_str(), value.Ptr());
  // The value is held in values_ after binding and released by Destroy.
  values_.push_back(std::make_unique<Value>(std::move(value)));
  return {};
}

void Request::Destroy() {
  if (context_ == nullptr) return;
  // Values are destroyed before the context they belong to.
  for (auto& v : values_) v->Destroy();
  values_.clear();
  // The request's end still writes through the callbacks: stay registered.
  kx_php_context_destroy(context_);
  context_ = nullptr;
  if (engine_ != nullptr) {
    // Erased by this because NewRequest keyed the map with the Request's own address.
    engine_->contexts_.erase(this);
    engine_ = nullptr;
  }
}

long Request::WriteOut(std::string_view bytes) {
  // Without a writer the bytes are reported as taken, so output is dropped without ending the
  // script.
  if (!output_) return static_cast<long>(bytes.size());
  try {
    auto r = output_->Write(bytes);
    if (r.err) return -1;
    // min keeps a writer from reporting more bytes than it was given; a count below the length
    // ends the script.
    return static_cast<long>(std::min(r.value, bytes.size()));
  } catch (...) {
    return -1;  // nothing may unwind through the interpreter
  }
}

long Request::WriteLog(std::string_view bytes) {
  if (!log_) return static_cast<long>(bytes.size());
  try {
    auto r = log_->Write(bytes);
    if (r.err) return -1;
    return static_cast<long>(std::min(r.value, bytes.size()));
  } catch (...) {
    return -1;
  }
}

void Request::SetHeader(int op, std::string_view line) {
  size_t colon = line.find(':');
  bool has_colon = colon != std::string_view::npos;
  // Only the first colon splits, so "X-A: b:c" gives value "b:c"; without a colon the whole line
  // is the name, which only delete uses.
  std::string_view name_part = Trim(has_colon ? line.substr(0, colon) : line);
  std::string_view value_part = has_colon ? Trim(line.substr(colon + 1)) : std::string_view();
  try {
    std::string name = CanonicalHeaderKey(name_part);
    switch (op) {
      case kHeaderReplace:
        // Replace and add ignore an empty value; replace keeps only the new value, add appends it
        // after earlier ones.
        if (has_colon && !value_part.empty()) header_[name] = {std::string(value_part)};
        break;
      case kHeaderAdd:
        if (has_colon && !value_part.empty()) header_[name].emplace_back(value_part);
        break;
      case kHeaderDelete:
        // Delete works by name even without a colon, e.g. "x-test" removes "X-Test".
        if (!name_part.empty()) header_.erase(name);
        break;
      default: break;
    }
  } catch (...) {
    // Out of memory: the header is dropped.
  }
}

}  // namespace kx::php

// ---- callbacks of the glue ----------------------------------------------------

extern "C" long kx_php_host_write_out(void* host, const char* bytes, size_t len) {
  // These C entry points only wrap pointer and length; the lookup of the Request happens in
  // RequestCallbacks.
  return kx::php::RequestCallbacks::WriteOut(host, std::string_view(bytes, len));
}

extern "C" long kx_php_host_write_log(void* host, const char* bytes, size_t len) {
  return kx::php::RequestCallbacks::WriteLog(host, std::string_view(bytes, len));
}

extern "C" void kx_php_host_set_header(void* host, int op, const char* text, size_t len) {
  kx::php::RequestCallbacks::SetHeader(host, op, std::string_view(text, len));
}
