// tensorgate_emulated stopped by SIGINT or SIGTERM while clients in other
// processes keep asynchronous inferences, loads and unloads in flight: every
// round ends in a clean exit that leaves no pid file, no socket and no
// emulated sysfs tree behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "ScopedTmpdir.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace emulated_client;
using namespace std::chrono_literals;

constexpr int kInFlight = 64;
constexpr int kRoundsPerSignal = 10;

// A client process that runs `body` until the daemon goes; the parent waits
// until it is under way, and kills it once the daemon has ended.
class ClientProcess {
 public:
  explicit ClientProcess(const std::function<void(const std::function<void()>& under_way)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!zel::testing::end_with_starter(parent)) ::_exit(0);
      ::close(ready[0]);
      body([&] {
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::close(ready[1]);
      });
      ::_exit(0);
    }
    ::close(ready[1]);
    ready_ = ready[0];
  }
  ~ClientProcess() {
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // False when it ended (its model could not be loaded) before it was under way.
  bool wait_under_way() {
    char byte = 0;
    return ready_ >= 0 && ::read(ready_, &byte, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
};

// Keeps kInFlight asynchronous inferences submitted until one fails.
void infer_until_gone(const std::string& socket, const std::function<void()>& under_way) {
  Client client(socket, 1, 0xC0DE0500);
  if (client.status != ZT_SUCCESS) return;
  std::vector<uint8_t> in = input(5);
  bool signalled = false;
  for (;;) {
    std::vector<std::unique_ptr<Blobs>> blobs;
    std::vector<zt_infer_request*> requests;
    bool gone = false;
    for (int i = 0; i < kInFlight && !gone; ++i) {
      blobs.push_back(std::make_unique<Blobs>(Kind::payload, client.session, in));
      zt_infer_request* request = nullptr;
      gone = zt_infer_async(client.session, client.group, client.model, &blobs.back()->ip, &blobs.back()->op, 0,
                            &request) != ZT_SUCCESS;
      if (!gone) requests.push_back(request);
    }
    if (!signalled) {
      under_way();
      signalled = true;
    }
    for (auto* request : requests) {
      zt_infer_request* done = nullptr;
      gone = zt_infer_wait_for_completion(client.session, &request, 1, 20000, &done) != ZT_SUCCESS || gone;
      zt_infer_free(request);
    }
    if (gone) return;
  }
}

// Loads and unloads a model of its own until the daemon refuses or goes.
void load_and_unload_until_gone(const std::string& socket, const std::function<void()>& under_way) {
  Client client(socket, 1, 0xC0DE0600, false);
  if (client.status != ZT_SUCCESS) return;
  const auto file = mf::build_zel2_model(mf::emulated_model(kProgram, 0xC0DE0601));
  under_way();
  for (;;) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_model* model = nullptr;
    if (zt_model_load_from_blob(client.session, client.group, &blob, "churn", ZT_MODEL_PRIORITY_LEVEL_MEDIUM,
                                &model) != ZT_SUCCESS)
      return;
    const bool unloaded = zt_model_unload(model) == ZT_SUCCESS;
    if (!unloaded) zt_model_free_parameters(model);
    if (!unloaded) return;
  }
}

TEST(StopUnderLoad, EachSignalWithWorkInFlightEndsCleanlyAndLeavesNothingBehind) {
  zel::testing::TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // The emulated sysfs tree is made in TMPDIR: a folder only this test looks at.
  const zel::testing::ScopedTmpdir scoped(tmp);
  struct Row {
    const char* what;
    int signal;
  };
  const Row rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const auto& row : rows) {
    for (int round = 0; round < kRoundsPerSignal; ++round) {
      SCOPED_TRACE(std::string(row.what) + " round " + std::to_string(round));
      tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
      daemon.mock_client = false;
      daemon.extra_args = {"--chips", "1"};
      ASSERT_TRUE(daemon.start()) << daemon.log();
      const std::string socket = daemon.socket_path();
      {
        ClientProcess inferring([&](const auto& under_way) { infer_until_gone(socket, under_way); });
        ClientProcess churning([&](const auto& under_way) { load_and_unload_until_gone(socket, under_way); });
        ASSERT_TRUE(inferring.wait_under_way()) << daemon.log();
        ASSERT_TRUE(churning.wait_under_way()) << daemon.log();
        // A different moment of the work in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        ASSERT_EQ(::kill(daemon.pid(), row.signal), 0);
        EXPECT_EQ(daemon.wait_exit(60s), 0) << daemon.log();
      }
      EXPECT_FALSE(fs::exists(daemon.pid_file()));
      EXPECT_FALSE(fs::exists(socket));
      EXPECT_TRUE(fs::is_empty(tmp)) << "the emulated sysfs tree was left behind";
      if (HasFailure()) return;
    }
  }
}

}  // namespace
