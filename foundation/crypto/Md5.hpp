#pragma once
// MD5 message digest (RFC 1321). Use md5_init, any number of md5_loop calls,
// md5_pad, then md5_result.
#include <cstdint>

struct md5_ctxt {
  uint32_t state[4];    // chaining values A, B, C, D
  uint64_t bit_count;   // message bits absorbed so far
  uint32_t buffered;    // bytes waiting in `block` (0 to 63)
  uint8_t block[64];
};

void md5_init(md5_ctxt* ctxt);
void md5_loop(md5_ctxt* ctxt, const uint8_t* input, uint32_t length);
void md5_pad(md5_ctxt* ctxt);
// Writes the 16 digest bytes.
void md5_result(uint8_t* digest, md5_ctxt* ctxt);
