#include "engine/decoders.h"
#include "base/fd_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "decode/asp_decoder.h"
#include "engine/scan_target.h"
#include "engine/script_scans.h"
#include "util/paths.h"
#include "util/proc/run_program.h"

namespace kx {

Error ASPDecode::DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) {
  // Without blocking and only a regular file, like every scan's open.
  ScanTarget file = ScanTarget::Open(path);
  if (!file.ok()) return file.OpenError();
  std::istringstream in(file.Read(file.Size()));
  return DecodeFromStream(ctx, in, out);
}

Error ASPDecode::DecodeFromStream(const Context& /*ctx*/, std::istream& in, std::string* out) {
  AspOptions opt;
  opt.codePage = 936;
  try {
    (void)AspDecode(opt, in, out);  // its own result is not looked at
  } catch (...) {
    // Keep what was decoded before the fault.
  }
  return Error();
}

DecoderTable ScanDecoders(const ScanOption& opt, const DecoderTable& kept, std::shared_ptr<Decoder> deep) {
  std::shared_ptr<Decoder> php = kept.DecoderOf(".php");
  if (!php && !opt.PHPBin.empty() && PathExists(opt.PHPBin)) php = std::make_shared<PHPDecode>(opt.PHPBin, "PHP");
  if (deep) php = std::move(deep);

  DecoderTable table;
  table.Set(".php", &ScanPHP, std::move(php));
  table.Set(".asp", &ScanASP, std::make_shared<ASPDecode>("ASP"));
  return table;
}

Error PHPDecode::DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) {
  auto run = RunProgram(ctx, {Bin, path}, -1, kMaxDecoderOutput);
  out->append(run.value.out);
  return run.err;
}

Error PHPDecode::DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) {
  // Feed the script through a pipe from a thread of our own, so that a
  // program that does not read cannot block us.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int write_fd = p[1];
  std::thread feeder([write_fd, script = std::move(script)] {
    // A program that exits without reading must not end us with SIGPIPE:
    // the signal is thread-directed, so blocking it here turns it into EPIPE.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    WriteAll(write_fd, script);
    ::close(write_fd);
  });
  auto run = RunProgram(ctx, {Bin}, p[0], kMaxDecoderOutput);
  ::close(p[0]);  // a feeder still writing now gets EPIPE and ends
  feeder.join();
  out->append(run.value.out);
  return run.err;
}

}  // namespace kx
