#include "cli/flags.h"

#include <algorithm>
#include <cctype>

namespace kx::cli {
namespace {

bool ParseBool(std::string_view v, bool* out) {
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "1" || lower == "t" || lower == "true") {
    *out = true;
    return true;
  }
  if (lower == "0" || lower == "f" || lower == "false") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

const Error& FlagSet::ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

FlagSet::Option* FlagSet::Find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool FlagSet::WasSet(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return o.set;
  }
  return false;
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string help) {
  *target = default_value;
  Option o{.name = name,
           .is_bool = false,
           .text = target,
           .flag = nullptr,
           .help = std::move(help),
           .default_text = std::move(default_value),
           .set = false};
  if (Option* existing = Find(name)) {
    *existing = std::move(o);
  } else {
    options_.push_back(std::move(o));
  }
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  Option o{.name = name,
           .is_bool = true,
           .text = nullptr,
           .flag = target,
           .help = std::move(help),
           .default_text = default_value ? "true" : "false",
           .set = false};
  if (Option* existing = Find(name)) {
    *existing = std::move(o);
  } else {
    options_.push_back(std::move(o));
  }
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Errorf("bad flag syntax: {}", arg);

    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }

    Option* opt = Find(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help") return ErrHelp();
      return Errorf("flag provided but not defined: -{}", name);
    }
    if (opt->is_bool) {
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return Errorf("invalid boolean value \"{}\" for -{}: parse error", value, name);
      }
      *opt->flag = v;
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Errorf("flag needs an argument: -{}", name);
        value = args[++i];
      }
      *opt->text = std::string(value);
    }
    opt->set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Defaults() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (!o->is_bool) out += " string";
    std::string help = o->help;
    if (o->is_bool ? o->default_text == "true" : !o->default_text.empty()) {
      help += o->is_bool ? " (default true)" : " (default \"" + o->default_text + "\")";
    }
    if (!help.empty()) out += "\n    \t" + help;
    out += "\n";
  }
  return out;
}

}  // namespace kx::cli
