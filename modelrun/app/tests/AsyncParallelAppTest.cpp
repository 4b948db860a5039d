// The parallel asynchronous application and the factory test against a
// scripted proxy on a real Unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AppRunSupport.hpp"
#include "ModelFileIo.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "app/AsyncParallelApp.hpp"
#include "config/InputStream.hpp"
#include "logger/Logger.hpp"

namespace {

namespace mf = zel::testing::model_files;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::AsyncParallelApp;
using tvx::wox::modelrun::mode::FactoryTest;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using zel::testing::ScriptedProxy;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the asynchronous parallel application and the factory test in this process, and judges them
// by their log text, the number of logged errors and the requests the scripted proxy received. The
// fixture's constructor scripts the common answers and fills params_; a test then adds its models
// and any inference answers, builds the application on params_ and calls run. The logger is shared
// by the whole process, so run counts errors as a difference. The last test needs no proxy and
// checks the throughput arithmetic alone.
constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;

// Holds every inference answer until the releaser sends the held ones, so
// the requests a client has outstanding pile up at the proxy.
class HeldAnswers {
 public:
  // The handler and the thread both keep a pointer to this object, so it has to outlive the last
  // inference request of the run.
  explicit HeldAnswers(ScriptedProxy& proxy) {
    proxy.answer(PROXY_REQ_INFER, [this](FakeConnection& connection, const FakeFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back({&connection, frame.header});
      // As answers are withheld, the size of held_ is the number of requests the client has
      // outstanding. The peak is taken under the same lock as the push, so no release can slip in
      // between.
      max_held_ = std::max(max_held_, held_.size());
      ++seen_;
    });
    releaser_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        // Waiting gives up the mutex, which lets the handler add requests meanwhile. A timeout and
        // a stop both fall through to the sending below, so requests held at the stop are answered
        // before the loop ends.
        stopped_.wait_for(lock, std::chrono::milliseconds(20));
        // Sent with the mutex held. A client may submit again after the first answer, but its
        // request waits in the handler until held_ is cleared, so answered requests do not inflate
        // the peak.
        for (const Held& h : held_) app_test::send_infer_answer(*h.connection, h.header, ZT_SUCCESS);
        held_.clear();
      }
    });
  }
  ~HeldAnswers() {
    {
      // Setting the flag under the mutex keeps the releaser from missing the notification between
      // its test of stop_ and its wait. The join then has to finish before the members it uses are
      // destroyed.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    releaser_.join();
  }
  size_t max_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_held_;
  }
  size_t seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  struct Held {
    FakeConnection* connection;
    proxy_req header;
  };
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<Held> held_;
  size_t max_held_ = 0;
  size_t seen_ = 0;
  bool stop_ = false;
  std::thread releaser_;
};

// Every submission meets a full queue.
class FullQueueApp : public AsyncParallelApp {
 public:
  using AsyncParallelApp::AsyncParallelApp;
  Limits limits_of(const ModelParameters& model) const override {
    // Starts from the base limits so that just the three values below differ from a normal run.
    Limits limits = AsyncParallelApp::limits_of(model);
    limits.duration_ms = 0;  // one submission
    limits.submit_attempts = 3;
    limits.queue_full_sleep_ms = 1;
    return limits;
  }
  std::atomic<int> calls{0};

 protected:
  // Never calls the base, so no inference request reaches the proxy, and the request pointer is
  // left unset.
  zt_status_info submit_async(zt_endpoint*, zt_model*, zt_blob*, zt_blob*, zt_infer_request**) override {
    ++calls;
    return {ZT_INFER_QUEUE_FULL, 0, 0, 0};
  }
};

class AsyncParallelAppTest : public ::testing::Test {
 protected:
  AsyncParallelAppTest() {
    LoggerFactory::get_instance()->set_max_error_count(-1);
    proxy_.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    proxy_.answer_endpoints({{0, kPci, 1, 0}});
    proxy_.answer_model_loads({ZT_SUCCESS});
    proxy_.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_CLIENT_CLOSE, ZT_SUCCESS);
    params_.connection.type = "unix";
    params_.connection.sock_file = proxy_.address();
    params_.mode.type = "infer";
    params_.mode.infer.type = "async_parallel";
    params_.log.dump_path = dir_.path().string();
    params_.log.tag = "t";
    params_.sleep.async_parallel_app_wait_sleep_time = 5;
    mf::write_model_file(model_path_, mf::build_zel2_model(mf::classification_model()));
  }

  // A key used twice gives the same entry again with these fields reset. The input stream is not
  // among them, so a test that needs one sets it after each call.
  ModelParameters& add_model(tvx::wox::modelrun::config::ModelMap& models, uint64_t key) {
    ModelParameters& m = models[key];
    m.name = "net" + std::to_string(key);
    m.path = model_path_;
    m.ep_list = {"0"};
    m.input_path.clear();
    m.output_path.clear();
    m.golden_output_path.clear();
    m.duration = 1;
    m.inflight_req_sleep_time = 1;
    return m;
  }
  ModelParameters& add_model(uint64_t key = 0) { return add_model(params_.mode.infer.async_parallel.models, key); }

  struct Outcome {
    std::string err;
    uint32_t errors = 0;
  };
  template <typename App>
  Outcome run(App& app) {
    auto* loggers = LoggerFactory::get_instance();
    // The logger's count runs on across tests, so only the difference belongs to this run.
    const uint32_t before = loggers->get_logged_error_count();
    Outcome outcome;
    // The per-inference lines the tests read are DEBUG lines.
    loggers->set_global_level(spdlog::level::debug);
    outcome.err = app_test::run_steps(app).err;
    loggers->set_global_level(spdlog::level::info);
    outcome.errors = loggers->get_logged_error_count() - before;
    return outcome;
  }

  zel::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared first; the constructor body then writes
  // the model file to this path.
  std::string model_path_ = (dir_ / "net.zel2").string();
  ScriptedProxy proxy_;
  ModelrunParameters params_;
};

TEST_F(AsyncParallelAppTest, NeverMoreOutstandingThanTheLimitAndEveryRequestCompletes) {
  HeldAnswers answers(proxy_);
  add_model().inflight_request_threshold = 3;
  auto app = std::make_shared<AsyncParallelApp>("AsyncParallelApp", &params_);
  const Outcome outcome = run(*app);
  EXPECT_EQ(outcome.errors, 0u) << outcome.err;
  // Without this check the upper bound below would also hold for a run that sent nothing.
  EXPECT_GT(answers.seen(), 0u);
  EXPECT_LE(answers.max_held(), 3u);
  EXPECT_THAT(outcome.err, Not(HasSubstr("threshold: size= 4")));
  // Every submission was answered, waited for and counted.
  std::smatch m;
  const std::regex submitted(R"(inference submission successful: model= net0  count= (\d+))");
  // The lines carry a running count, so the last match is the total: after 12 submissions it is
  // 12, the proxy must have seen 12, and the completion line must reach 12 too.
  size_t last = 0;
  for (auto it = std::sregex_iterator(outcome.err.begin(), outcome.err.end(), submitted); it != std::sregex_iterator();
       ++it)
    last = std::stoul((*it)[1]);
  EXPECT_EQ(last, answers.seen());
  // The newline closes the number, so a total of 1 cannot match a line that says 12.
  EXPECT_THAT(outcome.err, HasSubstr("inference successful: model= net0  count= " + std::to_string(last) + "\n"));
  EXPECT_THAT(outcome.err, HasSubstr("inferences are done and proxy requests are empty: model= net0"));
  EXPECT_THAT(outcome.err, HasSubstr("combined throughput: IPS="));
}

TEST_F(AsyncParallelAppTest, AQueueThatStaysFullGivesExactlyTheAttemptsThenNoRequest) {
  add_model();
  auto app = std::make_shared<FullQueueApp>("AsyncParallelApp", &params_);
  const Outcome outcome = run(*app);
  // Three calls come from submit_attempts = 3 with a single submission, and each of them has to
  // log its own queue-full line.
  EXPECT_EQ(app->calls.load(), 3);
  size_t lines = 0;
  for (size_t at = outcome.err.find("inference queue full: model= net0"); at != std::string::npos;
       at = outcome.err.find("inference queue full: model= net0", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(proxy_.count(PROXY_REQ_INFER), 0u);
  EXPECT_THAT(outcome.err, Not(HasSubstr("inference submission successful")));
  // The run still ends and reports.
  EXPECT_THAT(outcome.err, HasSubstr("combined throughput: IPS= 0"));
}

TEST_F(AsyncParallelAppTest, AnInferenceTaskThatFailsEndsTheModelAndTheRun) {
  const auto empty = dir_ / "empty";
  // The directory level exists but holds no files, which leads to the empty-input message rather
  // than to a failed load.
  std::filesystem::create_directories(empty / "sample" / "quantized");
  const auto short_files = dir_ / "short";
  std::filesystem::create_directories(short_files / "a" / "quantized");
  std::filesystem::create_directories(short_files / "b" / "quantized");
  // Inputs far smaller than the model's input: every load fails.
  std::ofstream(short_files / "a" / "quantized" / "layer0-data-0_input_zt.dat") << "x";
  std::ofstream(short_files / "b" / "quantized" / "layer0-data-0_input_zt.dat") << "y";
  struct Case {
    std::filesystem::path input;
    std::string line;
  };
  const Case cases[] = {
      {empty, "input files empty: model= net0"},
      {short_files, "no input set could be loaded: model= net0  failed loads= 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ModelParameters& m = add_model();
    m.duration = 600;  // ends long before
    m.input_path = c.input.string();
    m.input_stream = std::make_shared<tvx::wox::modelrun::config::DirectoryStream>(c.input.string(), "");
    // The proxy is shared by both cases and its count accumulates, so each case compares with its
    // own starting value.
    const size_t before = proxy_.count(PROXY_REQ_INFER);
    auto app = std::make_shared<AsyncParallelApp>("AsyncParallelApp", &params_);
    const Outcome outcome = run(*app);
    EXPECT_THAT(outcome.err, HasSubstr(c.line));
    EXPECT_EQ(proxy_.count(PROXY_REQ_INFER), before);
    EXPECT_THAT(outcome.err, HasSubstr("inferences are done and proxy requests are empty: model= net0"));
    EXPECT_GE(outcome.errors, 1u);
  }
}

TEST_F(AsyncParallelAppTest, FactoryTestIgnoresTheDurationAndNeverAsksForStatistics) {
  proxy_.answer(PROXY_REQ_INFER, [](FakeConnection& connection, const FakeFrame& frame) {
    app_test::send_infer_answer(connection, frame.header, ZT_SUCCESS);
  });
  params_.mode.type = "factory_test";
  ModelParameters& m = add_model(params_.mode.factory_test.models, 0);
  // Paired with the 50 second bound below: a run that honoured a duration of 60 would overstep it.
  m.duration = 60;
  // A threshold of 1 would be passed by practically any reading, so the missing thermal message
  // and the zero statistics requests show that no temperature check ran.
  m.infer_thermal_runaway_temp = 1;
  m.infer_thermal_runaway_sleep = 1;
  auto app = std::make_shared<FactoryTest>("FactoryTest", &params_);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run(*app);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_STATS), 0u);
  EXPECT_GT(proxy_.count(PROXY_REQ_INFER), 0u);
  std::smatch elapsed;
  // The pattern has to copy the logged text letter for letter, including its spelling.
  ASSERT_TRUE(std::regex_search(outcome.err, elapsed, std::regex(R"(inference submissions done\. elpased time= (\d+))")))
      << outcome.err;
  EXPECT_GE(std::stol(elapsed[1]), 2000);
  EXPECT_THAT(outcome.err, Not(HasSubstr("thermal threshold")));
  EXPECT_THAT(outcome.err, HasSubstr("combined throughput: IPS="));
  EXPECT_EQ(outcome.errors, 0u) << outcome.err;
}

TEST(AsyncParallelThroughput, CompletedOverElapsedSecondsAndTheMeanOfModels) {
  struct Case {
    uint64_t completed;
    int64_t elapsed_ns;
    float ips;
  };
  const Case cases[] = {
      {1234, 10'900'000'000, 113.2110f},  // not 1234 / 10
      {50, 250'000'000, 200.0f},          // drained in under a second
      {0, 3'000'000'000, 0.0f},
      {7, 0, 0.0f},
  };
  // Elapsed time is in nanoseconds and keeps its fraction: 1234 over 10.9 s is 113.211, where
  // whole seconds would give 123.4. Zero elapsed time yields 0 instead of a division by zero.
  for (const Case& c : cases) EXPECT_NEAR(AsyncParallelApp::throughput(c.completed, c.elapsed_ns), c.ips, 0.01f);
  EXPECT_FLOAT_EQ(AsyncParallelApp::combined_throughput({{0, 100.0f}, {1, 50.0f}}), 75.0f);
  // A model with no throughput still counts in the mean, (0 + 30) / 2 = 15, and the keys 3 and 9
  // play no part. An empty map gives 0.
  EXPECT_FLOAT_EQ(AsyncParallelApp::combined_throughput({{3, 0.0f}, {9, 30.0f}}), 15.0f);
  EXPECT_FLOAT_EQ(AsyncParallelApp::combined_throughput({}), 0.0f);
}

}  // namespace
