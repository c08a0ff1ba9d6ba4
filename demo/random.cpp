#include "random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tw::demo {
namespace {

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    // Without a working random source every secret of the run would be
    // guessable; refusing to run is the only honest answer.
    std::fputs("tidewhistle-demo: Zufallsquelle nicht verfügbar\n", stderr);
    std::abort();
  }
  return buf;
}

// Maps each random byte into `alphabet`; the alphabet's size must divide 256
// so every character is equally likely.
std::string pick(std::string_view alphabet, std::size_t length) {
  std::string out;
  for (unsigned char b : randomBytes(length)) out += alphabet[b % alphabet.size()];
  return out;
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : randomBytes(bytes)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string RandomPairingCode() {
  // 32 characters: divides 256, so no bias.
  std::string raw = pick("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
  return raw.substr(0, 4) + "-" + raw.substr(4);
}

std::string RandomSlug(std::size_t length) {
  // 64 characters: divides 256.
  return pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", length);
}

}  // namespace tw::demo
