#include "cli/catalogue.h"

#include "rules/resources.h"

namespace kx::cli {

Result<std::string> OpenCatalogue() { return resources::Open(kCatalogueName); }

}  // namespace kx::cli
