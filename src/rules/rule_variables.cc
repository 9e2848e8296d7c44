#include "rules/rule_variables.h"

#include <yara.h>

#include <cstring>

namespace kx {

int rules_get_standalone_variable(const YR_RULES* rules, const char* name, int64_t* i, double* f, const char** s) {
  if (rules == nullptr || rules->ext_vars_table == nullptr) return kVariableNotFound;
  for (const YR_EXTERNAL_VARIABLE* v = rules->ext_vars_table; v->type != EXTERNAL_VARIABLE_TYPE_NULL; ++v) {
    if (v->identifier == nullptr || std::strcmp(v->identifier, name) != 0) continue;
    switch (v->type) {
      case EXTERNAL_VARIABLE_TYPE_FLOAT: *f = v->value.f; return kVariableFloat;
      case EXTERNAL_VARIABLE_TYPE_INTEGER:
      case EXTERNAL_VARIABLE_TYPE_BOOLEAN: *i = v->value.i; return kVariableInteger;
      case EXTERNAL_VARIABLE_TYPE_STRING:
      case EXTERNAL_VARIABLE_TYPE_MALLOC_STRING: *s = v->value.s; return kVariableText;
      default: return kVariableUnsupported;
    }
  }
  return kVariableNotFound;
}

const Error& ErrVariableNotFound() {
  static const Error e = Error::New("NOT FOUND");
  return e;
}
const Error& ErrUnsupportedDataType() {
  static const Error e = Error::New("FOUND UNSUPPORT DATA TYPE");
  return e;
}
const Error& ErrInvalidQueryType() {
  static const Error e = Error::New("INVALID QUERY TYPE");
  return e;
}

Result<RuleVariable> ReadStandaloneVariable(const YR_RULES* rules, std::string_view name) {
  const std::string c_name(name.substr(0, name.find('\0')));
  int64_t i = 0;
  double f = 0;
  const char* s = nullptr;
  switch (rules_get_standalone_variable(rules, c_name.c_str(), &i, &f, &s)) {
    case kVariableInteger: return {i, {}};
    case kVariableFloat: return {f, {}};
    case kVariableText: return {std::string(s != nullptr ? s : ""), {}};
    case kVariableNotFound: return {{}, ErrVariableNotFound()};
    case kVariableUnsupported: return {{}, ErrUnsupportedDataType()};
    default: return {{}, ErrInvalidQueryType()};
  }
}

}  // namespace kx
