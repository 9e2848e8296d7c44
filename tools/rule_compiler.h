// Compiling YARA sources into the bytes of a compiled rule set, with the
// external variables (such as "rule_version") defined at compile time. Used
// by kx_yarac and by tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rules/compiled_rules.h"

struct _YR_COMPILER;  // libyara's YR_COMPILER

namespace kx {

// The value of an external variable: boolean, integer, float or text.
using VariableValue = std::variant<bool, int64_t, double, std::string>;

// Reads "name=value" as yarac's -d does: "true"/"false" are booleans, a whole
// decimal integer an integer, a whole decimal number a float, anything else
// text.
Result<std::pair<std::string, VariableValue>> ParseDefinition(std::string_view text);

// One compilation. Define variables first, then add sources, then Save or
// Build once. Not copyable; not for concurrent use.
class RuleCompiler {
 public:
  RuleCompiler();
  ~RuleCompiler();
  RuleCompiler(const RuleCompiler&) = delete;
  RuleCompiler& operator=(const RuleCompiler&) = delete;

  Error Define(const std::string& name, const VariableValue& value);
  // Errors name the file and line of each problem found.
  Error AddFile(const std::string& path);
  Error AddString(const std::string& source);

  // The compiled rule set as yr_rules_save writes it.
  Result<std::string> Save();
  // The compiled rule set, loaded.
  Result<CompiledRules> Build();

  // Warnings and errors reported by the compiler so far, one per line.
  const std::vector<std::string>& Messages() const { return messages_; }
  int Warnings() const { return warnings_; }

 private:
  static void OnMessage(int level, const char* file, int line, const void* rule, const char* message, void* self);
  Error SourceError(const std::string& what);

  std::shared_ptr<YaraLibrary> library_;
  _YR_COMPILER* compiler_ = nullptr;
  std::vector<std::string> messages_;
  int warnings_ = 0;
  bool failed_ = false;
};

}  // namespace kx
