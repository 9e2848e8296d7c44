// kx_yarac: compiles YARA sources into a compiled rule set with the libyara
// the program links, so the set always loads in the program.
//
//   kx_yarac [-d name=value]... [--fail-on-warnings] -o OUTPUT SOURCE...
#include <cstdio>
#include <string>
#include <vector>

#include "file_io.h"
#include "rule_compiler.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kx_yarac [-d name=value]... [--fail-on-warnings] -o OUTPUT SOURCE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> defines, sources;
  std::string output;
  bool fail_on_warnings = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-d" && i + 1 < argc) {
      defines.push_back(argv[++i]);
    } else if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--fail-on-warnings") {
      fail_on_warnings = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      sources.push_back(a);
    }
  }
  if (output.empty() || sources.empty()) return Usage();

  kx::RuleCompiler compiler;
  for (const auto& d : defines) {
    auto def = kx::ParseDefinition(d);
    if (def.err) {
      std::fprintf(stderr, "kx_yarac: %s\n", def.err.Text().c_str());
      return 1;
    }
    if (auto err = compiler.Define(def.value.first, def.value.second)) {
      std::fprintf(stderr, "kx_yarac: %s\n", err.Text().c_str());
      return 1;
    }
  }
  for (const auto& s : sources) {
    if (auto err = compiler.AddFile(s)) {
      std::fprintf(stderr, "kx_yarac: %s\n", err.Text().c_str());
      return 1;
    }
  }
  for (const auto& m : compiler.Messages()) std::fprintf(stderr, "%s\n", m.c_str());
  if (fail_on_warnings && compiler.Warnings() > 0) {
    std::fprintf(stderr, "kx_yarac: %d warning(s)\n", compiler.Warnings());
    return 1;
  }
  auto bytes = compiler.Save();
  if (bytes.err) {
    std::fprintf(stderr, "kx_yarac: %s\n", bytes.err.Text().c_str());
    return 1;
  }
  if (auto err = kx::tools::WriteWholeFile(output, bytes.value)) {
    std::fprintf(stderr, "kx_yarac: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
