// The token's envelope (AES-256-GCM with Nettle) and the key file beside the
// settings.
#include "core/secure.h"

#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/files.h"
#include "core/random.h"

namespace tw::core {
namespace {

constexpr std::string_view kEnvelopePrefix = "twgcm1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Overwrites in a way the compiler may not drop, for keys and plain tokens
// about to be freed.
void wipeBytes(void* p, std::size_t n) {
  ::explicit_bzero(p, n);
}

// Wipes a key or a plain token from memory when it goes out of scope.
template <class Buffer>
struct Wipe {
  Buffer& buf;
  ~Wipe() { wipeBytes(buf.data(), buf.size()); }
};
template <class Buffer>
Wipe(Buffer&) -> Wipe<Buffer>;

// The cipher state holds the expanded key: it is wiped like the key itself.
struct GcmContext {
  gcm_aes256_ctx ctx;
  GcmContext(const Key& key, const unsigned char* nonce) {
    gcm_aes256_set_key(&ctx, key.data());
    gcm_aes256_set_iv(&ctx, kNonceSize, nonce);
  }
  ~GcmContext() { wipeBytes(&ctx, sizeof ctx); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;
};

std::string keyPath(const std::string& dir) {
  return dir + "/desktop.key";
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
    wipeBytes((*existing)->data(), kKeySize);
    return key;
  }
  if (!randomBytes(key.data(), key.size())) {
    return Fail("Zufallsquelle fehlgeschlagen: Schlüssel nicht erzeugt");
  }
  auto written = writeFileAtomic(
      keyPath(dir), std::string_view(reinterpret_cast<const char*>(key.data()), kKeySize));
  if (!written) {
    wipeBytes(key.data(), key.size());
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

  GcmContext gcm(*key, bytes);
  gcm_aes256_encrypt(&gcm.ctx, n, bytes + kNonceSize,
                     reinterpret_cast<const unsigned char*>(token.data()));
  gcm_aes256_digest(&gcm.ctx, kTagSize, bytes + kNonceSize + n);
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

  GcmContext gcm(*key, bytes);
  gcm_aes256_decrypt(&gcm.ctx, n, out, bytes + kNonceSize);
  unsigned char tag[kTagSize];
  gcm_aes256_digest(&gcm.ctx, kTagSize, tag);
  // Only a matching tag proves the bytes are ours; until then the decrypted
  // buffer is wiped and dropped. The comparison takes the same time wherever
  // the tags differ.
  if (memeql_sec(tag, bytes + kNonceSize + n, kTagSize) == 0) return authFailed();
  return std::string(token);
}

}  // namespace tw::core
