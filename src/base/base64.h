// Standard-alphabet base64 (RFC 4648), with and without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kx {

std::string Base64Encode(std::string_view data, bool pad = true);
// Accepts input with or without padding; nullopt on any other character or a
// length that no encoding has.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kx
