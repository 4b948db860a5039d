/*
 * Computes an MD5 digest incrementally over input that arrives in pieces of any size. md5_loop
 * gathers bytes in the context until a 64-byte block is full and compress folds each block into
 * the four state words. md5_pad closes the message with its length, after which the state is the
 * digest. The context must go through md5_init again before another message.
 */
#include "crypto/Md5.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Both the message words and the final bit count are copied as raw memory, which matches MD5's
// byte order only on such a host.
static_assert(std::endian::native == std::endian::little, "the digest code assumes a little-endian host");

// T[i] = floor(abs(sin(i + 1)) * 2^32).
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Message word used by each step.
constexpr uint8_t kIndex[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  //
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,  //
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,   //
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,   //
};

// Bitwise choice: each bit of x picks the bit of y when set and of z when clear. g_round chooses
// in the same way, with z as the selector.
inline uint32_t f_round(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t g_round(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t h_round(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t i_round(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

using RoundFunction = uint32_t (*)(uint32_t, uint32_t, uint32_t);

template <RoundFunction Fn, int S>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t) {
  a = b + std::rotl(a + Fn(b, c, d) + x + t, S);
}

// Sixteen steps of one round; the four rotation amounts repeat every four steps.
template <RoundFunction Fn, int S0, int S1, int S2, int S3>
inline void round16(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x, int first) {
  for (int i = first; i < first + 16; i += 4) {
    // The variables change roles from step to step instead of being shuffled; after four steps
    // they are back in their places, ready for the next pass.
    step<Fn, S0>(a, b, c, d, x[kIndex[i]], kSine[i]);
    step<Fn, S1>(d, a, b, c, x[kIndex[i + 1]], kSine[i + 1]);
    step<Fn, S2>(c, d, a, b, x[kIndex[i + 2]], kSine[i + 2]);
    step<Fn, S3>(b, c, d, a, x[kIndex[i + 3]], kSine[i + 3]);
  }
}

void compress(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  std::memcpy(x, block, sizeof x);  // little-endian words
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  round16<f_round, 7, 12, 17, 22>(a, b, c, d, x, 0);
  round16<g_round, 5, 9, 14, 20>(a, b, c, d, x, 16);
  round16<h_round, 4, 11, 16, 23>(a, b, c, d, x, 32);
  round16<i_round, 6, 10, 15, 21>(a, b, c, d, x, 48);
  // Adding to the old state rather than replacing it chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void md5_init(md5_ctxt* ctxt) {
  ctxt->state[0] = 0x67452301;
  ctxt->state[1] = 0xefcdab89;
  ctxt->state[2] = 0x98badcfe;
  ctxt->state[3] = 0x10325476;
  ctxt->bit_count = 0;
  ctxt->buffered = 0;
  std::memset(ctxt->block, 0, sizeof ctxt->block);
}

void md5_loop(md5_ctxt* ctxt, const uint8_t* input, uint32_t length) {
  // Counted in 64 bits so that a single call of 512 MiB or more keeps a true length.
  ctxt->bit_count += uint64_t{length} * 8;
  if (length == 0) return;
  // buffered is at most 63 between calls, so room is 1 to 64 and a completed block is always
  // compressed at once.
  const uint32_t room = 64 - ctxt->buffered;
  if (length < room) {
    std::memcpy(ctxt->block + ctxt->buffered, input, length);
    ctxt->buffered += length;
    return;
  }
  std::memcpy(ctxt->block + ctxt->buffered, input, room);
  compress(ctxt->state, ctxt->block);
  uint32_t done = room;
  // Whole blocks are read straight from the input. With 10 bytes buffered and 200 arriving, 54
  // fill the first block, two more start at 54 and 118, and 18 stay buffered.
  for (; length - done >= 64; done += 64) compress(ctxt->state, input + done);
  ctxt->buffered = length - done;
  std::memcpy(ctxt->block, input + done, ctxt->buffered);
}

void md5_pad(md5_ctxt* ctxt) {
  const uint32_t gap = 64 - ctxt->buffered;
  ctxt->block[ctxt->buffered] = 0x80;
  // The marker byte and the 8-byte length need 9 bytes. With 55 buffered they just fit and no
  // zeros are added; with 56 a second block is needed.
  if (gap > 8) {
    std::memset(ctxt->block + ctxt->buffered + 1, 0, 56 - ctxt->buffered - 1);
  } else {
    // No room for the length: finish this block and pad a fresh one.
    std::memset(ctxt->block + ctxt->buffered + 1, 0, gap - 1);
    compress(ctxt->state, ctxt->block);
    std::memset(ctxt->block, 0, 56);
  }
  // The padding goes to compress directly, not through md5_loop, so bit_count still holds the
  // length of the message alone.
  std::memcpy(ctxt->block + 56, &ctxt->bit_count, 8);  // little-endian
  compress(ctxt->state, ctxt->block);
}

// Before md5_pad the state covers only the full blocks seen so far, so the order of calls matters.
void md5_result(uint8_t* digest, md5_ctxt* ctxt) { std::memcpy(digest, ctxt->state, 16); }
