// The embedded PHP interpreter: one `Engine` per process, one `Request` per
// PHP request.
//
//   auto engine = Engine::New();                 // once per process
//   auto ctx = engine.value->NewRequest();       // one request
//   auto out = std::make_shared<StringWriter>();
//   ctx.value->SetOutput(out);
//   Error err = ctx.value->Exec("/path/script.php");
//   ctx.value->Destroy();                        // shutdown output still reaches `out`
//
// The interpreter is a non-thread-safe build with process-wide state: every
// call, and the callbacks into writers, run on the thread that calls in; one
// request at a time (destroy a context before making the next). Nothing here
// is locked.
//
// The interpreter runs with kx's `bubble` extension: the built-ins through
// which a script would act on the host are neutralised (see
// glue/neutralise.c).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "php/receiver.h"
#include "php/value.h"

extern "C" {
struct kx_php_context;
}

namespace kx::php {

// Receives bytes written by a request. Returns the number of bytes taken;
// fewer than given, or an error, ends the script as a closed connection does.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Collects everything into memory, up to `limit` bytes; past the limit it
// takes what fits, so the script is ended.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(size_t limit = static_cast<size_t>(-1)) : limit_(limit) {}
  Result<size_t> Write(std::string_view bytes) override;
  const std::string& Text() const { return text_; }
  // True once a write did not fit.
  bool Truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string text_;
  bool truncated_ = false;
};

// Header name (canonical form, e.g. "X-Test") to its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

class Engine;

// One PHP request. Made by Engine::NewRequest; not copyable. Destroy (or the
// destructor) ends the request.
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // Where the request's output goes; none (the default) drops it. Output
  // written while the request ends (shutdown functions, destructors, output
  // buffers) still goes here, during Destroy.
  void SetOutput(std::shared_ptr<Writer> w) { output_ = std::move(w); }
  Writer* Output() const { return output_.get(); }
  // Where the interpreter's log messages go (what a script logs with
  // error_log); none drops them. Error messages are displayed into the
  // output, not logged.
  void SetLog(std::shared_ptr<Writer> w) { log_ = std::move(w); }
  Writer* Log() const { return log_.get(); }
  // Headers the script set.
  const HeaderMap& Header() const { return header_; }

  // Runs a script file. Its fatal errors and exit end the script, not the
  // call: the output holds what it wrote and the interpreter's message. The
  // error "Error executing script '<path>' in context" only when the run
  // escaped the interpreter's own error handling.
  Error Exec(const std::string& path);

  // Compiles and runs a code text (without an open tag) and returns what it
  // returned (null without a return statement). The value belongs to the
  // context and stays valid until Destroy (it may be destroyed earlier).
  // Code that does not compile: "Error executing script '<code>' in context"
  // with the parse error in the output. A fatal error or exit in the code
  // ends it with its output so far and a null result.
  Result<Value*> Eval(const std::string& code);

  // Sets the global PHP variable `name` to a host value (see value.h for the
  // sorts). Conversion errors pass through.
  template <class T>
  Error Bind(const std::string& name, const T& host_value) {
    auto made = NewValue(host_value);
    if (made.err) return made.err;
    return BindValue(name, std::move(made.value));
  }

  // Ends the request and releases every value the context handed out.
  // Repeating it does nothing.
  void Destroy();

 private:
  friend class Engine;
  friend struct RequestCallbacks;
  explicit Request(Engine* engine) : engine_(engine) {}

  Error BindValue(const std::string& name, Value value);
  long WriteOut(std::string_view bytes);
  long WriteLog(std::string_view bytes);
  void SetHeader(int op, std::string_view line);

  Engine* engine_;
  kx_php_context* context_ = nullptr;
  std::shared_ptr<Writer> output_;
  std::shared_ptr<Writer> log_;
  HeaderMap header_;
  std::vector<std::unique_ptr<Value>> values_;
};

// The process's interpreter. At most one exists at a time.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Starts the interpreter. With `open_basedir`, scripts of every request
  // may reach files only beneath the folders it names (the interpreter's
  // setting of that name, fixed for the engine's life). Errors: "Cannot
  // activate multiple engine instances" while another engine exists, "PHP
  // engine failed to initialize".
  static Result<std::unique_ptr<Engine>> New(const std::optional<std::string>& open_basedir = std::nullopt);

  // Starts a request. Error: "Failed to initialize context for PHP engine",
  // also while the previous context has not been destroyed yet.
  Result<std::unique_ptr<Request>> NewRequest();

  // Defines the PHP class `name` whose objects `factory` makes (receiver.h);
  // scripts see it at once, and in every later request. Errors: "Failed to
  // define duplicate receiver '<name>'" for a name already defined (exactly);
  // "Failed to define receiver '<name>': the class name is taken" when the
  // interpreter knows a class of that name in another case (a built-in or
  // another receiver); "Failed to define receiver '<name>'" for an empty
  // name or an engine that is not running.
  Error Define(const std::string& name, ReceiverFactory factory);

  // Destroys every receiver and every live context, then shuts the
  // interpreter down; a new engine may be made afterwards. Repeating it does
  // nothing.
  void Destroy();

 private:
  friend class Request;
  friend struct RequestCallbacks;
  Engine() = default;
  // The engine of the process, if any: the callbacks find everything here.
  static Engine* Current();

  bool started_ = false;
  // Live contexts, by the pointer the glue hands back to the callbacks.
  std::unordered_map<void*, Request*> contexts_;
  // Defined receivers; the current table while the engine runs.
  ReceiverTable receivers_;
};

// Canonical form of a header name: first letter and every letter after a
// hyphen upper case, the others lower case; a name holding a space or a byte
// not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kx::php
