#pragma once
// Helpers of the benches that start tensorgate_emulated and time the client
// library against a raw echo of the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Leftovers.hpp"
#include "zelclient.h"

namespace emulated_daemon_bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline void check(zt_status_code status, const char* what) {
  if (status != ZT_SUCCESS) throw std::runtime_error(std::string(what) + " failed: status " + std::to_string(status));
}

// The daemon binary: the first argument, TENSORGATE_EMULATED_BINARY, or the
// build tree's own.
inline std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  if (const char* env = std::getenv("TENSORGATE_EMULATED_BINARY")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy/app/emulated" /
         "tensorgate_emulated";
}

// A private directory for the daemon and the bench's files.
using bench_leftovers::BenchDir;

// For benches whose other arguments belong to the benchmark library: a first
// argument that is no option is the daemon's path, and is taken out of argv.
inline std::filesystem::path take_daemon(int& argc, char** argv) {
  if (argc > 1 && argv[1][0] != '-') {
    const auto daemon = std::filesystem::absolute(argv[1]);
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
    return daemon;
  }
  return find_daemon(1, argv);
}

// A client's session on the daemon: a group of its first `chips` endpoints,
// the model the bench loads into it, and a shared-memory region registered
// on first use; all let go in reverse order.
class ClientSession {
 public:
  ClientSession(const std::string& socket, int chips) {
    check(zt_session_create_via_unix_socket(socket.c_str(), &session), "session");
    zt_endpoint* list = nullptr;
    int count = 0;
    check(zt_endpoint_get_list(session, &list, &count), "endpoint list");
    if (count < chips) throw std::runtime_error("too few endpoints");
    std::vector<zt_endpoint*> members;
    for (int i = 0; i < chips; ++i) members.push_back(&list[i]);
    check(zt_endpoint_create_group(session, members.data(), chips, &group), "group");
  }
  ~ClientSession() {
    if (shm_ != nullptr) zt_shmfd_unregister(shm_);
    if (shared_ != nullptr) ::munmap(shared_, shared_bytes_);
    if (memfd_ >= 0) ::close(memfd_);
    // A model the daemon does not unload leaves with the session; only its
    // record is left to release then.
    const bool unloaded = model != nullptr && zt_model_unload(model) == ZT_SUCCESS;
    zt_endpoint_free_group(group);
    zt_session_close(session);
    if (model != nullptr && !unloaded) zt_model_free_parameters(model);
  }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // `bytes` of shared memory, the first `filled` of them set, registered once.
  zt_shm_descriptor* shared(size_t bytes, size_t filled) {
    if (shm_ != nullptr) return shm_;
    memfd_ = ::memfd_create("bench-shm", 0);
    if (memfd_ < 0 || ::ftruncate(memfd_, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("memfd");
    shared_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (shared_ == MAP_FAILED) {
      shared_ = nullptr;
      throw std::runtime_error("mmap");
    }
    shared_bytes_ = bytes;
    std::memset(shared_, 's', filled);
    check(zt_shmfd_register(session, memfd_, static_cast<uint32_t>(bytes), 0, 0, &shm_), "shm register");
    return shm_;
  }

  zt_session* session = nullptr;
  zt_endpoint* group = nullptr;
  zt_model* model = nullptr;

 private:
  int memfd_ = -1;
  void* shared_ = nullptr;
  size_t shared_bytes_ = 0;
  zt_shm_descriptor* shm_ = nullptr;
};

}  // namespace emulated_daemon_bench
