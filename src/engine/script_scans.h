// The scans for file kinds that a plain rule scan would miss: PHP and ASP
// files go through their decoder first, Java archives are unpacked and their
// entries scanned one by one. Unless decoding yields a black verdict, the
// file itself is scanned with the plain rule scan too, and the more severe of
// the two verdicts stands (the decoded one when they are equal).
#pragma once

#include <string>

#include "engine/scan_target.h"
#include "engine/yara_scanner.h"

namespace kx {

// Text that the PHP decoder may put before what it evaluated.
inline constexpr char kLambdaTracePrefix[] = "Evaluating 'function __lambda_func(){";
// Decoded output shorter than this is not scanned.
inline constexpr size_t kMinDecodedSize = 11;

// PHP: without a PHP decoder the plain scan, where a rule meant only for
// decoded text gives no verdict. With one, files of 6 bytes up to (not
// including) the scanner's decode limit are decoded (3 s deadline) and
// "<?php " + output is scanned (the strongest verdict of the matching rules
// counts, see ScanDecodedPhp); a verdict from it carries the file's path,
// MD5 and size and the decoder's name. A decoded verdict short of black is
// weighed against the file's own scan, which wins only when more severe.
// With a decoder, a path that cannot be opened as a regular file (FIFOs are
// refused without blocking) gives an empty result of type 0 and the error.
// The scans take the file opened once (see ScanTarget) and read
// everything through that descriptor; the path forms open it first. The
// forms with a decoder are the table's scans (decoder_table.h); the others
// use the scanner's decoder of the kind.
Result<ScanResult> ScanPHP(const YaraScanner& s, Decoder* decoder, const ScanTarget& file);
Result<ScanResult> ScanPHP(const YaraScanner& s, const std::string& path);
Result<ScanResult> ScanPHP(const YaraScanner& s, const ScanTarget& file);
// ASP: the same for files of 11 bytes up to the limit, without prefixing;
// the decoder reads the file's bytes.
Result<ScanResult> ScanASP(const YaraScanner& s, Decoder* decoder, const ScanTarget& file);
Result<ScanResult> ScanASP(const YaraScanner& s, const std::string& path);
Result<ScanResult> ScanASP(const YaraScanner& s, const ScanTarget& file);
// Java archives: the first black entry (or else the last suspicious one)
// gives the result, under the archive's path, with the entry's name in the
// archive as SubName; anything else, also an unreadable archive, gives an
// empty result of type 0. Every entry that can be read is scanned; a bad one
// is skipped and logged, and extraction is bounded (see ScanZip). The error
// says why the archive could not be read at all: ErrNotZipArchive() for a
// file that is no zip archive, else the readers' reasons. A file that cannot
// be opened gives no error (the caller has its open error).
Result<ScanResult> ScanWAR(const YaraScanner& s, const std::string& path);
Result<ScanResult> ScanWAR(const YaraScanner& s, const ScanTarget& file);

}  // namespace kx
