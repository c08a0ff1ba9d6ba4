// Random bytes from getrandom, retried until the kernel has filled them all.
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tw::core {

bool randomBytes(unsigned char* out, std::size_t n) {
  // Blocks only before the kernel's pool is first seeded, early in boot; a
  // read may come back short for large requests or after a signal.
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tw::core
