// Owning handles for libyara: the library's process-wide initialisation and a
// loaded compiled rule set.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rules/rule_variables.h"

struct YR_RULES;

namespace kx {

// Holds libyara initialised. The library is initialised once per process,
// on the first Acquire, and finalised when the process ends and no holder is
// left (every CompiledRules holds one, so a rule set is always destroyed
// before the library is finalised). Safe to call from any thread; returns
// nullptr when libyara cannot be initialised.
class YaraLibrary {
 public:
  static std::shared_ptr<YaraLibrary> Acquire();
  ~YaraLibrary();
  YaraLibrary(const YaraLibrary&) = delete;
  YaraLibrary& operator=(const YaraLibrary&) = delete;

 private:
  YaraLibrary() = default;
};

// The text of a libyara error code (ERROR_* of <yara/error.h>).
std::string YaraErrorText(int code);

// A loaded compiled rule set, freed with the handle. Movable, not copyable.
// Scans of one rule set may run on several threads at once (libyara allows
// it); Reset and assignment must not race with them.
class CompiledRules {
 public:
  CompiledRules() = default;
  ~CompiledRules();
  CompiledRules(CompiledRules&& other) noexcept;
  CompiledRules& operator=(CompiledRules&& other) noexcept;
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;

  // Loads the bytes that libyara's yr_rules_save writes (they begin with
  // "YARA"), as RuleDecrypt returns them. Errors carry libyara's reason.
  static Result<CompiledRules> Load(std::string_view bytes);

  // Takes ownership of a rule set made elsewhere (e.g. by a compiler).
  // `library` must be the holder under which it was made.
  static CompiledRules Adopt(std::shared_ptr<YaraLibrary> library, YR_RULES* rules);

  // The rule set for libyara's scan calls; nullptr when empty. Stays owned.
  YR_RULES* get() const noexcept { return rules_; }
  explicit operator bool() const noexcept { return rules_ != nullptr; }

  // Frees the rule set now; later calls do nothing.
  void Reset() noexcept;

  // Reads the external variable `name` that the rule set was compiled with.
  // See ReadStandaloneVariable in rule_variables.h; an empty handle gives
  // ErrVariableNotFound().
  Result<RuleVariable> ReadStandaloneVariable(std::string_view name) const;

 private:
  std::shared_ptr<YaraLibrary> library_;
  YR_RULES* rules_ = nullptr;
};

}  // namespace kx
