#pragma once
// Random bytes from the kernel's generator, for keys, nonces and multipart
// boundaries.
#include <cstddef>

namespace tw::core {

// False only when the kernel cannot give them (no getrandom, an error other
// than an interruption); out is then not to be used.
bool randomBytes(unsigned char* out, std::size_t n);

// Overwrites n bytes in a way the compiler may not drop, for keys and plain
// tokens about to be freed.
void wipeBytes(void* p, std::size_t n);

}  // namespace tw::core
