#pragma once
// Helpers shared by the fuzz targets: a failed property aborts with a message
// (libFuzzer then saves the input), and one private scratch folder per run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace tw::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline bool validUtf8Text(std::string_view s) {
  return tw::core::isUtf8(s);
}

// A folder under TMPDIR made once per process and removed when it ends. The
// name is never freed, so the exit handler can still read it.
inline const std::string& scratchDir() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* path = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) fail("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return path;
  }();
  return *dir;
}

}  // namespace tw::fuzz
