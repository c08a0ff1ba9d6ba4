#pragma once
// Secrets of one demo run: pairing code, token, session ids, CSRF values and
// clip slugs, all from the operating system's random source.
#include <cstddef>
#include <string>

namespace tw::demo {

// Lower-case hex text of `bytes` random bytes.
std::string RandomHex(std::size_t bytes);

// "XXXX-XXXX" from an alphabet without look-alikes (no 0/O, 1/I).
std::string RandomPairingCode();

// Letters and digits, for clip links.
std::string RandomSlug(std::size_t length);

}  // namespace tw::demo
