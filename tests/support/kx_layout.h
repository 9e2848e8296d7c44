// A throw-away layout for runs of the kx executable in tests: "app" holds a
// copy of the executable (its result database, report and configuration go
// beside it), "work" is the working folder and "www" the tree to scan.
// Removed when the object ends. Not copyable.
#pragma once

#include <filesystem>
#include <string>

#include "run_program.h"

namespace kx::testing {

class KxLayout {
 public:
  // Under the temporary folder, named after `tag`, the process and the
  // running test; `binary` is copied into "app".
  KxLayout(const std::string& binary, const std::string& tag);
  ~KxLayout();
  KxLayout(const KxLayout&) = delete;
  KxLayout& operator=(const KxLayout&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }

  // English messages, and every remote service refused at once on 127.0.0.1
  // (the cloud at an HTTPS address, as any address kx may use).
  static Env OfflineEnv();

 private:
  std::filesystem::path dir_;
  std::string exe_;
};

}  // namespace kx::testing
