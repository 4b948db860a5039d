/*
 * Builds the AES S-boxes and round tables at compile time, then ciphers blocks as four column
 * words. rijndael_set_key must expand a key into the context first; the block functions then only
 * read the context. The ECB and CBC helpers walk a byte buffer and pass each block through
 * cipher_in_place. A context with an unsupported key length makes the block functions write zeros.
 */
#include "crypto/Aes.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Blocks are loaded with memcpy, so byte 0 of a block must land in the low byte of its word, where
// column() and byte_of() expect row 0.
static_assert(std::endian::native == std::endian::little, "the cipher code assumes a little-endian host");

using ByteTable = std::array<uint8_t, 256>;
using WordTables = std::array<std::array<uint32_t, 256>, 4>;

// Doubles a in GF(2^8). When the top bit falls out, 0x1b folds it back in: xtime(0x80) is 0x1b.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication with XOR as the addition. For gmul(0x80, 3) the product becomes
// 0x80, a becomes 0x1b, and the result is 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b != 0; b >>= 1, a = xtime(a))
    if (b & 1) product ^= a;
  return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Multiplicative inverse in GF(2^8) followed by the affine map, walking the
// field with the generator 3 and its inverse.
constexpr ByteTable make_sbox() {
  ByteTable s{};
  uint8_t p = 1, q = 1;
  // p steps through the powers of 3 while q is divided by 3, so q stays the inverse of p. The
  // first pass gives p = 3 and q = 0xf6, hence s[3] = 0x7b. p returns to 1 after visiting all 255
  // non-zero values.
  do {
    p = static_cast<uint8_t>(p ^ xtime(p));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and p never becomes 0, so this entry is set by hand to the affine constant
  // alone.
  s[0] = 0x63;
  return s;
}

constexpr ByteTable kSbox = make_sbox();

constexpr ByteTable make_inv_sbox() {
  ByteTable inv{};
  // The S-box is a permutation, so this fills every slot of the inverse exactly once.
  for (int i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<uint8_t>(i);
  return inv;
}

constexpr ByteTable kInvSbox = make_inv_sbox();

// Spot checks at compile time: a slip in the generators stops the build instead of producing wrong
// ciphertext.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0xff] == 0x7d);

// Packs one state column with row 0 in the low byte: column(1, 2, 3, 4) is 0x04030201.
constexpr uint32_t column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return uint32_t{r0} | (uint32_t{r1} << 8) | (uint32_t{r2} << 16) | (uint32_t{r3} << 24);
}

// Table r maps a state byte of row r to its SubBytes + MixColumns column.
constexpr WordTables make_enc_tables() {
  WordTables t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kSbox[i];
    t[0][i] = column(gmul(s, 2), s, s, gmul(s, 3));
    // The MixColumns matrix is circulant, so the table for row r is table 0 rotated by r bytes.
    // For i = 0, s is 0x63, t[0][0] is 0xa56363c6 and t[1][0] is 0x6363c6a5.
    for (int r = 1; r < 4; ++r) t[r][i] = std::rotl(t[0][i], 8 * r);
  }
  return t;
}

// The same for InvSubBytes + InvMixColumns.
constexpr WordTables make_dec_tables() {
  WordTables t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kInvSbox[i];
    // 14, 9, 13 and 11 are the first column of the inverse MixColumns matrix, undoing the 2, 1, 1,
    // 3 used for encryption.
    t[0][i] = column(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
    for (int r = 1; r < 4; ++r) t[r][i] = std::rotl(t[0][i], 8 * r);
  }
  return t;
}

constexpr WordTables kTe = make_enc_tables();
constexpr WordTables kTd = make_dec_tables();

// Ten entries suffice: a 128-bit key goes furthest, with i = 40 reading index 40 / 4 - 1 = 9.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr uint8_t byte_of(uint32_t w, int n) { return static_cast<uint8_t>(w >> (8 * n)); }

uint32_t sub_word(uint32_t w) {
  return column(kSbox[byte_of(w, 0)], kSbox[byte_of(w, 1)], kSbox[byte_of(w, 2)], kSbox[byte_of(w, 3)]);
}

// Applies InvMixColumns to a round-key word, so that rijndael_decrypt can add the key after its
// table lookups.
uint32_t inv_mix_column(uint32_t w) {
  // The decryption tables start with InvSubBytes; the S-box cancels it.
  return kTd[0][kSbox[byte_of(w, 0)]] ^ kTd[1][kSbox[byte_of(w, 1)]] ^ kTd[2][kSbox[byte_of(w, 2)]] ^
         kTd[3][kSbox[byte_of(w, 3)]];
}

bool supported_key_length(uint32_t words) { return words == 4 || words == 6 || words == 8; }

void xor_block(uint8_t* block, const uint8_t* with) {
  for (int i = 0; i < 16; ++i) block[i] ^= with[i];
}

using BlockCipher = void (*)(const rijndael_ctx*, const uint32_t*, uint32_t*);

// Going through a local word array means the block needs no particular alignment.
void cipher_in_place(const rijndael_ctx* ctx, uint8_t* block, BlockCipher cipher) {
  uint32_t words[4];
  std::memcpy(words, block, 16);
  cipher(ctx, words, words);
  std::memcpy(block, words, 16);
}

}  // namespace

void rijndael_set_key(rijndael_ctx* ctx, const uint32_t* key, int bits, int encrypt) {
  // The size is rounded up to whole words, so 128 gives 4; a negative size becomes 0, which is
  // refused below.
  const int words = bits >= 0 ? (bits + 31) / 32 : 0;
  ctx->key_length = static_cast<uint32_t>(words);
  ctx->decrypt = encrypt == 0 ? 1 : 0;
  // Clearing both schedules drops the keys of an earlier use. dk stays zero in a context set up
  // for encryption only.
  std::memset(ctx->ek, 0, sizeof ctx->ek);
  std::memset(ctx->dk, 0, sizeof ctx->dk);
  // Other sizes are refused before the key is read, so a short key is never overrun.
  if (!supported_key_length(ctx->key_length)) return;

  const uint32_t nk = ctx->key_length;
  // This gives 44 words for a 128-bit key and 60 for a 256-bit key, within the 64 that the context
  // holds.
  const uint32_t total = 4 * (nk + 7);  // 4 words per round key, rounds + 1 keys
  uint32_t* w = ctx->ek;
  for (uint32_t i = 0; i < nk; ++i) w[i] = key[i];
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // RotWord moves byte 0 to the top: a right rotation of the packed word.
      temp = sub_word(std::rotr(temp, 8)) ^ kRcon[i / nk - 1];
    } else if (nk == 8 && i % nk == 4) {
      // Only 256-bit keys have this extra substitution, halfway between two kRcon steps, first at
      // i = 12.
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }

  if (encrypt == 0) {
    const uint32_t rounds = nk + 6;
    for (uint32_t i = 0; i < 4; ++i) ctx->dk[i] = ctx->ek[i];
    // The outer round keys stay unmixed because the first and last steps of decryption have no
    // column mixing. With 10 rounds, words 4 to 39 are mixed, while rijndael_decrypt takes words
    // 40 to 43 straight from ek.
    for (uint32_t i = 4; i < 4 * rounds; ++i) ctx->dk[i] = inv_mix_column(ctx->ek[i]);
  }
}

void aes_set_key(rijndael_ctx* ctx, const uint8_t* key, int bits, int encrypt) {
  uint32_t words[8] = {};
  const int count = bits >= 0 ? (bits + 31) / 32 : 0;
  // The key bytes are read only for a supported length, at most 32 bytes, which just fills words.
  // The copy also frees the caller from aligning the key.
  if (supported_key_length(static_cast<uint32_t>(count))) std::memcpy(words, key, 4 * static_cast<size_t>(count));
  rijndael_set_key(ctx, words, bits, encrypt);
}

void rijndael_encrypt(const rijndael_ctx* ctx, const uint32_t* in, uint32_t* out) {
  if (!supported_key_length(ctx->key_length)) {
    std::memset(out, 0, 16);
    return;
  }
  const uint32_t rounds = ctx->key_length + 6;
  const uint32_t* rk = ctx->ek;
  // All four input words are loaded before out is written, which is what allows in and out to be
  // the same block.
  uint32_t s0 = in[0] ^ rk[0], s1 = in[1] ^ rk[1], s2 = in[2] ^ rk[2], s3 = in[3] ^ rk[3];
  // Runs rounds - 1 times, 9 for a 128-bit key; the final round follows separately.
  for (uint32_t r = 1; r < rounds; ++r) {
    rk += 4;
    // ShiftRows is folded into the choice of words: row r comes from the column r places to the
    // right. The t values keep the old state intact until all four columns are done.
    const uint32_t t0 = kTe[0][byte_of(s0, 0)] ^ kTe[1][byte_of(s1, 1)] ^ kTe[2][byte_of(s2, 2)] ^
                        kTe[3][byte_of(s3, 3)] ^ rk[0];
    const uint32_t t1 = kTe[0][byte_of(s1, 0)] ^ kTe[1][byte_of(s2, 1)] ^ kTe[2][byte_of(s3, 2)] ^
                        kTe[3][byte_of(s0, 3)] ^ rk[1];
    const uint32_t t2 = kTe[0][byte_of(s2, 0)] ^ kTe[1][byte_of(s3, 1)] ^ kTe[2][byte_of(s0, 2)] ^
                        kTe[3][byte_of(s1, 3)] ^ rk[2];
    const uint32_t t3 = kTe[0][byte_of(s3, 0)] ^ kTe[1][byte_of(s0, 1)] ^ kTe[2][byte_of(s1, 2)] ^
                        kTe[3][byte_of(s2, 3)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // Last round: no column mixing.
  out[0] = column(kSbox[byte_of(s0, 0)], kSbox[byte_of(s1, 1)], kSbox[byte_of(s2, 2)], kSbox[byte_of(s3, 3)]) ^ rk[0];
  out[1] = column(kSbox[byte_of(s1, 0)], kSbox[byte_of(s2, 1)], kSbox[byte_of(s3, 2)], kSbox[byte_of(s0, 3)]) ^ rk[1];
  out[2] = column(kSbox[byte_of(s2, 0)], kSbox[byte_of(s3, 1)], kSbox[byte_of(s0, 2)], kSbox[byte_of(s1, 3)]) ^ rk[2];
  out[3] = column(kSbox[byte_of(s3, 0)], kSbox[byte_of(s0, 1)], kSbox[byte_of(s1, 2)], kSbox[byte_of(s2, 3)]) ^ rk[3];
}

void rijndael_decrypt(const rijndael_ctx* ctx, const uint32_t* in, uint32_t* out) {
  if (!supported_key_length(ctx->key_length)) {
    std::memset(out, 0, 16);
    return;
  }
  const uint32_t rounds = ctx->key_length + 6;
  // Round keys in reverse: the last encryption key first, then the mixed ones.
  const uint32_t* last = ctx->ek + 4 * rounds;
  uint32_t s0 = in[0] ^ last[0], s1 = in[1] ^ last[1], s2 = in[2] ^ last[2], s3 = in[3] ^ last[3];
  // r stops at 1, so the unsigned counter never wraps; round key 0 is left for the final step.
  for (uint32_t r = rounds - 1; r >= 1; --r) {
    const uint32_t* rk = ctx->dk + 4 * r;
    // InvShiftRows goes the other way, taking row r from the column r places to the left, hence
    // s0, s3, s2, s1.
    const uint32_t t0 = kTd[0][byte_of(s0, 0)] ^ kTd[1][byte_of(s3, 1)] ^ kTd[2][byte_of(s2, 2)] ^
                        kTd[3][byte_of(s1, 3)] ^ rk[0];
    const uint32_t t1 = kTd[0][byte_of(s1, 0)] ^ kTd[1][byte_of(s0, 1)] ^ kTd[2][byte_of(s3, 2)] ^
                        kTd[3][byte_of(s2, 3)] ^ rk[1];
    const uint32_t t2 = kTd[0][byte_of(s2, 0)] ^ kTd[1][byte_of(s1, 1)] ^ kTd[2][byte_of(s0, 2)] ^
                        kTd[3][byte_of(s3, 3)] ^ rk[2];
    const uint32_t t3 = kTd[0][byte_of(s3, 0)] ^ kTd[1][byte_of(s2, 1)] ^ kTd[2][byte_of(s1, 2)] ^
                        kTd[3][byte_of(s0, 3)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const uint32_t* rk = ctx->dk;
  out[0] = column(kInvSbox[byte_of(s0, 0)], kInvSbox[byte_of(s3, 1)], kInvSbox[byte_of(s2, 2)],
                  kInvSbox[byte_of(s1, 3)]) ^ rk[0];
  out[1] = column(kInvSbox[byte_of(s1, 0)], kInvSbox[byte_of(s0, 1)], kInvSbox[byte_of(s3, 2)],
                  kInvSbox[byte_of(s2, 3)]) ^ rk[1];
  out[2] = column(kInvSbox[byte_of(s2, 0)], kInvSbox[byte_of(s1, 1)], kInvSbox[byte_of(s0, 2)],
                  kInvSbox[byte_of(s3, 3)]) ^ rk[2];
  out[3] = column(kInvSbox[byte_of(s3, 0)], kInvSbox[byte_of(s2, 1)], kInvSbox[byte_of(s1, 2)],
                  kInvSbox[byte_of(s0, 3)]) ^ rk[3];
}

void aes_ecb_encrypt(const rijndael_ctx* ctx, uint8_t* data, uint32_t length) {
  // off grows only while at least 16 bytes remain, so length - off cannot wrap. A length of 40
  // handles offsets 0 and 16 and leaves 8 bytes.
  for (uint32_t off = 0; length - off >= 16; off += 16) cipher_in_place(ctx, data + off, rijndael_encrypt);
}

void aes_ecb_decrypt(const rijndael_ctx* ctx, uint8_t* data, uint32_t length) {
  for (uint32_t off = 0; length - off >= 16; off += 16) cipher_in_place(ctx, data + off, rijndael_decrypt);
}

void aes_cbc_encrypt(const rijndael_ctx* ctx, const uint8_t* iv, uint8_t* data, uint32_t length) {
  const uint8_t* previous = iv;
  for (uint32_t off = 0; length - off >= 16; off += 16) {
    uint8_t* block = data + off;
    xor_block(block, previous);
    cipher_in_place(ctx, block, rijndael_encrypt);
    // Chaining can point into data itself because a finished ciphertext block is not touched
    // again.
    previous = block;
  }
}

void aes_cbc_decrypt(const rijndael_ctx* ctx, const uint8_t* iv, uint8_t* data, uint32_t length) {
  uint8_t previous[16];
  // With no whole block to process, iv is not read at all.
  if (length >= 16) std::memcpy(previous, iv, 16);
  for (uint32_t off = 0; length - off >= 16; off += 16) {
    uint8_t* block = data + off;
    uint8_t cipher_text[16];
    // Decrypting in place overwrites the ciphertext that the next block needs for its XOR, so it
    // is saved first.
    std::memcpy(cipher_text, block, 16);
    cipher_in_place(ctx, block, rijndael_decrypt);
    xor_block(block, previous);
    std::memcpy(previous, cipher_text, 16);
  }
}
