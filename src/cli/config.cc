#include "cli/config.h"
#include "base/fd_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "cli/console.h"
#include "cli/exe_path.h"
#include "cli/i18n.h"
#include "cli/startup.h"

namespace kx::cli {
namespace {

std::string ResolvePath(const std::string& path, const std::string& argv0) {
  if (!path.empty()) return path;
  return BaseName(argv0) + ".yml";
}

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

Error Decode(const std::string& text, Config& cfg) {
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

std::string Describe(const Config& cfg) {
  return "{" + cfg.ExtRule + " " + cfg.OutDir + " " + cfg.CacheDB + " " + ToText(cfg.ExcludeExt) + " " +
         ToText(cfg.IncludeExt) + " {" + cfg.Rule.Description + " " + ToText(cfg.Rule.LR) + "}}";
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

void MakeDefaultCfg(Config& cfg) {
  cfg.ExcludeExt = {".css", ".js",  ".woff", ".woff2", ".ttf", ".eot", ".doc", ".docx",
                    ".ppt", ".pptx", ".csv", ".xls",   ".xlsx", ".rpm", ".xml", ".map"};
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

ConfigLoadError LoadConfigFile(Config& cfg, const std::string& path, const std::string& argv0) {
  const std::string file = ResolvePath(path, argv0);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {Errorf("open {}: {}", file, std::strerror(e)), e == ENOENT};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {Errorf("read {}: {}", file, std::strerror(e)), false};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {Decode(text, cfg), false};
}

Error SaveConfigFile(const Config& cfg, const std::string& path, const std::string& argv0) {
  const std::string file = ResolvePath(path, argv0);
  const std::string text = EncodeConfig(cfg);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", file, std::strerror(errno));
  if (!WriteAll(fd, text)) {
    int e = errno;
    ::close(fd);
    return Errorf("write {}: {}", file, std::strerror(e));
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", file, std::strerror(errno));
  return {};
}

Error LoadConf(Config& cfg, const std::string& path) {
  ConfigLoadError loaded = LoadConfigFile(cfg, path);
  if (loaded.err.ok()) return {};
  if (loaded.not_exist) {
    MakeDefaultCfg(cfg);
    LogInfo("config not exist, make default :{}", Describe(cfg));
    return SaveConfigFile(cfg, path);
  }
  LogError("{}", T("config format error"));
  return loaded.err;
}

Error LoadConf(Config& cfg) { return LoadConf(cfg, App().config_path); }

}  // namespace kx::cli
