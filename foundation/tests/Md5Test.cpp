/*
 * Checks the MD5 routines against known digests. md5_hex drives the sequence that the context
 * needs, which is md5_init, any number of md5_loop calls, md5_pad and then md5_result, and can cut
 * the message into pieces on the way. The tests vary the message length, the piece size and the
 * reuse of a context, and one feeds 512 MiB in a single call.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/Md5.hpp"

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// Digest of `message` fed in pieces of `chunk` bytes (0: one call).
std::string md5_hex(const std::string& message, size_t chunk = 0) {
  md5_ctxt ctxt;
  md5_init(&ctxt);
  const auto* data = reinterpret_cast<const uint8_t*>(message.data());
  // A step larger than the message makes the loop run once. The added 1 keeps the step above zero
  // for an empty message, for which the loop does not run at all.
  if (chunk == 0) chunk = message.size() + 1;
  for (size_t off = 0; off < message.size(); off += chunk)
    md5_loop(&ctxt, data + off, static_cast<uint32_t>(std::min(chunk, message.size() - off)));
  // Padding closes the last block and must come after the final piece and before the result is
  // read.
  md5_pad(&ctxt);
  uint8_t digest[16];
  md5_result(digest, &ctxt);
  return hex(digest, sizeof digest);
}

struct Vector {
  std::string message;
  const char* digest;
};

const Vector kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Lengths around the block and padding boundaries: 55 fits the length in its
// last block, 56 to 63 need a second one.
const Vector kBoundaries[] = {
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
};

}  // namespace

TEST(Md5Test, Rfc1321TestSuite) {
  for (const auto& v : kRfc1321Suite) EXPECT_EQ(md5_hex(v.message), v.digest) << '"' << v.message << '"';
}

// 119 and 120 bytes repeat the step from 55 to 56 after one full block: 64 + 55 and 64 + 56.
TEST(Md5Test, PaddingAndBlockBoundaries) {
  for (const auto& v : kBoundaries) EXPECT_EQ(md5_hex(v.message), v.digest) << v.message.size() << " bytes";
}

// Piece sizes below, at and above the 64-byte block make the buffer fill in different ways. A
// message of 65 bytes in pieces of 64 arrives as 64 and 1, in pieces of 63 as 63 and 2; the digest
// has to be the same.
TEST(Md5Test, DigestDoesNotDependOnHowInputIsSplit) {
  for (size_t chunk : {1, 3, 55, 63, 64, 65}) {
    for (const auto& v : kRfc1321Suite) EXPECT_EQ(md5_hex(v.message, chunk), v.digest) << "chunk " << chunk;
    for (const auto& v : kBoundaries) EXPECT_EQ(md5_hex(v.message, chunk), v.digest) << "chunk " << chunk;
  }
}

TEST(Md5Test, InitResetsAndEmptyPiecesAreHarmless) {
  md5_ctxt ctxt;
  md5_init(&ctxt);
  // 70 bytes are one whole block plus 6 left in the buffer, so the second md5_init has both the
  // hash state and the buffer to clear.
  const uint8_t junk[70] = {1, 2, 3};
  md5_loop(&ctxt, junk, sizeof junk);
  md5_init(&ctxt);
  EXPECT_EQ(ctxt.bit_count, 0u);
  EXPECT_EQ(ctxt.buffered, 0u);
  // A null pointer goes with length 0 here, before and after the real data, and must change
  // neither count nor buffer.
  md5_loop(&ctxt, nullptr, 0);
  md5_loop(&ctxt, reinterpret_cast<const uint8_t*>("abc"), 3);
  md5_loop(&ctxt, nullptr, 0);
  EXPECT_EQ(ctxt.bit_count, 24u);
  EXPECT_EQ(ctxt.buffered, 3u);
  md5_pad(&ctxt);
  EXPECT_EQ(ctxt.bit_count, 24u);  // padding is not counted
  uint8_t digest[16];
  md5_result(digest, &ctxt);
  EXPECT_EQ(hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// A single call of 2^29 bytes or more must count its bits without overflow.
TEST(Md5Test, HugeSingleCallIsCountedInFull) {
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "hashes 512 MiB: run in an optimised, uninstrumented build";
#endif
  // 2^29 bytes are 2^32 bits, the first bit count that no longer fits 32 bits and would wrap to 0.
  const size_t size = size_t{1} << 29;
  // Untouched anonymous pages read as zeros without taking memory.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  md5_ctxt ctxt;
  md5_init(&ctxt);
  md5_loop(&ctxt, static_cast<const uint8_t*>(mem), static_cast<uint32_t>(size));
  // The size is a multiple of 64, so the input has been used up in whole blocks and padding needs
  // nothing from the mapping.
  munmap(mem, size);
  // Widened before the multiplication, so that the expected value 4294967296 is itself computed in
  // 64 bits.
  EXPECT_EQ(ctxt.bit_count, uint64_t{size} * 8);
  md5_pad(&ctxt);
  uint8_t digest[16];
  md5_result(digest, &ctxt);
  EXPECT_EQ(hex(digest, 16), "aa559b4e3523a6c931f08f4df52d58f2");  // 512 MiB of zeros
}
