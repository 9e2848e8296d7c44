// Settings of a scan that come from the environment rather than from the
// configuration file or the command line.
#pragma once

namespace kx::cli {

// The number of deep-decode children asked for by KX_PHPDEEP_BATCH: a
// decimal integer after optional blanks and sign, read up to the first other
// character, kept within -256..256; unset, empty or not a number gives 0.
int PhpDeepBatchFromEnv();

}  // namespace kx::cli
