// The device listing as the recognizer prints it: the bytes go through a pipe
// into the line reader (with a small or the real line limit), and each line
// through the same repair, escape removal and device pattern as the listing.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "voice/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the line limit: the listing's own, or 1..128 bytes
  // to reach the over-long line path with small inputs.
  const std::size_t maxLine = data[0] < 128 ? tw::voice::kStatusLineMax : data[0] - 127u;
  // A pipe holds 64 KiB; more would block this single thread.
  const std::string_view in(reinterpret_cast<const char*>(data + 1),
                            std::min<std::size_t>(size - 1, 60000));

  int fds[2];
  if (::pipe(fds) != 0) tw::fuzz::fail("pipe");
  for (std::size_t off = 0; off < in.size();) {
    ssize_t n = ::write(fds[1], in.data() + off, in.size() - off);
    if (n <= 0) tw::fuzz::fail("write to pipe");
    off += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);

  tw::voice::LineReader reader(fds[0], maxLine);
  std::string line;
  std::size_t pos = 0;
  while (reader.next(line)) {
    // Each line is the next stretch of the input, ended by LF (a CR before it
    // dropped) or by the end of the input.
    tw::fuzz::check(line.size() <= maxLine, "line within the limit", line);
    tw::fuzz::check(in.substr(pos).starts_with(line), "line is the next input", line);
    pos += line.size();
    if (in.substr(pos).starts_with("\r\n")) {
      pos += 2;
    } else if (in.substr(pos).starts_with("\n")) {
      pos += 1;
    } else {
      tw::fuzz::check(pos == in.size(), "a line without LF ends the input", line);
    }

    std::string clean =
        tw::voice::removeEscapes(tw::core::RepairUtf8(line, tw::core::Nul::Replace));
    tw::fuzz::check(tw::fuzz::validUtf8Text(clean), "cleaned line is UTF-8", clean);
    if (auto m = tw::voice::matchDevice(clean)) {
      tw::fuzz::check(!m->id.empty() && std::all_of(m->id.begin(), m->id.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; }),
                      "device number is digits", m->id);
      tw::fuzz::check(!m->name.empty() && m->name.find('\'') == std::string::npos,
                      "device name is quoted text", m->name);
      tw::fuzz::check(tw::fuzz::validUtf8Text(m->name), "device name is UTF-8", m->name);
      tw::fuzz::check(clean.find(m->name) != std::string::npos, "device name is from the line");
      gint64 id = 0;
      (void)g_ascii_string_to_signed(m->id.c_str(), 10, 0, G_MAXINT64, &id, nullptr);
    }
  }
  if (!reader.tooLong()) tw::fuzz::check(pos == in.size(), "every byte read without a limit hit");
  ::close(fds[0]);
  return 0;
}
