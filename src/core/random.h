#pragma once
// Random bytes from the kernel's generator, for keys, nonces and multipart
// boundaries.
#include <cstddef>

namespace tw::core {

// False only when the kernel cannot give them (no getrandom, an error other
// than an interruption); out is then not to be used.
bool randomBytes(unsigned char* out, std::size_t n);

}  // namespace tw::core
