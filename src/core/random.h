// Random values: bytes from the operating system's cryptographic source
// (getrandom), for secrets and passwords, and unpadded URL-safe Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brask::random {

// `n` bytes from getrandom(2). Error: "getrandom: …".
Result<std::string> secureBytes(std::size_t n);

// `n` characters drawn uniformly from `alphabet` (at most 256 characters)
// with the OS source, by rejection sampling, so no character is favoured.
Result<std::string> secureString(std::size_t n, std::string_view alphabet);

// The 62 letters and digits, A-Z a-z 0-9.
inline constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// RFC 4648 base64url without "=" padding (Go's base64.RawURLEncoding).
std::string base64URLNoPad(std::string_view data);

}  // namespace brask::random
