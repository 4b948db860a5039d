/*
 * Drives collectors through init, registration, updates and print_stats, then compares the files
 * they wrote and the captured log with golden files or literal text. Hand-built requests with
 * round sizes and times stand in for completed inferences, so the expected totals and rates can be
 * worked out by hand. The mode, the infer type and the statistics level passed to params decide
 * which files exist and which columns they have. CSV rows reach their file with the report, so
 * tests call print_stats before they read them. Fixture directories are temporary, and the file
 * names carry a time stamp, so files are looked up by prefix.
 */
#include "app/stats/Stats.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CerrCapture.hpp"
#include "TempDir.hpp"
#include "logger/Logger.hpp"

namespace fs = std::filesystem;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::utils::Stats;
using zel::testing::CerrCapture;

namespace {

// Reads the bytes as they are, so line ends count in comparisons. A path that does not open gives
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string golden(const std::string& name) { return read_file(fs::path(STATS_GOLDEN_DIR) / name); }

// Two PCIe endpoints with the identifier bits 1 and 2.
struct EndpointList {
  zt_endpoint_iface_info iface[2]{};
  zt_endpoint_details details[2]{};
  zt_endpoint_details* detail_ptrs[2]{};
  zt_endpoint list[2]{};
  // The entries point at the arrays of the same object, so it has to stay where it was built; a
  // copy would point into the original.
  EndpointList() {
    for (int i = 0; i < 2; ++i) {
      iface[i].type = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
      details[i].iface = &iface[i];
      detail_ptrs[i] = &details[i];
      list[i].mask = 1ull << i;
      list[i].count = 1;
      list[i].details = &detail_ptrs[i];
    }
  }
};

// A completed request of one input of 1000 bytes and one output of 500
// bytes: input transfer 250 us, output transfer 125 us, hardware 2000 us.
struct FakeRequest {
  // Writable arrays instead of literals, because a test overwrites the texts in place; model.name
  // and model.internal_name point at them. They hold 15 characters and the terminating NUL.
  char name[16] = "alpha";
  char id[16] = "alpha_id";
  uint8_t in_bytes[1] = {};
  uint8_t out_bytes[1] = {};
  zt_blob inputs[1]{};
  zt_blob outputs[1]{};
  zt_model model{};
  zt_infer_stats stats{};
  zt_infer_request request{};

  explicit FakeRequest(zt_endpoint* endpoint, float hw_us = 2000.0f) {
    // The buffer is one byte long while the size says 1000. The collector may add up the sizes and
    // test the pointer, but must not read the data.
    inputs[0].data = in_bytes;
    inputs[0].size = 1000;
    outputs[0].data = out_bytes;
    outputs[0].size = 500;
    model.name = name;
    model.internal_name = id;
    model.num_inputs = 1;
    model.num_outputs = 1;
    set_times(250.0f, 125.0f, hw_us);
    // Three pairs of seconds and nanoseconds: 1 s 5 ns, 2 s 0 ns and 1 s 999999999 ns. The first
    // pair is the start of the input transfer, the second the start of the output transfer.
    const int64_t stamps[6] = {1, 5, 2, 0, 1, 999999999};
    std::memcpy(stats.block_c, stamps, sizeof stamps);
    stats.third_count = 0;
    // The two counts come out as the DDR addresses of the per-inference record. This one has the
    // top bit set and must be written as 2147483648, which a signed 32-bit field would turn
    // negative.
    stats.fourth_count = 0x80000000u;
    request.endpoint = endpoint;
    // Both endpoints are the same by default. The count of an inference goes to done_endpoint,
    // which a later test sets to a different one.
    request.done_endpoint = endpoint;
    request.model = &model;
    request.ip_blobs = inputs;
    request.op_blobs = outputs;
    request.status = ZT_INFERENCE_STATUS_COMPLETED;
    request.stats = &stats;
  }
  void set_times(float in_us, float out_us, float hw_us) {
    // The input transfer time occupies the first four bytes of the block and the output transfer
    // time the next four, both as floats in microseconds. memcpy puts them there without casting
    // the byte block.
    std::memcpy(stats.block_a, &in_us, 4);
    std::memcpy(stats.block_a + 4, &out_us, 4);
    stats.hw_time_us = hw_us;
  }
};

ModelrunParameters params(const fs::path& dir, const std::string& mode, const std::string& infer,
                          uint64_t infer_stats) {
  ModelrunParameters p;
  // The folder goes in without a final slash; init adds it, as the path test below checks.
  p.log.dump_path = dir.string();
  p.log.tag = "t";
  p.mode.type = mode;
  p.mode.infer.type = infer;
  p.stats.infer_stats = infer_stats;
  tvx::wox::modelrun::config::ModelParameters model;
  model.name = "alpha";
  model.batch_size = 2;
  // The same model is entered under key 0 for each infer type and for the factory test, so a test
  // can choose a mode by its strings alone.
  p.mode.infer.sync.models[0] = model;
  p.mode.infer.async.models[0] = model;
  p.mode.infer.async_parallel.models[0] = model;
  p.mode.factory_test.models[0] = model;
  return p;
}

// The one file of the directory whose name starts with the prefix.
fs::path file_with_prefix(const fs::path& dir, const std::string& prefix) {
  // Returns an empty path when nothing matches, which the selection tests use as proof that a file
  // was not created. More than one match fails the test, since the result would then depend on the
  // directory order.
  fs::path found;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found = entry.path();
      ++count;
    }
  }
  EXPECT_LE(count, 1) << prefix;
  return found;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger factory is shared by the whole process, so its settings are made anew before each
    // test and do not depend on what ran earlier.
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(-1);
    factory->set_global_level(spdlog::level::info);
  }
  std::string file(const std::string& prefix) { return read_file(file_with_prefix(dir.path(), prefix)); }

  zel::testing::TempDir dir;
  EndpointList eps;
};

// ---- which files a run writes ----

struct SelectionCase {
  const char* mode;
  const char* infer;
  uint64_t infer_stats;
  bool per_infer;
  bool batch;
  bool summary;
};

class StatsSelectionTest : public StatsTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(StatsSelectionTest, OpensTheFilesTheSwitchesSelect) {
  const SelectionCase& c = GetParam();
  Stats stats;
  // init alone creates the files. No model is registered and no inference is counted, so the check
  // covers the switches and nothing else.
  stats.init(params(dir.path(), c.mode, c.infer, c.infer_stats));
  EXPECT_EQ(stats.per_infer_stats_enabled(), c.per_infer);
  EXPECT_EQ(stats.batch_stats_enabled(), c.batch);
  EXPECT_EQ(stats.summary_stats_enabled(), c.summary);
  EXPECT_EQ(!file_with_prefix(dir.path(), "per_infer_stats_t_").empty(), c.per_infer);
  EXPECT_EQ(!file_with_prefix(dir.path(), "per_infer_output_t_").empty(), c.per_infer);
  EXPECT_EQ(!file_with_prefix(dir.path(), "batch_stats_t_").empty(), c.batch);
  EXPECT_EQ(!file_with_prefix(dir.path(), "batch_output_t_").empty(), c.batch);
  EXPECT_EQ(!file_with_prefix(dir.path(), "summary_stats_t_").empty(), c.summary);
  EXPECT_EQ(!file_with_prefix(dir.path(), "summary_output_t_").empty(), c.summary);
  // The prefix stops before the tag, so a host or device file under another tag would be noticed
  // too.
  EXPECT_TRUE(file_with_prefix(dir.path(), "host_stats_output_").empty());
  EXPECT_TRUE(file_with_prefix(dir.path(), "device_stats_output_").empty());
}

// Level 2 turns on per-inference files, and level 1 or 2 turns on batch files unless the infer
// type is sync. The summary is written at each level. All this holds for the modes "infer" and
// "factory_test"; the other two modes in the table open none of these files even at level 2.
INSTANTIATE_TEST_SUITE_P(
    Switches, StatsSelectionTest,
    ::testing::Values(SelectionCase{"infer", "sync", 0, false, false, true},
                      SelectionCase{"infer", "sync", 1, false, false, true},
                      SelectionCase{"infer", "sync", 2, true, false, true},
                      SelectionCase{"infer", "async", 0, false, false, true},
                      SelectionCase{"infer", "async", 1, false, true, true},
                      SelectionCase{"infer", "async", 2, true, true, true},
                      SelectionCase{"infer", "async_parallel", 0, false, false, true},
                      SelectionCase{"infer", "async_parallel", 1, false, true, true},
                      SelectionCase{"infer", "async_parallel", 2, true, true, true},
                      SelectionCase{"factory_test", "async_parallel", 0, false, false, true},
                      SelectionCase{"factory_test", "async_parallel", 1, false, true, true},
                      SelectionCase{"factory_test", "async_parallel", 2, true, true, true},
                      SelectionCase{"factory_test", "sync", 2, true, false, true},
                      SelectionCase{"ifc_perf", "sync", 2, false, false, false},
                      SelectionCase{"list_devices", "async", 2, false, false, false}),
    [](const auto& info) {
      // Test names need to be unique and free of punctuation, so they are joined from the three
      // inputs, as in infer_async_parallel_2.
      return std::string(info.param.mode) + "_" + info.param.infer + "_" + std::to_string(info.param.infer_stats);
    });

TEST_F(StatsTest, HostAndDeviceFilesFollowTheirSwitchesInEveryMode) {
  // A mode without inference statistics shows that the host and device switches work independently
  // of the mode, and that the report then leaves out its summary table.
  auto p = params(dir.path(), "ifc_perf", "sync", 0);
  p.stats.host_stats = true;
  p.stats.device_stats = true;
  p.stats.device_stats_session_thread = true;
  {
    Stats stats;
    stats.init(p);
    EXPECT_TRUE(stats.device_stats_session_thread());
    CerrCapture log;
    stats.run();
    stats.print_stats();
    EXPECT_EQ(log.text().find("summary stats"), std::string::npos);
  }
  // The tasks ran and were stopped before their files were closed: each
  // file is an array ending in {}. The device task's per-cycle session has
  // no transport configured, so it wrote no record.
  const auto host = nlohmann::json::parse(file("host_stats_output_t_"));
  ASSERT_TRUE(host.is_array());
  EXPECT_EQ(host.back(), nlohmann::json::object());
  // A record has five fields: cores, OS details, addresses, memory and process. The loop may run
  // zero times, because the number of cycles before the stop depends on timing.
  for (size_t i = 0; i + 1 < host.size(); ++i) EXPECT_EQ(host[i].size(), 5u);
  EXPECT_EQ(file("device_stats_output_t_"), "[\n{}]\n");
}

TEST_F(StatsTest, PathsJoinFolderPrefixTagAndTimeStamp) {
  const std::string stamp = "2024-05-01_12-30-45_123";
  // The parts are simply strung together, so the "./" of the prefix remains behind a folder, and
  // an empty tag leaves two underscores in a row.
  EXPECT_EQ(Stats::make_output_path("", "./per_infer_stats_", "run1", stamp, ".csv"),
            "./per_infer_stats_run1_2024-05-01_12-30-45_123.csv");
  EXPECT_EQ(Stats::make_output_path("out/", "./per_infer_stats_", "run1", stamp, ".csv"),
            "out/./per_infer_stats_run1_2024-05-01_12-30-45_123.csv");
  EXPECT_EQ(Stats::make_output_path("", "./summary_output_", "", stamp, ".json"),
            "./summary_output__2024-05-01_12-30-45_123.json");

  auto p = params("out", "infer", "sync", 0);
  p.log.tag = "run1";
  Stats with_folder;
  {
    // The folder is relative, so the working directory is changed while init opens the files. The
    // collector lives outside this block, which lets its paths be read after the directory was
    // restored.
    zel::testing::ScopedCwd cwd(dir.path());
    fs::create_directory("out");
    with_folder.init(p);
  }
  const std::regex stamped(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3})");
  const auto& paths = with_folder.paths();
  // The paths are filled in for outputs that are switched off as well: level 0 opens no
  // per-inference file, and the host and device switches are off here.
  EXPECT_TRUE(std::regex_match(paths.per_infer_csv, std::regex("out/\\./per_infer_stats_run1_.*\\.csv")));
  EXPECT_TRUE(std::regex_search(paths.per_infer_csv, stamped));
  EXPECT_TRUE(std::regex_match(paths.device_json, std::regex("out/\\./device_stats_output_run1_.*\\.json")));
  EXPECT_TRUE(std::regex_match(paths.host_json, std::regex("out/\\./host_stats_output_run1_.*\\.json")));
  EXPECT_EQ(with_folder.get_config().log.dump_path, "out/");

  p.log.dump_path.clear();
  p.log.tag.clear();
  Stats in_cwd;
  {
    zel::testing::ScopedCwd cwd(dir.path());
    in_cwd.init(p);
  }
  EXPECT_TRUE(std::regex_match(in_cwd.paths().batch_json, std::regex("\\./batch_output__\\d.*\\.json")));
  EXPECT_TRUE(std::regex_match(in_cwd.paths().summary_csv, std::regex("\\./summary_stats__\\d.*\\.csv")));
}

// ---- records ----

TEST_F(StatsTest, SyncRunWritesPerInferenceRecordsAndSummary) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 2));
  stats.add_active_ep_list(2, eps.list);
  stats.register_model_for_stats_collection(0, "alpha", 2);
  FakeRequest req(&eps.list[0]);
  // The same request is counted twice, with application times of 3 and 5 ms. The totals double
  // while the transfer and hardware times stay constant, so maximum, minimum and mean agree for
  // those.
  stats.update_model_stats(0, &req.request, 1, false, 0, 3.0);
  stats.update_model_stats(0, &req.request, 2, false, 0, 5.0);

  // CSV rows stay in memory until the report; JSON records are on file at once.
  EXPECT_EQ(file("per_infer_stats_t_"), "");
  EXPECT_EQ(file("per_infer_output_t_").substr(0, 2), "[\n");

  CerrCapture log;
  stats.print_stats();
  EXPECT_EQ(file("per_infer_stats_t_"), golden("sync_per_infer.csv"));
  EXPECT_EQ(file("per_infer_output_t_"), golden("sync_per_infer.json"));
  EXPECT_EQ(file("summary_stats_t_"), golden("sync_summary.csv"));
  EXPECT_EQ(file("summary_output_t_"), golden("sync_summary.json"));

  const std::string text = log.text();
  // Two inferences of 1000 and 500 bytes give the totals 2000 and 1000.
  EXPECT_NE(text.find("summary stats \n " + golden("sync_summary_table.txt") + " \n  model_name=alpha iteration=2 "
                      "num_ip=1 num_op=1 total_ip_size=2000 total_op_size=1000 num_inferences=2\n"),
            std::string::npos)
      << text;
  // The pairs are list index and count, not identifier and count: the endpoint at index 0 has
  // identifier 1 and ran both inferences, the one at index 1 ran none.
  EXPECT_NE(text.find("endpoint load distribution:  [0,2] [1,0] \n"), std::string::npos) << text;
  EXPECT_NE(text.find("total number of inferences:  2\n"), std::string::npos) << text;
  // One used endpoint, 4 ms of hardware time and 8 ms of application time over 2 inferences.
  EXPECT_NE(text.find("Performance: HW IPS= 500  App IPS= 250\n"), std::string::npos) << text;
}

TEST_F(StatsTest, AsyncBatchRecordsAreCumulativeOverTheRun) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "async", 2));
  stats.register_model_for_stats_collection(0, "alpha", 2);
  FakeRequest req(&eps.list[0]);
  // Two batches of two; only the last request of a batch carries the batch's
  // size and application time. 0.4 and 0.8 ms add up to a whole millisecond.
  for (int iteration = 1; iteration <= 2; ++iteration) {
    stats.update_model_stats(0, &req.request, iteration, false, 0, 0);
    // Cut to whole milliseconds one by one, 0.4 and 0.8 would both count as 0. Added first they
    // make 1.2, which shows as 1, so the fraction must be kept between batches.
    stats.update_model_stats(0, &req.request, iteration, true, 2, iteration * 0.4);
  }
  CerrCapture log;
  stats.print_stats();
  EXPECT_EQ(file("batch_stats_t_"), golden("async_batch.csv"));
  EXPECT_EQ(file("batch_output_t_"), golden("async_batch.json"));

  const std::string per_infer = file("per_infer_stats_t_");
  EXPECT_EQ(per_infer.rfind("iteration,batch,model_name,model_id,", 0), 0u);
  EXPECT_NE(per_infer.find("\n1,1,alpha,alpha_id,PCIe,1,2000,"), std::string::npos);

  const std::string summary = file("summary_stats_t_");
  EXPECT_EQ(summary.rfind("model_name,iteration,batch,num_ip,", 0), 0u);
  // Iteration 2 and batch 2, then one input and one output. The four requests make 4 times 1000
  // and 4 times 500 bytes, and the last number is the four inferences.
  EXPECT_NE(summary.find("\nalpha,2,2,1,1,4000,2000,4,"), std::string::npos) << summary;
  EXPECT_NE(log.text().find(" model_name=alpha iteration=2 batch_size=2 num_ip=1"), std::string::npos);
}

TEST_F(StatsTest, ParallelRunsUseTheShortForms) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "async_parallel", 2));
  stats.register_model_for_stats_collection(0, "alpha", 2);
  FakeRequest req(&eps.list[0]);
  stats.update_model_stats(0, &req.request, 1, false, 0, 0);
  stats.update_model_stats(0, &req.request, 2, false, 0, 0);
  // The parallel updates above pass no application time, so the report takes its application
  // throughput from this stored value.
  stats.set_combined_throughput(123.5f);
  CerrCapture log;
  stats.print_stats();

  // The parallel form has no iteration and batch columns. The rates follow from the times: one
  // inference in 2000 us is 500 per second, and 1000 bytes in 250 us and 500 bytes in 125 us are
  // both 4 bytes per microsecond.
  EXPECT_EQ(file("per_infer_stats_t_"),
            "model_name,model_id,interface,endpoint_id,hw_inference_time,hw_throughput,ip_size,input_bw,"
            "input_transfer_time,output_size,output_bw,output_transfer,input_ddr_addr,output_ddr_addr\n"
            "alpha,alpha_id,PCIe,1,2000,500,1000,4,250,500,4,125,0,2147483648\n"
            "alpha,alpha_id,PCIe,1,2000,500,1000,4,250,500,4,125,0,2147483648\n");
  const std::string json = file("per_infer_output_t_");
  EXPECT_EQ(json.find("\"Iteration\""), std::string::npos);
  EXPECT_EQ(json.find("\"Batch\""), std::string::npos);
  EXPECT_NE(json.find("{\n        \"Interface\": \"PCIe\",\n        \"IP Size\": 1000,\n        \"Endpoint ID\""),
            std::string::npos);

  // The inference column says 4 although two updates were made: this form multiplies the last
  // iteration, 2, by the batch size, 2. Times are converted to milliseconds here, so 250 us
  // becomes 0.25.
  EXPECT_EQ(file("summary_stats_t_"),
            "model_name,num_ip,num_op,total_ip_size,total_op_size,num_inferences,hw_time_max(ms),"
            "hw_time_min(ms),hw_time_mean(ms),ip_time_max(ms),ip_time_min(ms),ip_time_mean(ms),op_time_max(ms),"
            "op_time_min(ms),op_time_mean(ms),\n"
            "alpha,1,1,2000,1000,4,2,2,2,0.25,0.25,0.25,0.125,0.125,0.125\n");
  const auto doc = nlohmann::json::parse(file("summary_output_t_"));
  // The first index is the key of the model, the second its record within the array of that key.
  const auto& record = doc["summary"]["models"][0][0];
  EXPECT_FALSE(record.contains("App Time"));
  EXPECT_FALSE(record.contains("Iteration"));
  EXPECT_EQ(record["Num IPs"], 1);
  // Two inferences of 2 ms: 500 per second.
  EXPECT_EQ(record["HW Throughput"], 500.0);

  const std::string text = log.text();
  EXPECT_EQ(text.find("app_time (ms)"), std::string::npos);
  EXPECT_NE(text.find(" model_name=alpha num_ip=1 num_op=1 total_ip_size=2000 total_op_size=1000\n"),
            std::string::npos);
  // No active endpoint list: nothing counts as used, App IPS is the stored throughput.
  EXPECT_NE(text.find("Performance: HW IPS= 0  App IPS= 123.5\n"), std::string::npos) << text;
}

// Factory tests take the short per-inference CSV but the long JSON record.
TEST_F(StatsTest, FactoryTestWithSyncInferTypeMixesForms) {
  Stats stats;
  stats.init(params(dir.path(), "factory_test", "sync", 2));
  stats.register_model_for_stats_collection(0, "alpha", 2);
  FakeRequest req(&eps.list[0]);
  stats.update_model_stats(0, &req.request, 3, false, 0, 0);
  CerrCapture log;
  stats.print_stats();
  EXPECT_EQ(file("per_infer_stats_t_").rfind("model_name,model_id,", 0), 0u);
  EXPECT_NE(file("per_infer_output_t_").find("\"Iteration\": 3"), std::string::npos);
  // The parallel summary counts iteration × batch, and the sync infer type has batch 0.
  EXPECT_NE(file("summary_stats_t_").find("\nalpha,1,1,1000,500,0,"), std::string::npos);
}

TEST_F(StatsTest, RecordFieldEdgeCases) {
  using tvx::wox::modelrun::utils::CompletedInference;
  using tvx::wox::modelrun::utils::PerInferenceStats;
  // The value 7 stands for an interface the records have no text for; they must show an empty
  // string and not some other name.
  eps.iface[1].type = static_cast<ZT_ENDPOINT_HOST_INTERFACE>(7);
  FakeRequest usb(&eps.list[0], 0.0f);
  // The type is changed after the request was built. That works because the request holds pointers
  // to the endpoint, whose details are looked up when the record is filled.
  eps.iface[0].type = ZT_ENDPOINT_HOST_INTERFACE_USB;
  PerInferenceStats a;
  // The record is filled directly, without a collector or a file, so the fields can be checked by
  // value.
  a.fill(CompletedInference::from(usb.request), 1, 1000, 500);
  EXPECT_EQ(a.Interface.value, "USB");
  EXPECT_EQ(a.HWThroughput.value, 0.0f);  // no hardware time, no throughput

  FakeRequest other(&eps.list[1]);
  PerInferenceStats b;
  b.fill(CompletedInference::from(other.request), 1, 1000, 500);
  EXPECT_EQ(b.Interface.value, "");
  EXPECT_EQ(b.EndpointID.value, "2");

  // Negative time stamps keep their sign.
  const int64_t stamps[6] = {-1, 0, 0, -5, 0, 0};
  std::memcpy(other.stats.block_c, stamps, sizeof stamps);
  PerInferenceStats c;
  c.fill(CompletedInference::from(other.request), 1, 1000, 500);
  // Seconds times 1000000000 plus nanoseconds: -1 s and 0 ns give -1000000000, and 0 s with -5 ns
  // give -5.
  EXPECT_EQ(c.InputTransferStartTimeStamp.value, "-1000000000");
  EXPECT_EQ(c.OutputTransferStartTimeStamp.value, "-5");
}

// Texts from the model go into the files escaped, not as they come.
TEST_F(StatsTest, ModelTextsAreQuotedInCsvAndEscapedInJson) {
  Stats stats;
  auto p = params(dir.path(), "infer", "async", 2);
  // The registered name differs from the one in the request on purpose. Per-inference and batch
  // rows take the name from the request, the summary takes the registered one.
  p.mode.infer.async.models[0].name = "a,b";
  stats.init(p);
  stats.register_model_for_stats_collection(0, "a,b", 2);
  FakeRequest req(&eps.list[0]);
  std::strcpy(req.name, "x\"y,z");
  std::strcpy(req.id, "id\n\\");
  stats.update_model_stats(0, &req.request, 1, true, 1, 1.0);
  CerrCapture log;
  stats.print_stats();
  // In CSV a field with a comma, quote or line break is put in quotes and its inner quotes are
  // doubled. The line break and the backslash themselves stay as they are, so one row may span two
  // lines.
  EXPECT_NE(file("per_infer_stats_t_").find("\n1,1,\"x\"\"y,z\",\"id\n\\\",PCIe,"), std::string::npos);
  const std::string json = file("per_infer_output_t_");
  EXPECT_NE(json.find("\"Model Name\": \"x\\\"y,z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Model ID\": \"id\\n\\\\\""), std::string::npos) << json;
  EXPECT_NE(file("batch_stats_t_").find("\n\"x\"\"y,z\",1,1,"), std::string::npos);
  EXPECT_NE(file("summary_stats_t_").find("\n\"a,b\",1,2,"), std::string::npos);
  // Each JSON file still parses once its array is closed.
  EXPECT_NO_THROW(nlohmann::json::parse(json));
  EXPECT_NO_THROW(nlohmann::json::parse(file("batch_output_t_")));
}

// ---- summary ----

TEST_F(StatsTest, SummaryOfKeysZeroAndTwoLeavesANullBetween) {
  Stats stats;
  auto p = params(dir.path(), "infer", "sync", 0);
  p.mode.infer.sync.models[2] = p.mode.infer.sync.models[0];
  p.mode.infer.sync.models[2].name = "gamma";
  stats.init(p);
  stats.register_model_for_stats_collection(0, "alpha", 1);
  stats.register_model_for_stats_collection(2, "gamma", 1);
  FakeRequest req(&eps.list[0]);
  // Only the model with key 2 gets an inference. Key 0 stays registered but unused, and key 1 is
  // not registered at all.
  stats.update_model_stats(2, &req.request, 1, false, 0, 0);
  CerrCapture log;
  stats.print_stats();

  const auto doc = nlohmann::json::parse(file("summary_output_t_"));
  const auto& models = doc["summary"]["models"];
  ASSERT_EQ(models.size(), 3u);
  // The key is the position in the array, so the gap at key 1 is filled with null. Closing the gap
  // would give the model with key 2 a different index.
  EXPECT_TRUE(models[1].is_null());
  ASSERT_EQ(models[0].size(), 1u);
  ASSERT_EQ(models[2].size(), 1u);
  // The model without inferences shows null for its distributions.
  EXPECT_TRUE(models[0][0]["HW Time"]["max"].is_null());
  EXPECT_EQ(models[2][0]["HW Time"]["max"], 2.0);
  // No application time above 0: its collector is empty, shown as 0.
  const std::string csv = file("summary_stats_t_");
  EXPECT_NE(csv.find("\nalpha,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\ngamma,1,1,1,1000,500,1,2,2,2,"), std::string::npos) << csv;
  // Rows come in the order of the keys, whichever model was updated first.
  EXPECT_LT(csv.find("\nalpha,"), csv.find("\ngamma,"));
  // Hardware time but no application time: HW IPS is logged with App IPS 0.
  EXPECT_NE(log.text().find("Performance: HW IPS= 0  App IPS= 0\n"), std::string::npos) << log.text();
}

TEST_F(StatsTest, EmptyRunHasHeadersOnlyAndNoPerformanceLine) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 0));
  CerrCapture log;
  stats.print_stats();
  // The JSON document is filled while models are reported; without a model it stays null and is
  // written as that word.
  EXPECT_EQ(file("summary_output_t_"), "null");
  // The expected text is the golden file cut after its first line end, which leaves the header
  // row.
  EXPECT_EQ(file("summary_stats_t_"), golden("sync_summary.csv").substr(0, golden("sync_summary.csv").find('\n') + 1));
  EXPECT_EQ(log.text().find("Performance:"), std::string::npos);
  EXPECT_NE(log.text().find("total number of inferences:  0\n"), std::string::npos);
}

TEST_F(StatsTest, NoPerformanceLineWithoutHardwareTime) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 0));
  stats.add_active_ep_list(2, eps.list);
  stats.register_model_for_stats_collection(0, "alpha", 1);
  FakeRequest req(&eps.list[0], 0.0f);
  // The 2 ms of application time are not enough: the line is left out because the hardware time,
  // by which its first rate is divided, is 0.
  stats.update_model_stats(0, &req.request, 1, false, 0, 2.0);
  CerrCapture log;
  stats.print_stats();
  EXPECT_NE(log.text().find("total number of inferences:  1\n"), std::string::npos);
  EXPECT_EQ(log.text().find("Performance:"), std::string::npos);
}

// The request may carry a group handle; the count goes to the endpoint that ran it.
TEST_F(StatsTest, EndpointLoadCountsTheEndpointThatRan) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 0));
  stats.add_active_ep_list(2, eps.list);
  stats.register_model_for_stats_collection(0, "alpha", 1);
  zt_endpoint group{};
  // Mask 3 joins the bits 1 and 2 of the two endpoints. Counting by the handle in the request
  // would book the inferences under identifier 3, which is none of the listed endpoints.
  group.mask = 3;
  group.count = 2;
  FakeRequest req(&group);
  req.request.done_endpoint = &eps.list[1];
  stats.update_model_stats(0, &req.request, 1, false, 0, 4.0);
  stats.update_model_stats(0, &req.request, 2, false, 0, 4.0);
  EXPECT_EQ(stats.get_endpoint_inference_count(2), 2u);
  // Asking for an identifier without inferences answers 0.
  EXPECT_EQ(stats.get_endpoint_inference_count(3), 0u);
  CerrCapture log;
  stats.print_stats();
  EXPECT_NE(log.text().find("endpoint load distribution:  [0,0] [1,2] \n"), std::string::npos) << log.text();
  // One endpoint was used, so HW IPS is 2 inferences in 4 ms, or 500. The application needed 8 ms
  // for the same two, which gives 250.
  EXPECT_NE(log.text().find("Performance: HW IPS= 500  App IPS= 250\n"), std::string::npos) << log.text();
}

// ---- registration, endpoint list and unknown keys ----

TEST_F(StatsTest, UnknownKeysAndEmptyListsChangeNothing) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 2));
  stats.add_active_ep_list(2, eps.list);
  // A count of zero or below must not replace the list added before; otherwise the load
  // distribution and the device records would lose their endpoints.
  stats.add_active_ep_list(0, nullptr);
  stats.add_active_ep_list(-3, eps.list);
  EXPECT_EQ(stats.get_active_ep_list(), std::make_pair(2u, eps.list));

  zt_session session{};
  stats.add_tvx_proxy_session(&session);
  EXPECT_EQ(stats.get_proxy_session(), &session);

  FakeRequest req(&eps.list[0]);
  // An update for a key that was not registered is dropped as a whole, so it does not raise the
  // total either.
  stats.update_model_stats(9, &req.request, 1, false, 0, 1.0);
  EXPECT_EQ(stats.get_inference_count(), 0u);

  stats.register_model_for_stats_collection(0, "alpha", 1);
  stats.update_model_stats(0, &req.request, 1, false, 0, 1.0);
  // Holding this pointer keeps the old record alive, so the new one cannot be allocated at the
  // same address and the comparison of pointers is meaningful.
  auto first = stats.get_model_stats(0);
  stats.register_model_for_stats_collection(0, "alpha", 1);
  EXPECT_NE(stats.get_model_stats(0), first);
  EXPECT_EQ(stats.get_model_stats(0)->summary->TotalInputSize.value, 0u);
  // Registering again starts the record of the model afresh, but the total over the run keeps the
  // inference already counted.
  EXPECT_EQ(stats.get_inference_count(), 1u);
}

// Files that do not open are errors; the run and the report go on without them.
TEST_F(StatsTest, OutputsThatDoNotOpenAreReportedAndSkipped) {
  Stats stats;
  // The capture has to begin before init, because the failures to open are reported there and not
  // at the first write.
  CerrCapture log;
  stats.init(params(dir.path() / "missing", "infer", "async", 2));
  stats.register_model_for_stats_collection(0, "alpha", 2);
  FakeRequest req(&eps.list[0]);
  stats.update_model_stats(0, &req.request, 1, true, 1, 2.0);
  stats.print_stats();
  const std::string text = log.text();
  for (const char* message : {"failed to open per infer stats csv file", "failed to open per infer output file",
                              "failed to open batch stats csv file", "failed to open batch output file",
                              "failed to open summary output file"})
    EXPECT_NE(text.find(message), std::string::npos) << message;
  EXPECT_NE(text.find("total number of inferences:  1\n"), std::string::npos);
  // The collector does not create the folder for its output; it has to exist before init.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(StatsTest, EmptyBlobsCountNoBytesAndAreErrors) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "sync", 0));
  stats.register_model_for_stats_collection(0, "alpha", 1);
  FakeRequest req(&eps.list[0]);
  // The size still says 1000, but without data the input counts as zero bytes. The output of the
  // same request is counted as usual, and the message gives the index of the empty input.
  req.inputs[0].data = nullptr;
  CerrCapture log;
  stats.update_model_stats(0, &req.request, 1, false, 0, 1.0);
  EXPECT_NE(log.text().find("[Stats] ip blob is empty for  0  input\n"), std::string::npos) << log.text();
  EXPECT_EQ(stats.get_model_stats(0)->summary->TotalInputSize.value, 0u);
  EXPECT_EQ(stats.get_model_stats(0)->summary->TotalOutputSize.value, 500u);
}

// Many small times: the running sums must not drift as single-precision sums do.
TEST_F(StatsTest, RunningSumsKeepTheirPrecision) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "async", 1));
  stats.register_model_for_stats_collection(0, "alpha", 1);
  FakeRequest req(&eps.list[0], 3.7f);
  req.set_times(0.3f, 0.3f, 3.7f);
  constexpr int kCount = 100000;
  for (int i = 1; i <= kCount; ++i) stats.update_model_stats(0, &req.request, i, false, 1, 0.25);
  auto model = stats.get_model_stats(0);
  // The sum is 370 ms. Neighbouring single-precision values near 370 are about 0.00003 apart, so
  // rounding at each of the 100000 steps would add up to far more than the allowed 0.001.
  EXPECT_NEAR(model->summary->hw_time_total(), kCount * 3.7e-3, 1e-3);
  EXPECT_NEAR(model->summary->HWInferenceTime.mean(), 3.7e-3, 1e-7);
  EXPECT_NEAR(model->summary->app_time_total(), kCount * 0.25, 1e-3);
  // 100000 times 0.3 us is 30000 us, and 100000 times 0.25 ms is 25000 ms. The single times are
  // below 1, so whole-number totals that dropped the fraction at each step would remain 0.
  EXPECT_EQ(model->batch->TotalInputTransferTime.value, 30000u);
  EXPECT_EQ(model->batch->TotalAppInferenceTime.value, 25000u);
}

// ---- concurrency ----

TEST_F(StatsTest, ConcurrentUpdatesGiveExactCounts) {
  Stats stats;
  stats.init(params(dir.path(), "infer", "async_parallel", 2));
  stats.add_active_ep_list(2, eps.list);
  stats.register_model_for_stats_collection(0, "alpha", 2);
  stats.register_model_for_stats_collection(1, "beta", 2);
  constexpr int kThreads = 4;
  constexpr int kUpdates = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own request, so the collector is the only thing they share. Threads 0
      // and 2 use the first endpoint and model, threads 1 and 3 the second, which makes two
      // threads compete for each record.
      FakeRequest req(&eps.list[t % 2]);
      for (int i = 1; i <= kUpdates; ++i) stats.update_model_stats(t % 2, &req.request, i, false, 0, 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats.get_inference_count(), uint64_t{kThreads * kUpdates});
  // Two threads with 500 updates each make 1000 inferences per endpoint, and at 1000 bytes apiece
  // the input total of a model is 1000000. An update lost in a race would leave a smaller number.
  EXPECT_EQ(stats.get_endpoint_inference_count(1), uint64_t{kThreads / 2 * kUpdates});
  EXPECT_EQ(stats.get_endpoint_inference_count(2), uint64_t{kThreads / 2 * kUpdates});
  EXPECT_EQ(stats.get_model_stats(0)->summary->TotalInputSize.value, uint64_t{kThreads / 2 * kUpdates * 1000});
  EXPECT_EQ(stats.get_model_stats(0)->batch->TotalInputSize.value, uint64_t{kThreads / 2 * kUpdates * 1000});
  CerrCapture log;
  stats.print_stats();
  const std::string csv = file("per_infer_stats_t_");
  // One line per inference and the header make 2001.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kThreads * kUpdates + 1);
  const auto records = nlohmann::json::parse(file("per_infer_output_t_"));
  // The 2000 records and the closing {} make 2001 elements. Parsing them also shows that records
  // from different threads were not mixed into one another.
  EXPECT_EQ(records.size(), size_t{kThreads * kUpdates + 1});
}

}  // namespace
