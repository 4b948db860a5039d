/*
 * Checks AES key expansion, single blocks, ECB and CBC against published vectors and against each
 * other. Hex strings become byte vectors, a key is expanded into a context, and the mode functions
 * then overwrite the buffer in place, so a test keeps its own copy of whatever it compares with
 * later. Round trips through one context expand the key with encrypt = 0, because such a context
 * works in both directions. The tests share only constant tables and helpers, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/Aes.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte. An odd last digit is dropped because i + 1 must still lie inside the
// text: "abc" gives the single byte 0xab.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so 0x3a becomes digits[3] and digits[10], "3a".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

rijndael_ctx context(const Bytes& key, int encrypt) {
  rijndael_ctx ctx;
  // The key size is passed in bits: vectors of 16, 24 and 32 bytes give 128, 192 and 256.
  aes_set_key(&ctx, key.data(), static_cast<int>(key.size() * 8), encrypt);
  return ctx;
}

// Cipher examples of FIPS-197 appendices B and C.
struct BlockVector {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};

const BlockVector kFips197[] = {
    {"B AES-128", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

// NIST SP 800-38A F.1 and F.2: four blocks per key size.
const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Used by the CBC runs only; the same vector goes with all three key sizes.
const char* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";

// The expected ciphertext of the same four plaintext blocks under one key, once for each mode.
struct ModeVector {
  const char* name;
  const char* key;
  const char* ecb;
  const char* cbc;
};

const ModeVector kSp80038a[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// A repeatable filler. i * 7 alone would repeat every 256 bytes, so i >> 8 shifts each further
// stretch by one: byte 0 is 0 and byte 256 is 1.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return out;
}

}  // namespace

// One buffer runs from plain to cipher, back to plain and to cipher again, so each step starts
// from the result just checked.
TEST(AesTest, Fips197ExamplesBothDirections) {
  for (const auto& v : kFips197) {
    SCOPED_TRACE(v.name);
    const Bytes key = from_hex(v.key);
    Bytes block = from_hex(v.plain);
    auto enc = context(key, 1);
    EXPECT_EQ(enc.decrypt, 0);
    // key_length counts 32-bit words: 16, 24 and 32 key bytes give 4, 6 and 8.
    EXPECT_EQ(enc.key_length, key.size() / 4);
    aes_ecb_encrypt(&enc, block.data(), 16);
    EXPECT_EQ(to_hex(block), v.cipher);

    auto dec = context(key, 0);
    EXPECT_EQ(dec.decrypt, 1);
    aes_ecb_decrypt(&dec, block.data(), 16);
    EXPECT_EQ(to_hex(block), v.plain);
    // A decryption context also encrypts.
    aes_ecb_encrypt(&dec, block.data(), 16);
    EXPECT_EQ(to_hex(block), v.cipher);
  }
}

// Compares only the last round key. Each schedule word is computed from earlier ones, so this one
// comparison depends on the whole expansion.
TEST(AesTest, KeyExpansionMatchesFips197AppendixA) {
  struct Case {
    const char* key;
    // An index in words, not bytes. A round key has four words, so after 10, 12 and 14 rounds the
    // last one starts at 40, 48 and 56.
    size_t last_round_key_word;
    const char* last_round_key;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 40, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 48, "e98ba06f448c773c8ecc720401002202"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 56, "fe4890d1e6188d0b046df344706c631e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto ctx = context(from_hex(c.key), 1);
    // Reading the words as bytes also fixes their layout in memory: the schedule must hold its
    // bytes in the order the standard prints them.
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(ctx.ek + c.last_round_key_word), 16), c.last_round_key);
  }
}

// ECB decryption must restore the plaintext first, because the CBC half encrypts the same buffer.
TEST(AesTest, Sp80038aEcbAndCbc) {
  const Bytes plain = from_hex(kSp80038aPlain);
  const Bytes iv = from_hex(kSp80038aIv);
  for (const auto& v : kSp80038a) {
    SCOPED_TRACE(v.name);
    const auto ctx = context(from_hex(v.key), 0);
    Bytes data = plain;
    aes_ecb_encrypt(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(to_hex(data), v.ecb);
    aes_ecb_decrypt(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(data, plain);

    Bytes vector = iv;
    aes_cbc_encrypt(&ctx, vector.data(), data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(to_hex(data), v.cbc);
    // Reuses the vector given to the encryption; had that call advanced it, the first block would
    // decrypt wrongly.
    aes_cbc_decrypt(&ctx, vector.data(), data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(data, plain);
    EXPECT_EQ(vector, iv);
  }
}

// A message may be split over several calls, but the caller has to carry the chain, since the
// functions leave the vector they are given unchanged.
TEST(AesTest, CbcContinuesWithLastCipherBlockAsVector) {
  const auto& v = kSp80038a[0];
  const auto ctx = context(from_hex(v.key), 0);
  const Bytes iv = from_hex(kSp80038aIv);
  Bytes data = from_hex(kSp80038aPlain);
  aes_cbc_encrypt(&ctx, iv.data(), data.data(), 32);
  // Bytes 16 to 31 hold the last cipher block of the first call, which is the vector for the third
  // block. They are ciphertext only once that call has run.
  aes_cbc_encrypt(&ctx, data.data() + 16, data.data() + 32, 32);
  EXPECT_EQ(to_hex(data), v.cbc);

  // The second half decrypts without the first: CBC needs just the cipher block before it.
  Bytes tail(data.begin() + 32, data.end());
  const Bytes chain(data.begin() + 16, data.begin() + 32);
  aes_cbc_decrypt(&ctx, chain.data(), tail.data(), 32);
  // Skips 64 hex digits, which are the first 32 bytes.
  EXPECT_EQ(to_hex(tail), std::string(kSp80038aPlain).substr(64));
}

// All four mode functions must ignore a partial last block: its bytes stay as they were and do not
// influence the blocks before it.
TEST(AesTest, OnlyWholeBlocksAreProcessed) {
  const auto ctx = context(from_hex(kFips197[1].key), 0);
  const Bytes iv = from_hex(kSp80038aIv);
  using Mode = void (*)(const rijndael_ctx*, const Bytes&, Bytes&, uint32_t);
  // The lambdas give ECB and CBC one signature, so a single loop can drive both; the ECB ones
  // ignore the vector.
  const struct {
    const char* name;
    Mode run;
  } modes[] = {
      {"ecb encrypt", [](const rijndael_ctx* c, const Bytes&, Bytes& d, uint32_t n) { aes_ecb_encrypt(c, d.data(), n); }},
      {"ecb decrypt", [](const rijndael_ctx* c, const Bytes&, Bytes& d, uint32_t n) { aes_ecb_decrypt(c, d.data(), n); }},
      {"cbc encrypt", [](const rijndael_ctx* c, const Bytes& i, Bytes& d, uint32_t n) { aes_cbc_encrypt(c, i.data(), d.data(), n); }},
      {"cbc decrypt", [](const rijndael_ctx* c, const Bytes& i, Bytes& d, uint32_t n) { aes_cbc_decrypt(c, i.data(), d.data(), n); }},
  };
  for (const auto& mode : modes) {
    for (uint32_t length : {0u, 1u, 15u, 20u, 31u, 47u}) {
      SCOPED_TRACE(std::string(mode.name) + " length " + std::to_string(length));
      // The buffer is exactly `length` bytes so that a read or write past it shows under the sanitizer.
      const Bytes original = pattern(length);
      Bytes data = original;
      mode.run(&ctx, iv, data, length);
      // Rounds down to full blocks: 15 gives 0, 20 and 31 give 16, 47 gives 32.
      const uint32_t whole = length / 16 * 16;
      EXPECT_TRUE(std::equal(data.begin() + whole, data.end(), original.begin() + whole));
      if (whole > 0) {
        EXPECT_NE(Bytes(data.begin(), data.begin() + whole), Bytes(original.begin(), original.begin() + whole));
      }
      // The whole blocks come out as if they had been passed alone.
      Bytes same_prefix(data.begin(), data.begin() + whole);
      Bytes reference(original.begin(), original.begin() + whole);
      // For lengths below 16 this is a call with 0 bytes on an empty buffer.
      mode.run(&ctx, iv, reference, whole);
      EXPECT_EQ(same_prefix, reference);
    }
  }
}

// Covers 65536 bytes, that is 4096 blocks, in one decryption call.
TEST(AesTest, EcbOverModelHeaderSizeDecryptsEveryBlock) {
  const auto ctx = context(from_hex(kFips197[1].key), 0);
  const Bytes original = pattern(65536);
  Bytes data = original;
  // Enciphered block by block, independently of the ECB helper.
  for (size_t off = 0; off < data.size(); off += 16) {
    // The block functions take 32-bit words, so each block is copied through a word array instead
    // of casting the byte buffer, which need not be aligned for words.
    uint32_t words[4];
    std::memcpy(words, data.data() + off, 16);
    rijndael_encrypt(&ctx, words, words);
    std::memcpy(data.data() + off, words, 16);
  }
  aes_ecb_decrypt(&ctx, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(data, original);
}

TEST(AesTest, CbcRoundTripLeavesVectorAndTailUnchanged) {
  for (const char* key : {kSp80038a[0].key, kSp80038a[1].key, kSp80038a[2].key}) {
    SCOPED_TRACE(key);
    const auto ctx = context(from_hex(key), 0);
    const Bytes iv = pattern(16);
    Bytes vector = iv;
    // Nine whole blocks and a tail of 5 bytes, 149 in all. The final comparison with the original
    // therefore also covers the tail, which both directions must leave alone.
    const Bytes original = pattern(16 * 9 + 5);
    Bytes data = original;
    aes_cbc_encrypt(&ctx, vector.data(), data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(vector, iv);
    // Equal plaintext blocks must not give equal ciphertext blocks in CBC.
    Bytes zeros(48, 0);
    // With zero plaintext the first block is the enciphered vector and the second is that result
    // enciphered again. Without chaining the two would be equal.
    aes_cbc_encrypt(&ctx, vector.data(), zeros.data(), 48);
    EXPECT_NE(Bytes(zeros.begin(), zeros.begin() + 16), Bytes(zeros.begin() + 16, zeros.begin() + 32));
    aes_cbc_decrypt(&ctx, vector.data(), data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(vector, iv);
    EXPECT_EQ(data, original);
  }
}

// Encrypts with input and output in the same array, then decrypts into a separate one, so both
// ways of calling are covered.
TEST(AesTest, WordInterfaceWorksInPlaceAndMatchesBytes) {
  const auto& v = kFips197[3];
  const Bytes key_bytes = from_hex(v.key);
  uint32_t key_words[8];
  // Copying keeps the key bytes in memory order; assembling the words by value would depend on the
  // machine's byte order.
  std::memcpy(key_words, key_bytes.data(), 32);
  rijndael_ctx ctx;
  rijndael_set_key(&ctx, key_words, 256, 0);
  EXPECT_EQ(ctx.key_length, 8u);

  const Bytes plain = from_hex(v.plain);
  uint32_t block[4];
  std::memcpy(block, plain.data(), 16);
  rijndael_encrypt(&ctx, block, block);
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(block), 16), v.cipher);
  uint32_t out[4];
  rijndael_decrypt(&ctx, block, out);
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(out), 16), v.plain);
}

// 96 bits fill three words, so 97 is the smallest size that needs a fourth. All sizes listed then
// use the full 16 key bytes, as the unchanged ciphertext shows, and the key buffer must hold whole
// words.
TEST(AesTest, KeySizesRoundUpToWholeWords) {
  const auto& v = kFips197[1];
  const Bytes key = from_hex(v.key);
  for (int bits : {97, 100, 127, 128}) {
    SCOPED_TRACE(bits);
    rijndael_ctx ctx;
    aes_set_key(&ctx, key.data(), bits, 1);
    EXPECT_EQ(ctx.key_length, 4u);
    Bytes block = from_hex(v.plain);
    aes_ecb_encrypt(&ctx, block.data(), 16);
    EXPECT_EQ(to_hex(block), v.cipher);
  }
}

// Sizes that are whole words but no AES key size, along with zero and a negative one, must still
// leave a context that can be used: each block then comes out as zeros in both directions.
TEST(AesTest, UnsupportedKeySizesNeverOverrunAndYieldZeroBlocks) {
  for (int bits : {0, 64, 96, 160, 224, 288, 512, -128}) {
    SCOPED_TRACE(bits);
    // Exactly as many key bytes as the size names, so an over-read shows under the sanitizer.
    const Bytes key(bits > 0 ? static_cast<size_t>(bits) / 8 : 1, 0x5a);
    rijndael_ctx ctx;
    aes_set_key(&ctx, key.data(), bits, 0);
    for (auto run : {aes_ecb_encrypt, aes_ecb_decrypt}) {
      // The input is not zero, so the zeros expected below must have been written by the call.
      Bytes data = pattern(32);
      run(&ctx, data.data(), 32);
      EXPECT_EQ(data, Bytes(32, 0));
    }
  }
}
