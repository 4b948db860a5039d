// Model loads and inferences end to end: tensorgate_emulated with emulated
// chips whose firmware loads models and computes their outputs, asked through
// libzelclient on its Unix socket.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "zelclient.h"

namespace {

namespace mf = zel::testing::model_files;

const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 4321};

std::vector<uint8_t> input(uint8_t seed) {
  std::vector<uint8_t> bytes(kProgram.input_length);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::vector<uint8_t> expected(const std::vector<uint8_t>& in) {
  return mf::emulator_reference_output(kProgram, in.data(), in.size());
}

// The blobs of one inference of one kind: raw pointers (request code 100),
// registered shared memory (102) or descriptors (103).
enum class Kind { payload, shared_memory, descriptors };

class Blobs {
 public:
  Blobs(Kind kind, zt_session* session, const std::vector<uint8_t>& in) : kind_(kind), in_(in) {
    const size_t out_size = kProgram.output_length;
    switch (kind) {
      case Kind::payload:
        out_.assign(out_size, 0);
        ip = {in_.data(), 0, in_.size(), ZT_BLOB_TYPE_RAW_POINTER};
        op = {out_.data(), 0, out_size, ZT_BLOB_TYPE_RAW_POINTER};
        break;
      case Kind::shared_memory:
        // The input and the output in one registered buffer.
        memfd_ = ::memfd_create("e2e-shm", 0);
        if (memfd_ < 0 || ::ftruncate(memfd_, kShared) != 0) return;
        shared_ = static_cast<uint8_t*>(::mmap(nullptr, kShared, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0));
        if (shared_ == MAP_FAILED) return;
        std::memcpy(shared_, in_.data(), in_.size());
        if (zt_shmfd_register(session, memfd_, kShared, 0, 0, &shm_) != ZT_SUCCESS) return;
        ip = {shm_, 0, in_.size(), ZT_BLOB_TYPE_SHM_DESCRIPTOR};
        op = {shm_, kOutputAt, out_size, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
        break;
      case Kind::descriptors: {
        // The input descriptor passes to the request; the output one stays ours.
        const int in_fd = ::memfd_create("e2e-in", 0);
        out_fd_ = ::memfd_create("e2e-out", 0);
        if (in_fd < 0 || out_fd_ < 0 || ::ftruncate(out_fd_, out_size) != 0 ||
            ::pwrite(in_fd, in_.data(), in_.size(), 0) != static_cast<ssize_t>(in_.size()))
          return;
        in_text_ = std::to_string(in_fd);
        out_text_ = std::to_string(out_fd_);
        ip = {in_text_.data(), 0, in_.size(), ZT_BLOB_TYPE_FD};
        op = {out_text_.data(), 0, out_size, ZT_BLOB_TYPE_FD};
        break;
      }
    }
    ready = true;
  }
  ~Blobs() {
    if (shm_ != nullptr) {
      EXPECT_EQ(zt_shmfd_unregister(shm_), ZT_SUCCESS);
    }
    if (shared_ != nullptr && shared_ != MAP_FAILED) ::munmap(shared_, kShared);
    if (memfd_ >= 0) ::close(memfd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Blobs(const Blobs&) = delete;
  Blobs& operator=(const Blobs&) = delete;

  std::vector<uint8_t> outputs() const {
    switch (kind_) {
      case Kind::payload:
        return out_;
      case Kind::shared_memory:
        return {shared_ + kOutputAt, shared_ + kOutputAt + kProgram.output_length};
      case Kind::descriptors: {
        std::vector<uint8_t> out(kProgram.output_length);
        EXPECT_EQ(::pread(out_fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
      }
    }
    return {};
  }

  bool ready = false;
  zt_blob ip{};
  zt_blob op{};

 private:
  static constexpr uint32_t kShared = 8192;
  static constexpr uint32_t kOutputAt = 4096;
  Kind kind_;
  std::vector<uint8_t> in_, out_;
  int memfd_ = -1;
  uint8_t* shared_ = nullptr;
  zt_shm_descriptor* shm_ = nullptr;
  int out_fd_ = -1;
  std::string in_text_, out_text_;
};

// One client session, its endpoints and the fixture model loaded on the
// first `chips` of them.
class Client {
 public:
  Client(const std::string& socket, int chips, uint32_t crc) {
    status = zt_session_create_via_unix_socket(socket.c_str(), &session);
    if (status != ZT_SUCCESS) return;
    status = zt_endpoint_get_list(session, &list, &count);
    if (status != ZT_SUCCESS) return;
    if (count < chips) {
      status = ZT_ENDPOINT_NOT_FOUND;
      return;
    }
    std::vector<zt_endpoint*> members;
    for (int i = 0; i < chips; ++i) members.push_back(&list[i]);
    status = zt_endpoint_create_group(session, members.data(), chips, &group);
    if (status != ZT_SUCCESS) return;
    const auto file = mf::build_zel2_model(mf::emulated_model(kProgram, crc));
    auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
    status = zt_model_load_from_blob(session, group, &blob, "emulated", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model);
  }
  // A model the daemon does not unload leaves with the session; only its
  // record is left to release then.
  ~Client() {
    if (model != nullptr && zt_model_unload(model) == ZT_SUCCESS) model = nullptr;
    if (group != nullptr) zt_endpoint_free_group(group);
    if (session != nullptr) zt_session_close(session);
    if (model != nullptr) zt_model_free_parameters(model);
  }

  // A synchronous inference of raw-pointer blobs; the status and the outputs.
  zt_status_code infer_sync(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

  zt_status_code status = ZT_SUCCESS;
  zt_session* session = nullptr;
  int count = 0;  // endpoints listed
  zt_endpoint* list = nullptr;
  zt_endpoint* group = nullptr;
  zt_model* model = nullptr;
};

zt_status_code Client::infer_sync(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  Blobs blobs(Kind::payload, session, in);
  zt_infer_request* request = nullptr;
  const zt_status_code s = zt_infer_sync(session, group, model, &blobs.ip, &blobs.op, 20000, 0, &request);
  if (request != nullptr) zt_infer_free(request);
  out = blobs.outputs();
  return s;
}

class ModelInferenceDaemon : public ::testing::Test {
 protected:
  void start(int chips, const std::string& extra_config = {}, const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    daemon->extra_proxy_config = extra_config;
    if (!knobs.empty()) {
      std::ofstream(dir.path() / "knobs.yaml") << knobs;
      daemon->extra_args.push_back("--knob-file");
      daemon->extra_args.push_back((dir.path() / "knobs.yaml").string());
    }
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

TEST_F(ModelInferenceDaemon, LoadsOnOneAndTwoChipsAndInfersTheReferenceOutputs) {
  start(2);
  for (int chips : {1, 2}) {
    Client client(daemon->socket_path(), chips, 0xC0DE0100 + chips);
    ASSERT_EQ(client.status, ZT_SUCCESS) << chips << "\n" << daemon->log();
    ASSERT_NE(client.model, nullptr);
    EXPECT_EQ(client.model->num_inputs, 1);
    EXPECT_EQ(client.model->num_outputs, 1);
    // More inferences than chips, so that each chip of the group serves some.
    for (uint8_t seed = 1; seed <= 4; ++seed) {
      const auto in = input(seed);
      std::vector<uint8_t> out;
      ASSERT_EQ(client.infer_sync(in, out), ZT_SUCCESS) << chips << " " << int{seed};
      EXPECT_EQ(out, expected(in)) << chips << " " << int{seed};
    }
  }
}

TEST_F(ModelInferenceDaemon, ChipsWhoseBootFailsLeaveTheOthersToLoadAndInfer) {
  // Chip 0 boots; chip 1's boot check fails, chip 2's MCP reports error 3,
  // chip 3's VPU image reads back changed.
  start(4, {},
        "boot:\n"
        "  - {chip: 1, fail: boot_check}\n"
        "  - {chip: 2, fail: mcp_error, value: 3}\n"
        "  - {chip: 3, fail: vpu_image}\n");
  const std::string up = daemon->log();
  for (const char* line : {"received incorrect tboot status: 0x0", "MCP send IPCU msg with ERROR: 3",
                           "error in vpu load_dat_file",
                           "partial success for device initialization, enumerated_devices: 4 initialized_devices: 1"})
    EXPECT_NE(up.find(line), std::string::npos) << line << "\n" << up;
  Client client(daemon->socket_path(), 1, 0xC0DE0200);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  EXPECT_EQ(client.count, 1);
  for (uint8_t seed = 1; seed <= 2; ++seed) {
    const auto in = input(seed);
    std::vector<uint8_t> out;
    ASSERT_EQ(client.infer_sync(in, out), ZT_SUCCESS) << int{seed};
    EXPECT_EQ(out, expected(in)) << int{seed};
  }
}

TEST_F(ModelInferenceDaemon, SyncAndAsyncInferencesOfEveryRequestCodeGetTheReferenceOutputs) {
  start(1);
  Client client(daemon->socket_path(), 1, 0xC0DE0200);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  const struct {
    Kind kind;
    bool sync;
    const char* name;
  } cases[] = {
      {Kind::payload, true, "payload sync"},         {Kind::payload, false, "payload async"},
      {Kind::shared_memory, true, "shm sync"},       {Kind::shared_memory, false, "shm async"},
      {Kind::descriptors, true, "descriptors sync"}, {Kind::descriptors, false, "descriptors async"},
  };
  uint8_t seed = 20;
  for (const auto& c : cases) {
    const auto in = input(++seed);
    Blobs blobs(c.kind, client.session, in);
    ASSERT_TRUE(blobs.ready) << c.name;
    zt_infer_request* request = nullptr;
    if (c.sync) {
      ASSERT_EQ(zt_infer_sync(client.session, client.group, client.model, &blobs.ip, &blobs.op, 20000, 0, &request),
                ZT_SUCCESS)
          << c.name;
    } else {
      ASSERT_EQ(zt_infer_async(client.session, client.group, client.model, &blobs.ip, &blobs.op, 0, &request),
                ZT_SUCCESS)
          << c.name;
      zt_infer_request* done = nullptr;
      ASSERT_EQ(zt_infer_wait_for_completion(client.session, &request, 1, 20000, &done), ZT_SUCCESS) << c.name;
      EXPECT_EQ(done, request) << c.name;
    }
    EXPECT_EQ(blobs.outputs(), expected(in)) << c.name;
    zt_infer_free(request);
  }
}

TEST_F(ModelInferenceDaemon, AsyncInferencesInFlightTogetherEachGetTheirOwnOutputs) {
  start(1);
  Client client(daemon->socket_path(), 1, 0xC0DE0300);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  std::vector<std::vector<uint8_t>> ins;
  std::vector<std::unique_ptr<Blobs>> blobs;
  std::vector<zt_infer_request*> requests;
  for (uint8_t seed = 0; seed < 8; ++seed) {
    ins.push_back(input(seed));
    blobs.push_back(std::make_unique<Blobs>(Kind::payload, client.session, ins.back()));
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_async(client.session, client.group, client.model, &blobs.back()->ip, &blobs.back()->op, 0,
                             &request),
              ZT_SUCCESS);
    requests.push_back(request);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    zt_infer_request* done = nullptr;
    ASSERT_EQ(zt_infer_wait_for_completion(client.session, &requests[i], 1, 20000, &done), ZT_SUCCESS) << i;
    EXPECT_EQ(blobs[i]->outputs(), expected(ins[i])) << i;
    zt_infer_free(requests[i]);
  }
}

TEST_F(ModelInferenceDaemon, TwoClientsOfOneModelEachGetTheirOwnOutputs) {
  start(1);
  Client first(daemon->socket_path(), 1, 0xC0DE0400);
  Client second(daemon->socket_path(), 1, 0xC0DE0400);
  ASSERT_EQ(first.status, ZT_SUCCESS) << daemon->log();
  ASSERT_EQ(second.status, ZT_SUCCESS) << daemon->log();
  for (uint8_t seed = 0; seed < 4; ++seed) {
    const auto a = input(seed), b = input(static_cast<uint8_t>(seed + 100));
    std::vector<uint8_t> out_a, out_b;
    ASSERT_EQ(first.infer_sync(a, out_a), ZT_SUCCESS);
    ASSERT_EQ(second.infer_sync(b, out_b), ZT_SUCCESS);
    EXPECT_EQ(out_a, expected(a));
    EXPECT_EQ(out_b, expected(b));
  }
}

TEST_F(ModelInferenceDaemon, ADroppedAnswerEndsTheInferenceWhenItsTimeOutPasses) {
  // The firmware never answers the first INFER; the daemon gives up after 0.3 s.
  start(1, "  inf_timeout_us: 300000\n",
        "answers:\n  - type: 258\n    occurrence: 1\n    action: drop\n");
  Client client(daemon->socket_path(), 1, 0xC0DE0500);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  std::vector<uint8_t> out;
  EXPECT_EQ(client.infer_sync(input(1), out), ZT_ENDPOINT_NOT_REACHABLE) << daemon->log();
}

}  // namespace
