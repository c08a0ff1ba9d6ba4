#pragma once
// The records the service sends, and their decoding from JSON text.
//
// Decoding rules, the same for every record: unknown members are ignored;
// missing or null members leave the field empty; a member of the wrong JSON
// type fails the whole decode with a readable message.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tw::core {

using TextMap = std::map<std::string, std::string>;

// What every reply of the desktop interface carries beside its own data:
// "ok", and the service's "error" text when it is false.
struct ReplyStatus {
  bool Ok = false;
  std::string Error;
};

struct ManifestSection {
  std::string ID;
  std::string Title;
};

struct Manifest : ReplyStatus {
  std::string APIVersion;
  std::vector<ManifestSection> Sections;
  TextMap Channel;
};

struct Session : ReplyStatus {
  std::string APIVersion;
  std::string CSRF;
  bool SiteOwner = false;
  TextMap Channel;
};

struct Option {
  std::string Value;
  std::string Label;
};

struct Field {
  std::string Name;
  std::string Label;
  std::string Type;
  tw::core::Value Value;
  std::vector<tw::core::Option> Options;
  bool Required = false;

  // The text a form control starts with.
  std::string StringValue() const;
};

struct Action {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Op;
  std::string Endpoint;
  std::string Target;
  std::string URL;
  std::string Confirm;
  bool Multipart = false;
  tw::core::Object Hidden;  // sorted by key
  std::vector<tw::core::Field> Fields;
};

struct Section {
  std::string ID;
  std::string Title;
  std::string Description;
  tw::core::Value Data;
  std::vector<tw::core::Action> Actions;
};

struct RedeemReply : ReplyStatus {
  std::string Token;
};

struct SectionReply : ReplyStatus {
  tw::core::Section Section;
};

struct BrowserReply : ReplyStatus {
  std::string URL;
};

struct ExecuteReply : ReplyStatus {
  std::string Message;
};

struct FlashReply : ReplyStatus {
  TextMap Flash;
};

// Reads JSON text into a value tree (numbers as doubles, objects sorted).
Result<Value> ParseJSON(std::string_view text);

Result<Manifest> decodeManifest(std::string_view json);
Result<Session> decodeSession(std::string_view json);
Result<SectionReply> DecodeSectionReply(std::string_view json);
Result<RedeemReply> decodeRedeemReply(std::string_view json);
Result<BrowserReply> decodeBrowserReply(std::string_view json);
Result<ExecuteReply> decodeExecuteReply(std::string_view json);
Result<FlashReply> decodeFlashReply(std::string_view json);

}  // namespace tw::core
