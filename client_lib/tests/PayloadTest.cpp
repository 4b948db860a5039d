// Payload kinds, request completion and the fixed header fields.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "payload/ZelRawPayload.hpp"
#include "payload/ZelSfdPayload.hpp"
#include "payload/ZelVectorPayload.hpp"
#include "requests/Request.hpp"
#include "transporter/ProxyFraming.hpp"

namespace {

using tvx::wox::client_lib::Request;
using tvx::wox::client_lib::transporter::make_request_header;
using tvx::wox::client_lib::transporter::ZelRawPayload;
using tvx::wox::client_lib::transporter::ZelSfdPayload;
using tvx::wox::client_lib::transporter::ZelVectorPayload;

TEST(PayloadTest, ListsPiecesWithoutCopying) {
  char a[3] = {}, b[5] = {};
  char* buffers[] = {a, b};
  unsigned int sizes[] = {3, 5};
  ZelRawPayload raw(buffers, sizes, 2);
  auto first = raw.get_buffer_from_payload();
  auto second = raw.get_buffer_from_payload();
  ASSERT_EQ(first->size(), 2u);
  // Each call returns a new list, yet the pieces in it point to the same caller's buffers, which
  // must therefore outlive the lists.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ((*first)[0]->address, reinterpret_cast<uintptr_t>(a));
  EXPECT_EQ((*first)[1]->size, 5u);
  EXPECT_EQ((*second)[1]->address, (*first)[1]->address);
  EXPECT_TRUE(ZelRawPayload(buffers, sizes, 0).get_buffer_from_payload()->empty());

  auto empty = ZelVectorPayload(std::make_shared<std::vector<uint8_t>>()).get_buffer_from_payload();
  // Unlike a raw payload with no buffers, which lists nothing, an empty vector still lists one
  // piece, of size 0.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0]->size, 0u);

  auto descriptors = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{10, 20});
  ZelSfdPayload sfd(descriptors, std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{7, 8}),
                    std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{1, 2}));
  auto pieces = sfd.get_buffer_from_payload();
  ASSERT_EQ(pieces->size(), 2u);
  // Entries are matched by index across the three lists: position 1 gives 20, offset 8 and size 2.
  EXPECT_EQ((*pieces)[1]->address, 20u);
  EXPECT_EQ((*pieces)[1]->offset, 8u);
  EXPECT_EQ((*pieces)[1]->size, 2u);
  // Two descriptors but one size. The constructor accepts the lists, and the mismatch surfaces as
  // an exception only when the pieces are listed.
  ZelSfdPayload short_sizes(descriptors, std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{7, 8}),
                            std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{1}));
  EXPECT_THROW(short_sizes.get_buffer_from_payload(), std::out_of_range);
}

TEST(PayloadTest, RequestHeaderCarriesTheFixedFields) {
  auto header = make_request_header(0x1122334455667788ULL, PROXY_REQ_INFER_SFD, 16, 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(header.get());
  uint64_t magic, size;
  // Copied out with memcpy because offset 20 is not a multiple of 8, so reading a 64-bit value
  // there through a cast pointer could be misaligned.
  std::memcpy(&magic, bytes, 8);
  std::memcpy(&size, bytes + 20, 8);
  EXPECT_EQ(magic, 0xdee71510d7d7d7d7ULL);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 0xff);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(bytes[28], 3);
  // The rest of the 64 bytes must be zero, so that no leftover memory goes out with a header.
  for (int i = 29; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(PayloadTest, RequestCompletesExactlyOnce) {
  // The id is wider than 32 bits on purpose: its key is 5, so ids that differ only in the upper
  // half share a key.
  auto request = std::make_shared<Request>(0x100000005ULL, make_request_header(0x100000005ULL, 150, 0), nullptr);
  EXPECT_EQ(request->get_key(), 5u);
  EXPECT_FALSE(request->is_complete());
  auto resp = std::make_shared<proxy_resp>();
  std::memset(resp.get(), 0, sizeof *resp);
  resp->status = ZT_PARTIAL_SUCCESS;
  // The first outcome wins. Later calls to complete or fail return false and leave the status as
  // it was, so competing threads cannot overwrite a result.
  EXPECT_TRUE(request->complete(resp, nullptr));
  EXPECT_FALSE(request->complete(resp, nullptr));
  EXPECT_FALSE(request->fail(ZT_CONNECTION_ERROR));
  EXPECT_TRUE(request->received());
  EXPECT_EQ(request->get_status(), ZT_PARTIAL_SUCCESS);

  Request failed(1, make_request_header(1, 150, 0), nullptr);
  EXPECT_TRUE(failed.fail(ZT_CONNECTION_ERROR));
  EXPECT_FALSE(failed.complete(resp, nullptr));
  // The deadline is already reached, so a true result can only mean that failing counts as
  // completion and wakes waiters.
  EXPECT_TRUE(failed.wait_until(Request::Clock::now()));
  // Tells a failed request from an answered one: nothing was received, so there is no response
  // header, and the status comes from fail.
  EXPECT_FALSE(failed.received());
  EXPECT_EQ(failed.get_status(), ZT_CONNECTION_ERROR);
  EXPECT_FALSE(failed.get_resp_header());
}

}  // namespace
