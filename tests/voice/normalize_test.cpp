// normalize, isClipCommand, the transcript-line rules and the line reader.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {
namespace {

// Checks the rules that turn raw recognizer output into text, commands and devices, then the
// splitting of a byte stream into lines. The text rules are tested through tables of input and
// expected result, where each row pins down one rule or exception. For the line reader, readLines
// sends the bytes through a real pipe: a thread writes, LineReader takes lines until the end or an
// overlong line, and drain empties the rest so that the writer can finish.
struct NormCase {
  const char* in;
  const char* want;
};

TEST(Normalize, Table) {
  // Punctuation and white space become blanks, runs of blanks shrink to one and the ends are
  // trimmed. Complete escape sequences have to go before that, or "\x1b[31mClip" would leave
  // "31mclip" behind. Literals are split where a hex escape would otherwise take the next letter
  // as a digit.
  const NormCase cases[] = {
      {"Clip erstellen", "clip erstellen"},
      {"  CLIP   ERSTELLEN.  ", "clip erstellen"},
      {"ÄRGER ÜBER ÖL", "ärger über öl"},  // capital umlauts
      {"Straße", "straße"},
      {"İSTANBUL", "istanbul"},  // simple mapping, one code point
      {"Erstelle-Clip!", "erstelle clip"},
      {"a.b,c!d?e:f;g\"h'i-j_k[l]m(n)o", "a b c d e f g h i j k l m n o"},
      {"\x1b[31mClip\x1b[0m erstellen", "clip erstellen"},  // colour codes
      {"\x1b[2K\rClip erstellen", "clip erstellen"},        // sliding-mode rewrite
      {"couldn't open", "couldn t open"},
      {"a\tb\nc\rd\fe\vf", "a b c d e f"},
      {"a\xC2\xA0"
       "b\xE2\x80\x83"
       "c\xC2\x85"
       "d\xE3\x80\x80"
       "e",
       "a b c d e"},  // NBSP, em space, NEL, ideographic
      {"...!!!", ""},
      {"", ""},
      {"   ", ""},
      {"\x1b[", "\x1b"},  // not a complete sequence: the bracket is punctuation
      {"Gr\xFC\xDF"
       "e",
       "gr\xEF\xBF\xBD\xEF\xBF\xBD"
       "e"},  // invalid UTF-8 repaired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.want) << "input: " << c.in;
  }
}

TEST(IsClipCommand, Table) {
  struct Case {
    const char* line;
    bool want;
  };
  // The cleaned line must be exactly one of the two phrases; an extra word, an ending or a swapped
  // order is enough to refuse it. One tag in brackets is dropped from the start of the raw line,
  // before escapes are removed.
  const Case cases[] = {
      {"Clip erstellen", true},
      {"Erstelle Clip", true},
      {"[00:00:00.000 --> 00:00:01.000]   CLIP ERSTELLEN.", true},
      {"  clip   erstellen!  ", true},
      {"Erstelle-Clip", true},
      {"\"Clip erstellen\"", true},
      {"[_BEG_] (Clip) erstellen?", true},
      {"\x1b[1mClip erstellen\x1b[0m", true},
      {"Clip erstellen bitte", false},
      {"Erstelle den Clip", false},
      {"Clips erstellen", false},
      {"erstellen Clip", false},
      {"Clip", false},
      {"", false},
      {"[a] [b] Clip erstellen", false},             // only one tag is removed: "b" stays
      {"\x1b[0m[00:00.000] Clip erstellen", false},  // tag after an escape is not a tag
  };
  for (const auto& c : cases) EXPECT_EQ(isClipCommand(c.line), c.want) << "line: " << c.line;
}

TEST(TranscriptText, MarkersTagsAndPunctuationYieldNothing) {
  struct Case {
    const char* line;
    const char* want;
  };
  // A marker needs a number and START or END after the heading, so the same heading followed by
  // other words counts as speech. In the row with BLANK_AUDIO the escape comes first, so the
  // brackets are not a tag and their words remain.
  const Case cases[] = {
      {"[00:00:00.000 --> 00:00:01.000]   Clip erstellen.", "clip erstellen"},
      {"### Transcription 0 START | t0 = 0 ms | t1 = 4513 ms", ""},
      {"### Transcription 12 END", ""},
      {"### Transcription 12 END\r", ""},
      {"[Start speaking]", ""},
      {"[00:00:00.000 --> 00:00:01.000]", ""},
      {"...", ""},
      {"", ""},
      {"### Transcription ist ein Wort", "### transcription ist ein wort"},  // not a marker
      {"\x1b[0m[BLANK_AUDIO] Hallo", "blank audio hallo"},
      {"Hallo \xFF Welt", "hallo \xEF\xBF\xBD welt"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptText(c.line), c.want) << "line: " << c.line;
}

TEST(DeviceLine, Table) {
  struct Case {
    const char* line;
    bool match;
    const char* id;
    const char* name;
  };
  // Letter case, the text around the match and the white space after the colon do not matter. The
  // number must be digits, the name must not be empty, and exactly one blank separates "Capture"
  // from "device".
  const Case cases[] = {
      {"init:    - Capture device #0: 'VirtMic'", true, "0", "VirtMic"},
      {"init:    - capture DEVICE #12:'USB Audio CODEC Mono'", true, "12", "USB Audio CODEC Mono"},
      {"Capture device #3:\t 'Mikrofon (Ä)' trailing", true, "3", "Mikrofon (Ä)"},
      {"init:    - Capture device #1: ''", false, "", ""},
      {"init:    - Capture device #x: 'A'", false, "", ""},
      {"init:    - Capture  device #1: 'A'", false, "", ""},
      {"init: attempt to open capture device 0 : 'VirtMic' ...", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = matchDevice(c.line);
    ASSERT_EQ(m.has_value(), c.match) << c.line;
    if (m) {
      EXPECT_EQ(m->id, c.id);
      EXPECT_EQ(m->name, c.name);
    }
  }
}

// Feeds `bytes` through a pipe from another thread and collects the lines.
std::vector<std::string> readLines(const std::string& bytes, std::size_t max,
                                   bool* tooLong = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds only a limited amount, so writing 1 MiB from the reading thread would block
  // forever.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // A write may take only part of the bytes, so the loop goes on from the offset reached.
      ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], max);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  if (tooLong) *tooLong = reader.tooLong();
  // After an overlong line the writer may still be blocked on a full pipe. Emptying it must come
  // before the join, which would otherwise never return.
  drain(fds[0]);
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, SplitsAtLineFeeds) {
  using V = std::vector<std::string>;
  // One CR directly before the LF belongs to the line end and is removed. A last line without LF
  // still counts.
  EXPECT_EQ(readLines("a\nb\r\nc", 64), (V{"a", "b", "c"}));
  // Only one CR is removed, so "a\r\r\n" gives "a\r", and a CR at the start of a line stays. The
  // final LF ends the empty line and does not open another.
  EXPECT_EQ(readLines("a\r\r\n\rb\n\n", 64), (V{"a\r", "\rb", ""}));
  EXPECT_EQ(readLines("", 64), V{});
  // Without an LF behind it, a CR is ordinary text.
  EXPECT_EQ(readLines("last\r", 64), V{"last\r"});
}

TEST(LineReader, LongLineEndsTheReader) {
  using V = std::vector<std::string>;
  bool tooLong = false;
  const std::size_t max = 64 * 1024;
  // 65535 characters and the LF make 65536 bytes, which is still accepted.
  std::string fits(max - 1, 'x');  // with its LF exactly at the limit
  EXPECT_EQ(readLines("a\n" + fits + "\nb\n", max, &tooLong), (V{"a", fits, "b"}));
  EXPECT_FALSE(tooLong);
  // One character more makes 65537 bytes with the LF. The reader stops there, so the line "b"
  // behind it is not delivered either.
  EXPECT_EQ(readLines("a\n" + fits + "y\nb\n", max, &tooLong), V{"a"});
  EXPECT_TRUE(tooLong);
  std::string mib(1 << 20, 'z');
  EXPECT_EQ(readLines("a\n" + mib + "\nb\n", kTranscriptLineMax, &tooLong), V{"a"});
  EXPECT_TRUE(tooLong);
  // The same boundary for the limit used on transcripts: one byte less than the limit leaves room
  // for the LF.
  std::string big(kTranscriptLineMax - 1, 'q');
  EXPECT_EQ(readLines(big + "\n", kTranscriptLineMax, &tooLong), V{big});
  EXPECT_FALSE(tooLong);
}

}  // namespace
}  // namespace tw::voice
