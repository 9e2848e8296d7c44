#include "rule_compiler.h"

#include <yara.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx {
namespace {

size_t WriteToString(const void* ptr, size_t size, size_t count, void* user_data) {
  static_cast<std::string*>(user_data)->append(static_cast<const char*>(ptr), size * count);
  return count;
}

}  // namespace

Result<std::pair<std::string, VariableValue>> ParseDefinition(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return {{}, Errorf("definition \"{}\" is not name=value", text)};
  }
  std::string name(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  if (value == "true") return {{name, true}, {}};
  if (value == "false") return {{name, false}, {}};
  if (!value.empty()) {
    char* end = nullptr;
    errno = 0;
    long long i = std::strtoll(value.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return {{name, static_cast<int64_t>(i)}, {}};
    errno = 0;
    double f = std::strtod(value.c_str(), &end);
    bool plain = value.find_first_not_of("+-0123456789.eE") == std::string::npos;
    if (errno == 0 && *end == '\0' && plain) return {{name, f}, {}};
  }
  return {{name, value}, {}};
}

RuleCompiler::RuleCompiler() : library_(YaraLibrary::Acquire()) {
  if (!library_ || yr_compiler_create(&compiler_) != ERROR_SUCCESS) {
    compiler_ = nullptr;
    return;
  }
  yr_compiler_set_callback(
      compiler_,
      [](int level, const char* file, int line, const YR_RULE* rule, const char* message, void* self) {
        OnMessage(level, file, line, rule, message, self);
      },
      this);
}

RuleCompiler::~RuleCompiler() {
  if (compiler_ != nullptr) yr_compiler_destroy(compiler_);
}

void RuleCompiler::OnMessage(int level, const char* file, int line, const void*, const char* message, void* self) {
  auto* c = static_cast<RuleCompiler*>(self);
  bool warning = level == YARA_ERROR_LEVEL_WARNING;
  if (warning) ++c->warnings_;
  c->messages_.push_back(
      fmt::format("{}({}): {}: {}", file != nullptr ? file : "<string>", line, warning ? "warning" : "error", message));
}

Error RuleCompiler::SourceError(const std::string& what) {
  failed_ = true;
  std::string text = what;
  for (const auto& m : messages_) text += "\n" + m;
  return Error::New(text);
}

Error RuleCompiler::Define(const std::string& name, const VariableValue& value) {
  if (compiler_ == nullptr) return Error::New("no rule compiler");
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return yr_compiler_define_boolean_variable(compiler_, name.c_str(), v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return yr_compiler_define_integer_variable(compiler_, name.c_str(), v);
        } else if constexpr (std::is_same_v<T, double>) {
          return yr_compiler_define_float_variable(compiler_, name.c_str(), v);
        } else {
          return yr_compiler_define_string_variable(compiler_, name.c_str(), v.c_str());
        }
      },
      value);
  if (rc != ERROR_SUCCESS) return Errorf("define {}: {}", name, YaraErrorText(rc));
  return {};
}

Error RuleCompiler::AddFile(const std::string& path) {
  if (compiler_ == nullptr) return Error::New("no rule compiler");
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Errorf("open {}: {}", path, std::strerror(errno));
  int errors = yr_compiler_add_file(compiler_, f, nullptr, path.c_str());
  std::fclose(f);
  if (errors > 0) return SourceError(fmt::format("{}: {} error(s)", path, errors));
  return {};
}

Error RuleCompiler::AddString(const std::string& source) {
  if (compiler_ == nullptr) return Error::New("no rule compiler");
  int errors = yr_compiler_add_string(compiler_, source.c_str(), nullptr);
  if (errors > 0) return SourceError(fmt::format("{} error(s)", errors));
  return {};
}

Result<CompiledRules> RuleCompiler::Build() {
  if (compiler_ == nullptr) return {{}, Error::New("no rule compiler")};
  if (failed_) return {{}, Error::New("the sources did not compile")};
  YR_RULES* rules = nullptr;
  int rc = yr_compiler_get_rules(compiler_, &rules);
  if (rc != ERROR_SUCCESS) return {{}, Errorf("compile: {}", YaraErrorText(rc))};
  return {CompiledRules::Adopt(library_, rules), {}};
}

Result<std::string> RuleCompiler::Save() {
  auto rules = Build();
  if (rules.err) return {{}, rules.err};
  std::string out;
  YR_STREAM stream{};
  stream.user_data = &out;
  stream.write = WriteToString;
  int rc = yr_rules_save_stream(rules.value.get(), &stream);
  if (rc != ERROR_SUCCESS) return {{}, Errorf("save compiled rules: {}", YaraErrorText(rc))};
  return {std::move(out), {}};
}

}  // namespace kx
