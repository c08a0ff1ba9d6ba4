#pragma once
// The multipart/form-data body of an upload, streamed from the open files so
// that memory stays flat whatever their size. Internal to tw_core.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"

namespace tw::core {

// 60 lower-case hexadecimal digits from 30 bytes of the system's random source.
Result<std::string> newBoundary();

// A field or file name as it goes between double quotes in a part header:
// backslash and double quote escaped with a backslash, CR and LF written as
// %0D and %0A so that a name can never end the header line.
std::string escapePartName(std::string_view name);

// The last element of a path, as the file name of an upload.
std::string baseName(std::string_view path);

class MultipartBody final : public BodySource {
 public:
  explicit MultipartBody(std::string boundary);
  ~MultipartBody() override;
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  void addField(std::string_view name, std::string_view value);
  // Opens the file now, so that a missing or unreadable file fails the
  // upload before a byte is sent; its content is read while sending.
  Status addFile(std::string_view name, const std::string& path);
  // Writes the closing boundary; nothing may be added after it.
  void finish();

  const std::string& boundary() const { return boundary_; }
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) const override;

 private:
  struct Piece {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string text;  // used when fd < 0
    int fd = -1;
    std::string path;
  };

  void beginPart();
  void flushText();

  std::string boundary_;
  std::vector<Piece> pieces_;
  std::string pending_;
  std::uint64_t size_ = 0;
  bool anyPart_ = false;
};

}  // namespace tw::core
