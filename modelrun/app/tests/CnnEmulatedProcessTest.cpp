// The CNN modes as users run them: modelrun as a child process against the
// daemon's emulated build, on a fixture model whose emulated output is the
// reference function of its input, with input and golden trees written for it.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "FullFileSystem.hpp"
#include "TempDir.hpp"
#include "TensorTrees.hpp"
#include "Zel2ModelFile.hpp"
#include "common/printers.hpp"
#include "zelclient.h"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
namespace tt = zel::testing::tensor_trees;
using ::testing::HasSubstr;
using ::testing::Not;

const mf::EmulatorProgram kProgram{512, 128, 0x5eed, 4000};
constexpr int kSamples = 3;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, by);) fields.push_back(field);
  return fields;
}

// One modelrun run: the child's result and the files it left.
struct RunResult {
  zel::testing::ChildResult child;
  fs::path dir;

  std::vector<fs::path> files(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  }

  // The num_inferences column of the summary CSV, by model row.
  std::vector<uint64_t> summary_counts() const {
    const auto csvs = files("summary_stats_");
    if (csvs.size() != 1) return {};
    std::istringstream in(zel::testing::read_whole_file(csvs[0]));
    std::string line;
    std::getline(in, line);
    const auto header = split(line, ',');
    size_t column = header.size();
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == "num_inferences") column = i;
    std::vector<uint64_t> counts;
    while (std::getline(in, line)) {
      const auto fields = split(line, ',');
      if (column < fields.size()) counts.push_back(std::stoull(fields[column]));
    }
    return counts;
  }

  double hw_ips() const {
    std::smatch m;
    static const std::regex kIps(R"(HW IPS= ?([0-9.eE+-]+))");
    return std::regex_search(child.err, m, kIps) ? std::stod(m[1]) : -1.0;
  }
};

class CnnEmulatedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, daemon_dir_.path(), daemon_level_);
    daemon_->mock_client = false;
    daemon_->extra_args = {"--chips", "1"};
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    const std::vector<uint8_t> file = mf::build_zel2_model(mf::emulated_model(kProgram, 0xE2E0C0DE));
    std::ofstream(model_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    write_trees(file);
  }

  std::string model_path() const { return (dir_ / "net.zel2").string(); }
  fs::path input_root() const { return dir_ / "in"; }
  fs::path golden_root() const { return dir_ / "golden"; }
  std::string sample(int i) const { return "sample" + std::to_string(i); }

  // The file names come from the model as the daemon loads it.
  void write_trees(const std::vector<uint8_t>& file) {
    zt_session* session = nullptr;
    ASSERT_EQ(zt_session_create_via_unix_socket(daemon_->socket_path().c_str(), &session), ZT_SUCCESS);
    zt_endpoint* list = nullptr;
    int n = 0;
    ASSERT_EQ(zt_endpoint_get_list(session, &list, &n), ZT_SUCCESS);
    ASSERT_GE(n, 1);
    auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_model* model = nullptr;
    ASSERT_EQ(zt_model_load_from_blob(session, &list[0], &blob, "names", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model),
              ZT_SUCCESS);
    input_names_ = tt::input_file_names(*model);
    golden_names_ = tt::golden_file_names(*model);
    ASSERT_EQ(input_names_.size(), 1u);
    ASSERT_EQ(golden_names_.size(), 1u);
    for (int i = 0; i < kSamples; ++i) {
      const tt::Tensor input = tt::pattern_tensor(kProgram.input_length, static_cast<uint8_t>(i + 1));
      tt::write_sample(input_root(), sample(i), input_names_, {input});
      tt::write_sample(golden_root(), sample(i), golden_names_,
                       {mf::emulator_reference_output(kProgram, input.data(), input.size())});
    }
    unloads_ = zt_model_unload(model) == ZT_SUCCESS;
    zt_session_close(session);
    // A model the daemon kept leaves with the session; its record stays ours.
    if (!unloads_) zt_model_free_parameters(model);
  }

  fs::path golden_file(int i) const { return golden_root() / sample(i) / "quantized" / golden_names_[0]; }
  fs::path input_file(int i) const { return input_root() / sample(i) / "quantized" / input_names_[0]; }

  enum class Link { unix_socket, tcp, shm, sfd };

  std::string connection(Link link) const {
    const std::string unix_socket = "{type: unix, sock_file: \"" + daemon_->socket_path() + "\"";
    switch (link) {
      case Link::unix_socket:
        return unix_socket + "}";
      case Link::tcp:
        return "{type: tcp, ip: 127.0.0.1, port: " + std::to_string(daemon_->tcp_port()) + "}";
      case Link::shm:
        return unix_socket + ", shm_mem_file_path: \"" + (dir_ / "shm.buf").string() + "\", shm_mem_size: 16}";
      case Link::sfd:
        return unix_socket + ", shm_mem_file_path: \"" + (dir_ / "shm.buf").string() +
               "\", shm_mem_size: 16, sfd_connection: enable}";
    }
    return {};
  }

  struct Options {
    std::string infer_type = "sync";
    Link link = Link::unix_socket;
    std::string model_lines;  // more keys of model 0, "key: value, "
    std::string app_lines;    // more keys of the application, "key: value, "
    std::string top_lines;    // more lines under modelrun
    std::string stats = "{infer_stats: 1}";
    std::vector<std::string> args;  // command-line words after the binary
    std::string connection_text;    // in place of `link`'s section when set
    int copies = 1;                 // model entries 0.. on the same file, alike
    std::vector<std::string> env;   // NAME=value entries for the run
    std::string second_model_lines;  // a model 1 with these keys when set
  };

  // Model keys of a short run: sync iterations, async batches of 3, or a
  // one-second parallel run.
  static std::string short_run_lines(const std::string& infer_type, int iterations, int batches) {
    if (infer_type == "sync") return "iterations: " + std::to_string(iterations);
    if (infer_type == "async") return "iterations: " + std::to_string(batches) + ", batch_size: 3";
    return "duration: 1, inflight_request_threshold: 8, inflight_req_sleep_time: 1";
  }

  RunResult run(const Options& o, const std::string& tag = "e2e") {
    std::atomic<pid_t> ignored{0};
    return run_watched(o, ignored, tag);
  }

  // As run, with the child's pid stored in `child` while it runs.
  RunResult run_watched(const Options& o, std::atomic<pid_t>& child, const std::string& tag = "e2e") {
    run_dir_ = std::make_unique<zel::testing::TempDir>();
    const fs::path work = run_dir_->path();
    const auto entry = [&](const std::string& lines) {
      return "{name: net, path: \"" + model_path() + "\", ep_list: [0], input_path: \"" + input_root().string() +
             "\", golden_output_path: \"" + golden_root().string() + "\", " + lines + "}";
    };
    const std::string model = entry(o.model_lines);
    std::string models = "0: " + model;
    for (int i = 1; i < o.copies; ++i) models += ", " + std::to_string(i) + ": " + model;
    if (!o.second_model_lines.empty()) models += ", 1: " + entry(o.second_model_lines);
    std::string mode;
    if (o.infer_type == "factory_test")
      mode = "{type: factory_test, factory_test: {" + o.app_lines + "models: {" + models + "}}}";
    else
      mode = "{type: infer, infer: {type: " + o.infer_type + ", " + o.infer_type + ": {" + o.app_lines +
             "models: {" + models + "}}}}";
    std::ofstream(work / "config.yaml") << "modelrun:\n  connection: "
                                        << (o.connection_text.empty() ? connection(o.link) : o.connection_text)
                                        << "\n  log: {tag: " << tag << "}\n  stats: " << o.stats
                                        << "\n  mode: " << mode << "\n"
                                        << o.top_lines;
    RunResult r;
    r.dir = work;
    std::vector<std::string> words{MODELRUN_BINARY};
    words.insert(words.end(), o.args.begin(), o.args.end());
    r.child = zel::testing::run_child(MODELRUN_BINARY, words, work, o.env, &child);
    return r;
  }

  zel::testing::TempDir daemon_dir_;
  zel::testing::TempDir dir_;
  std::unique_ptr<zel::testing::TempDir> run_dir_;
  std::unique_ptr<tgtest::DaemonProcess> daemon_;
  // DEBUG where a test follows the firmware's line per inference.
  std::string daemon_level_ = "INFO";
  std::vector<std::string> input_names_, golden_names_;
  // Whether the daemon unloads models; a run whose unload fails logs an
  // error and ends with status 1.
  bool unloads_ = false;

  // A clean run: status 0, or 1 when the only error lines are a failed
  // unload or the `tolerated` text.
  void expect_clean(const RunResult& r, const std::string& tolerated = "") const {
    EXPECT_TRUE(r.child.exited);
    bool excused = false;
    std::istringstream in(r.child.err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("E:", 0) != 0) continue;
      const bool unload = line.find("unload") != std::string::npos || line.find("response failed  700") != std::string::npos;
      if ((!unloads_ && unload) || (!tolerated.empty() && line.find(tolerated) != std::string::npos)) {
        excused = true;
        continue;
      }
      ADD_FAILURE() << line;
    }
    EXPECT_EQ(r.child.status, excused ? 1 : 0) << r.child.err;
  }
};

// A folder given as the model is refused by its path, not by the size a
// folder reports.
TEST_F(CnnEmulatedProcessTest, AFolderAsTheModelIsNamed) {
  Options o;
  o.args = {"mode", "infer", "sync", "--override", "0.m=" + dir_.path().string()};
  const auto r = run(o);
  EXPECT_EQ(r.child.status, 1);
  EXPECT_THAT(r.child.err,
              HasSubstr("failed to open model file: " + dir_.path().string() + " , error: not a regular file (a folder)"));
  EXPECT_THAT(r.child.err, Not(HasSubstr("allocate")));
}

// Nothing is written per inference unless DEBUG is asked for: a run's log
// stays its report.
TEST_F(CnnEmulatedProcessTest, APlainRunLogsNoLinePerInference) {
  for (const char* infer_type : {"async", "async_parallel"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = std::string(infer_type) == "async"
                        ? "iterations: 50, batch_size: 4"
                        : "duration: 1, inflight_request_threshold: 8, inflight_req_sleep_time: 1";
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    const RunResult r = run(o);
    expect_clean(r);
    const auto counts = r.summary_counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(counts[0], 100u);
    EXPECT_EQ(count_of(r.child.err, "infer success"), 0u);
    EXPECT_EQ(count_of(r.child.err, "inference successful"), 0u);
    EXPECT_EQ(count_of(r.child.err, "inference submission successful"), 0u);
    EXPECT_EQ(count_of(r.child.err, "reached threshold"), 0u);
    EXPECT_LT(count_of(r.child.err, "\n"), 200 + counts[0] / 4) << "lines for " << counts[0] << " inferences";
  }
  // Nor does the daemon of the emulated chips at its INFO level.
  EXPECT_EQ(count_of(daemon_->log(), "firmware: INFER"), 0u);
  EXPECT_LT(count_of(daemon_->log(), "\n"), 1000u);
}

TEST_F(CnnEmulatedProcessTest, SyncAndAsyncOverEveryConnection) {
  struct Case {
    const char* infer_type;
    Link link;
    const char* model_lines;
  };
  // 6 inferences each: sync 6 iterations over the 3 samples, async 2 batches of 3.
  const Case cases[] = {
      {"sync", Link::unix_socket, "iterations: 6"},  {"sync", Link::tcp, "iterations: 6"},
      {"sync", Link::shm, "iterations: 6"},          {"async", Link::unix_socket, "iterations: 2, batch_size: 3"},
      {"async", Link::shm, "iterations: 2, batch_size: 3"}, {"async", Link::sfd, "iterations: 2, batch_size: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.infer_type) + " link " + std::to_string(static_cast<int>(c.link)));
    Options o;
    o.infer_type = c.infer_type;
    o.link = c.link;
    o.model_lines = c.model_lines;
    const RunResult r = run(o);
    expect_clean(r);
    // Every output of the fixture model is found by its source layer.
    EXPECT_THAT(r.child.err, Not(HasSubstr("zt_fetch_outputs_by_layer_name failed")));
    EXPECT_THAT(r.child.err, Not(HasSubstr("no output found with src_graph_layer_name")));
    EXPECT_THAT(r.child.err, HasSubstr("total number of inferences:  6"));
    if (std::string(c.infer_type) == "sync") {
      // The fixture's outputs carry no source layer name: the library's
      // warning on each of the 6 fetches is written once, with its count
      // when the session closes.
      const std::string warning = "provided model doesnot have src_graph_layer_name field";
      EXPECT_EQ(count_of(r.child.err, warning), 2u) << r.child.err;
      EXPECT_THAT(r.child.err, HasSubstr(warning + ". Supported from r1.2 release onwards (repeated 5 more times)"));
    }
    EXPECT_GT(r.hw_ips(), 0.0) << r.child.err;
    EXPECT_EQ(r.summary_counts(), std::vector<uint64_t>{6});
  }
}

TEST_F(CnnEmulatedProcessTest, OneWrongGoldenIsAnErrorLineAReportAndStatusOne) {
  std::ofstream(golden_file(1), std::ios::binary | std::ios::trunc) << std::string(kProgram.output_length, 'x');
  for (const char* infer_type : {"sync", "async"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = std::string(infer_type) == "sync" ? "iterations: 3" : "iterations: 1, batch_size: 3";
    const RunResult r = run(o, "wrong");
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    EXPECT_EQ(count_of(r.child.err, "compare output check failed: file= " + sample(1)), 1u) << r.child.err;
    EXPECT_THAT(r.child.err, Not(HasSubstr("compare output check failed: file= " + sample(0))));
    // The mismatch report beside the run.
    const auto reports = r.files("error_wrong_");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(zel::testing::read_whole_file(reports[0]), HasSubstr("output size=128"));
  }
}

TEST_F(CnnEmulatedProcessTest, RunOnceGoesThroughEverySampleOnce) {
  for (const char* infer_type : {"sync", "async"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.app_lines = "run_once_and_for_all: true, ";
    o.model_lines = std::string(infer_type) == "sync" ? "iterations: 50" : "iterations: 50, batch_size: 2";
    const RunResult r = run(o);
    expect_clean(r);
    EXPECT_THAT(r.child.err, HasSubstr("total number of inferences:  3"));
    EXPECT_EQ(r.summary_counts(), std::vector<uint64_t>{3});
  }
}

TEST_F(CnnEmulatedProcessTest, DumpsCarryTimeStampsAndHoldTheOutputs) {
  for (const char* infer_type : {"sync", "async"}) {
    SCOPED_TRACE(infer_type);
    const fs::path out = dir_ / (std::string("out_") + infer_type);
    fs::create_directories(out);
    Options o;
    o.infer_type = infer_type;
    o.app_lines = "dump_with_timestamp: true, ";
    o.model_lines = "output_path: \"" + out.string() + "\", " +
                    (std::string(infer_type) == "sync" ? "iterations: 3" : "iterations: 1, batch_size: 3");
    const RunResult r = run(o);
    expect_clean(r);
    ASSERT_TRUE(fs::is_directory(out)) << r.child.err;
    std::map<std::string, std::string> dumps;  // sample -> dumped output
    const std::regex stamped(R"((sample\d)_\d{4}-\d{2}-\d{2}.*)");
    for (const auto& entry : fs::directory_iterator(out)) {
      std::smatch m;
      const std::string name = entry.path().filename().string();
      ASSERT_TRUE(std::regex_match(name, m, stamped)) << name;
      dumps[m[1]] = zel::testing::read_whole_file(entry.path() / golden_names_[0]);
    }
    ASSERT_EQ(dumps.size(), static_cast<size_t>(kSamples));
    for (int i = 0; i < kSamples; ++i) EXPECT_EQ(dumps[sample(i)], zel::testing::read_whole_file(golden_file(i)));
  }
}

TEST_F(CnnEmulatedProcessTest, KillProxyAfterRunStopsTheDaemon) {
  Options o;
  o.model_lines = "iterations: 1";
  o.top_lines = "  kill_proxy_after_run: true\n";
  const RunResult r = run(o);
  expect_clean(r);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = daemon_->exited();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << daemon_->log();
}

TEST_F(CnnEmulatedProcessTest, ParallelModesWithHostAndDeviceStatistics) {
  struct Case {
    const char* infer_type;
    Link link;
    bool session_per_cycle;
  };
  const Case cases[] = {
      {"async_parallel", Link::unix_socket, true},
      {"async_parallel", Link::shm, false},
      {"async_parallel", Link::tcp, false},
      {"factory_test", Link::unix_socket, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.infer_type) + " link " + std::to_string(static_cast<int>(c.link)));
    Options o;
    o.infer_type = c.infer_type;
    o.link = c.link;
    o.model_lines = "duration: 1, inflight_request_threshold: 8, inflight_req_sleep_time: 1";
    o.stats = std::string("{infer_stats: 1, host_stats: true, device_stats: true, device_stats_session_thread: ") +
              (c.session_per_cycle ? "true" : "false") + "}";
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10", "--device_stats_task_sleep_time", "100",
              "--host_stats_task_sleep_time", "100"};
    o.env = {"ZEL_LOGLEVEL=DEBUG"};  // the completion lines
    const RunResult r = run(o);
    // The daemon serves register reads to Unix-socket peers only: over TCP
    // the device task's reads are refused (and their records keep 0).
    expect_clean(r, c.link == Link::tcp ? "response failed  204" : "");
    // What completed, as the completion task counted it.
    uint64_t completed = 0;
    const std::regex done(R"(inference successful: model= net  count= (\d+))");
    for (auto it = std::sregex_iterator(r.child.err.begin(), r.child.err.end(), done); it != std::sregex_iterator();
         ++it)
      completed = std::stoull((*it)[1]);
    EXPECT_GT(completed, 0u);
    EXPECT_THAT(r.child.err, HasSubstr("total number of inferences:  " + std::to_string(completed) + "\n"));
    EXPECT_THAT(r.child.err, HasSubstr("combined throughput: IPS="));
    if (std::string(c.infer_type) == "async_parallel") {
      EXPECT_EQ(r.summary_counts(), std::vector<uint64_t>{completed});
    }

    const auto device_files = r.files("device_stats_output_");
    const auto host_files = r.files("host_stats_output_");
    ASSERT_EQ(device_files.size(), 1u);
    ASSERT_EQ(host_files.size(), 1u);
    size_t device_records = 0;
    for (const auto& path : {device_files[0], host_files[0]}) {
      const auto doc = nlohmann::json::parse(zel::testing::read_whole_file(path));
      ASSERT_TRUE(doc.is_array());
      ASSERT_GE(doc.size(), 2u) << path;
      EXPECT_EQ(doc.back(), nlohmann::json::object());
      if (path == device_files[0]) {
        device_records = doc.size() - 1;
        for (size_t i = 0; i + 1 < doc.size(); ++i) {
          EXPECT_EQ(doc[i].size(), 16u);
          // The one endpoint's record, its state under one name in the log
          // and the file, and the register the log line gives.
          EXPECT_EQ(doc[i]["Endpoint ID"], "1");
          const int state = std::stoi(doc[i]["State"].get<std::string>());
          EXPECT_THAT(r.child.err, HasSubstr(std::string("ep status:  ") +
                                             to_cstring(static_cast<ZT_ENDPOINT_STATE>(state)) + "  0x1000608c:  " +
                                             doc[i]["0x1000608C"].get<std::string>().substr(2) + "\n"));
        }
        EXPECT_THAT(r.child.err, Not(HasSubstr("ZT_ENDPOINT_STATE_INACTIVE")));
        EXPECT_THAT(r.child.err, Not(HasSubstr("ZT_ENDPOINT_STATE_THERMAL_UNKNOWN")));
      } else {
        for (size_t i = 0; i + 1 < doc.size(); ++i)
          EXPECT_THAT(doc[i]["IP Address"].get<std::vector<std::string>>(), ::testing::Contains("127.0.0.1"));
      }
    }
    // One endpoint: one record per cycle; with a session per cycle each
    // cycle opened and closed its own.
    const size_t closes = count_of(r.child.err, "disconnectd from proxy, session closed");
    if (c.session_per_cycle) {
      EXPECT_GE(closes, device_records);
    } else {
      EXPECT_EQ(closes, 0u);
    }
  }
}

// Configurations whose buffer sets cannot be made: each ends with status 1
// and its one error line, without a crash, and leaves neither the
// shared-memory file nor anything in the output folder behind.
TEST_F(CnnEmulatedProcessTest, BufferSetsThatCannotBeMadeEndTheRunCleanly) {
  const std::string shm = "/dev/shm/modelrun_e2e_" + std::to_string(::getpid()) + ".buf";
  const std::string unix_socket = "{type: unix, sock_file: \"" + daemon_->socket_path() + "\"";
  const fs::path link = dir_ / "shm.link";
  fs::create_symlink(dir_ / "elsewhere", link);
  struct Case {
    const char* what;
    const char* infer_type;
    std::string connection;
    const char* model_lines;
    std::string error;
  };
  const std::string parallel = "duration: 1, inflight_req_sleep_time: 1";
  const Case cases[] = {
      {"area beyond 32 bits", "sync", unix_socket + ", shm_mem_file_path: \"" + shm + "\", shm_mem_size: 2048}",
       "iterations: 3", "shm_mem_size=2048 too large: at most 2047 MiB"},
      {"link at the area's path", "sync",
       unix_socket + ", shm_mem_file_path: \"" + link.string() + "\", shm_mem_size: 4}", "iterations: 3",
       "already exists: the shared memory is always a new file"},
      {"named pipe with an area", "sync",
       "{type: named_pipe, named_pipe_path: \"" + daemon_->socket_path() + "\", shm_mem_file_path: \"" + shm +
           "\", shm_mem_size: 4}",
       "iterations: 3", "needs connection type unix: named_pipe registers no shared memory"},
      {"area that cannot be created", "sync",
       unix_socket + ", shm_mem_file_path: /proc/modelrun_e2e.buf, shm_mem_size: 4}", "iterations: 3",
       "no usable proxy session, no model runs: connect status= ZT_HOST_OUT_OF_MEMORY"},
      {"batch beyond the area", "async", unix_socket + ", shm_mem_file_path: \"" + shm + "\", shm_mem_size: 1}",
       "iterations: 1, batch_size: 300", "buffer set cannot be made, model skipped: model_id= 0  name= net"},
      {"in-flight limit beyond the area", "async_parallel",
       unix_socket + ", shm_mem_file_path: \"" + shm + "\", shm_mem_size: 1}", parallel.c_str(),
       "buffer set cannot be made, model skipped: model_id= 0  name= net"},
      {"factory test beyond the area", "factory_test",
       unix_socket + ", shm_mem_file_path: \"" + shm + "\", shm_mem_size: 1}", "",
       "buffer set cannot be made, model skipped: model_id= 0  name= net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    Options o;
    o.infer_type = c.infer_type;
    o.connection_text = c.connection;
    o.model_lines = "output_path: \"" + out.string() + "\", " + c.model_lines;
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited) << r.child.err;
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    EXPECT_EQ(count_of(r.child.err, c.error), 1u) << r.child.err;
    EXPECT_THAT(r.child.err, Not(HasSubstr("inference successful"))) << r.child.err;
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(out));
  }
  fs::remove(shm);
}

// An exception that ends a task body of the parallel modes (here the error
// limit of 1, reached on the completion task by a wrong golden and on the
// submission task by a short input) stops the model and its partner task;
// the run reports and ends with status 1 instead of waiting for ever.
TEST_F(CnnEmulatedProcessTest, ATaskEndedByAnExceptionStopsItsModel) {
  struct Case {
    const char* infer_type;
    const char* task;
    bool short_input;
  };
  const Case cases[] = {
      {"async_parallel", "wait_for_completion", false},
      {"factory_test", "wait_for_completion", false},
      {"async_parallel", "inference", true},
  };
  for (int i = 0; i < kSamples; ++i)
    std::ofstream(golden_file(i), std::ios::binary | std::ios::trunc) << std::string(kProgram.output_length, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.infer_type) + " " + c.task);
    if (c.short_input) {
      for (int i = 0; i < kSamples; ++i) std::ofstream(input_file(i), std::ios::binary | std::ios::trunc) << "short";
    }
    Options o;
    o.infer_type = c.infer_type;
    o.model_lines = "duration: 30, inflight_request_threshold: 8, inflight_req_sleep_time: 1";
    o.args = {"log", "-e", "1", "sleep", "--async_parallel_app_wait_sleep_time", "10"};
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited) << r.child.err;
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    EXPECT_EQ(count_of(r.child.err, std::string("task ended by an exception, model stopped: model= net  task= ") + c.task),
              1u)
        << r.child.err;
    EXPECT_THAT(r.child.err, HasSubstr("combined throughput: IPS="));
    // Stopped long before its 30 seconds (the factory test's fixed 2 can
    // pass on a loaded machine before the first comparison).
    if (std::string(c.infer_type) == "async_parallel") {
      EXPECT_THAT(r.child.err, Not(HasSubstr("inference submissions done")));
    }
  }
}

TEST_F(CnnEmulatedProcessTest, AnOutputPathThatIsAFileIsRefused) {
  const fs::path file = dir_ / "not_a_dir";
  std::ofstream(file) << "x";
  for (const char* infer_type : {"sync", "async_parallel"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = "output_path: \"" + file.string() + "\", duration: 1";
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 1);
    EXPECT_THAT(r.child.err, HasSubstr("output_path=" + file.string() + " for model=net has to be a directory"));
    EXPECT_EQ(zel::testing::read_whole_file(file), "x");
  }
}

// The parallel modes cycle through the input folder as the async mode does:
// every sample is submitted, dumped and compared with its own golden file.
TEST_F(CnnEmulatedProcessTest, ParallelModesFeedAndCompareEverySample) {
  for (const char* infer_type : {"async_parallel", "factory_test"}) {
    SCOPED_TRACE(infer_type);
    const fs::path out = dir_ / (std::string("out_") + infer_type);
    fs::create_directories(out);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = "output_path: \"" + out.string() + "\", duration: 1, inflight_request_threshold: 8, " +
                    "inflight_req_sleep_time: 1";
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    o.env = {"ZEL_LOGLEVEL=DEBUG"};  // the per-inference golden lines
    const RunResult r = run(o);
    expect_clean(r);
    for (int i = 0; i < kSamples; ++i) {
      EXPECT_THAT(r.child.err, HasSubstr("golden output matches with inferred output: file= " + sample(i) + "  model= net"));
      EXPECT_EQ(zel::testing::read_whole_file(out / sample(i) / golden_names_[0]),
                zel::testing::read_whole_file(golden_file(i)));
    }
  }
}

// Two entries on one model file, as the two-model quick start has them:
// the daemon answers both loads with the same model, and each entry's
// unload gives back what its own load took.
TEST_F(CnnEmulatedProcessTest, TwoEntriesOnOneModelFileRunAndUnload) {
  ASSERT_TRUE(unloads_);
  for (const char* infer_type : {"sync", "async", "async_parallel"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.copies = 2;
    o.model_lines = std::string(infer_type) == "sync"    ? "iterations: 3"
                    : std::string(infer_type) == "async" ? "iterations: 1, batch_size: 3"
                                                         : "duration: 1, inflight_request_threshold: 8, "
                                                           "inflight_req_sleep_time: 1";
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_THAT(r.child.err, Not(HasSubstr("E:"))) << r.child.err;
    if (std::string(infer_type) != "async_parallel") {
      EXPECT_EQ(r.summary_counts(), (std::vector<uint64_t>{3, 3}));
    }
  }
  // Nothing of the run stays loaded: a client that loads the file now is
  // placed afresh and unloads it again.
  zt_session* session = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(daemon_->socket_path().c_str(), &session), ZT_SUCCESS);
  zt_endpoint* list = nullptr;
  int n = 0;
  ASSERT_EQ(zt_endpoint_get_list(session, &list, &n), ZT_SUCCESS);
  zt_model* first = nullptr;
  zt_model* second = nullptr;
  ASSERT_EQ(zt_model_load_from_file(session, &list[0], model_path().c_str(), "a", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                    &first),
            ZT_SUCCESS);
  ASSERT_EQ(zt_model_load_from_file(session, &list[0], model_path().c_str(), "b", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                    &second),
            ZT_SUCCESS);
  EXPECT_EQ(zt_model_compare_handles(first->handle, second->handle), 1);
  EXPECT_EQ(zt_model_unload(first), ZT_SUCCESS);
  EXPECT_EQ(zt_model_unload(second), ZT_SUCCESS);
  zt_session_close(session);
}

}  // namespace

namespace {

// The daemon killed in the middle of a run: the run ends on one line naming
// the socket, keeps the statistics of what ran and ends with status 1,
// instead of failing every later call.
class LostDaemonTest : public CnnEmulatedProcessTest {
 protected:
  void SetUp() override {
    // The killed daemon's own leftovers go into this test's folder.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    daemon_level_ = "DEBUG";
    CnnEmulatedProcessTest::SetUp();
  }
  void TearDown() override {
    if (old_tmpdir_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }

  // Runs `o` and kills the daemon once it has run some inferences.
  RunResult run_and_kill(const Options& o) {
    std::thread killer([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (count_of(daemon_->log(), "firmware: INFER cmd_id") < 40 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(daemon_->pid(), SIGKILL);
    });
    RunResult r = run(o);
    killer.join();
    return r;
  }

  void expect_ended_on_the_loss(const RunResult& r) const {
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 1);
    EXPECT_EQ(count_of(r.child.err, "the session with the proxy at " + daemon_->socket_path() +
                                        " is lost: the run ends with the statistics so far"),
              1u);
    // A few calls may still meet the closed session before the loops stop.
    EXPECT_LT(count_of(r.child.err, "no valid session found"), 20u);
    EXPECT_LT(count_of(r.child.err, "\n"), 3000u);
    const auto counts = r.summary_counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(counts[0], 0u);
  }

  zel::testing::TempDir tmp_;
  std::string old_tmpdir_;
};

TEST_F(LostDaemonTest, SyncEndsOnTheLostSession) {
  Options o;
  o.model_lines = "iterations: 1000000";
  expect_ended_on_the_loss(run_and_kill(o));
}

TEST_F(LostDaemonTest, AsyncEndsOnTheLostSession) {
  Options o;
  o.infer_type = "async";
  o.model_lines = "iterations: 1000000, batch_size: 4";
  expect_ended_on_the_loss(run_and_kill(o));
}

TEST_F(LostDaemonTest, AsyncParallelEndsOnTheLostSession) {
  Options o;
  o.infer_type = "async_parallel";
  o.model_lines = "duration: 600, inflight_request_threshold: 8, inflight_req_sleep_time: 1";
  o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
  expect_ended_on_the_loss(run_and_kill(o));
}

}  // namespace

namespace {

// SIGINT or SIGTERM in the middle of a run: the run stops at its next
// inference, writes the statistics of what ran, unloads its model and ends
// with 128 + the signal's number.
class StopSignalTest : public CnnEmulatedProcessTest {
 protected:
  void SetUp() override {
    daemon_level_ = "DEBUG";
    CnnEmulatedProcessTest::SetUp();
  }
};

TEST_F(StopSignalTest, AStopSignalEndsTheRunWithItsStatistics) {
  const struct {
    const char* infer_type;
    const char* model_lines;
    int signal_number;
  } cases[] = {
      {"sync", "iterations: 1000000", SIGINT},
      {"async", "iterations: 1000000, batch_size: 4", SIGTERM},
      {"async_parallel", "duration: 600, inflight_request_threshold: 8, inflight_req_sleep_time: 1", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.infer_type);
    Options o;
    o.infer_type = c.infer_type;
    o.model_lines = c.model_lines;
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    const size_t before = count_of(daemon_->log(), "firmware: INFER cmd_id");
    std::atomic<pid_t> child{0};
    std::thread stopper([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (count_of(daemon_->log(), "firmware: INFER cmd_id") < before + 40 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (child.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (child.load() > 0) ::kill(child.load(), c.signal_number);
    });
    const RunResult r = run_watched(o, child);
    stopper.join();
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 128 + c.signal_number) << r.child.err;
    EXPECT_THAT(r.child.err, HasSubstr("the run was stopped by " +
                                       std::string(c.signal_number == SIGINT ? "SIGINT" : "SIGTERM")));
    EXPECT_THAT(r.child.err, Not(HasSubstr("E:DIDEDI[")));  // the model unloaded, the session closed
    const auto counts = r.summary_counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(counts[0], 0u);
    for (const char* prefix : {"summary_output_", "summary_stats_"})
      for (const auto& file : r.files(prefix)) EXPECT_GT(fs::file_size(file), 0u) << file;
  }
}

}  // namespace

namespace {

// Whatever already has the name given as the shared-memory file is someone's:
// the run is refused with one line naming it, and the file, its other name
// and its mode stay as they were.
TEST_F(CnnEmulatedProcessTest, ANameThatIsTakenIsNeverTheSharedMemoryFile) {
  const fs::path mine = dir_ / "mine.dat";
  std::string content;
  for (int i = 0; i < 2800; ++i) content += static_cast<char>('a' + i % 26);
  const std::string unix_socket = "{type: unix, sock_file: \"" + daemon_->socket_path() + "\"";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"the file itself", [&](const fs::path&) {}},
      {"a symbolic link to it", [&](const fs::path& name) { fs::create_symlink(mine, name); }},
      {"a hard link to it", [&](const fs::path& name) { fs::create_hard_link(mine, name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(mine, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const fs::path name = std::string(c.what) == "the file itself" ? mine : dir_ / "shm.name";
    c.make(name);
    Options o;
    o.connection_text = unix_socket + ", shm_mem_file_path: \"" + name.string() + "\", shm_mem_size: 8}";
    o.model_lines = "iterations: 3";
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    EXPECT_EQ(count_of(r.child.err, "shm_mem_file_path=" + name.string() + " already exists"), 1u) << r.child.err;
    EXPECT_EQ(count_of(r.child.err, "E:"), 1u) << r.child.err;
    EXPECT_THAT(r.child.err, Not(HasSubstr("inference successful")));
    EXPECT_EQ(zel::testing::read_whole_file(mine), content);
    EXPECT_EQ(fs::status(mine).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
    if (name != mine) {
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(name)), std::string(c.what) == "a symbolic link to it");
      fs::remove(name);
    }
  }
}

// A mismatch is one error: "-e N" ends the run at the N-th mismatch, not at
// the N-th log line.
TEST_F(CnnEmulatedProcessTest, TheErrorLimitCountsMismatches) {
  for (int i = 0; i < kSamples; ++i)
    std::ofstream(golden_file(i), std::ios::binary | std::ios::trunc) << std::string(kProgram.output_length, 'x');
  for (const char* infer_type : {"sync", "async"}) {
    for (const int limit : {1, 2, 3}) {
      SCOPED_TRACE(std::string(infer_type) + " -e " + std::to_string(limit));
      Options o;
      o.infer_type = infer_type;
      o.model_lines = std::string(infer_type) == "sync" ? "iterations: 20" : "iterations: 10, batch_size: 3";
      o.args = {"log", "-e", std::to_string(limit)};
      const RunResult r = run(o);
      EXPECT_TRUE(r.child.exited);
      EXPECT_EQ(r.child.status, 1) << r.child.err;
      // The N-th error line stops the run, and the stop's line repeats it.
      size_t mismatches = 0, errors = 0;
      std::istringstream in(r.child.err);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("E:", 0) != 0 || line.find("run stopped by exception:") != std::string::npos) continue;
        ++errors;
        if (line.find("compare output check failed") != std::string::npos) ++mismatches;
      }
      EXPECT_EQ(mismatches, static_cast<size_t>(limit)) << r.child.err;
      EXPECT_EQ(errors, static_cast<size_t>(limit)) << r.child.err;
      // The mismatch's details are no errors of their own.
      EXPECT_EQ(count_of(r.child.err, "is not matching with inference output"), static_cast<size_t>(limit));
      EXPECT_EQ(count_of(r.child.err, "run stopped by exception:"), 1u);
    }
  }
}

// The summary's rates are inferences per second, worked out from the run's
// own times and counts.
TEST_F(CnnEmulatedProcessTest, SummaryThroughputsAreRates) {
  for (const char* infer_type : {"sync", "async", "async_parallel"}) {
    SCOPED_TRACE(infer_type);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = short_run_lines(infer_type, 12, 4);
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    const RunResult r = run(o);
    expect_clean(r);
    const auto jsons = r.files("summary_output_");
    ASSERT_EQ(jsons.size(), 1u);
    const auto doc = nlohmann::json::parse(zel::testing::read_whole_file(jsons[0]));
    const auto& records = doc["summary"]["models"][0];
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
      const double hw_mean = record["HW Time"]["avg"].get<double>();
      ASSERT_GT(hw_mean, 0.0);
      EXPECT_NEAR(record["HW Throughput"].get<double>(), 1000.0 / hw_mean, 1e-3 * 1000.0 / hw_mean);
      if (std::string(infer_type) != "async_parallel") {
        const double app_mean = record["App Time"]["avg"].get<double>();
        ASSERT_GT(app_mean, 0.0);
        // Async times a whole batch of 3 at once.
        const double per_sample = std::string(infer_type) == "async" ? 3.0 : 1.0;
        EXPECT_NEAR(record["App Throughput"].get<double>(), per_sample * 1000.0 / app_mean,
                    1e-3 * per_sample * 1000.0 / app_mean);
      }
    }
  }
  // A healthy chip at its temperature reports a state: the emulated chip's
  // thermal field is one its documents define.
  zt_session* session = nullptr;
  ASSERT_EQ(zt_session_create_via_unix_socket(daemon_->socket_path().c_str(), &session), ZT_SUCCESS);
  zt_endpoint* list = nullptr;
  int n = 0;
  ASSERT_EQ(zt_endpoint_get_list(session, &list, &n), ZT_SUCCESS);
  ASSERT_GE(n, 1);
  int state = -1;
  ASSERT_EQ(zt_endpoint_check_status(session, &list[0], &state), ZT_SUCCESS);
  EXPECT_THAT(state, ::testing::AnyOf(ZT_ENDPOINT_STATE_IDLE, ZT_ENDPOINT_STATE_ACTIVE));
  zt_session_close(session);
}

// Dump and output folders on a full disk, for every mode: the run ends with
// status 1, each file that could not be written has one line naming it and
// the error, and none is left behind half-written.
class FullDiskTest : public CnnEmulatedProcessTest {
 protected:
  void SetUp() override {
    CnnEmulatedProcessTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a full tmpfs needs root";
  }

  static std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("E:", 0) == 0) lines.push_back(line);
    return lines;
  }

  Options options(const std::string& infer_type) const {
    Options o;
    o.infer_type = infer_type;
    o.model_lines = short_run_lines(infer_type, 6, 2);
    o.stats = "{infer_stats: 2}";  // the per-inference and batch files too
    o.args = {"sleep", "--async_parallel_app_wait_sleep_time", "10"};
    return o;
  }

  zel::testing::TempDir mounts_;
};

// A full dump folder ends the run at its first file, the configuration's
// dump; a full output folder stops the dumps at the first one.
TEST_F(FullDiskTest, AFullFolderIsOneLineAndNoFile) {
  const struct {
    const char* what;
    bool output;
    const char* first_file;
  } rows[] = {{"dump_folder", false, "/used_config_e2e_"}, {"output_folder", true, "/sample"}};
  for (const auto& row : rows) {
    zel::testing::FullFileSystem full(mounts_ / row.what);
    if (!full.mounted()) GTEST_SKIP() << full.why_not();
    for (const char* infer_type : {"sync", "async", "async_parallel", "factory_test"}) {
      SCOPED_TRACE(std::string(row.what) + " " + infer_type);
      Options o = options(infer_type);
      if (row.output)
        o.model_lines = "output_path: \"" + full.path().string() + "\", " + o.model_lines;
      else
        o.args.insert(o.args.begin(), {"log", "-d", full.path().string()});
      const RunResult r = run(o);
      EXPECT_TRUE(r.child.exited);
      EXPECT_EQ(r.child.status, 1) << r.child.err;
      const auto errors = error_lines(r.child.err);
      ASSERT_EQ(errors.size(), 1u) << r.child.err;
      EXPECT_THAT(errors[0], HasSubstr("could not write file= " + full.path().string() + row.first_file));
      EXPECT_THAT(errors[0], HasSubstr("No space left on device"));
      EXPECT_TRUE(full.left_behind().empty()) << full.left_behind()[0];
      if (row.output) {
        // The statistics went to the run's own folder, whole.
        const auto counts = r.summary_counts();
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_GT(counts[0], 0u);
      } else {
        EXPECT_THAT(r.child.err, Not(HasSubstr("inference successful")));
      }
    }
  }
}

// Room for the configuration's dump and nothing more: the statistics files
// fail at their end, each on its own line, and are removed.
TEST_F(FullDiskTest, StatisticsFilesThatDoNotFitAreNamedAndRemoved) {
  for (const char* infer_type : {"sync", "async", "async_parallel", "factory_test"}) {
    SCOPED_TRACE(infer_type);
    zel::testing::FullFileSystem full(mounts_ / (std::string("page_") + infer_type), 4096);
    if (!full.mounted()) GTEST_SKIP() << full.why_not();
    Options o = options(infer_type);
    o.args.insert(o.args.begin(), {"log", "-d", full.path().string()});
    const RunResult r = run(o);
    EXPECT_TRUE(r.child.exited);
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    const auto errors = error_lines(r.child.err);
    ASSERT_FALSE(errors.empty()) << r.child.err;
    for (const auto& line : errors) {
      EXPECT_THAT(line, HasSubstr("could not write file= " + full.path().string() + "/"));
      EXPECT_THAT(line, HasSubstr("No space left on device"));
    }
    EXPECT_EQ(count_of(r.child.err, "/./summary_stats_e2e_"), 1u) << r.child.err;
    // What is left is the configuration's dump, whole (and the folder the
    // async mode dumps into by default).
    std::vector<fs::path> left;
    for (const auto& path : full.left_behind())
      if (!fs::is_directory(path)) left.push_back(path);
    ASSERT_EQ(left.size(), 1u) << r.child.err;
    EXPECT_EQ(left[0].filename().string().rfind("used_config_e2e_", 0), 0u) << left[0];
    EXPECT_THAT(zel::testing::read_whole_file(left[0]), HasSubstr("modelrun:"));
  }
}

// The user's files in a full output folder: the run fails, and each stays
// as it was, its mode and its size included.
TEST_F(FullDiskTest, TheUsersFilesInAFullOutputFolderStayAsTheyWere) {
  for (const char* infer_type : {"sync", "async"}) {
    SCOPED_TRACE(infer_type);
    zel::testing::FullFileSystem full(mounts_ / (std::string("users_") + infer_type));
    if (!full.mounted()) GTEST_SKIP() << full.why_not();
    for (int i = 0; i < kSamples; ++i) {
      fs::create_directories(full.path() / sample(i));
      const fs::path mine = full.path() / sample(i) / golden_names_[0];
      std::ofstream(mine).close();
      fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    Options o = options(infer_type);
    o.model_lines = "output_path: \"" + full.path().string() + "\", " + o.model_lines;
    const RunResult r = run(o);
    EXPECT_EQ(r.child.status, 1) << r.child.err;
    EXPECT_THAT(r.child.err, HasSubstr("No space left on device"));
    for (int i = 0; i < kSamples; ++i) {
      const fs::path mine = full.path() / sample(i) / golden_names_[0];
      ASSERT_TRUE(fs::exists(mine)) << mine;
      EXPECT_EQ(fs::file_size(mine), 0u) << mine;
      EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    EXPECT_EQ(full.left_behind().size(), static_cast<size_t>(2 * kSamples)) << r.child.err;
  }
}

// Links in an output folder: the dump replaces the name, never the file
// behind it, outside the folder or the hard link's other name.
TEST_F(CnnEmulatedProcessTest, DumpsReplaceLinksNotTheFilesBehindThem) {
  for (const char* infer_type : {"sync", "async"}) {
    SCOPED_TRACE(infer_type);
    const fs::path out = dir_ / (std::string("linked_") + infer_type);
    const fs::path outside = dir_ / (std::string("outside_") + infer_type);
    const fs::path other = out / "other_name";
    const std::string users = "the user's own bytes\n";
    fs::create_directories(out / sample(0));
    fs::create_directories(out / sample(2));
    std::ofstream(outside) << users;
    std::ofstream(other) << users;
    fs::create_symlink(outside, out / sample(0) / golden_names_[0]);
    fs::create_hard_link(other, out / sample(2) / golden_names_[0]);
    Options o;
    o.infer_type = infer_type;
    o.model_lines = "output_path: \"" + out.string() + "\", " +
                    (std::string(infer_type) == "sync" ? "iterations: 3" : "iterations: 1, batch_size: 3");
    const RunResult r = run(o);
    expect_clean(r);
    EXPECT_EQ(zel::testing::read_whole_file(outside), users);
    EXPECT_EQ(zel::testing::read_whole_file(other), users);
    for (int i = 0; i < kSamples; ++i) {
      const fs::path dump = out / sample(i) / golden_names_[0];
      EXPECT_FALSE(fs::is_symlink(dump)) << dump;
      EXPECT_EQ(zel::testing::read_whole_file(dump), zel::testing::read_whole_file(golden_file(i))) << dump;
    }
  }
}

// One model's full output folder stops its own dumps only: the other model
// dumps every output.
TEST_F(FullDiskTest, AFullFolderOfOneModelLeavesTheOthersDumps) {
  zel::testing::FullFileSystem full(mounts_ / "model0");
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  const fs::path healthy = dir_ / "model1_out";
  fs::create_directories(healthy);
  Options o = options("sync");
  o.model_lines = "output_path: \"" + full.path().string() + "\", iterations: 3";
  o.second_model_lines = "output_path: \"" + healthy.string() + "\", iterations: 3";
  const RunResult r = run(o);
  EXPECT_EQ(r.child.status, 1) << r.child.err;
  const auto errors = error_lines(r.child.err);
  ASSERT_EQ(errors.size(), 1u) << r.child.err;
  EXPECT_THAT(errors[0], HasSubstr("could not write file= " + full.path().string() + "/"));
  for (int i = 0; i < kSamples; ++i) {
    const fs::path dump = healthy / sample(i) / golden_names_[0];
    EXPECT_EQ(zel::testing::read_whole_file(dump), zel::testing::read_whole_file(golden_file(i))) << dump;
  }
}

}  // namespace

namespace {

// ifc-perf whose daemon goes away: the run stops at the lost session with
// one line instead of a failure line for every size still to come.
TEST_F(LostDaemonTest, InterfacePerfEndsOnTheLostSession) {
  run_dir_ = std::make_unique<zel::testing::TempDir>();
  const fs::path work = run_dir_->path();
  std::thread killer([this] {
    // Well into the ladder, long before its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(daemon_->pid(), SIGKILL);
  });
  const std::vector<std::string> words{MODELRUN_BINARY, "log", "-d", work.string(), "mode", "ifc-perf", "-e", "0",
                                       "-r", "connection", "-t", "unix", "-s", daemon_->socket_path()};
  const auto child = zel::testing::run_child(MODELRUN_BINARY, words, work, {});
  killer.join();
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 1) << child.err;
  EXPECT_EQ(count_of(child.err, "the session with the proxy at " + daemon_->socket_path() + " is lost"), 1u)
      << child.err;
  // The transfer in flight at the kill may fail before the loss is seen;
  // none of the sizes after it is tried.
  EXPECT_LE(count_of(child.err, "transfers failed"), 1u) << child.err;
  EXPECT_LT(count_of(child.err, "\n"), 100u) << child.err;
}

}  // namespace
