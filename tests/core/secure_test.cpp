// The token envelope and its key file.
#include "core/secure.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>

#include "settings_fixture.h"

namespace tw::core {
namespace {

using tw::test::modeOf;
using tw::test::readFile;
using tw::test::writeFile;

// 64 characters, the length behind the fixed envelope size of 130 checked below.
constexpr std::string_view hexToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives each test a settings directory that exists but that this class puts no key in, so a test
// can tell when the key file is made.
class Envelope : public tw::test::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    std::filesystem::create_directories(dir());
  }
  // The bytes under an envelope's base64 body.
  static std::string sealedBytes(const std::string& envelope) {
    // Skips the 7 characters of "twgcm1:". The envelope must be at least that long, because substr
    // throws when the start lies past the end.
    auto bytes = base64Decode(envelope.substr(7));
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
};

TEST(Base64, MatchesTheStandardAlphabetWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The lengths from 0 to 6 bytes cover every remainder modulo 3: one leftover byte takes 2
  // characters and two take 3. The last case yields only the values 62 and 63, which is where the
  // standard and the URL-safe alphabets differ.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Line breaks are the one kind of foreign character the decoder skips.
  EXPECT_EQ(base64Decode("Zm9v\nYm\r\nFy").value_or("?"), "foobar");
  // Besides padding and foreign characters, two refusals concern leftover bits. "Zm9vY" ends in a
  // single character, whose 6 bits cannot fill a byte. "Zh" decodes to one byte but leaves nonzero
  // spare bits, so accepting it would give "Zg" a second spelling.
  for (std::string_view bad : {"Zg==", "Zg=", "Zm9v-_", "Zm 9v", "Zm9vY", "Zh", "Zm9\xc3\xa4"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST_F(Envelope, LengthFollowsTokenLengthAndOpensAgain) {
  for (std::size_t n : {1u, 2u, 3u, 17u, 64u, 65u, 300u}) {
    std::string token(n, 'x');
    for (std::size_t i = 0; i < n; ++i) token[i] = static_cast<char>('a' + i % 26);
    auto env = protectToken(token, dir());
    ASSERT_TRUE(env.has_value()) << env.error().message;
    EXPECT_TRUE(env->starts_with("twgcm1:"));
    // The sealed bytes are 12 of nonce, the token and 16 of tag, and the division rounds the
    // unpadded Base64 length up. For 64 characters: (92 * 4 + 2) / 3 = 123, plus 7 for the prefix
    // makes 130.
    EXPECT_EQ(env->size(), 7 + ((28 + n) * 4 + 2) / 3) << n;
    // A very short token could turn up in the Base64 text by chance, so the search starts at 8
    // characters.
    if (n >= 8) {
      EXPECT_EQ(env->find(token), std::string::npos);
    }
    // An error turns into "?", which equals none of the tokens, so a failed open shows as a
    // mismatch.
    EXPECT_EQ(unprotectToken(*env, dir()).value_or("?"), token);
  }
  EXPECT_EQ(protectToken(hexToken, dir()).value_or("").size(), 130u);
}

// Envelopes are AES-256-GCM as any other implementation does it: the files
// earlier versions wrote (sealed through OpenSSL) open, and ours open there.
// OpenSSL stands in for that other implementation.
TEST_F(Envelope, OpensAndIsOpenedByAnIndependentImplementation) {
  const std::string token(hexToken);
  ASSERT_TRUE(protectToken("x", dir()).has_value());  // makes the key file
  const std::string key = readFile(dir() + "/desktop.key");
  ASSERT_EQ(key.size(), 32u);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Runs one AES-256-GCM pass with no additional data. The tag is written when encrypting and read
  // when decrypting, and any failure gives nullopt. The output has the size of the input, since
  // GCM does not pad.
  auto gcm = [&](bool encrypt, const std::string& nonce, const std::string& in, std::string* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size(), '\0');
    int len = 0, fin = 0;
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                               reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1;
    // The expected tag has to be set before the final call, because that call does the
    // authentication when decrypting.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data()) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, nullptr, &fin) == 1;
    // When encrypting, the tag exists only after the final call.
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional<std::string>(out) : std::nullopt;
  };

  // Twelve bytes, none of them zero, so building the string from a C literal does not cut it
  // short.
  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  std::string tag(16, '\0');
  auto sealed = gcm(true, nonce, token, &tag);
  ASSERT_TRUE(sealed.has_value());
  // Fixes the layout that both sides must share: nonce, ciphertext, tag.
  EXPECT_EQ(unprotectToken("twgcm1:" + base64Encode(nonce + *sealed + tag), dir()).value_or("?"),
            token);

  const std::string ours = sealedBytes(protectToken(token, dir()).value_or(""));
  ASSERT_EQ(ours.size(), 12 + token.size() + 16);
  std::string ourTag = ours.substr(ours.size() - 16);
  EXPECT_EQ(gcm(false, ours.substr(0, 12), ours.substr(12, token.size()), &ourTag).value_or("?"),
            token);
}

TEST_F(Envelope, EverySealUsesAFreshNonce) {
  auto a = protectToken(hexToken, dir());
  auto b = protectToken(hexToken, dir());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // GCM loses its protection when a nonce repeats under one key, so the nonces are compared on
  // their own and not just the envelopes.
  EXPECT_NE(sealedBytes(*a).substr(0, 12), sealedBytes(*b).substr(0, 12));
  EXPECT_EQ(unprotectToken(*a, dir()).value_or("?"), hexToken);
  EXPECT_EQ(unprotectToken(*b, dir()).value_or("?"), hexToken);
}

TEST_F(Envelope, AnotherKeyCannotOpenIt) {
  auto env = protectToken(hexToken, dir());
  ASSERT_TRUE(env);
  std::string other = root_ + "/other";
  std::filesystem::create_directories(other);
  // The other directory has no key yet, so opening creates a different one there and the tag
  // cannot match.
  auto opened = unprotectToken(*env, other);
  ASSERT_FALSE(opened.has_value());
  // The error text must not carry the token, as messages may be shown or logged.
  EXPECT_EQ(opened.error().message.find(hexToken), std::string::npos);
  EXPECT_EQ(readFile(other + "/desktop.key").size(), kKeySize);  // made on the way
}

TEST_F(Envelope, AnyAlteredByteFailsAuthentication) {
  auto env = protectToken("secret-token", dir());
  ASSERT_TRUE(env);
  const std::string sealed = sealedBytes(*env);
  // Every byte: nonce, ciphertext and tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bent = sealed;
    // Flipping the lowest bit changes the byte whatever its value, so no turn tests an unaltered
    // envelope.
    bent[i] = static_cast<char>(bent[i] ^ 0x01);
    EXPECT_FALSE(unprotectToken("twgcm1:" + base64Encode(bent), dir()).has_value()) << i;
  }
  // Cut short anywhere, as text and as bytes.
  for (std::size_t len = 7; len < env->size(); ++len) {
    EXPECT_FALSE(unprotectToken(env->substr(0, len), dir()).has_value()) << len;
  }
  // With one byte appended, the last 16 bytes are no longer the tag that was written.
  EXPECT_FALSE(unprotectToken("twgcm1:" + base64Encode(sealed + "x"), dir()).has_value());
}

TEST_F(Envelope, TextRulesOfTheBody) {
  auto env = protectToken(hexToken, dir());
  ASSERT_TRUE(env);
  std::string wrapped = *env;
  // The later position goes first, so that the break at 30 does not shift it. Both lie inside the
  // body.
  wrapped.insert(60, "\n");
  wrapped.insert(30, "\r\n");
  wrapped += "\n";
  EXPECT_EQ(unprotectToken(wrapped, dir()).value_or("?"), hexToken);

  const std::string refused[] = {
      *env + "=",  // padding (the body length calls for one "=")
      *env + "==",
      env->substr(0, 40) + " " + env->substr(40),
      env->substr(0, 40) + "-" + env->substr(41),  // URL-safe alphabet
      env->substr(0, 40) + "_" + env->substr(41),
      env->substr(0, 40) + "\t" + env->substr(40),
  };
  for (const auto& text : refused) EXPECT_FALSE(unprotectToken(text, dir()).has_value()) << text;

  // The prefix must match exactly in case, version and position, colon included. Plain text such
  // as "0123" is refused and not passed through as a token.
  for (std::string_view text : {"0123", "twgcm2:AAAA", "TWGCM1:AAAA", " twgcm1:AAAA", "twgcm1"}) {
    auto r = unprotectToken(text, dir());
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "unknown token protection");
  }
}

TEST_F(Envelope, LengthEdgesOfTheSealedBytes) {
  // Checks the message as well as the failure, so that another error does not count as a length
  // error.
  auto shortOf = [&](std::string_view text) {
    auto r = unprotectToken(text, dir());
    return !r.has_value() && r.error().message == "short encrypted token";
  };
  EXPECT_TRUE(shortOf("twgcm1:"));
  EXPECT_TRUE(std::filesystem::exists(keyFile()));         // the key comes before the length test
  // 15 characters hold 90 bits, which is 11 whole bytes and 2 spare bits. A stands for zero bits,
  // so the decoder accepts the text and the length test is what refuses it.
  EXPECT_TRUE(shortOf("twgcm1:" + std::string(15, 'A')));  // 11 bytes
  for (std::size_t n = 0; n < 12; ++n)
    EXPECT_TRUE(shortOf("twgcm1:" + base64Encode(std::string(n, 'k'))));
  // From 12 bytes on the nonce is complete and a different error must answer. Up to 27 bytes the
  // tag is cut short; at 28 it has full length around an empty ciphertext but does not match.
  for (std::size_t n = 12; n <= 28; ++n) {
    auto r = unprotectToken("twgcm1:" + base64Encode(std::string(n, 'k')), dir());
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_NE(r.error().message, "short encrypted token") << n;
  }
}

// An empty token stays empty both ways, and neither direction may create a key file for it.
TEST_F(Envelope, EmptyTokenNeedsNoKey) {
  EXPECT_EQ(protectToken("", dir()).value_or("?"), "");
  EXPECT_EQ(unprotectToken("", dir()).value_or("?"), "");
  EXPECT_FALSE(std::filesystem::exists(keyFile()));
}

TEST_F(Envelope, KeyFileOfWrongSizeIsReplaced) {
  auto first = loadKey(dir());
  ASSERT_TRUE(first);
  EXPECT_EQ(readFile(keyFile()).size(), kKeySize);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(loadKey(dir()).value_or(Key{}), *first);  // a good key is kept

  // An empty file, one byte too few, one too many and a far larger file: only exactly 32 bytes
  // count as a key.
  for (std::size_t size : {0u, 31u, 33u, 4096u}) {
    const std::string old(size, '\x5a');
    writeFile(keyFile(), old);
    auto key = loadKey(dir());
    ASSERT_TRUE(key) << size;
    const std::string now = readFile(keyFile());
    EXPECT_EQ(now.size(), kKeySize) << size;
    // The key returned must be the one on disk, or tokens sealed now could not be opened after the
    // next load.
    EXPECT_EQ(now, std::string(reinterpret_cast<const char*>(key->data()), kKeySize));
    // For the oversized files this rules out a key made by just cutting the old contents to 32
    // bytes.
    EXPECT_NE(now, old.substr(0, kKeySize));
  }
}

TEST_F(Envelope, KeyFileThatCannotBeWrittenIsAnError) {
  // A directory in the key file's place blocks reading and writing even for root, which permission
  // bits would not.
  std::filesystem::create_directories(keyFile());
  EXPECT_FALSE(loadKey(dir()).has_value());
  EXPECT_FALSE(protectToken(hexToken, dir()).has_value());
  // The prefix, the Base64 and the 40 bytes all pass the format checks, which leaves the missing
  // key as the cause.
  EXPECT_FALSE(unprotectToken("twgcm1:" + base64Encode(std::string(40, 'k')), dir()).has_value());
  // The failed attempts must leave what stands at the path alone.
  EXPECT_TRUE(std::filesystem::is_directory(keyFile()));
}

}  // namespace
}  // namespace tw::core
