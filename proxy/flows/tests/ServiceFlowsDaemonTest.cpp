// The service requests end to end: tensorgate_emulated with two emulated
// chips behind the real PCIe backend, asked through libzelclient and through
// a raw-protocol client on its Unix socket.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "RawProxyClient.hpp"
#include "TempDir.hpp"
#include "zelclient.h"

namespace {

using namespace std::chrono_literals;

// Copies the bytes because fields may sit at unaligned offsets, such as 1 in the version list. A
// field that does not fit in the payload reads as zero, so tests check the payload size first
// where a wrong zero could mislead.
template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// One daemon process serves the whole suite, so registers and memory written by one test are still
// there for the next.
class ServiceFlowsDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new zel::testing::TempDir();
    daemon = new tgtest::DaemonProcess(TENSORGATE_EMULATED_BINARY, dir->path());
    // The options have to be set before start(). Two chips give the endpoints with masks 1 and 2
    // that the tests expect.
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "2"};
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }
  static void TearDownTestSuite() {
    // The daemon was given the directory's path, so it goes before the directory does.
    delete daemon;
    delete dir;
  }

  // Takes the request by value, so numbering it leaves the caller's copy alone and the caller can
  // send it again with a changed field. A missing answer is recorded as a failure and comes back
  // as an empty response, which lets the test go on.
  tgtest::Response ask(tgtest::RawClient& c, proxy_req req, const std::vector<uint8_t>& payload = {}) {
    req.req_id = ++next_id;
    req.payload_size = payload.size();
    EXPECT_TRUE(c.send_request(req, payload));
    auto r = c.read_response(20s);
    EXPECT_TRUE(r) << req.req_type;
    if (!r) return {};
    EXPECT_EQ(r->header.resp_id, next_id);
    EXPECT_EQ(r->header.resp_type, req.req_type);
    EXPECT_EQ(r->header.payload_size, r->payload.size());
    return *r;
  }

  // The id 0 is only a placeholder; ask() puts the next number in its place.
  static proxy_req request(uint16_t code, uint64_t mask = 0) {
    proxy_req req = tgtest::make_request(0, code);
    req.ep_id = mask;
    return req;
  }

  static inline zel::testing::TempDir* dir = nullptr;
  static inline tgtest::DaemonProcess* daemon = nullptr;
  // Static, so ids go on rising from one test to the next instead of restarting for each fixture
  // object.
  static inline uint64_t next_id = 0;
};

TEST_F(ServiceFlowsDaemon, TheClientLibraryListsEndpointsAndVersions) {
  zt_session* session = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(daemon->socket_path().c_str(), &session), ZT_SUCCESS) << daemon->log();

  void* details = nullptr;
  int8_t count = 0;
  ASSERT_EQ(zt_retrieve_version_details(session, &details, &count), ZT_SUCCESS);
  // The same 31 records fill the raw answer in RawRequests: 1 count byte + 31 * 8 = 249 bytes.
  EXPECT_EQ(count, 31);
  zt_free_version_details(details);

  ASSERT_EQ(zt_exchange_current_version_details(session, &details, &count), ZT_SUCCESS);
  // Asserted rather than expected, because the checks below index into the array.
  ASSERT_EQ(count, 4);  // client_lib, firmware, proxy, sysapi
  const auto* current = static_cast<const zt_product_version*>(details);
  EXPECT_EQ(current[1].product, FIRMWARE);
  // The emulated version register holds 0x2210: major 0, minor 0x22, patch 0x10.
  EXPECT_EQ(current[1].version.major, 0);
  EXPECT_EQ(current[1].version.minor, 0x22);
  EXPECT_EQ(current[1].version.patch, 0x10);
  zt_free_version_details(details);

  zt_endpoint* list = nullptr;
  int endpoints = 0;
  ASSERT_EQ(zt_endpoint_get_list(session, &list, &endpoints), ZT_SUCCESS);
  ASSERT_EQ(endpoints, 2);
  EXPECT_EQ(list[0].mask, 1u);
  EXPECT_EQ(list[1].mask, 2u);
  ASSERT_NE(list[0].details, nullptr);
  const zt_endpoint_details* d = list[0].details[0];
  // The emulated chip word 0x01000001: top byte 1, second byte 0, low byte 1.
  EXPECT_STREQ(d->chip->id, "ZEL-2 ");
  EXPECT_STREQ(d->chip->rev, "A02 ");
  // The emulated functions sit at 0000:01:00.0 and 0000:02:00.0.
  EXPECT_EQ(d->iface->bus_num + list[1].details[0]->iface->bus_num, 3u);
  // Buses 1 and 2 add up to 3 in either order, so the checks do not depend on which chip was
  // enumerated first.
  EXPECT_NE(d->iface->bus_num, list[1].details[0]->iface->bus_num);
  EXPECT_EQ(d->iface->device_num, 0u);
  EXPECT_EQ(d->chip->l2_memory_size, 0x800000u);
  // Each endpoint names its own PCI function of the emulated tree.
  std::string paths;
  for (int i = 0; i < endpoints; ++i) {
    ASSERT_NE(list[i].details[0]->iface->sysfs_path, nullptr);
    EXPECT_EQ(list[i].details[0]->iface->type, 1) << "PCIe";
    paths += std::string(list[i].details[0]->iface->sysfs_path) + " ";
  }
  // The paths are joined and searched together for the same reason: either endpoint may own either
  // function.
  EXPECT_NE(paths.find("/0000:01:00.0"), std::string::npos) << paths;
  EXPECT_NE(paths.find("/0000:02:00.0"), std::string::npos) << paths;

  zt_endpoint_dram_statistics* dram = nullptr;
  int dram_count = 0;
  // One endpoint is passed in, so one record comes back although the daemon has two chips.
  EXPECT_EQ(zt_endpoint_get_dram_statistics(session, &list[1], &dram, &dram_count), ZT_SUCCESS);
  EXPECT_EQ(dram_count, 1);
  zt_endpoint_free_dram_statistics(dram);

  EXPECT_EQ(zt_session_close(session), ZT_SUCCESS);
}

// Sends every request over one connection and checks the answers at raw byte offsets, so a changed
// record layout shows up here.
TEST_F(ServiceFlowsDaemon, RawRequests) {
  auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
  ASSERT_TRUE(c.connected());

  // A 3.x client library is refused at the version check.
  EXPECT_EQ(ask(c, request(PROXY_REQ_CLIENT_VERSION_VALIDATE), {3, 0, 0, 0}).header.status,
            static_cast<uint32_t>(ZT_CLIENT_VERSION_MISMATCH));
  const auto supported = ask(c, request(PROXY_REQ_SUPPORTED_VERSIONS));
  // One count byte and 31 records of 8 bytes; the first record's type therefore starts at offset
  // 1.
  EXPECT_EQ(supported.payload.size(), 249u);
  EXPECT_EQ(read_at<int32_t>(supported.payload, 1), 5) << "client_lib records first";

  const auto list = ask(c, request(PROXY_REQ_EP_LIST));
  EXPECT_EQ(list.header.status, 0u);
  EXPECT_EQ(list.header.args.ep.ep_count, 2u);
  // Each endpoint record takes 8304 bytes. The size is asserted first, since read_at would turn a
  // missing record into zeros.
  ASSERT_EQ(list.payload.size(), 2u * 8304);
  for (size_t i = 0; i < 2; ++i) {
    // Offsets count from the start of record i. The masks are 1 and 2, and the state is the
    // record's last four bytes: for i = 1 it lies at 8304 + 8300 = 16604 of 16608.
    EXPECT_EQ(read_at<uint64_t>(list.payload, i * 8304), uint64_t{1} << i);
    EXPECT_EQ(read_at<uint32_t>(list.payload, i * 8304 + 24), 2u);
    EXPECT_EQ(read_at<uint32_t>(list.payload, i * 8304 + 92), 1u) << "PCIe";
    EXPECT_EQ(read_at<uint32_t>(list.payload, i * 8304 + 8300), static_cast<uint32_t>(ENDPOINT_STATE_ACTIVE));
  }

  const auto busy = ask(c, request(PROXY_REQ_EP_BSY_STATS, 0b11));
  EXPECT_EQ(busy.header.args.ep.ep_count, 2u);
  // Two records of 12 bytes, so offset 12 is where the second one starts, with its mask 2.
  ASSERT_EQ(busy.payload.size(), 24u);
  EXPECT_EQ(read_at<uint64_t>(busy.payload, 12), 2u);

  const auto dram = ask(c, request(PROXY_REQ_EP_DRAM_STATS, 0b11));
  // Two records of 56 bytes; the second begins at 56 with its mask.
  EXPECT_EQ(dram.payload.size(), 112u);
  EXPECT_EQ(read_at<uint64_t>(dram.payload, 56), 2u);

  auto stats_request = request(PROXY_REQ_EP_STATS, 0b11);
  const auto stats = ask(c, stats_request);
  EXPECT_EQ(stats.header.status, 0u);
  ASSERT_EQ(stats.payload.size(), 2u * 5248);
  // The second record starts at 5248 and holds its mask twice, at its beginning and again 5184
  // bytes in.
  EXPECT_EQ(read_at<uint64_t>(stats.payload, 5248), 2u);
  EXPECT_EQ(read_at<uint64_t>(stats.payload, 5248 + 5184), 2u);
  // The thermal test: a threshold read that fails is logged and the records still come; one that
  // runs against the emulated thermal model finds the power state it expects.
  stats_request.flag = 2;
  const auto tested = ask(c, stats_request);
  EXPECT_EQ(tested.header.status, 0u);
  EXPECT_EQ(tested.payload.size(), 2u * 5248);
  // The answer looks the same whether or not the threshold read worked, so the power state check
  // can only be followed in the daemon's log.
  EXPECT_EQ(daemon->log().find("unexpected power state"), std::string::npos) << daemon->log();

  const auto status = ask(c, request(PROXY_REQ_EP_STATUS, 0b10));
  EXPECT_EQ(status.header.status, 0u);
  // This answer is read from its header. The first 72 bytes are copied into a vector so that
  // read_at can pick out the value at offset 48.
  EXPECT_EQ(read_at<uint64_t>(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&status.header),
                                                   reinterpret_cast<const uint8_t*>(&status.header) + 72),
                              48),
            2u);

  // Requests that fail answer at once.
  auto read = request(PROXY_REQ_QUARLO_BLKREAD, 0b100);
  // The mask 0b100 names a third endpoint, while the daemon has only the masks 1 and 2.
  read.args.debug.addr = 0x90000000;
  read.args.debug.size = 4096;
  const auto unknown = ask(c, read);
  EXPECT_EQ(unknown.header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_AVAILABLE));
  EXPECT_TRUE(unknown.payload.empty());
  auto write = request(PROXY_REQ_QUARLO_BLKWRITE, 0b1);
  write.args.debug.addr = 0x90000000;
  write.args.debug.size = 4096;
  // The payload is one byte shorter than the 4096 the request declares, and the write is refused.
  EXPECT_EQ(ask(c, write, std::vector<uint8_t>(4095, 1)).header.status, 312u);
  EXPECT_EQ(ask(c, request(PROXY_REQ_EP_LIST)).payload.size(), 2u * 8304) << "the connection still serves";
}

// Goes through the client library to both chips and shows that an access reaches the chip its
// endpoint names, not a shared one.
TEST_F(ServiceFlowsDaemon, DebugAccessReachesEachChipsMemory) {
  zt_session* session = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(daemon->socket_path().c_str(), &session), ZT_SUCCESS) << daemon->log();
  zt_endpoint* list = nullptr;
  int endpoints = 0;
  ASSERT_EQ(zt_endpoint_get_list(session, &list, &endpoints), ZT_SUCCESS);
  ASSERT_EQ(endpoints, 2);

  // One word per chip: each chip keeps its own.
  constexpr uint32_t kWord = 0x90000040;
  // Both chips are written before either is read. If they shared memory, the second write would
  // replace the first and chip 0 would read back 0xA5A50001.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(zt_mem_write(session, &list[i], kWord, 0xA5A50000u + i), ZT_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    uint32_t value = 0;
    EXPECT_EQ(zt_mem_read(session, &list[i], kWord, &value), ZT_SUCCESS);
    EXPECT_EQ(value, 0xA5A50000u + i) << i;
  }
  // A register of each chip, written and read back.
  constexpr uint32_t kRegister = 0x10040010;
  // Same order as for the memory words: both writes come first, with a different value for each
  // chip.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(zt_reg_write(session, &list[i], kRegister, 0x1234u + i), ZT_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    uint32_t value = 0;
    EXPECT_EQ(zt_reg_read(session, &list[i], kRegister, &value), ZT_SUCCESS);
    EXPECT_EQ(value, 0x1234u + i) << i;
  }

  // A 4 KiB block round trip on the second chip.
  std::vector<uint8_t> out(4096), in(4096, 0);
  // Neighbouring bytes differ (3, 10, 17 and so on, wrapping to 6 at i = 37) and the pattern
  // repeats only after 256 bytes, so a block shifted by less than that would not compare equal.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  void* source = out.data();
  // The write takes the address of a buffer pointer, while the read takes the buffer itself.
  EXPECT_EQ(zt_bulk_write(session, &list[1], 0x90100000, 4096, &source, 0, nullptr), ZT_SUCCESS);
  EXPECT_EQ(zt_bulk_read(session, &list[1], 0x90100000, 4096, in.data(), 0, nullptr), ZT_SUCCESS);
  EXPECT_EQ(in, out);
  EXPECT_EQ(zt_session_close(session), ZT_SUCCESS);
}

}  // namespace
