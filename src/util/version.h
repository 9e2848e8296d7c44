// Version numbers "major.minor.revision[<separator>build]" and their order.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

struct VersionInt {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Revision = 0;
  std::string Build;

  // Newer: Major, then Minor, then Revision decide; Build is not compared.
  bool GreatThan(const VersionInt& other) const;
  // Older: the mirror of GreatThan.
  bool LessThan(const VersionInt& other) const;
  // All four fields equal, Build included.
  bool Equal(const VersionInt& other) const;
  // Same Major and Minor.
  bool Compatible(const VersionInt& other) const;
};

// Reads "%d.%d.%d" and, when `separator` is not empty, the separator and one
// word (up to the next blank) into Build. Reading stops at the first part
// that does not match; fields not read keep 0 or the empty text, and nothing
// is reported. Callers pass " ", so "1.8.3" reads as 1, 8, 3 and "x" as 0.0.0.
VersionInt NewVersionInt(const std::string& text, const std::string& separator);

}  // namespace kx
