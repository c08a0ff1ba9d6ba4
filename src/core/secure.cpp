#include "core/secure.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/files.h"

namespace tw::core {
namespace {

constexpr std::string_view kEnvelopePrefix = "twgcm1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a key or a plain token from memory when it goes out of scope.
template <class Buffer>
struct Wipe {
  Buffer& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};
template <class Buffer>
Wipe(Buffer&) -> Wipe<Buffer>;

std::string keyPath(const std::string& dir) {
  return dir + "/desktop.key";
}

bool randomBytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// EVP takes int lengths; tokens never come near that, but a long text must
// not wrap around.
template <class Step>
bool inChunks(const unsigned char* in, std::size_t n, unsigned char* out, Step step) {
  constexpr std::size_t kChunk = 1 << 30;
  while (n > 0) {
    int len = static_cast<int>(n < kChunk ? n : kChunk);
    int outLen = 0;
    if (step(out, &outLen, in, len) != 1) return false;
    in += len;
    out += outLen;
    n -= static_cast<std::size_t>(len);
  }
  return true;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    int v = sextet(c);
    if (v < 0) return Fail("ungültiges Base64-Zeichen an Stelle " + std::to_string(i));
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // One leftover digit carries less than a byte; leftover bits that are not
  // zero mean the text was not written by an encoder.
  if (digits % 4 == 1) return Fail("ungültige Base64-Länge");
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("ungültiges Base64-Ende");
  return out;
}

Result<std::optional<Key>> readKey(const std::string& dir) {
  const std::string path = keyPath(dir);
  // The size first: a file of another size is no key (and is replaced),
  // while a read that fails says nothing about the key in it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(path + ": " + std::strerror(errno));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != kKeySize) {
    return std::nullopt;
  }
  auto read = readSmallFile(path, kKeySize + 1);
  if (!read) return std::unexpected(read.error());
  Wipe wipeRead{read->data};
  if (read->notFound || read->data.size() != kKeySize) return std::nullopt;
  Key key{};
  std::memcpy(key.data(), read->data.data(), kKeySize);
  return key;
}

Result<Key> loadKey(const std::string& dir) {
  auto existing = readKey(dir);
  if (!existing) return std::unexpected(existing.error());
  Key key{};
  if (*existing) {
    key = **existing;
    OPENSSL_cleanse((*existing)->data(), kKeySize);
    return key;
  }
  if (!randomBytes(key.data(), key.size())) {
    return Fail("Zufallsquelle fehlgeschlagen: Schlüssel nicht erzeugt");
  }
  auto written = writeFileAtomic(
      keyPath(dir), std::string_view(reinterpret_cast<const char*>(key.data()), kKeySize));
  if (!written) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(written.error());
  }
  return key;
}

Status keepKeyPrivate(const std::string& dir) {
  return makePrivateFile(keyPath(dir));
}

Result<std::string> protectToken(std::string_view token, const std::string& dir) {
  if (token.empty()) return std::string();
  auto key = loadKey(dir);
  if (!key) return std::unexpected(key.error());
  Wipe wipeKey{*key};

  const std::size_t n = token.size();
  std::string sealed(kNonceSize + n + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  if (!randomBytes(bytes, kNonceSize)) return Fail("Zufallsquelle fehlgeschlagen: keine Nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), bytes) &&
            inChunks(reinterpret_cast<const unsigned char*>(token.data()), n, bytes + kNonceSize,
                     [&](unsigned char* out, int* len, const unsigned char* in, int inLen) {
                       return EVP_EncryptUpdate(ctx.get(), out, len, in, inLen);
                     }) &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + n, &outLen) == 1 && outLen == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + n);
  if (!ok) return Fail("Verschlüsselung fehlgeschlagen");
  return std::string(kEnvelopePrefix) + base64Encode(sealed);
}

Result<std::string> unprotectToken(std::string_view stored, const std::string& dir) {
  if (stored.empty()) return std::string();
  if (!stored.starts_with(kEnvelopePrefix)) return Fail("unknown token protection");
  auto sealed = base64Decode(stored.substr(kEnvelopePrefix.size()));
  if (!sealed) return std::unexpected(sealed.error());
  // The key is fetched (and made when missing) before the length test, so
  // even a malformed envelope leaves a valid key file behind.
  auto key = loadKey(dir);
  if (!key) return std::unexpected(key.error());
  Wipe wipeKey{*key};
  if (sealed->size() < kNonceSize) return Fail("short encrypted token");

  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
  auto authFailed = [] { return Fail("Entschlüsselung fehlgeschlagen: Echtheit nicht bestätigt"); };
  if (sealed->size() < kNonceSize + kTagSize) return authFailed();
  const std::size_t n = sealed->size() - kNonceSize - kTagSize;
  std::string token(n, '\0');
  Wipe wipeToken{token};
  auto* out = reinterpret_cast<unsigned char*>(token.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The tag buffer is const to us, but OpenSSL's control call takes void*.
  unsigned char tag[kTagSize];
  std::memcpy(tag, bytes + kNonceSize + n, kTagSize);
  int outLen = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), bytes) &&
            inChunks(bytes + kNonceSize, n, out,
                     [&](unsigned char* o, int* len, const unsigned char* in, int inLen) {
                       return EVP_DecryptUpdate(ctx.get(), o, len, in, inLen);
                     }) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag);
  if (!ok) return Fail("Entschlüsselung fehlgeschlagen");
  // Only a successful final step proves the bytes are ours; until then the
  // decrypted buffer is wiped and dropped.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &outLen) != 1) return authFailed();
  return std::string(token);
}

}  // namespace tw::core
