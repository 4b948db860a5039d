// The device listing against a scripted proxy on a real Unix socket.
#include "app/ListDevices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "AppRunSupport.hpp"
#include "ProxyAnswers.hpp"

namespace {

using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::ListDevices;
using zel::testing::ScriptedProxy;
using ::testing::HasSubstr;

// The value appears in a block as "iface type=1", and that of kUsb as "iface type=2".
constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
constexpr uint32_t kUsb = ZT_ENDPOINT_HOST_INTERFACE_USB;

using Listing = app_test::AppRun;

// The constructor scripts the version exchange that comes before the listing; a test adds the
// endpoint list and calls list(). The blocks go to standard output, while versions, counts and
// errors go to the error stream, so the two are checked apart.
class ListDevicesTest : public ::testing::Test {
 protected:
  ListDevicesTest() {
    // This setting belongs to the process-wide logger, not to the fixture. It keeps the errors
    // that some tests provoke from ending a run.
    tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
    proxy_.answer_versions({{PROXY, {2, 1, 0, 0}}, {FIRMWARE, {1, 12, 0, 3}}}, {{PROXY, {2, 0, 0, 0}}});
    params_.connection.type = "unix";
    params_.connection.sock_file = proxy_.address();
    params_.mode.type = "list_devices";
  }

  // Builds a new app for each call, so a test can change the answers or the socket path and list
  // again.
  Listing list() {
    ListDevices app("ListDevices", &params_);
    return app_test::run_steps(app);
  }

  ScriptedProxy proxy_;
  ModelrunParameters params_;
};

TEST_F(ListDevicesTest, OneBlockPerEndpointInListOrder) {
  // Index 5 follows index 0 with a gap, so a handle made from the list position would show: the
  // expected one is 1 << 5 = 0x20, not 0x2. The records differ by index too, as in device id 8192
  // + 5 = 8197.
  proxy_.answer_endpoints({{0, kPci, 1, 0}, {5, kUsb, 3, 12}});
  const Listing listing = list();
  // Written from the endpoint-list records the proxy sent.
  const std::string expected =
      " handle=0x1\n"
      "   num_ep=1\n"
      "   group_type=0\n"
      "   device id=8192\n"
      "   vendor id=7760\n"
      "   chip id=ZEL2-0\n"
      "   chip revision=B0\n"
      "   chip control processor count=4\n"
      "   chip neural processor count=16\n"
      "   chip l2 memory size=8388608\n"
      "   dram vendor id=255\n"
      "   dram vendor name=Micron\n"
      "   dram size=1073741824\n"
      "   dram rev id1=7\n"
      "   dram rev id2=65\n"
      "   dram density=10\n"
      "   dram io width=16\n"
      "   iface type=1\n"
      "   bus num=1\n"
      "   device num=0\n"
      "   sys path=/sys/bus/pci/devices/0000:01:00.0\n"
      "   port num=0\n"
      "   gpio0=256\n"
      "   gpio1=512\n"
      "   device_uid=53248\n"
      " handle=0x20\n"
      "   num_ep=1\n"
      "   group_type=0\n"
      "   device id=8197\n"
      "   vendor id=7760\n"
      "   chip id=ZEL2-5\n"
      "   chip revision=B0\n"
      "   chip control processor count=4\n"
      "   chip neural processor count=16\n"
      "   chip l2 memory size=8388608\n"
      "   dram vendor id=255\n"
      "   dram vendor name=Micron\n"
      "   dram size=1073741824\n"
      "   dram rev id1=7\n"
      "   dram rev id2=65\n"
      "   dram density=10\n"
      "   dram io width=16\n"
      "   iface type=2\n"
      "   bus num=3\n"
      "   device num=12\n"
      "   port num=2\n"
      "   gpio0=261\n"
      "   gpio1=517\n"
      "   device_uid=53253\n"
      "\n";
  // Compares the whole text, which also fixes the order of the fields, the sys path line that the
  // PCI block has and the USB block lacks, and the single empty line after the last block.
  EXPECT_EQ(listing.out, expected);
  EXPECT_THAT(listing.err, HasSubstr("active ep count= 2"));
  EXPECT_THAT(listing.err, HasSubstr("Current Version"));
  EXPECT_THAT(listing.err, HasSubstr("1.12.0.3"));
  EXPECT_THAT(listing.err, HasSubstr("Supported Versions"));
  EXPECT_THAT(listing.err, HasSubstr("2.0.0.0"));
}

// The record's 32-bit size cannot show 8 GiB: the DRAM statistics' total is
// shown, and the record's own size only where there are no statistics.
TEST_F(ListDevicesTest, TheDramSizeIsTheStatisticsTotal) {
  proxy_.answer_endpoints({{0, kPci, 1, 0}});
  // The same proxy serves both cases, the second answer taking the place of the first. With
  // statistics the size is 8 GiB = 8589934592, beyond the 32-bit limit of 4294967296; when the
  // request fails, the record's 1073741824 is printed and the listing goes on.
  const struct {
    uint32_t status;
    const char* size;
  } cases[] = {{ZT_SUCCESS, "   dram size=8589934592\n"}, {ZT_ENDPOINT_NOT_AVAILABLE, "   dram size=1073741824\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    proxy_ep_dram_stats record = zel::testing::dram_stats_record(0x1, 0);
    // The operand is widened before the shift; in 32 bits the result would not fit.
    record.sizes[0] = uint64_t{8} << 30;
    proxy_.answer_with(PROXY_REQ_EP_DRAM_STATS, c.status,
                       zel::testing::record_bytes(std::vector<proxy_ep_dram_stats>{record}), 1);
    const Listing listing = list();
    EXPECT_THAT(listing.out, HasSubstr(c.size));
  }
}

TEST_F(ListDevicesTest, FailedVersionStepsLeaveAnEmptyListing) {
  struct Case {
    uint16_t failing;
    const char* message;
  };
  const Case cases[] = {{PROXY_REQ_CURRENT_VERSIONS, "could not exchange version numbers"},
                        {PROXY_REQ_SUPPORTED_VERSIONS, "could not fetch versions"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A proxy of its own for each case keeps one case's failing answer out of the next and lets
    // the request count at the end start from zero.
    ScriptedProxy proxy;
    proxy.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    proxy.answer_endpoints({{0, kPci, 1, 0}});
    // Has to come after answer_versions, whose good answer for this request it replaces.
    proxy.answer_with(c.failing, ZT_INTERNAL_ERROR);
    params_.connection.sock_file = proxy.address();
    const Listing listing = list();
    // A failed version step ends in the same output as an empty list, one line feed; the error
    // stream tells the two apart.
    EXPECT_EQ(listing.out, "\n");
    EXPECT_THAT(listing.err, HasSubstr(c.message));
    EXPECT_THAT(listing.err, HasSubstr("active ep count= 0"));
    // The endpoint list is not even requested once a version step has failed.
    EXPECT_EQ(proxy.count(PROXY_REQ_EP_LIST), 0u);
  }
}

// Here the version steps succeed and the list itself is empty, so no error message is expected.
TEST_F(ListDevicesTest, NoEndpointWritesOneLineFeed) {
  proxy_.answer_endpoints({});
  const Listing listing = list();
  EXPECT_EQ(listing.out, "\n");
  EXPECT_THAT(listing.err, HasSubstr("active ep count= 0"));
}

// Calls the static block writer directly, without a proxy. Apart from the mask, the
// value-initialised endpoint holds zeros and null pointers, which the writer must accept. Missing
// texts leave their line with nothing after the equals sign, but the sys path line is dropped
// altogether.
TEST(ListDevicesBlock, AbsentRecordsPrintEmptyTextsAndZeros) {
  zt_endpoint endpoint{};
  endpoint.mask = 0x4;
  std::ostringstream out;
  ListDevices::write_block(out, endpoint);
  EXPECT_THAT(out.str(), HasSubstr(" handle=0x4\n"));
  EXPECT_THAT(out.str(), HasSubstr("   chip id=\n"));
  EXPECT_THAT(out.str(), HasSubstr("   dram rev id1=0\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("sys path")));
}

}  // namespace
