// Register, memory and block access through a fake proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "ApiFixture.hpp"

namespace zel::api_test {
namespace {

// Calls the exported register, memory and block access functions against a scripted proxy and
// checks both ends of the exchange: what the caller gets back and which frame the proxy received.
// The fixture opens a session with two PCIe endpoints, and the tests address the second one so
// that a wrong endpoint id shows up. Replies are scripted before the call that needs them, and the
// recorded frames are read afterwards. Output variables start with marker values, so a write on a
// failed call is noticed.
constexpr uint32_t kPcie = 1;

class ApiDebugAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted before the session opens, so the reply is in place whenever the list is first
    // requested.
    proxy_.answer_endpoints(endpoint_records({kPcie, kPcie}));
    session_ = std::make_unique<ApiSession>(proxy_);
    ASSERT_EQ(session_->status(), ZT_SUCCESS);
    int count = 0;
    ASSERT_EQ(zt_endpoint_get_list(session(), &endpoints_, &count), ZT_SUCCESS);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can index
    // endpoints_ without checking it again.
    ASSERT_EQ(count, 2);
  }
  zt_session* session() { return session_->get(); }
  zt_endpoint* second() { return &endpoints_[1]; }

  // Declared before session_ and so destroyed after it: the session closes while its proxy still
  // exists.
  ApiProxy proxy_;
  std::unique_ptr<ApiSession> session_;
  zt_endpoint* endpoints_ = nullptr;
};

TEST_F(ApiDebugAccessTest, WordAccessesCarryMaskAddressAndValue) {
  proxy_.answer_with(PROXY_REQ_QUARLO_REGREAD, ZT_SUCCESS, {},
                     [](proxy_resp& response) { response.args.read.value = 0xcafe0001; });
  proxy_.answer_with(PROXY_REQ_QUARLO_MEMREAD, ZT_SUCCESS, {},
                     [](proxy_resp& response) { response.args.read.value = 0xcafe0002; });
  proxy_.answer_status(PROXY_REQ_QUARLO_REGWRITE, ZT_SUCCESS);
  proxy_.answer_status(PROXY_REQ_QUARLO_MEMWRITE, ZT_SUCCESS);

  // The two reads are answered with different values, so a register read that took the memory
  // reply, or the reverse, would fail.
  uint32_t value = 0;
  ASSERT_EQ(zt_reg_read(session(), second(), 0x10006088, &value), ZT_SUCCESS);
  EXPECT_EQ(value, 0xcafe0001u);
  ASSERT_EQ(zt_mem_read(session(), second(), 0x2000, &value), ZT_SUCCESS);
  EXPECT_EQ(value, 0xcafe0002u);
  ASSERT_EQ(zt_reg_write(session(), second(), 0x10006000, 0x55), ZT_SUCCESS);
  ASSERT_EQ(zt_mem_write(session(), second(), 4096, 7), ZT_SUCCESS);

  const struct {
    uint16_t type;
    uint64_t address;
    // Reads have no value to send and must carry 0 in this field.
    uint32_t value;
  } expected[] = {{PROXY_REQ_QUARLO_REGREAD, 0x10006088, 0},
                  {PROXY_REQ_QUARLO_MEMREAD, 0x2000, 0},
                  {PROXY_REQ_QUARLO_REGWRITE, 0x10006000, 0x55},
                  {PROXY_REQ_QUARLO_MEMWRITE, 4096, 7}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.type);
    auto frames = proxy_.frames(e.type);
    ASSERT_EQ(frames.size(), 1u);
    // The endpoint travels as its mask: index 1 gives 1 << 1 = 2.
    EXPECT_EQ(field(frames[0].header.ep_id), 2u);
    EXPECT_EQ(field(frames[0].header.args.debug.addr), e.address);
    EXPECT_EQ(field(frames[0].header.args.debug.value), e.value);
    EXPECT_EQ(field(frames[0].header.payload_size), 0u);
    EXPECT_TRUE(frames[0].payload.empty());
  }
}

TEST_F(ApiDebugAccessTest, FailuresAreReturnedAndWriteNoValue) {
  proxy_.answer_status(PROXY_REQ_QUARLO_REGREAD, ZT_HIF_ERROR);
  proxy_.answer_status(PROXY_REQ_QUARLO_MEMWRITE, ZT_ENDPOINT_NOT_REACHABLE);
  uint32_t value = 9;
  EXPECT_EQ(zt_reg_read(session(), second(), 4, &value), ZT_HIF_ERROR);
  // The 9 set beforehand survives, so a failed read leaves the caller's variable alone.
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(zt_mem_write(session(), second(), 4, 1), ZT_ENDPOINT_NOT_REACHABLE);

  EXPECT_EQ(zt_reg_read(session(), nullptr, 4, &value), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_mem_read(session(), second(), 4, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_reg_write(nullptr, second(), 4, 1), ZT_INVALID_HOST_PTR);
  // A zeroed session object that was never opened gets the invalid handle code, not the null
  // pointer code.
  zt_session foreign{};
  EXPECT_EQ(zt_mem_read(&foreign, second(), 4, &value), ZT_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zt_bulk_read(&foreign, second(), 4, 4, &value, 0, nullptr), ZT_SESSION_INVALID_HANDLE);
  // Both memory reads above were refused locally, so the proxy saw neither of them.
  EXPECT_EQ(proxy_.count(PROXY_REQ_QUARLO_MEMREAD), 0u);
}

TEST_F(ApiDebugAccessTest, BulkWriteSendsTheBytesAndReportsTheDuration) {
  proxy_.answer_with(PROXY_REQ_QUARLO_BLKWRITE, ZT_SUCCESS, {},
                     [](proxy_resp& response) { response.args.xfer.time_in_ms = 1.5f; });
  std::vector<uint8_t> data(256);
  std::iota(data.begin(), data.end(), 0);
  void* source = data.data();
  float duration = 0;
  // The argument 0x101 arrives as perf_mode 1, so its bit 0x100 does not reach that field.
  ASSERT_EQ(zt_bulk_write(session(), second(), 0x8000, 256, &source, 0x101, &duration), ZT_SUCCESS);
  EXPECT_FLOAT_EQ(duration, 1.5f);
  auto frames = proxy_.frames(PROXY_REQ_QUARLO_BLKWRITE);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(field(frames[0].header.payload_size), 256u);
  EXPECT_EQ(field(frames[0].header.args.debug.size), 256u);
  EXPECT_EQ(field(frames[0].header.args.debug.perf_mode), 1);
  EXPECT_EQ(field(frames[0].header.args.debug.addr), 0x8000u);
  EXPECT_EQ(frames[0].payload, data);

  ASSERT_EQ(zt_bulk_write(session(), second(), 0x8000, 16, &source, 0, nullptr), ZT_SUCCESS);
  // Index 1 is the second write: 16 bytes of the same source, and a null duration was accepted.
  EXPECT_EQ(proxy_.frames(PROXY_REQ_QUARLO_BLKWRITE)[1].payload, std::vector<uint8_t>(data.begin(), data.begin() + 16));
  // The source is passed as a pointer to a pointer, so either level can be null and both are
  // refused.
  void* null_source = nullptr;
  EXPECT_EQ(zt_bulk_write(session(), second(), 0, 16, &null_source, 0, nullptr), ZT_INVALID_HOST_PTR);
  EXPECT_EQ(zt_bulk_write(session(), second(), 0, 16, nullptr, 0, nullptr), ZT_INVALID_HOST_PTR);
}

TEST_F(ApiDebugAccessTest, BulkReadCopiesAtMostTheBytesAskedFor) {
  const struct {
    const char* name;
    size_t answered;
    zt_status_code expected;
  } cases[] = {
      {"exact", 64, ZT_SUCCESS}, {"longer", 80, ZT_SUCCESS}, {"shorter", 48, ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE}};
  // With 64 bytes asked for, an answer of 80 fills 64 and drops 16, while an answer of 48 is an
  // error that copies nothing, not even the 48 bytes that came.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> answer(c.answered);
    std::iota(answer.begin(), answer.end(), 1);
    proxy_.answer_with(PROXY_REQ_QUARLO_BLKREAD, ZT_SUCCESS, answer,
                       [](proxy_resp& response) { response.args.xfer.time_in_ms = 0.25f; });
    // At 128 bytes the buffer is larger than the longest answer, so a copy past byte 64 stays
    // inside it and shows as a lost 0xee.
    std::vector<uint8_t> destination(128, 0xee);
    float duration = 0;
    ASSERT_EQ(zt_bulk_read(session(), second(), 0x4000, 64, destination.data(), 2, &duration), c.expected);
    const size_t copied = c.expected == ZT_SUCCESS ? 64 : 0;
    for (size_t i = 0; i < destination.size(); ++i) ASSERT_EQ(destination[i], i < copied ? answer[i] : 0xee) << i;
    // The duration is written on success only; the short answer carries 0.25 too, yet the caller's
    // 0 stays.
    EXPECT_FLOAT_EQ(duration, c.expected == ZT_SUCCESS ? 0.25f : 0.0f);
  }
  auto frames = proxy_.frames(PROXY_REQ_QUARLO_BLKREAD);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(field(frames[0].header.args.debug.size), 64u);
  EXPECT_EQ(field(frames[0].header.args.debug.perf_mode), 2);
  EXPECT_EQ(field(frames[0].header.payload_size), 0u);

  // A null duration is allowed, a null destination is not.
  proxy_.answer_with(PROXY_REQ_QUARLO_BLKREAD, ZT_SUCCESS, std::vector<uint8_t>(8, 1));
  uint8_t small[8] = {};
  EXPECT_EQ(zt_bulk_read(session(), second(), 0, 8, small, 0, nullptr), ZT_SUCCESS);
  EXPECT_EQ(small[7], 1);
  EXPECT_EQ(zt_bulk_read(session(), second(), 0, 8, nullptr, 0, nullptr), ZT_INVALID_HOST_PTR);
}

}  // namespace
}  // namespace zel::api_test
