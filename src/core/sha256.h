// SHA-256 and HMAC-SHA256, for the few digests brask makes itself: the relay
// key and the page cookie derived from the service token. A hundred lines of
// our own spare every service loading libcrypto for two digests at start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brask::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `data` (FIPS 180-4).
Digest hash(std::string_view data);

// HMAC-SHA256 (RFC 2104) of `message` under `key`.
Digest hmac(std::string_view key, std::string_view message);

// The digest as 64 lower-case hexadecimal digits.
std::string hex(const Digest& d);

}  // namespace brask::sha256
