// The synchronous and batched asynchronous modes against a scripted proxy on
// a real Unix socket: the steps that come before and around the inferences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppRunSupport.hpp"
#include "ModelFileIo.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "app/AsyncApp.hpp"
#include "app/CnnRunSupport.hpp"
#include "app/SyncApp.hpp"
#include "app/stats/Stats.hpp"
#include "config/InputStream.hpp"
#include "logger/Logger.hpp"

namespace {

namespace mf = zel::testing::model_files;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::AsyncApp;
using tvx::wox::modelrun::mode::BaseApp;
using tvx::wox::modelrun::mode::BusynessSamplers;
using tvx::wox::modelrun::mode::SyncApp;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using zel::testing::ScriptedProxy;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
// Nonzero status the scripted proxy answers with where a test needs a request to fail.
constexpr uint32_t kFailed = 5;

// Restarts the search one character past the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa". An empty `what` matches at each position and at the end,
// giving size + 1.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What one run leaves behind for the checks. `err` is the text captured from stderr from before
// the app is built until after it is destroyed.
struct Outcome {
  std::string err;
  uint32_t errors = 0;  // error lines logged by the four steps
};

// Pairs the configuration's name for a mode with a factory for its app, so that one test body can
// loop over both modes. The factory passes on the raw parameter pointer, so the parameters must
// outlive the app.
struct Mode {
  const char* infer_type;
  std::function<std::unique_ptr<BaseApp>(ModelrunParameters*)> make;
};

// The order is relied on: tests take index 0 for sync and 1 for async, and one test keeps a
// parallel array of expected warnings. The list is a function-local static, so references to its
// elements stay valid for the rest of the process.
const std::vector<Mode>& modes() {
  static const std::vector<Mode> all{
      {"sync", [](ModelrunParameters* p) { return std::make_unique<SyncApp>("SyncApp", p); }},
      {"async", [](ModelrunParameters* p) { return std::make_unique<AsyncApp>("AsyncApp", p); }},
  };
  return all;
}

// Fixture with a scripted proxy, a small classification model on disk and the parameters pointing
// at both. The constructor scripts only the requests around the inferences; model loads,
// inferences and endpoint statistics have to be scripted by the test that expects them. GoogleTest
// builds a new fixture for each test, but loops inside a test share the proxy, its request counts
// and the parameters.
class CnnModesTest : public ::testing::Test {
 protected:
  CnnModesTest() {
    LoggerFactory::get_instance()->set_max_error_count(-1);
    proxy_.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    proxy_.answer_endpoints({{0, kPci, 1, 0}});
    proxy_.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_CLIENT_CLOSE, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_KILL_PROXY, ZT_SUCCESS);
    params_.connection.type = "unix";
    params_.connection.sock_file = proxy_.address();
    params_.mode.type = "infer";
    params_.log.dump_path = dir_.path().string();
    params_.log.tag = "t";
    mf::write_model_file(model_path_, mf::build_zel2_model(mf::classification_model()));
  }

  // Puts the model into the list that belongs to the mode and returns a reference into `params_`,
  // so a test can go on changing it before `run`. With a key used before, only the fields assigned
  // here are reset; others, such as `iterations`, `batch_size` or `input_stream`, keep what an
  // earlier loop pass gave them.
  ModelParameters& add_model(const Mode& mode, uint64_t key, const std::string& name) {
    params_.mode.infer.type = mode.infer_type;
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    auto& models = std::string(mode.infer_type) == "sync" ? params_.mode.infer.sync.models
                                                          : params_.mode.infer.async.models;
    ModelParameters& m = models[key];
    m.name = name;
    m.path = model_path_;
    m.ep_list = {"0"};
    m.input_path.clear();
    m.output_path.clear();
    m.golden_output_path.clear();
    return m;
  }

  // Inference answers in turn, the last repeated.
  void answer_infers(std::vector<uint32_t> statuses) {
    // The counter is held by shared_ptr because the handler outlives this call and copies of it
    // must advance the same position.
    auto next = std::make_shared<size_t>(0);
    proxy_.answer(PROXY_REQ_INFER, [statuses, next](FakeConnection& connection, const FakeFrame& frame) {
      // The index stops at the last status: with three statuses the fourth request still gets
      // index min(3, 2) = 2. The list must not be empty, since size() - 1 would then wrap around
      // and stop nothing.
      const uint32_t status = statuses[std::min(*next, statuses.size() - 1)];
      ++*next;
      app_test::send_infer_answer(connection, frame.header, status);
    });
  }

  // Takes a new app through its whole life in the order init, run, wait, exit and returns what it
  // logged. Model lists and proxy answers must be set up before the call.
  Outcome run(const Mode& mode) {
    auto* loggers = LoggerFactory::get_instance();
    // The logger factory is a process-wide singleton whose count also holds errors from earlier
    // runs, so only the difference to this value belongs to the run.
    const uint32_t before = loggers->get_logged_error_count();
    // The per-inference lines the tests read are DEBUG lines.
    loggers->set_global_level(spdlog::level::debug);
    ::testing::internal::CaptureStderr();
    {
      // The inner scope destroys the app before the captured text is fetched, so lines written
      // during its destruction are part of `err` and of the error count.
      std::unique_ptr<BaseApp> app = mode.make(&params_);
      app->init();
      app->run();
      app->wait();
      app->exit();
    }
    Outcome outcome;
    outcome.err = ::testing::internal::GetCapturedStderr();
    loggers->set_global_level(spdlog::level::info);
    outcome.errors = loggers->get_logged_error_count() - before;
    return outcome;
  }

  // Declared before `model_path_`, whose initializer uses it; members are initialized in order of
  // declaration.
  zel::testing::TempDir dir_;
  std::string model_path_ = (dir_ / "net.zel2").string();
  ScriptedProxy proxy_;
  ModelrunParameters params_;
};

// Uses a proxy of its own per mode, because the fixture's proxy answers the version exchange with
// success. Its request counts start at zero, so the checks can compare absolute numbers.
TEST_F(CnnModesTest, FailedVersionExchangeRunsNoModelButStillReportsAndCloses) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.infer_type);
    ScriptedProxy proxy;
    proxy.answer_with(PROXY_REQ_CURRENT_VERSIONS, kFailed);
    proxy.answer_with(PROXY_REQ_CLIENT_CLOSE, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_KILL_PROXY, ZT_SUCCESS);
    params_.connection.sock_file = proxy.address();
    params_.kill_proxy_after_run = true;
    // A load would succeed if it were requested, so the run stays without a model because of the
    // version failure alone.
    proxy.answer_model_loads({ZT_SUCCESS});
    add_model(mode, 0, "net");
    const Outcome outcome = run(mode);
    EXPECT_THAT(outcome.err, HasSubstr("could not exchange version numbers"));
    EXPECT_EQ(proxy.count(PROXY_REQ_MODEL_LOAD), 0u);
    EXPECT_EQ(proxy.count(PROXY_REQ_INFER), 0u);
    // exit still goes through the proxy stop and the close.
    EXPECT_EQ(proxy.count(PROXY_REQ_KILL_PROXY), 1u);
    EXPECT_THAT(outcome.err, Not(HasSubstr("zt_session_close failed!")));
    // The exit status of the run is 1.
    EXPECT_GE(outcome.errors, 1u);
    params_.mode.infer.sync.models.clear();
    params_.mode.infer.async.models.clear();
  }
}

TEST_F(CnnModesTest, NoStopRequestUnlessAsked) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.infer_type);
    params_.mode.infer.type = mode.infer_type;
    // Both modes talk to the same proxy, so the count is compared with its value before the run.
    // No model is added either: a run with an empty list must end without an error line.
    const size_t kills = proxy_.count(PROXY_REQ_KILL_PROXY);
    const Outcome outcome = run(mode);
    EXPECT_EQ(proxy_.count(PROXY_REQ_KILL_PROXY), kills);
    EXPECT_EQ(outcome.errors, 0u) << outcome.err;
  }
}

// The load request itself is refused. The key 3 differs from the position in the list, so the
// message has to carry the configured model id.
TEST_F(CnnModesTest, ModelMissingFromTheFrameIsSkippedWithAnErrorNamingIt) {
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.infer_type);
    proxy_.answer_model_loads({kFailed});
    add_model(mode, 3, "broken");
    const Outcome outcome = run(mode);
    EXPECT_THAT(outcome.err, HasSubstr("model is not loaded, skipped: model_id= 3 name= broken"));
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER), 0u);
    EXPECT_GE(outcome.errors, 1u);
  }
}

TEST_F(CnnModesTest, AsyncRefusesBatchSizeBelowOne) {
  const Mode& async = modes()[1];
  // Zero is the value just below the limit, -3 stands for the negative ones. The load is scripted
  // to succeed, so the one error line expected comes from the batch size.
  for (int32_t batch_size : {0, -3}) {
    SCOPED_TRACE(batch_size);
    proxy_.answer_model_loads({ZT_SUCCESS});
    add_model(async, 0, "net").batch_size = batch_size;
    const Outcome outcome = run(async);
    EXPECT_THAT(outcome.err, HasSubstr("batch_size must be at least 1: model_id= 0 name= net batch_size= " +
                                       std::to_string(batch_size)));
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER), 0u);
    EXPECT_EQ(outcome.errors, 1u) << outcome.err;
  }
}

TEST_F(CnnModesTest, EveryFailedInferenceIsAnErrorLineNamingModelAndIteration) {
  struct Case {
    const Mode& mode;
    std::vector<uint32_t> answers;
    std::string line;  // empty: a clean run
  };
  // Each mode gets a run without failures and one where the second of three inferences fails. The
  // async line does not name the iteration, which is why "iteration= 2" is checked separately
  // below.
  const std::vector<Case> cases{
      {modes()[0], {ZT_SUCCESS}, ""},
      {modes()[0], {ZT_SUCCESS, kFailed, ZT_SUCCESS}, "inference failed for iteration= 2  model_id= 0"},
      {modes()[1], {ZT_SUCCESS}, ""},
      {modes()[1], {ZT_SUCCESS, kFailed, ZT_SUCCESS}, "infer failed: status="},
  };
  // The collector is one per process: its total grows from case to case,
  // and from the tests that ran before in the same process.
  size_t total = tvx::wox::modelrun::utils::Stats::get_instance().get_inference_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.infer_type) + " " + c.line);
    proxy_.answer_model_loads({ZT_SUCCESS});
    answer_infers(c.answers);
    ModelParameters& m = add_model(c.mode, 0, "net");
    m.iterations = 3;
    m.batch_size = 1;
    const size_t before = proxy_.count(PROXY_REQ_INFER);
    const Outcome outcome = run(c.mode);
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER) - before, 3u) << outcome.err;
    // A failed inference is not part of the total. Starting from 0, the four cases bring it to 3,
    // 5, 8 and 10.
    total += c.line.empty() ? 3 : 2;
    EXPECT_THAT(outcome.err, HasSubstr("total number of inferences:  " + std::to_string(total)));
    if (c.line.empty()) {
      EXPECT_EQ(outcome.errors, 0u) << outcome.err;
      continue;
    }
    EXPECT_THAT(outcome.err, HasSubstr(c.line));
    EXPECT_THAT(outcome.err, HasSubstr("iteration= 2"));
    EXPECT_GE(outcome.errors, 1u);
  }
}

// The directory tree exists but holds no files, so the stream can be built yet has no input set to
// deliver.
TEST_F(CnnModesTest, InputDirectoryWithoutACompleteSetEndsTheModelWithAnError) {
  const auto empty = dir_.path() / "no_sets";
  std::filesystem::create_directories(empty / "sample" / "quantized");
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.infer_type);
    proxy_.answer_model_loads({ZT_SUCCESS});
    answer_infers({ZT_SUCCESS});
    ModelParameters& m = add_model(mode, 0, "net");
    // With four iterations and the message expected once, the model must end at the first missing
    // set and not try again for each iteration.
    m.iterations = 4;
    m.input_path = empty.string();
    m.input_stream = std::make_shared<tvx::wox::modelrun::config::DirectoryStream>(empty.string(), "");
    const size_t before = proxy_.count(PROXY_REQ_INFER);
    const Outcome outcome = run(mode);
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER), before);
    EXPECT_EQ(count_of(outcome.err, "no complete input set in the input directory: model_id= 0 name= net"), 1u)
        << outcome.err;
  }
}

// One batch of three requests whose second goes wrong, once by its status and once by a success
// answer that brings no outputs. The other two must still complete, so a failure in the middle
// does not end the waiting for the batch.
TEST_F(CnnModesTest, AsyncWaitsThatFailOrEndInAnotherStateAreFailedInferences) {
  const Mode& async = modes()[1];
  struct Case {
    const char* what;
    uint32_t status;
    bool payload;  // a success without outputs leaves the request failed (state 4)
    std::string line;
  };
  const Case cases[] = {
      {"time-out", ZT_INFER_TIME_OUT, false, "infer failed: status= " + std::to_string(ZT_INFER_TIME_OUT)},
      {"state 4", ZT_SUCCESS, false, "infer failed: status="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_.answer_model_loads({ZT_SUCCESS});
    // Made anew for each case, so that the second request of each run is the one that fails.
    auto next = std::make_shared<int>(0);
    proxy_.answer(PROXY_REQ_INFER, [c, next](FakeConnection& connection, const FakeFrame& frame) {
      // The second of three fails.
      if (++*next != 2) return app_test::send_infer_answer(connection, frame.header, ZT_SUCCESS);
      proxy_resp response = FakeProxy::response_for(frame.header, c.status, 0);
      connection.send_response(response);
    });
    ModelParameters& m = add_model(async, 0, "net");
    m.iterations = 1;
    m.batch_size = 3;
    const Outcome outcome = run(async);
    EXPECT_EQ(count_of(outcome.err, c.line), 1u) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("inference= 2"));
    EXPECT_EQ(count_of(outcome.err, "infer success:"), 2u);
    EXPECT_GE(outcome.errors, 1u);
  }
}

TEST_F(CnnModesTest, AFailedStatisticsReadBeforeASubmissionIsAWarningAndTheInferenceGoesOn) {
  proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_INTERNAL_ERROR);
  // Indexed in step with `modes()`, and matched letter for letter against the log text.
  const char* const warnings[] = {"[SyncApp] stats faield", "[AsyncApp] zt_endpoint_get_statistics failed"};
  for (size_t i = 0; i < modes().size(); ++i) {
    const Mode& mode = modes()[i];
    SCOPED_TRACE(mode.infer_type);
    proxy_.answer_model_loads({ZT_SUCCESS});
    answer_infers({ZT_SUCCESS});
    ModelParameters& m = add_model(mode, 0, "net");
    m.iterations = 2;
    m.batch_size = 1;
    // With a temperature limit set, the statistics are read before each submission: two iterations
    // give the two reads expected below.
    m.infer_thermal_runaway_temp = 50;
    m.infer_thermal_runaway_sleep = 1;
    const size_t infers = proxy_.count(PROXY_REQ_INFER);
    const size_t asked = proxy_.count(PROXY_REQ_EP_STATS);
    const Outcome outcome = run(mode);
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER) - infers, 2u);
    EXPECT_EQ(proxy_.count(PROXY_REQ_EP_STATS) - asked, 2u);
    // Once per read, so written once and counted when the session closes.
    EXPECT_EQ(count_of(outcome.err, warnings[i]), 2u) << outcome.err;
    // The first warning is written in full and the second only counted. The summary line repeats
    // the text, which explains the two matches above.
    EXPECT_EQ(count_of(outcome.err, std::string(warnings[i]) + " (repeated 1 more times)\n"), 1u) << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("thermal hit")));
    // The client library logs the failed read itself; the mode adds no error.
    EXPECT_THAT(outcome.err, Not(::testing::ContainsRegex("E:[^\n]*\\[(Sync|Async)App\\]")));
  }
}

TEST_F(CnnModesTest, AsyncBatchWhoseLastSubmissionFailsClosesOnItsCompletedRequests) {
  const Mode& async = modes()[1];
  params_.stats.infer_stats = 1;
  proxy_.answer_model_loads({ZT_SUCCESS});
  answer_infers({ZT_SUCCESS});
  // The temperature read before each submission is a round trip: the proxy
  // goes away at the third, after it has answered the first two inferences,
  // so the third submission finds the session disconnected.
  auto reads = std::make_shared<int>(0);
  proxy_.answer(PROXY_REQ_EP_STATS, [reads](FakeConnection& connection, const FakeFrame& frame) {
    // Closing without an answer makes the third read fail by a lost connection, while the first
    // two get an error status and leave the session usable.
    if (++*reads == 3) return connection.close();
    connection.send_response(FakeProxy::response_for(frame.header, ZT_INTERNAL_ERROR, 0));
  });
  ModelParameters& m = add_model(async, 0, "net");
  m.iterations = 1;
  m.batch_size = 3;
  m.infer_thermal_runaway_temp = 50;
  m.infer_thermal_runaway_sleep = 1;
  const size_t infers = proxy_.count(PROXY_REQ_INFER);
  const Outcome outcome = run(async);
  EXPECT_EQ(proxy_.count(PROXY_REQ_INFER) - infers, 2u);
  // The lost session is said once and ends the run.
  EXPECT_EQ(count_of(outcome.err, "the session with the proxy at"), 1u) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("is lost: the run ends with the statistics so far"));
  // The two earlier requests are still waited for and counted.
  EXPECT_EQ(count_of(outcome.err, "infer success:"), 2u) << outcome.err;
  EXPECT_THAT(outcome.err, Not(HasSubstr("infer failed:")));
  EXPECT_THAT(outcome.err, HasSubstr("num_inferences=2"));
  EXPECT_GE(outcome.errors, 1u);
  // The batch is closed once, on its last completed request.
  size_t batch_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start of the name, so this is a prefix test. It
    // passes over the other files here, such as the model file.
    if (name.rfind("batch_stats_", 0) != 0) continue;
    ++batch_files;
    std::ifstream in(entry.path());
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
    EXPECT_EQ(lines, 2u) << name;
  }
  EXPECT_EQ(batch_files, 1u);
}

// 3 busy samples of 12 give 25 %. An endpoint sampled but never busy (0 of 7) reports 0 %, which
// must stay distinct from one without samples, where 0 / 0 in floating point would print as nan.
TEST(BusynessReport, ShareOfBusySamplesAndEndpointWithoutSample) {
  struct Case {
    uint64_t busy, samples;
    std::string line;
  };
  const std::vector<Case> cases{
      {3, 12, "percentage busyness of endpoint 1 : 25 %"},
      {0, 7, "percentage busyness of endpoint 1 : 0 %"},
      {0, 0, "percentage busyness of endpoint 1 : no sample taken"},
  };
  auto log = LoggerFactory::make("BusynessReportTest");
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    BusynessSamplers::report_line(*log, 1, c.busy, c.samples);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.line));
    EXPECT_THAT(err, Not(HasSubstr("nan")));
  }
}

}  // namespace
