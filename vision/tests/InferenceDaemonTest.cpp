// The inference wrapper end to end: tensorgate_emulated runs a fixture model
// whose outputs its firmware computes, in pool and in shared-memory mode,
// from one thread, from four on a thread-safe handle, and from a C program
// linked only to the two shared libraries.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "FullFileSystem.hpp"
#include "VisionTestSupport.hpp"
#include "zel_vision_inference.h"

namespace {

using namespace vision_test;

// Both the model fixtures and reference() are built from this one program, so the daemon's answers
// and the expected bytes come from the same parameters.
const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 4321};

// Bytes wrap modulo 256: seed 1 starts 31, 38, 45. As 31 is odd, two seeds that differ modulo 256
// differ in each byte, so an answer to another request cannot pass for the right one by a shared
// input.
std::vector<uint8_t> input_bytes(uint32_t seed) {
  std::vector<uint8_t> bytes(kProgram.input_length);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return bytes;
}

std::vector<uint8_t> reference(const std::vector<uint8_t>& in) {
  return mf::emulator_reference_output(kProgram, in.data(), in.size());
}

// The parameter chooses shared memory (true) or the pool (false). Each test gets its own daemon,
// folder and model file, so nothing carries over from one to the next.
class InferenceDaemon : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", "2"};
    ASSERT_TRUE(daemon->start()) << daemon->log();
    model = write_model(dir / "model.ztm", mf::emulated_model(kProgram, 0xC0DE6901)).string();
    socket = daemon->socket_path();
    shm = (dir / "vision.shm").string();
  }

  // The configuration borrows the characters of the fixture's shm string, so it may be used only
  // while the fixture lives. The path is set in pool mode too, where the tests then check that no
  // such file is left.
  zel_inference_config config(bool shared) {
    zel_inference_config c = config_for(socket, model);
    c.use_shared_memory = shared;
    c.shm_path = shm.c_str();
    c.shm_size_mb = 1;
    return c;
  }

  // Declared before the daemon and so destroyed after it: the daemon ends while the folder that
  // holds its socket still exists.
  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  std::string model, socket, shm;
};

TEST_P(InferenceDaemon, RunsGiveTheModelsTransform) {
  const bool shared = GetParam();
  auto c = config(shared);
  zel_inference_handle* h = nullptr;
  // Capturing starts before init and ends after cleanup, so that both the line naming the mode and
  // the closing summary are caught.
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&c, &h), ZEL_SUCCESS) << daemon->log();
  uint64_t size = 0;
  ASSERT_EQ(zel_inference_get_input_size(h, &size), ZEL_SUCCESS);
  ASSERT_EQ(size, kProgram.input_length);
  void* block = nullptr;
  ASSERT_EQ(zel_inference_alloc_buffer(h, size, &block), ZEL_SUCCESS);
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const auto in = input_bytes(seed);
    std::memcpy(block, in.data(), in.size());
    zel_buffer frame{block, size, 0, 0, 0, 0, ZEL_FORMAT_MODEL_INPUT};
    // The data pointer starts null and the library fills it with memory of its own. The test reads
    // it before the next run and never frees it.
    zel_buffer out{nullptr, kProgram.output_length, 0, 0, 0, 0, 0};
    ASSERT_EQ(zel_inference_run(h, &frame, &out, 1), ZEL_SUCCESS) << seed;
    ASSERT_EQ(out.size, kProgram.output_length);
    const auto* bytes = static_cast<const uint8_t*>(out.data);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + out.size), reference(in)) << seed;
  }
  // The block goes back while the handle it came from still exists; cleanup follows.
  zel_inference_free_buffer(h, block);
  zel_inference_cleanup(h);
  capture.restore();
  EXPECT_TRUE(has(capture.out(), shared ? "shm=1" : "shm=0")) << capture.out();
  EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference cleanup: 6 frames, avg inference time: "));
  EXPECT_FALSE(std::filesystem::exists(shm));
}

// The threads share one handle but each has its own input block. Failures are counted in atomics
// and checked after the join, because an ASSERT inside a thread would only leave that thread's
// function.
TEST_P(InferenceDaemon, FourThreadsOnAThreadSafeHandle) {
  auto c = config(GetParam());
  c.flags = ZEL_INFERENCE_THREAD_SAFE;
  zel_inference_handle* h = nullptr;
  StdCapture capture;
  ASSERT_EQ(zel_inference_init(&c, &h), ZEL_SUCCESS) << daemon->log();
  constexpr int kThreads = 4, kRuns = 12;
  // Results stay valid until a later submission lends their place again:
  // submissions wait while a thread compares.
  std::shared_mutex results;
  std::atomic<int> failures{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      void* block = nullptr;
      if (zel_inference_alloc_buffer(h, kProgram.input_length, &block) != ZEL_SUCCESS) {
        ++failures;
        return;
      }
      for (int r = 0; r < kRuns; ++r) {
        // The seeds run from 0 to 11, 100 to 111, 200 to 211 and 300 to 311. Modulo 256 the last
        // group becomes 44 to 55, so all 48 inputs differ and a mixed-up answer is noticed.
        const auto in = input_bytes(static_cast<uint32_t>(t * 100 + r));
        std::memcpy(block, in.data(), in.size());
        zel_buffer frame{block, in.size(), 0, 0, 0, 0, 0};
        zel_inference_request* request = nullptr;
        {
          // Exclusive, so no submission can reuse a result's place while another thread reads it.
          // The lock ends with this block, before the wait, so several requests can be under way
          // at once.
          std::unique_lock<std::shared_mutex> submitting(results);
          if (zel_inference_async(h, &frame, &request) != ZEL_SUCCESS) {
            ++failures;
            continue;
          }
        }
        zel_buffer out{nullptr, kProgram.output_length, 0, 0, 0, 0, 0};
        // Held to the end of the iteration, through the comparison and not just the wait. Waiting
        // under a shared lock does not block other readers, only new submissions, and the answer
        // itself needs no submission to arrive.
        std::shared_lock<std::shared_mutex> reading(results);
        if (zel_inference_wait(h, request, &out, 1) != ZEL_SUCCESS) {
          ++failures;
          continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(out.data);
        if (std::vector<uint8_t>(bytes, bytes + out.size) != reference(in)) ++mismatches;
      }
      zel_inference_free_buffer(h, block);
    });
  for (auto& thread : threads) thread.join();
  zel_inference_cleanup(h);
  capture.restore();
  EXPECT_EQ(failures.load(), 0) << capture.err();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(has(capture.out(), "thread_safe=1"));
  // 4 threads with 12 runs each, every one of them counted.
  EXPECT_TRUE(has(capture.out(), "I:ZTAPP: Inference cleanup: 48 frames"));
}

TEST_P(InferenceDaemon, CProgramOnTheTwoSharedLibraries) {
  const bool shared = GetParam();
  const auto in = input_bytes(7);
  const auto input = dir / "input.bin";
  const auto output = dir / "output.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child process opens it.
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
  // The first word is the program's own name, as argv[0]. A fifth argument, the shared-memory
  // path, is what puts the program into shared-memory mode.
  std::vector<std::string> words{VISION_C_CONSUMER, socket, model, input.string(), output.string()};
  if (shared) words.push_back(shm);
  const auto result = zel::testing::run_child(VISION_C_CONSUMER, words, dir.path());
  ASSERT_TRUE(result.exited);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(has(result.out, shared ? "shm=1" : "shm=0")) << result.out;
  const std::string bytes = zel::testing::read_whole_file(output);
  const auto expected = reference(in);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_FALSE(std::filesystem::exists(shm));
}

// Requests never waited for: cleanup cancels them before their output
// places are freed, so answers still arriving land nowhere, and their input
// block, given back before cleanup, is not freed while they may send it
// (the sanitizer preset sees either); the daemon serves the next handle as
// before.
TEST_P(InferenceDaemon, CleanupWithRequestsOutstanding) {
  const bool shared = GetParam();
  // No request, a single one, and as many as the pool of 8 set below. All of them send the same
  // block.
  for (int outstanding : {0, 1, 8}) {
    auto c = config(shared);
    c.pool_size = 8;
    zel_inference_handle* h = nullptr;
    StdCapture capture;
    ASSERT_EQ(zel_inference_init(&c, &h), ZEL_SUCCESS) << daemon->log();
    void* block = nullptr;
    ASSERT_EQ(zel_inference_alloc_buffer(h, kProgram.input_length, &block), ZEL_SUCCESS);
    const auto in = input_bytes(static_cast<uint32_t>(outstanding));
    std::memcpy(block, in.data(), in.size());
    zel_buffer frame{block, in.size(), 0, 0, 0, 0, 0};
    for (int i = 0; i < outstanding; ++i) {
      zel_inference_request* request = nullptr;
      ASSERT_EQ(zel_inference_async(h, &frame, &request), ZEL_SUCCESS) << outstanding << " " << i;
    }
    // The documented order: blocks back first, then cleanup.
    zel_inference_free_buffer(h, block);
    zel_inference_cleanup(h);
    capture.restore();
    // The summary line counts frames that were waited for. There are none here, so it must not
    // appear, even with eight requests submitted.
    EXPECT_FALSE(has(capture.out(), "Inference cleanup:")) << outstanding;
    EXPECT_FALSE(std::filesystem::exists(shm)) << outstanding;

    // The second handle uses the same shared-memory path as the first, so it also shows that the
    // path can be taken again. A wrong answer here would point to leftovers from the cancelled
    // requests.
    auto again = config(shared);
    zel_inference_handle* next = nullptr;
    // Keeps the second handle's log lines out of the test output; nothing reads them.
    StdCapture quiet;
    ASSERT_EQ(zel_inference_init(&again, &next), ZEL_SUCCESS) << outstanding << daemon->log();
    ASSERT_EQ(zel_inference_alloc_buffer(next, kProgram.input_length, &block), ZEL_SUCCESS);
    std::memcpy(block, in.data(), in.size());
    zel_buffer input{block, in.size(), 0, 0, 0, 0, 0};
    zel_buffer out{nullptr, kProgram.output_length, 0, 0, 0, 0, 0};
    ASSERT_EQ(zel_inference_run(next, &input, &out, 1), ZEL_SUCCESS) << outstanding;
    const auto* bytes = static_cast<const uint8_t*>(out.data);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + out.size), reference(in)) << outstanding;
    zel_inference_free_buffer(next, block);
    zel_inference_cleanup(next);
  }
}

// The shared-memory file has no name once the daemon holds it: a client
// killed without any chance to clean up leaves nothing behind.
TEST(InferenceDaemonSharedMemory, KilledClientLeavesNoFile) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
  daemon.mock_client = false;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string model = write_model(dir / "model.ztm", mf::emulated_model(kProgram, 0xC0DE6902)).string();
  const std::string socket = daemon.socket_path();
  const std::string shm = (dir / "killed.shm").string();
  zel_inference_config c = config_for(socket, model);
  c.use_shared_memory = 1;
  c.shm_path = shm.c_str();
  c.shm_size_mb = 8;

  // The child reports through this pipe once its init has returned, so the parent neither sleeps
  // nor guesses when to look for the file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test: it would run the destructors of the folder and the
  // daemon that belong to the parent. It therefore leaves only through _exit or by being killed.
  if (child == 0) {
    ::close(ready[0]);
    zel_inference_handle* h = nullptr;
    const char state = zel_inference_init(&c, &h) == ZEL_SUCCESS ? 'y' : 'n';
    if (::write(ready[1], &state, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  // Blocks until the child has reported. The parent has closed its own write end, so if the child
  // dies early the read returns 0 instead of hanging.
  const ssize_t got = ::read(ready[0], &state, 1);
  ::close(ready[0]);
  // Looked up while the child is alive but checked only after it has been killed and reaped, so
  // that a failed check cannot leave a paused process behind.
  const bool named_while_alive = std::filesystem::exists(shm);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once this returns the child is gone and its files are closed, so the last look for the name
  // cannot come too early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(state, 'y') << daemon.log();
  EXPECT_FALSE(named_while_alive);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(std::filesystem::exists(shm));
}

// What the C program cannot do is one line naming the file, then its status.
TEST_P(InferenceDaemon, CProgramSaysWhatFailed) {
  const auto in = input_bytes(7);
  const auto input = dir / "input.bin";
  const auto short_input = dir / "short.bin";
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
  // Half the input, so the file opens but ends before the model's length, which is a different
  // error from a missing file.
  std::ofstream(short_input, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size() / 2);
  const std::string output = (dir / "output.bin").string();
  const std::string nowhere = (dir / "no-folder" / "output.bin").string();
  // A full disk, where the test may mount one.
  zel::testing::FullFileSystem full(dir / "full");
  const std::string no_room = (full.path() / "output.bin").string();
  struct Case {
    std::string input;
    std::string output;
    int status;
    std::string line;
  };
  // Status 4 stands for trouble with the input and 6 for trouble with the output. The first two
  // rows name a writable output to show that a bad input stops the program before it creates one.
  std::vector<Case> cases = {
      {(dir / "absent.bin").string(), output, 4,
       "cannot open the input " + (dir / "absent.bin").string() + ": No such file or directory\n"},
      {short_input.string(), output, 4,
       "the input " + short_input.string() + " is shorter than the model's " + std::to_string(in.size()) + " bytes\n"},
      {input.string(), nowhere, 6, "cannot write the output " + nowhere + ": No such file or directory\n"},
  };
  if (full.mounted())
    cases.push_back({input.string(), no_room, 6, "cannot write the output " + no_room + ": No space left on device\n"});
  else
    std::printf("full disk row skipped: %s\n", full.why_not().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words{VISION_C_CONSUMER, socket, model, c.input, c.output};
    if (GetParam()) words.push_back(shm);
    const auto result = zel::testing::run_child(VISION_C_CONSUMER, words, dir.path());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    // The line must start with the program's name as it was called, followed by the file and the
    // system's reason.
    EXPECT_TRUE(has(result.err, std::string(VISION_C_CONSUMER) + ": " + c.line)) << result.err;
    // Said once.
    EXPECT_EQ(result.err.find(VISION_C_CONSUMER), result.err.rfind(VISION_C_CONSUMER)) << result.err;
    // No row writes to this path successfully, so it must be absent each time; the next check
    // covers the path the row itself named.
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(c.output)) << "no partial output";
  }
}

// Runs each TEST_P once per mode, with the mode's name instead of an index at the end of the test
// name.
INSTANTIATE_TEST_SUITE_P(Modes, InferenceDaemon, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedMemory" : "Pool"; });

}  // namespace
