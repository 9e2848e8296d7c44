#include "rules/compiled_rules.h"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kx {

std::shared_ptr<YaraLibrary> YaraLibrary::Acquire() {
  // Made once; the static keeps the library up until the process ends, and
  // every rule set's own copy keeps it up until that rule set is gone.
  static const std::shared_ptr<YaraLibrary> library = []() -> std::shared_ptr<YaraLibrary> {
    if (yr_initialize() != ERROR_SUCCESS) return nullptr;
    return std::shared_ptr<YaraLibrary>(new YaraLibrary);
  }();
  return library;
}

YaraLibrary::~YaraLibrary() { yr_finalize(); }

std::string YaraErrorText(int code) {
  switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_INSUFFICIENT_MEMORY: return "insufficient memory";
    case ERROR_COULD_NOT_ATTACH_TO_PROCESS: return "could not attach to process";
    case ERROR_COULD_NOT_OPEN_FILE: return "could not open file";
    case ERROR_COULD_NOT_MAP_FILE: return "could not map file";
    case ERROR_INVALID_FILE: return "invalid compiled rules file";
    case ERROR_CORRUPT_FILE: return "corrupt compiled rules file";
    case ERROR_UNSUPPORTED_FILE_VERSION: return "compiled rules file of an unsupported version";
    case ERROR_SYNTAX_ERROR: return "syntax error";
    case ERROR_EXEC_STACK_OVERFLOW: return "stack overflow while evaluating a condition";
    case ERROR_SCAN_TIMEOUT: return "scan timed out";
    case ERROR_TOO_MANY_SCAN_THREADS: return "too many scan threads";
    case ERROR_CALLBACK_ERROR: return "callback error";
    case ERROR_INVALID_ARGUMENT: return "invalid argument";
    case ERROR_TOO_MANY_MATCHES: return "too many matches";
    case ERROR_INTERNAL_FATAL_ERROR: return "internal fatal error";
    case ERROR_INVALID_EXTERNAL_VARIABLE_TYPE: return "invalid external variable type";
    case ERROR_TOO_MANY_STRINGS: return "too many strings";
    case ERROR_COULD_NOT_READ_FILE: return "could not read file";
    case ERROR_DUPLICATED_EXTERNAL_VARIABLE: return "duplicated external variable";
    case ERROR_WRITING_FILE: return "error writing file";
    case ERROR_BLOCK_NOT_READY: return "block not ready";
    default: return fmt::format("libyara error {}", code);
  }
}

CompiledRules::~CompiledRules() { Reset(); }

CompiledRules::CompiledRules(CompiledRules&& other) noexcept
    : library_(std::move(other.library_)), rules_(std::exchange(other.rules_, nullptr)) {}

CompiledRules& CompiledRules::operator=(CompiledRules&& other) noexcept {
  if (this != &other) {
    Reset();
    library_ = std::move(other.library_);
    rules_ = std::exchange(other.rules_, nullptr);
  }
  return *this;
}

void CompiledRules::Reset() noexcept {
  if (rules_ != nullptr) yr_rules_destroy(rules_);
  rules_ = nullptr;
  library_.reset();
}

CompiledRules CompiledRules::Adopt(std::shared_ptr<YaraLibrary> library, YR_RULES* rules) {
  CompiledRules r;
  r.library_ = std::move(library);
  r.rules_ = rules;
  return r;
}

namespace {

struct MemoryReader {
  std::string_view left;
};

// fread-like: whole items only.
size_t ReadFromMemory(void* ptr, size_t size, size_t count, void* user_data) {
  auto* reader = static_cast<MemoryReader*>(user_data);
  if (size == 0) return 0;
  size_t items = std::min(count, reader->left.size() / size);
  std::memcpy(ptr, reader->left.data(), items * size);
  reader->left.remove_prefix(items * size);
  return items;
}

}  // namespace

Result<CompiledRules> CompiledRules::Load(std::string_view bytes) {
  auto library = YaraLibrary::Acquire();
  if (!library) return {{}, Error::New("libyara cannot be initialised")};
  MemoryReader reader{bytes};
  YR_STREAM stream{};
  stream.user_data = &reader;
  stream.read = ReadFromMemory;
  YR_RULES* rules = nullptr;
  int rc = yr_rules_load_stream(&stream, &rules);
  if (rc != ERROR_SUCCESS) return {{}, Error::New(YaraErrorText(rc))};
  return {Adopt(std::move(library), rules), {}};
}

Result<RuleVariable> CompiledRules::ReadStandaloneVariable(std::string_view name) const {
  if (rules_ == nullptr) return {{}, ErrVariableNotFound()};
  return kx::ReadStandaloneVariable(rules_, name);
}

}  // namespace kx
