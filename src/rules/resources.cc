#include "rules/resources.h"

#include "util/gzip/gzip.h"

namespace kx::resources {

const StaticFile* Find(std::string_view name) {
  for (const Entry& e : internal::EmbeddedTable()) {
    if (e.name == name) return &e.file;
  }
  return nullptr;
}

Result<std::string> Open(std::string_view name) {
  const StaticFile* f = Find(name);
  if (f == nullptr) return {{}, Errorf("Asset {} not found", name)};
  if (f->size == 0) return {std::string(f->data), {}};
  return Gunzip(f->data);
}

}  // namespace kx::resources
