#pragma once
// A client of tensorgate_emulated through libzelclient: a session, its
// endpoints and a fixture model whose outputs the emulated firmware computes,
// and the blobs of one inference of each kind.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmulatorProgram.hpp"
#include "Zel2ModelFile.hpp"
#include "zelclient.h"

namespace emulated_client {

namespace mf = zel::testing::model_files;

// The arguments of a daemon with `chips` emulated chips and, when given, the
// chip knobs `knobs` (written to a file in `dir`).
inline std::vector<std::string> emulated_args(const std::filesystem::path& dir, int chips,
                                              const std::string& knobs = {}) {
  std::vector<std::string> args{"--chips", std::to_string(chips)};
  if (knobs.empty()) return args;
  std::ofstream(dir / "knobs.yaml") << knobs;
  args.push_back("--knob-file");
  args.push_back((dir / "knobs.yaml").string());
  return args;
}

// Waits, within a generous bound, until `done` holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 4321};

inline std::vector<uint8_t> input(uint8_t seed) {
  std::vector<uint8_t> bytes(kProgram.input_length);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

inline std::vector<uint8_t> expected(const std::vector<uint8_t>& in) {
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
  // Without a model when `with_model` is false.
  Client(const std::string& socket, int chips, uint32_t crc, bool with_model = true) {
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
    if (!with_model) return;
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

inline zt_status_code Client::infer_sync(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  Blobs blobs(Kind::payload, session, in);
  zt_infer_request* request = nullptr;
  const zt_status_code s = zt_infer_sync(session, group, model, &blobs.ip, &blobs.op, 20000, 0, &request);
  if (request != nullptr) zt_infer_free(request);
  out = blobs.outputs();
  return s;
}

// What each chip of the client's group reports as occupied device memory.
inline std::vector<uint64_t> dram_occupancy(const Client& c) {
  zt_endpoint_dram_statistics* stats = nullptr;
  int count = 0;
  std::vector<uint64_t> out;
  if (zt_endpoint_get_dram_statistics(c.session, c.group, &stats, &count) != ZT_SUCCESS) return out;
  for (int i = 0; i < count; ++i) out.push_back(stats[i].ep_total_dram_occupancy_size);
  zt_endpoint_free_dram_statistics(stats);
  return out;
}

}  // namespace emulated_client
