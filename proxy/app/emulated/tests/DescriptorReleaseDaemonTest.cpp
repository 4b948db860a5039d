// A descriptor inference let go of before its frame is written: the caller
// closes its descriptors at once (zt_infer_free closes the inputs, the
// caller its output) and opens other files, which take the freed numbers.
// The request must still pass the files it named when it was submitted, or
// none: never the caller's later files, and never break the session for
// the inferences that follow, nor another session's beside it.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "TempDir.hpp"

namespace {

using namespace emulated_client;

constexpr int kRounds = 200;
constexpr uint8_t kDecoy = 0x5A;

// Files opened right after a release, so they take its descriptor numbers.
struct Decoys {
  std::vector<int> fds;
  Decoys() {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::memfd_create("decoy", 0);
      if (fd < 0) continue;
      const std::vector<uint8_t> bytes(kProgram.input_length, kDecoy);
      if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  }
  ~Decoys() {
    for (int fd : fds) ::close(fd);
  }
  Decoys(const Decoys&) = delete;
  Decoys& operator=(const Decoys&) = delete;
  // Bytes of the decoys that are not what they were opened with.
  size_t changed() const {
    size_t count = 0;
    for (int fd : fds) {
      std::vector<uint8_t> bytes(kProgram.input_length + 64, 0);
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      if (n != static_cast<ssize_t>(kProgram.input_length)) {
        count += 1;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) count += bytes[static_cast<size_t>(i)] != kDecoy ? 1 : 0;
    }
    return count;
  }
};

// One checked descriptor inference: its status, and whether the outputs are right.
bool checked_inference(Client& c, uint8_t seed, zt_status_code& status) {
  const std::vector<uint8_t> in = input(seed);
  Blobs blobs(Kind::descriptors, c.session, in);
  if (!blobs.ready) {
    status = ZT_HOST_OUT_OF_MEMORY;
    return false;
  }
  zt_infer_request* request = nullptr;
  status = zt_infer_sync(c.session, c.group, c.model, &blobs.ip, &blobs.op, 20000, 0, &request);
  if (request != nullptr) zt_infer_free(request);
  return status == ZT_SUCCESS && blobs.outputs() == expected(in);
}

TEST(DescriptorRelease, AFreedDescriptorInferencePassesOnlyItsOwnFilesAndKeepsTheSession) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path(), "WARNING");
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Client releasing(daemon.socket_path(), 1, 0xC0DE9400);
  Client beside(daemon.socket_path(), 1, 0xC0DE9401);
  ASSERT_EQ(releasing.status, ZT_SUCCESS) << daemon.log();
  ASSERT_EQ(beside.status, ZT_SUCCESS) << daemon.log();

  // The second session checks its own descriptor inferences all along.
  std::atomic<bool> done{false};
  std::atomic<int> beside_wrong{0}, beside_ran{0};
  std::thread other([&] {
    while (!done.load()) {
      zt_status_code status = ZT_SUCCESS;
      if (!checked_inference(beside, static_cast<uint8_t>(beside_ran.load() % 200 + 7), status)) ++beside_wrong;
      ++beside_ran;
    }
  });

  int wrong = 0;
  size_t decoys_changed = 0;
  zt_status_code last = ZT_SUCCESS;
  for (int round = 0; round < kRounds; ++round) {
    auto blobs = std::make_unique<Blobs>(Kind::descriptors, releasing.session, input(static_cast<uint8_t>(round)));
    ASSERT_TRUE(blobs->ready);
    zt_infer_request* request = nullptr;
    const zt_status_code submitted =
        zt_infer_async(releasing.session, releasing.group, releasing.model, &blobs->ip, &blobs->op, 0, &request);
    ASSERT_EQ(submitted, ZT_SUCCESS) << "round " << round << "\n" << daemon.log();
    zt_infer_free(request);
    blobs.reset();
    {
      const Decoys decoys;
      if (!checked_inference(releasing, static_cast<uint8_t>(round + 1), last)) ++wrong;
      decoys_changed += decoys.changed();
    }
    if (wrong > 0) break;
  }
  done = true;
  other.join();
  EXPECT_EQ(wrong, 0) << "last status " << last << "\n" << daemon.log();
  EXPECT_EQ(decoys_changed, 0u) << "a released request passed a file opened after it";
  EXPECT_EQ(beside_wrong.load(), 0) << "of " << beside_ran.load();
  EXPECT_GT(beside_ran.load(), 0);
}

// A descriptor number that names no open file fails its inference; the
// session's next inferences are answered as before.
TEST(DescriptorRelease, ADescriptorNamingNoFileIsRefusedAndTheSessionGoesOn) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path(), "WARNING");
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Client c(daemon.socket_path(), 1, 0xC0DE9402);
  ASSERT_EQ(c.status, ZT_SUCCESS) << daemon.log();
  const int closed = ::memfd_create("closed", 0);
  ASSERT_GE(closed, 0);
  ::close(closed);
  std::string in_text = std::to_string(closed), out_text = std::to_string(closed);
  zt_blob ip{in_text.data(), 0, kProgram.input_length, ZT_BLOB_TYPE_FD};
  zt_blob op{out_text.data(), 0, kProgram.output_length, ZT_BLOB_TYPE_FD};
  zt_infer_request* request = nullptr;
  zt_status_code status = zt_infer_sync(c.session, c.group, c.model, &ip, &op, 20000, 0, &request);
  EXPECT_NE(status, ZT_SUCCESS);
  if (request != nullptr) zt_infer_free(request);
  EXPECT_TRUE(checked_inference(c, 9, status)) << "status " << status << "\n" << daemon.log();
}

}  // namespace
