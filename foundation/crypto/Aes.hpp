#pragma once
// AES block cipher (FIPS-197) with in-place ECB and CBC helpers. Blocks and
// keys given as 32-bit words hold the standard's bytes packed little-endian,
// i.e. the words of a byte buffer on a little-endian host.
#include <cstdint>

typedef struct _rijndael_ctx {
  uint32_t key_length;  // key size in 32-bit words: 4, 6 or 8 (10, 12 or 14 rounds)
  int decrypt;          // 1 when prepared for decryption (serves both directions)
  uint32_t ek[64];      // encryption round keys
  uint32_t dk[64];      // round keys for the equivalent inverse cipher
} rijndael_ctx;

// `bits` is 128, 192 or 256. A context made with `encrypt` non-zero serves only
// encryption; with `encrypt` 0 it serves both directions. Any other key size
// leaves a context whose cipher calls write zero blocks.
void rijndael_set_key(rijndael_ctx* ctx, const uint32_t* key, int bits, int encrypt);
void aes_set_key(rijndael_ctx* ctx, const uint8_t* key, int bits, int encrypt);

// One block; `in` and `out` may be the same block.
void rijndael_encrypt(const rijndael_ctx* ctx, const uint32_t* in, uint32_t* out);
void rijndael_decrypt(const rijndael_ctx* ctx, const uint32_t* in, uint32_t* out);

// In place over every whole 16-byte block; trailing bytes stay as they are.
void aes_ecb_encrypt(const rijndael_ctx* ctx, uint8_t* data, uint32_t length);
void aes_ecb_decrypt(const rijndael_ctx* ctx, uint8_t* data, uint32_t length);

// In place; the 16-byte `iv` is not changed, so a continuation passes the last
// ciphertext block as its vector.
void aes_cbc_encrypt(const rijndael_ctx* ctx, const uint8_t* iv, uint8_t* data, uint32_t length);
void aes_cbc_decrypt(const rijndael_ctx* ctx, const uint8_t* iv, uint8_t* data, uint32_t length);
