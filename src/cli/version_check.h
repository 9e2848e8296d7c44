// The version check: asks the version service which application version is
// the latest, and tells whether that one is newer than ours. The scan,
// version and update commands use it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace kx::cli {

// Bound of the whole version query: a silent service must not hold up a scan.
inline constexpr std::chrono::milliseconds kVersionQueryTimeout{10000};

// Fixed errors of CheckNewVersion; compare by identity.
const Error& ErrInvalidResponseCode();  // "Server InvalidResponse Code"
const Error& ErrNoVersionText();        // "not match version text"

// GETs the version URL of start-up (no query, no signature) and returns the
// capture of the version pattern's first match in the answer's body. Errors:
// the transport failure as the HTTP client reports it (the time-out
// included), ErrInvalidResponseCode() for a status other than 200,
// ErrNoVersionText() for a body without the pattern. Prints nothing.
Result<std::string> CheckNewVersion();

// The same against `url`, bounded by `timeout`.
Result<std::string> CheckNewVersion(const std::string& url, std::chrono::milliseconds timeout);

// True when `latest` names a newer version than `current`: both are read as
// "major.minor.revision" (what cannot be read counts 0) and compared number
// by number, so "1.10.0" is newer than "1.9.9" and "v2.0.0" is never newer.
bool IsNewerVersion(const std::string& latest, const std::string& current);

}  // namespace kx::cli
