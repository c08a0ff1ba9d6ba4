// Opening a token envelope: any stored text either opens or fails cleanly;
// base64 decoding is strict (what decodes re-encodes to the same text, line
// breaks aside); and every byte string survives protect -> unprotect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/secure.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed key, so the seed corpus can hold envelopes that open.
  const std::string path = tw::fuzz::scratchDir() + "/desktop.key";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) tw::fuzz::fail("open key file");
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0x40 + i);
  if (::write(fd, key, sizeof key) != sizeof key) tw::fuzz::fail("write key file");
  ::close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& dir = tw::fuzz::scratchDir();

  auto opened = tw::core::unprotectToken(in, dir);
  if (opened) {
    tw::fuzz::check(!in.empty() || opened->empty(), "empty text gives the empty token");
    // What opened must seal again and open to the same token.
    auto sealed = tw::core::protectToken(*opened, dir);
    if (!sealed) tw::fuzz::fail("re-sealing an opened token failed", sealed.error().message);
    auto back = tw::core::unprotectToken(*sealed, dir);
    tw::fuzz::check(back && *back == *opened, "re-sealed token opens to itself");
  } else {
    tw::fuzz::check(!opened.error().message.empty(), "a failure carries a message");
  }

  if (auto decoded = tw::core::base64Decode(in)) {
    std::string plain;
    for (char c : in) {
      if (c != '\r' && c != '\n') plain += c;
    }
    tw::fuzz::check(tw::core::base64Encode(*decoded) == plain, "base64 decode is canonical", in);
  }

  const std::string encoded = tw::core::base64Encode(in);
  auto decoded = tw::core::base64Decode(encoded);
  tw::fuzz::check(decoded && *decoded == in, "base64 round trip", in);

  auto sealed = tw::core::protectToken(in, dir);
  if (!sealed) tw::fuzz::fail("sealing failed", sealed.error().message);
  auto back = tw::core::unprotectToken(*sealed, dir);
  tw::fuzz::check(back && *back == in, "seal and open round trip", in);
  return 0;
}
