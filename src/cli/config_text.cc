// The configuration file's text: YAML decoding and encoding, apart from
// the file handling so that the parser can be fuzzed on its own.
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "cli/config.h"

namespace kx::cli {
namespace {

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Scalar: return "!!str";
    default: return "!!null";
  }
}

// Collects the decode problems of one file, as the YAML decoder reports them.
struct Problems {
  std::vector<std::string> lines;
  void Add(const YAML::Node& n, const char* into) {
    std::string where = n.Mark().is_null() ? "" : "line " + std::to_string(n.Mark().line + 1) + ": ";
    std::string what = n.IsScalar() ? std::string(KindName(n)) + " `" + n.Scalar() + "`" : KindName(n);
    lines.push_back(where + "cannot unmarshal " + what + " into " + into);
  }
  Error ToError() const {
    if (lines.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& l : lines) text += "\n  " + l;
    return Error::New(text);
  }
};

void DecodeText(const YAML::Node& n, std::string& out, Problems& p) {
  if (n.IsNull()) {
    out.clear();
  } else if (n.IsScalar()) {
    out = n.Scalar();
  } else {
    p.Add(n, "string");
  }
}

void DecodeList(const YAML::Node& n, std::vector<std::string>& out, Problems& p) {
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) {
    p.Add(n, "[]string");
    return;
  }
  std::vector<std::string> list;
  for (const auto& item : n) {
    if (item.IsNull()) {
      list.emplace_back();
    } else if (item.IsScalar()) {
      list.push_back(item.Scalar());
    } else {
      p.Add(item, "string");
    }
  }
  out = std::move(list);
}

void EmitList(YAML::Emitter& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& item : list) out << item;
  out << YAML::EndSeq;
}

}  // namespace

Error DecodeConfig(const std::string& text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  }
  if (root.IsNull()) return {};
  Problems problems;
  if (!root.IsMap()) {
    problems.Add(root, "the configuration record");
    return problems.ToError();
  }
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    if (key == "rule") {
      DecodeText(value, cfg.ExtRule, problems);
    } else if (key == "output_dir") {
      DecodeText(value, cfg.OutDir, problems);
    } else if (key == "cache") {
      DecodeText(value, cfg.CacheDB, problems);
    } else if (key == "exclude") {
      DecodeList(value, cfg.ExcludeExt, problems);
    } else if (key == "include") {
      DecodeList(value, cfg.IncludeExt, problems);
    } else if (key == "custome_rule") {
      if (value.IsNull()) continue;
      if (!value.IsMap()) {
        problems.Add(value, "the custom rule record");
        continue;
      }
      for (const auto& sub : value) {
        if (!sub.first.IsScalar()) continue;
        if (sub.first.Scalar() == "description") DecodeText(sub.second, cfg.Rule.Description, problems);
        if (sub.first.Scalar() == "lr") DecodeList(sub.second, cfg.Rule.LR, problems);
      }
    }
  }
  return problems.ToError();
}

void MakeDefaultCfg(Config& cfg) {
  cfg.ExcludeExt = {".css", ".js",   ".woff", ".woff2", ".ttf",  ".eot", ".doc", ".docx",
                    ".ppt", ".pptx", ".csv",  ".xls",   ".xlsx", ".rpm", ".xml", ".map"};
}

std::string EncodeConfig(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (!cfg.ExtRule.empty()) out << YAML::Key << "rule" << YAML::Value << cfg.ExtRule;
  if (!cfg.OutDir.empty()) out << YAML::Key << "output_dir" << YAML::Value << cfg.OutDir;
  if (!cfg.CacheDB.empty()) out << YAML::Key << "cache" << YAML::Value << cfg.CacheDB;
  out << YAML::Key << "exclude" << YAML::Value;
  EmitList(out, cfg.ExcludeExt);
  out << YAML::Key << "include" << YAML::Value;
  EmitList(out, cfg.IncludeExt);
  if (!cfg.Rule.Description.empty() || !cfg.Rule.LR.empty()) {
    out << YAML::Key << "custome_rule" << YAML::Value << YAML::BeginMap;
    if (!cfg.Rule.Description.empty()) out << YAML::Key << "description" << YAML::Value << cfg.Rule.Description;
    if (!cfg.Rule.LR.empty()) {
      out << YAML::Key << "lr" << YAML::Value;
      EmitList(out, cfg.Rule.LR);
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace kx::cli
