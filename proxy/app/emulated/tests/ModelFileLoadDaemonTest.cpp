// zt_model_load_from_file against tensorgate_emulated: on the Unix socket the
// daemon opens the file as the client's user and no bytes cross the socket;
// over TCP the bytes go as before. The daemon's log tells the two roads
// apart: only a load by path opens a file as the peer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TextCount.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "ModelFileIo.hpp"
#include "NobodyChild.hpp"
#include "TempDir.hpp"
#include "utils/MemoryMappedFile.hpp"
#include "zelclient.h"

namespace {

namespace fs = std::filesystem;
using namespace emulated_client;

constexpr const char* kOpenedAsPeer = "model file opened as the peer";
constexpr const char* kCannotOpen = "model file cannot be opened by the peer";
constexpr const char* kStreamed = "model file read while its sections are written";

using zel::testing::count_of;

// A session (Unix socket or TCP) with a group of the first endpoint, and the
// model loaded from a file.
class FileClient {
 public:
  FileClient(const tgtest::DaemonProcess& daemon, bool tcp) {
    status = tcp ? zt_session_create_via_tcp_ipv4_socket("127.0.0.1", daemon.tcp_port(), &session)
                 : zt_session_create_via_unix_socket(daemon.socket_path().c_str(), &session);
    if (status != ZT_SUCCESS) return;
    int count = 0;
    status = zt_endpoint_get_list(session, &list, &count);
    if (status != ZT_SUCCESS) return;
    zt_endpoint* first = &list[0];
    status = zt_endpoint_create_group(session, &first, 1, &group);
  }
  ~FileClient() {
    if (model != nullptr && zt_model_unload(model) == ZT_SUCCESS) model = nullptr;
    if (group != nullptr) zt_endpoint_free_group(group);
    if (session != nullptr) zt_session_close(session);
    if (model != nullptr) zt_model_free_parameters(model);
  }

  zt_status_code load(const std::string& path) {
    return zt_model_load_from_file(session, group, path.c_str(), "file", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model);
  }

  // The outputs of a few inferences match the firmware's reference.
  void expect_reference_outputs() {
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      const auto in = input(seed);
      Blobs blobs(Kind::payload, session, in);
      zt_infer_request* request = nullptr;
      ASSERT_EQ(zt_infer_sync(session, group, model, &blobs.ip, &blobs.op, 20000, 0, &request), ZT_SUCCESS);
      if (request != nullptr) zt_infer_free(request);
      EXPECT_EQ(blobs.outputs(), expected(in)) << int{seed};
    }
  }

  zt_status_code status = ZT_SUCCESS;
  zt_session* session = nullptr;
  zt_endpoint* list = nullptr;
  zt_endpoint* group = nullptr;
  zt_model* model = nullptr;
};

class ModelFileLoadDaemon : public ::testing::Test {
 protected:
  void start() {
    // World-accessible, so that a peer that dropped to another user connects.
    fs::permissions(dir.path(), fs::perms(0755));
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "1"};
    ASSERT_TRUE(daemon->start()) << daemon->log();
    fs::permissions(daemon->socket_path(), fs::perms(0777));
  }

  fs::path model_file(const std::string& name, uint32_t crc, fs::perms perms = fs::perms(0644)) {
    const fs::path file = dir.path() / name;
    mf::write_model_file(file, mf::build_zel2_model(mf::emulated_model(kProgram, crc)));
    fs::permissions(file, perms);
    return file;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

// First in the file: the child uses the client library, which this process
// must not have started before the fork.
TEST_F(ModelFileLoadDaemon, AnotherUserLoadsWhatItMayReadAndFailsAsBeforeOnWhatItMayNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path readable = model_file("readable.ztm", 0x59B00001);
  const fs::path secret = model_file("secret.ztm", 0x59B00002, fs::perms(0600));
  auto child = tgtest::Nobody::start([&](int ready, int release) {
    int code = 0;
    {
      FileClient client(*daemon, false);
      if (client.status != ZT_SUCCESS) return 10;
      // The bytes road reported an unreadable file as an invalid model file.
      zt_model* none = nullptr;
      if (zt_model_load_from_file(client.session, client.group, secret.c_str(), "secret",
                                  ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &none) != ZT_MODEL_INVALID_MODEL_FILE)
        code = 11;
      if (none != nullptr) code = 12;
      if (code == 0 && client.load(readable.string()) != ZT_SUCCESS) code = 13;
      if (code == 0) {
        const auto in = input(9);
        Blobs blobs(Kind::payload, client.session, in);
        zt_infer_request* request = nullptr;
        if (zt_infer_sync(client.session, client.group, client.model, &blobs.ip, &blobs.op, 20000, 0, &request) !=
                ZT_SUCCESS ||
            blobs.outputs() != expected(in))
          code = 14;
        if (request != nullptr) zt_infer_free(request);
      }
    }
    tgtest::signal_ready(ready);
    tgtest::wait_release(release);
    return code;
  });
  ASSERT_GT(child.pid, 0);
  EXPECT_TRUE(child.wait_ready());
  EXPECT_EQ(child.finish(), 0) << daemon->log();
  const std::string log = daemon->log();
  // Only the readable file reached the daemon, and by path.
  EXPECT_EQ(count_of(log, kOpenedAsPeer), 1u) << log;
  EXPECT_EQ(count_of(log, kCannotOpen), 0u) << log;
}

TEST_F(ModelFileLoadDaemon, OnTheUnixSocketByPathFromAnyWorkingDirectoryAndOverTcpByBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path local = model_file("local.ztm", 0x59B00011);
  const fs::path remote = model_file("remote.ztm", 0x59B00012);
  {
    // A relative name: the daemon, in a working directory of its own, must
    // still open the client's file.
    const fs::path here = fs::current_path();
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::current_path(elsewhere);
    FileClient client(*daemon, false);
    ASSERT_EQ(client.status, ZT_SUCCESS);
    const zt_status_code loaded = client.load("../local.ztm");
    fs::current_path(here);
    ASSERT_EQ(loaded, ZT_SUCCESS) << daemon->log();
    EXPECT_EQ(count_of(daemon->log(), kOpenedAsPeer), 1u);
    client.expect_reference_outputs();
  }
  {
    FileClient client(*daemon, true);
    ASSERT_EQ(client.status, ZT_SUCCESS);
    ASSERT_EQ(client.load(remote.string()), ZT_SUCCESS) << daemon->log();
    client.expect_reference_outputs();
  }
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, kOpenedAsPeer), 1u) << log;
  EXPECT_EQ(count_of(log, kCannotOpen), 0u) << log;
}

// A name only this process can open (its own descriptor): the daemon refuses
// to open it, and the bytes load instead.
TEST_F(ModelFileLoadDaemon, ANameTheDaemonMayNotOpenLoadsByBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto bytes = mf::build_zel2_model(mf::emulated_model(kProgram, 0x59B00021));
  const int fd = ::memfd_create("model", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  {
    FileClient client(*daemon, false);
    ASSERT_EQ(client.status, ZT_SUCCESS);
    ASSERT_EQ(client.load("/proc/self/fd/" + std::to_string(fd)), ZT_SUCCESS) << daemon->log();
    client.expect_reference_outputs();
  }
  ::close(fd);
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, kCannotOpen), 1u) << log;
  EXPECT_EQ(count_of(log, kOpenedAsPeer), 0u) << log;
}

// A model large enough to go to the chip while its file is still read: the
// read-back check finds on the chip what the file holds, the model answers
// as a small one does, and a client sending the same model's bytes shares
// the daemon's copy of it (compared byte for byte with its own).
TEST_F(ModelFileLoadDaemon, ALargeModelIsWrittenWhileItsFileIsReadAndHoldsTheFilesBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto m = mf::emulated_model(kProgram, 0x59B00031);
  auto& weights = *m.sections[mf::kWeightsBin];
  weights.resize(size_t{40} << 20);
  for (size_t i = 0; i < weights.size(); i += 97) weights[i] = static_cast<uint8_t>(i >> 7);
  const auto bytes = mf::build_zel2_model(m);
  const fs::path file = dir.path() / "large.ztm";
  mf::write_model_file(file, bytes);
  // Where the system cannot tell that the file is cached it is read first, whole.
  const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const bool cached = tvx::wox::utils::file_is_cached(probe, bytes.size());
  ::close(probe);
  FileClient by_path(*daemon, false);
  ASSERT_EQ(by_path.status, ZT_SUCCESS);
  ASSERT_EQ(by_path.load(file.string()), ZT_SUCCESS) << daemon->log();
  by_path.expect_reference_outputs();
  {
    FileClient by_bytes(*daemon, true);
    ASSERT_EQ(by_bytes.status, ZT_SUCCESS);
    ASSERT_EQ(by_bytes.load(file.string()), ZT_SUCCESS) << daemon->log();
    by_bytes.expect_reference_outputs();
  }
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, kStreamed), cached ? 1u : 0u) << log;
  EXPECT_EQ(count_of(log, "model integrity failed"), 0u) << log;
}

// A file cut short while the daemon reads it: the load fails cleanly (or
// succeeds, when the read was through first), the daemon goes on, and an
// intact file loads and answers after it.
TEST_F(ModelFileLoadDaemon, AFileCutShortWhileItIsReadFailsCleanlyAndTheDaemonGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto model_of = [](uint32_t crc) {
    auto m = mf::emulated_model(kProgram, crc);
    m.sections[mf::kWeightsBin]->resize(size_t{96} << 20);
    return mf::build_zel2_model(m);
  };
  const fs::path file = dir.path() / "shrinking.ztm";
  mf::write_model_file(file, model_of(0x59B00041));
  const fs::path fds = fs::path("/proc") / std::to_string(daemon->pid()) / "fd";
  std::atomic<bool> loaded{false};
  std::thread cutter([&] {
    // Cut as soon as the daemon holds the file open: its readers are at it then.
    while (!loaded) {
      std::error_code ec;
      for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == file) {
          EXPECT_EQ(::truncate(file.c_str(), 8192), 0);
          return;
        }
      }
    }
  });
  // Ends the cutter on every way out, a failed assertion's included: a
  // thread left joinable would end the run in std::terminate.
  struct StopCutter {
    std::atomic<bool>& loaded;
    std::thread& cutter;
    ~StopCutter() {
      loaded = true;
      if (cutter.joinable()) cutter.join();
    }
  } stop_cutter{loaded, cutter};
  zt_status_code first = ZT_SUCCESS;
  {
    FileClient client(*daemon, false);
    ASSERT_EQ(client.status, ZT_SUCCESS);
    first = client.load(file.string());
    loaded = true;
    cutter.join();
  }
  EXPECT_FALSE(daemon->exited()) << daemon->log();
  const fs::path intact = dir.path() / "intact.ztm";
  mf::write_model_file(intact, model_of(0x59B00042));
  FileClient client(*daemon, false);
  ASSERT_EQ(client.status, ZT_SUCCESS);
  ASSERT_EQ(client.load(intact.string()), ZT_SUCCESS) << "first load: " << first << "\n" << daemon->log();
  client.expect_reference_outputs();
}

}  // namespace
