// Reading back the external variables a compiled rule set was built with.
// The build stores the rule set's version in "rule_version".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

struct YR_RULES;

namespace kx {

// A variable's value: integer (booleans read as 0 or 1), float or text.
using RuleVariable = std::variant<int64_t, double, std::string>;

// Result codes of rules_get_standalone_variable.
inline constexpr int kVariableNotFound = 0;
inline constexpr int kVariableInteger = 1;
inline constexpr int kVariableFloat = 2;
inline constexpr int kVariableText = 3;
inline constexpr int kVariableUnsupported = -1;

// Looks `name` up (exact, case-sensitive) in the external-variable table of
// `rules` and returns the first record's value through the out-parameter of
// its kind: kVariableInteger (integer or boolean) into `*i`, kVariableFloat
// into `*f`, kVariableText into `*s` (the text stays owned by the rule set).
// Only that out-parameter is written. kVariableNotFound when no record has
// the name (or the set has no table), kVariableUnsupported when the record's
// type is not one of those.
int rules_get_standalone_variable(const YR_RULES* rules, const char* name, int64_t* i, double* f, const char** s);

// Fixed errors of ReadStandaloneVariable; compare by identity.
const Error& ErrVariableNotFound();     // "NOT FOUND"
const Error& ErrUnsupportedDataType();  // "FOUND UNSUPPORT DATA TYPE"
const Error& ErrInvalidQueryType();     // "INVALID QUERY TYPE"

// The value of the variable `name` of `rules` (texts are copied, so the value
// outlives the rule set). A name is read up to its first NUL byte. Does not
// change the rule set; safe to call concurrently.
Result<RuleVariable> ReadStandaloneVariable(const YR_RULES* rules, std::string_view name);

}  // namespace kx
