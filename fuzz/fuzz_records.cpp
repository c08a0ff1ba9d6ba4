// Decoding every record kind from a reply: any bytes give a record or a
// readable error, never a crash; a parsed value writes out as compact JSON
// that parses back to the same value; the texts a decoded section hands to
// the window are well-formed UTF-8.
#include <cstdint>
#include <string>

#include "core/format.h"
#include "core/types.h"
#include "core/value.h"
#include "fuzz_support.h"

namespace {

template <class R>
void expectReadableError(const R& r) {
  if (!r) {
    tw::fuzz::check(!r.error().message.empty(), "an error carries a message");
    tw::fuzz::check(tw::fuzz::validUtf8Text(r.error().message), "error text is UTF-8",
                    r.error().message);
  }
}

void checkSection(const tw::core::Section& s) {
  std::string shown = tw::core::FormatValue(s.Data, 0);
  tw::fuzz::check(tw::fuzz::validUtf8Text(shown), "section text is UTF-8", shown);
  for (const auto& action : s.Actions) {
    for (const auto& [name, value] : action.Hidden) (void)tw::core::hiddenText(value);
    for (const auto& field : action.Fields) {
      std::string start = field.StringValue();
      tw::fuzz::check(tw::fuzz::validUtf8Text(start), "a control's start text is UTF-8", start);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = tw::core::ParseJSON(in)) {
    const std::string compact = tw::core::compactJSON(*v);
    auto back = tw::core::ParseJSON(compact);
    if (!back) tw::fuzz::fail("compact JSON does not parse back", compact);
    tw::fuzz::check(*back == *v, "compact JSON round trip", compact);
    tw::fuzz::check(tw::core::compactJSON(*back) == compact, "compact JSON is stable", compact);
  } else {
    expectReadableError(v);
  }

  expectReadableError(tw::core::decodeManifest(in));
  expectReadableError(tw::core::decodeSession(in));
  expectReadableError(tw::core::decodeRedeemReply(in));
  expectReadableError(tw::core::decodeBrowserReply(in));
  expectReadableError(tw::core::decodeExecuteReply(in));
  expectReadableError(tw::core::decodeFlashReply(in));
  auto section = tw::core::DecodeSectionReply(in);
  expectReadableError(section);
  if (section) checkSection(section->Section);
  return 0;
}
