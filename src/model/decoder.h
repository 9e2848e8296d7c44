// The interface of a script decoder, and of one that works in child
// processes. Implementations: ASPDecode and PHPDecode (engine),
// PhpDeepClient (deep).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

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

// A decoder whose scripts run in child processes, which a scan run starts
// once it knows its targets and stops when its walk is over.
class ChildDecoder : public Decoder {
 public:
  // Starts `workers` children (at least one) whose scripts may read only
  // beneath `roots` (absolute paths), and returns.
  virtual void StartChildren(int workers, const std::vector<std::string>& roots) = 0;
  // Returns once the requests in hand are answered and the children have
  // ended; later requests are refused. Idempotent.
  virtual void Stop() = 0;
  // Whether decoding was given up during the run.
  virtual bool Unavailable() const = 0;
  // Requests answered without their script being run: no child could take
  // them.
  virtual int64_t Undecoded() const = 0;
};

}  // namespace kx
