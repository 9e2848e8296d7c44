/*
 * Opens the built-in "shell.rule" resource as an in-memory stream, or reports the failure and
 * returns nullptr.
 */
#include "cli/rule_source.h"

#include <sstream>

#include "base/log.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "rules/resources.h"

namespace kx::cli {

std::unique_ptr<std::istream> OpenInternalRule() {
  auto rule = resources::Open("shell.rule");
  if (rule.err) {
    Red(T("[!] open internal rule error, this should not happen"));
    LogError("{}", rule.err);
    return nullptr;
  }
  return std::make_unique<std::istringstream>(std::move(rule.value));
}

}  // namespace kx::cli
