// Compiles YARA sources into the saved (compiled) form that the scanner
// loads, with the external variable "rule_version" defined as asked.
#pragma once

// Include after the project headers: libyara's macros clash with
// nlohmann/json.
#include <yara.h>

#include <cstdint>
#include <string>
#include <variant>

#include "rules/compiled_rules.h"

namespace kx::testing {

struct NoVersion {};
using RuleVersionValue = std::variant<NoVersion, std::string, int64_t, double, bool>;

struct CompiledSource {
  std::string bytes;   // what yr_rules_save_stream wrote
  std::string errors;  // compiler messages; empty on success
};

inline CompiledSource CompileRules(const std::string& source, const RuleVersionValue& version) {
  CompiledSource out;
  auto library = YaraLibrary::Acquire();  // held while the compiler exists
  if (!library) {
    out.errors = "libyara cannot be initialised";
    return out;
  }
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
    out.errors = "yr_compiler_create failed";
    return out;
  }
  yr_compiler_set_callback(
      compiler,
      [](int level, const char* file, int line, const YR_RULE*, const char* message, void* user) {
        auto* errors = static_cast<std::string*>(user);
        *errors += (level == YARA_ERROR_LEVEL_ERROR ? "error " : "warning ");
        *errors += (file ? file : "") + std::string(":") + std::to_string(line) + ": " + message + "\n";
      },
      &out.errors);
  if (auto* s = std::get_if<std::string>(&version)) {
    yr_compiler_define_string_variable(compiler, "rule_version", s->c_str());
  } else if (auto* i = std::get_if<int64_t>(&version)) {
    yr_compiler_define_integer_variable(compiler, "rule_version", *i);
  } else if (auto* f = std::get_if<double>(&version)) {
    yr_compiler_define_float_variable(compiler, "rule_version", *f);
  } else if (auto* b = std::get_if<bool>(&version)) {
    yr_compiler_define_boolean_variable(compiler, "rule_version", *b ? 1 : 0);
  }
  if (yr_compiler_add_string(compiler, source.c_str(), nullptr) != 0) {
    yr_compiler_destroy(compiler);
    return out;
  }
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) {
    out.errors += "yr_compiler_get_rules failed";
    yr_compiler_destroy(compiler);
    return out;
  }
  yr_compiler_destroy(compiler);
  YR_STREAM stream{};
  stream.user_data = &out.bytes;
  stream.write = [](const void* ptr, size_t size, size_t count, void* user) -> size_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(ptr), size * count);
    return count;
  };
  if (yr_rules_save_stream(rules, &stream) != ERROR_SUCCESS) out.errors += "yr_rules_save_stream failed";
  yr_rules_destroy(rules);
  return out;
}

}  // namespace kx::testing
