// The interface throughput test against a scripted proxy on a real Unix
// socket: the ladder rows, their figures, the reports and failed transfers.
#include "app/InterfacePerf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppRunSupport.hpp"
#include "ChildProcess.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::InterfacePerf;
using zel::testing::EndpointSpec;
using zel::testing::ScriptedProxy;
using ::testing::HasSubstr;
using ::testing::Not;

// The interface type picks the prefix of a row's label: with this one, bus 1 and device 0 come out
// as [pci:001:000], while kUsb gives [usb:...].
constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
constexpr uint32_t kUsb = ZT_ENDPOINT_HOST_INTERFACE_USB;

// getline drops the line feeds and gives no empty last line for a text that ends in one, so the
// size is the number of rows, the header included.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Looks at the directory itself, not below it, and in no set order, so a test checks the number
// found before it takes the first. A missing directory throws.
std::vector<fs::path> reports(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  return found;
}

// The CSV text is copied out next to the captured output because the app object is local to run()
// and gone when the test checks it.
struct PerfRun : app_test::AppRun {
  std::string csv;
};

// The constructor scripts the version exchange and asks for a report. A test then scripts the
// endpoints and the bulk transfers, sets the endpoint choice and calls run(), which starts the app
// over the socket. The checks compare three views of one run: the frames the proxy received, the
// captured text and the files in dir_.
class InterfacePerfTest : public ::testing::Test {
 protected:
  InterfacePerfTest() {
    // The logger is one instance for the whole process, so this setting outlives the test. The
    // tests with failing transfers and unwritable files log errors on purpose, and those must not
    // end the run.
    tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
    proxy_.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    params_.connection.type = "unix";
    params_.connection.sock_file = proxy_.address();
    params_.mode.type = "ifc_perf";
    params_.mode.ifc_perf.report = true;
    params_.log.dump_path = dir_.path().string();
    params_.log.tag = "t";
  }

  // The app gets a pointer to params_, so a test's settings must be made before this call. The
  // socket path is set again here from the proxy passed in.
  PerfRun run(ScriptedProxy& proxy) {
    params_.connection.sock_file = proxy.address();
    InterfacePerf app("InterfacePerformance", &params_);
    PerfRun r;
    // Assigns the base part of r alone; the CSV text follows while the app still exists.
    static_cast<app_test::AppRun&>(r) = app_test::run_steps(app);
    r.csv = app.csv_text();
    return r;
  }

  zel::testing::TempDir dir_;
  ScriptedProxy proxy_;
  ModelrunParameters params_;
};

TEST_F(InterfacePerfTest, OneEndpointGivesTheWholeLadderAndBothFiles) {
  // The fields are index, interface, bus and device: {2, kUsb, 3, 12} is labelled 2:[usb:003:012].
  // The two other endpoints are there to show that they are left alone.
  proxy_.answer_endpoints({{0, kPci, 1, 0}, {1, kPci, 2, 0}, {2, kUsb, 3, 12}});
  proxy_.answer_bulk(ZT_SUCCESS, 0.5f);
  params_.mode.ifc_perf.end_points = "2";
  const PerfRun r = run(proxy_);

  const auto csv = lines_of(r.csv);
  // One header, 20 read rows and 21 write rows.
  ASSERT_EQ(csv.size(), 42u);
  EXPECT_EQ(csv[0],
            "ep:[if:bid:did], test_name, total_reads, total_writes, total_bytes_xferred, total_time_in_ms, "
            "avg_time_in_ms, throughput(MB/s)");
  // 64 transfers of 0.5 ms: 256 bytes in 32 ms.
  EXPECT_EQ(csv[1], "2:[usb:003:012], multiple_bulk_read_4B, 64, 0, 256, 32.000000, 0.500000, 0.008000");
  // In single precision: 1073741824 / 32000.
  EXPECT_EQ(csv[20], "2:[usb:003:012], multiple_bulk_read_16MB, 64, 0, 1073741824, 32.000000, 0.500000, 33554.433594");
  // The writes start after the 20 read rows, at index 21, and their 64 transfers move to the
  // total_writes column. 256 bytes in 32 ms are 8000 bytes per second, which is 0.008 in units of
  // a million bytes.
  EXPECT_EQ(csv[21], "2:[usb:003:012], multiple_bulk_write_4B, 0, 64, 256, 32.000000, 0.500000, 0.008000");
  // 24300 bytes times 64 transfers make 1555200; this step of the ladder is not a power of two.
  EXPECT_THAT(csv[31], HasSubstr("multiple_bulk_write_24300B, 0, 64, 1555200,"));
  EXPECT_THAT(csv[41], HasSubstr("multiple_bulk_write_16MB"));

  // Every request went to endpoint 2 at the fixed address.
  const auto reads = proxy_.frames(PROXY_REQ_QUARLO_BLKREAD);
  const auto writes = proxy_.frames(PROXY_REQ_QUARLO_BLKWRITE);
  // Each transfer is one request, so the frame counts are rows times 64: 1280 reads and 1344
  // writes.
  EXPECT_EQ(reads.size(), 20u * 64u);
  EXPECT_EQ(writes.size(), 21u * 64u);
  for (const auto* frames : {&reads, &writes})
    for (const auto& frame : *frames) {
      // The header names an endpoint by a bit, not by its index: endpoint 2 is 1 << 2 = 4. ASSERT
      // ends the test at the first wrong frame instead of printing a failure for thousands of
      // them.
      ASSERT_EQ(frame.header.ep_id, uint64_t{1} << 2);
      ASSERT_EQ(frame.header.args.debug.addr, InterfacePerf::kDeviceAddress);
    }
  // Nothing but the fixed pattern is written to the device.
  for (const auto& frame : writes)
    ASSERT_TRUE(std::all_of(frame.payload.begin(), frame.payload.end(),
                            [](uint8_t b) { return b == InterfacePerf::kWritePattern; }));

  EXPECT_THAT(r.err, HasSubstr("running on single ep= 2"));
  const auto logs = reports(dir_.path(), ".log");
  const auto csvs = reports(dir_.path(), ".csv");
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(csvs.size(), 1u);
  // rfind with position 0 tests for a prefix; the "t" between the underscores is the log tag from
  // the constructor.
  EXPECT_EQ(logs[0].filename().string().rfind("ifc_perf_t_", 0), 0u);
  // The saved file and csv_text() must agree byte for byte, so the row checks above hold for the
  // file too.
  EXPECT_EQ(zel::testing::read_whole_file(csvs[0]), r.csv);
  const std::string table = zel::testing::read_whole_file(logs[0]);
  EXPECT_THAT(table, HasSubstr("multiple_bulk_write_24300B"));
  EXPECT_THAT(table, HasSubstr("throughput(MB/s)"));
  // The table on standard output is the log text and a line end.
  EXPECT_EQ(r.out, table + "\n");
  EXPECT_THAT(r.err, HasSubstr("report saved in file= " + logs[0].string()));
  EXPECT_THAT(r.err, HasSubstr("test completed"));
}

TEST_F(InterfacePerfTest, AllEndpointsGiveARowPerEndpointInOrder) {
  proxy_.answer_endpoints({{0, kPci, 1, 0}, {1, kUsb, 1234, 7}});
  proxy_.answer_bulk(ZT_SUCCESS, 0.25f);
  params_.mode.ifc_perf.end_points = "all";
  const PerfRun r = run(proxy_);
  const auto csv = lines_of(r.csv);
  // 41 ladder steps for two endpoints make 82 rows. They are grouped by step and not by endpoint:
  // index 1 and 2 are the 4-byte read of endpoints 0 and 1.
  ASSERT_EQ(csv.size(), 1u + 82u);
  EXPECT_EQ(csv[1], "0:[pci:001:000], multiple_bulk_read_4B, 64, 0, 256, 16.000000, 0.250000, 0.016000");
  // Bus and device are padded to at least three digits and never cut: 7 becomes 007 and 1234 stays
  // whole.
  EXPECT_EQ(csv[2], "1:[usb:1234:007], multiple_bulk_read_4B, 64, 0, 256, 16.000000, 0.250000, 0.016000");
  EXPECT_THAT(csv[82], HasSubstr("1:[usb:1234:007], multiple_bulk_write_16MB, 0, 64,"));
  EXPECT_THAT(r.err, HasSubstr("running on all ep(s)"));
}

TEST_F(InterfacePerfTest, FailedTransfersAreLoggedAndLeftOutOfTheRow) {
  proxy_.answer_endpoints({{0, kPci, 1, 0}});
  // The answers carry a time of 9 ms with the error status. It must not reach the totals, so a row
  // in which every transfer failed has zeros throughout, its average and throughput included,
  // although there is nothing to divide by.
  proxy_.answer_bulk(ZT_INTERNAL_ERROR, 9.0f);
  params_.mode.ifc_perf.end_points = "0";
  const PerfRun r = run(proxy_);
  const auto csv = lines_of(r.csv);
  ASSERT_EQ(csv.size(), 42u);
  EXPECT_EQ(csv[1], "0:[pci:001:000], multiple_bulk_read_4B, 0, 0, 0, 0.000000, 0.000000, 0.000000");
  EXPECT_EQ(csv[21], "0:[pci:001:000], multiple_bulk_write_4B, 0, 0, 0, 0.000000, 0.000000, 0.000000");
  // The 64 failures of a row are summed up in one message with their count and status.
  EXPECT_THAT(r.err, HasSubstr("transfers failed: test_name= multiple_bulk_read_4B  ep= 0:[pci:001:000]  failed= 64  "
                               "status= " + std::to_string(ZT_INTERNAL_ERROR)));
}

TEST_F(InterfacePerfTest, UnwritableReportsAreNamedAndNotClaimed) {
  proxy_.answer_endpoints({{0, kPci, 1, 0}});
  proxy_.answer_bulk(ZT_SUCCESS, 1.0f);
  // Neither directory level exists and the app does not create them, so the files cannot be
  // opened. The run still goes on to its end.
  params_.log.dump_path = (dir_ / "missing" / "dir").string();
  const PerfRun r = run(proxy_);
  EXPECT_THAT(r.err, HasSubstr("could not write file= " + params_.log.dump_path + "/ifc_perf_t_"));
  EXPECT_THAT(r.err, Not(HasSubstr("report saved in file=")));
  EXPECT_THAT(r.err, HasSubstr("test completed"));
}

TEST_F(InterfacePerfTest, WithoutReportNothingIsTransferred) {
  proxy_.answer_endpoints({{0, kPci, 1, 0}});
  params_.mode.ifc_perf.report = false;
  const PerfRun r = run(proxy_);
  // Without the report flag the run stops at counting the endpoints: no bulk request is sent, no
  // file is written and standard output stays empty.
  EXPECT_EQ(proxy_.count(PROXY_REQ_QUARLO_BLKREAD) + proxy_.count(PROXY_REQ_QUARLO_BLKWRITE), 0u);
  EXPECT_TRUE(reports(dir_.path(), ".log").empty());
  EXPECT_TRUE(reports(dir_.path(), ".csv").empty());
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("number of endpoints= 1"));
  EXPECT_THAT(r.err, HasSubstr("test completed"));
}

TEST(InterfacePerfTime, TimeDiffInMilliseconds) {
  // The pairs are seconds and nanoseconds. Here the nanoseconds of the end are smaller than those
  // of the start, so the difference has to borrow: 2000 ms - 800 ms = 1200 ms.
  EXPECT_DOUBLE_EQ(InterfacePerf::time_diff({1, 900'000'000}, {3, 100'000'000}), 1200.0);
  EXPECT_DOUBLE_EQ(InterfacePerf::time_diff({5, 0}, {5, 250'000}), 0.25);
}

}  // namespace
