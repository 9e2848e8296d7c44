// The interface of a script decoder. Implementations: ASPDecode and PHPDecode
// (engine), PhpDeepClient (deep).
#pragma once

#include <istream>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kx {

// A script decoder. Writes the decoded text into `out`; an error means that
// `out` is not to be used. Stops its work when `ctx` ends.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Error DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) = 0;
  virtual Error DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) = 0;
  virtual void Destroy() = 0;
  // Copied into ScanResult::Decoder of a verdict on this decoder's output.
  virtual std::string Name() const = 0;
};

}  // namespace kx
