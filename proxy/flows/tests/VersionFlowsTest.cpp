// The version exchange through a real connected client and the device
// manager's version tables: what each answer carries, and the answers to bad
// requests.
#include <cstring>

#include <gtest/gtest.h>

#include "ServiceFlowFixture.hpp"
#include "common/zt_enums.h"
#include "flows/VersionFlows.hpp"

namespace {

using namespace cctest;
namespace fl = tvx::wox::proxy::flows;

// One decoded entry of a version answer: four bytes of product type, then four bytes of version.
struct Record {
  int32_t type;
  zt_version version;
};

// Decodes a count byte followed by 8-byte records, so three records make 25 bytes. An empty
// payload gives no records. The loop follows the real payload length and not the count, so a wrong
// count is reported without reading past the end.
std::vector<Record> records_of(const Sent& s) {
  std::vector<Record> out;
  if (s.payload.empty()) return out;
  EXPECT_EQ(s.payload.size(), 1 + 8 * size_t{s.payload[0]});
  for (size_t at = 1; at + 8 <= s.payload.size(); at += 8) {
    Record r{};
    std::memcpy(&r.type, &s.payload[at], 4);  // records are not aligned
    std::memcpy(&r.version, &s.payload[at + 4], 4);
    out.push_back(r);
  }
  return out;
}

class VersionFlowsTest : public flowtest::ServiceFlowFixture {
 protected:
  // Hides the fixture's ask(), which takes a finished request; the qualified call below is needed
  // to reach it.
  Sent ask(uint16_t code, std::vector<uint8_t> payload) {
    return ServiceFlowFixture::ask(make_request(code), std::move(payload));
  }
};

TEST_F(VersionFlowsTest, SupportedVersionsListsTheWholeTableInNameOrder) {
  const Sent s = ask(PROXY_REQ_SUPPORTED_VERSIONS, {});
  EXPECT_EQ(s.header.status, 0u);
  ASSERT_EQ(s.payload.size(), 249u);
  const auto records = records_of(s);
  ASSERT_EQ(records.size(), 31u);
  // The table is walked by product name, so client_lib fills rows 0 to 5 and proxy the last seven,
  // 24 to 30. The 18 rows between are covered only by the total.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(records[i].type, CLIENT_LIB) << i;
  for (size_t i = 24; i < 31; ++i) EXPECT_EQ(records[i].type, PROXY) << i;
  EXPECT_EQ(records[0].version.major, 1);
  EXPECT_EQ(records[30].version.major, 2);
  EXPECT_EQ(records[30].version.minor, 1);
}

// Only the first byte, the major number, decides whether a client is accepted. At least four bytes
// are required and extra ones are ignored.
TEST_F(VersionFlowsTest, ClientVersionCheck) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t status;
  };
  const std::vector<Case> cases{
      {"same major, other numbers", {1, 9, 9, 9}, ZT_SUCCESS},
      {"no listed major", {3, 0, 0, 0}, ZT_CLIENT_VERSION_MISMATCH},
      {"longer payload", {2, 1, 0, 0, 7}, ZT_SUCCESS},
      {"short payload", {1, 0, 0}, ZT_INVALID_VALUE},
      {"empty payload", {}, ZT_INVALID_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent s = ask(PROXY_REQ_CLIENT_VERSION_VALIDATE, c.payload);
    EXPECT_EQ(s.header.status, c.status);
    EXPECT_TRUE(s.payload.empty());
  }
  // Accepted and refused checks alike must have left the client's list of running flows.
  EXPECT_EQ(client->flows_in_flight(), 0u);
}

// The first record repeats the four bytes the client sent; the proxy and sysapi records come from
// the manager's own table.
TEST_F(VersionFlowsTest, CurrentVersionsEchoTheClientsOwn) {
  const Sent s = ask(PROXY_REQ_CURRENT_VERSIONS, {1, 3, 2, 5});
  EXPECT_EQ(s.header.status, 0u);
  const auto records = records_of(s);
  ASSERT_EQ(records.size(), 3u);  // no firmware while no device was enumerated
  EXPECT_EQ(records[0].type, CLIENT_LIB);
  EXPECT_EQ(std::vector<uint8_t>({records[0].version.major, records[0].version.minor, records[0].version.patch,
                                  records[0].version.patch_minor}),
            std::vector<uint8_t>({1, 3, 2, 5}));
  EXPECT_EQ(records[1].type, PROXY);
  EXPECT_EQ(records[1].version.major, 1);
  EXPECT_EQ(records[1].version.minor, 4);
  EXPECT_EQ(records[2].type, SYSAPI);
  EXPECT_EQ(records[2].version.patch, 62);

  // Zero and two bytes are both less than one version, and the answer then carries a status and no
  // records.
  for (auto short_payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2}}) {
    const Sent bad = ask(PROXY_REQ_CURRENT_VERSIONS, short_payload);
    EXPECT_EQ(bad.header.status, static_cast<uint32_t>(ZT_INVALID_VALUE));
    EXPECT_TRUE(bad.payload.empty());
  }
}

// The largest list that fits is 1 + 8 * 255 = 2041 bytes. One record more would wrap the count
// byte to 0, so packing returns null instead.
TEST(VersionListTest, ACountByteHoldsAtMost255Records) {
  std::vector<std::pair<int32_t, zt_version>> records(255, {FIRMWARE, zt_version{2, 0, 0, 0}});
  auto packed = fl::pack_product_versions(records);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->size(), 1u + 8 * 255);
  EXPECT_EQ((*packed)[0], 255);
  records.emplace_back(PROXY, zt_version{1, 4, 0, 0});
  EXPECT_EQ(fl::pack_product_versions(records), nullptr);  // never a wrapped count
}

TEST_F(VersionFlowsTest, ATableTooLongForTheCountByteAnswersInternalError) {
  auto& supported = manager->get_supported_version_map();
  // Brings the table to exactly 256 rows, one too many. With f firmware rows among the 31, the
  // list grows to 225 + f and the other products keep 31 - f. The map is held by reference, so the
  // flow sees the change.
  supported["firmware"].assign(256 - 31 + supported["firmware"].size(), zt_version{2, 0, 0, 0});
  const Sent s = ask(PROXY_REQ_SUPPORTED_VERSIONS, {});
  EXPECT_EQ(s.header.status, static_cast<uint32_t>(ZT_INTERNAL_ERROR));
  EXPECT_TRUE(s.payload.empty());
}

TEST_F(VersionFlowsTest, CurrentVersionsCarryTheFirmwareOnceRead) {
  // Puts in the entry that is absent while no device has been enumerated. The answer grows from
  // three records to four, with firmware between client_lib and proxy.
  manager->get_current_version_map().emplace("firmware", std::make_shared<zt_version>(zt_version{0, 0x22, 0x10, 0}));
  const auto records = records_of(ask(PROXY_REQ_CURRENT_VERSIONS, {1, 0, 0, 0}));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].type, FIRMWARE);
  EXPECT_EQ(records[1].version.minor, 0x22);
  EXPECT_EQ(records[1].version.patch, 0x10);
}

// Flows of different types draw their numbers from one counter.
TEST(VersionListTest, FlowsAreNumberedAcrossTypes) {
  auto* factory = fl::get_flow_factory();
  auto req = request(1, PROXY_REQ_SUPPORTED_VERSIONS);
  auto a = factory->create_flow(fl::SUPPORTED_VERSIONS_FLOW, req, {}, {}, {}, {}, {}, {}, {}, {});
  auto b = factory->create_flow(fl::CLIENT_VERSION_VALIDATE_FLOW, req, {}, {}, {}, {}, {}, {}, {}, {});
  // The factory returns a pointer to a flow pointer, so both levels are checked before use.
  ASSERT_TRUE(a && *a && b && *b);
  const std::string first = (*a)->get_instance_name();
  const std::string second = (*b)->get_instance_name();
  ASSERT_EQ(first.rfind("SupportedVersionsFlow_", 0), 0u);
  ASSERT_EQ(second.rfind("ClientVersionValidateFlow_", 0), 0u);
  // The factory is shared by the process and earlier tests may have used up numbers, so the first
  // flow's number is read from its name and the second is expected to be one higher.
  const uint64_t n = std::stoull(first.substr(first.find('_') + 1));
  EXPECT_EQ(second, "ClientVersionValidateFlow_" + std::to_string(n + 1));
  // A flow without a client still ends, and aborting is final.
  EXPECT_EQ((*a)->abort(), ZT_SUCCESS);
  (*a)->finish();
  EXPECT_EQ((*a)->get_flow_state(), fl::FLOW_ABORTED);
}

}  // namespace
