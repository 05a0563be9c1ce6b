/*
 * Draws random bytes from the kernel and turns bytes into text. secureString takes its bytes
 * through secureBytes and passes on its failure, while base64URLNoPad draws nothing and encodes
 * whatever it is given.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace brask::random {

Result<std::string> secureBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each round requests only the remainder.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("getrandom", "", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<std::string> secureString(std::size_t n, std::string_view alphabet) {
  // One byte picks one character, hence 256 at most; an empty alphabet would make the modulo
  // divide by zero.
  if (alphabet.empty() || alphabet.size() > 256) return fail("secureString: alphabet must hold 1 to 256 characters");
  // Bytes at or above the largest multiple of the alphabet's size would
  // favour its first characters; they are drawn again.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // The 8 spare bytes make up for rejected ones, so another round is seldom needed.
    BRASK_TRY_ASSIGN(std::string buf, secureBytes(n - out.size() + 8));
    for (unsigned char b : buf) {
      // With 62 characters limit is 248: byte 247 picks index 61, while 248 to 255 are skipped.
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string base64URLNoPad(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over their neighbours.
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters, two give three, with zeros for the absent bits: 0xFF
    // becomes "_w".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace brask::random
