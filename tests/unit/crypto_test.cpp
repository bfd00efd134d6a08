/*
 * Checks the text encodings, the two SHA-256 hashers and Ed25519 verification against fixed
 * vectors and against each other. Incremental and pipelined hashing must give the digest of the
 * same bytes hashed in one call, wherever the pieces are split.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace tarvinel::platform {
namespace {

TEST(Base64, StrictStandardAlphabet) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : good) {
    auto d = base64Decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, bytes);
    EXPECT_EQ(base64Encode(bytes), text);
  }
  // "Zh==" fails on leftover bits: h is 33, binary 100001, and only its top two bits belong to the
  // byte, so the low 0001 must be refused. The g in "Zg==" has zeros there.
  for (const std::string& bad : std::vector<std::string>{"Zg=", "Zg", "Zm9v\n", " Zm9v",
                                                         "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm-v", "Zm_v", "=Zg="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Hex, BothCasesInLowerCaseOut) {
  // The length is explicit because the first byte is NUL, which would end a C string.
  EXPECT_EQ(*hexDecode("00fFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hexEncode(std::string("\x00\xff\xab", 3)), "00ffab");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Sha256, KnownDigestsIncrementally) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.reset();
  EXPECT_EQ(h.hex(), sha256Hex(""));
}

TEST(Sha256, PipelinedMatchesInOrderAcrossManyPieces) {
  std::string data;
  PipelinedSha256 pipelined;
  for (int i = 0; i < 300; ++i) {
    // % binds before +, so the sizes climb from 1 and wrap: i = 70 gives 69791 bytes, i = 71 gives
    // 788.
    std::string piece(static_cast<std::size_t>(1 + i * 997 % 70000), static_cast<char>(i));
    data += piece;
    pipelined.update(piece);
  }
  EXPECT_EQ(pipelined.hex(), sha256Hex(data));
  // Reading the digest must not end the stream.
  pipelined.update("more");
  EXPECT_EQ(pipelined.hex(), sha256Hex(data + "more"));
  PipelinedSha256 empty;
  EXPECT_EQ(empty.hex(), sha256Hex(""));
}

TEST(Ed25519, VerifiesTheRFC8032Vector) {
  // RFC 8032, test 2: a one-byte message.
  auto key = *hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = *hexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(key, "\x72", sig));
  EXPECT_FALSE(ed25519Verify(key, "\x73", sig));
  EXPECT_FALSE(ed25519Verify(key.substr(1), "\x72", sig));
  EXPECT_FALSE(ed25519Verify(key, "\x72", sig.substr(1)));
}

}  // namespace
}  // namespace tarvinel::platform
