// Model unloads end to end through tensorgate_emulated: unloads by request
// (raw protocol and libzelclient), the firmware's view of their order, and
// the clean-up after a client process that is killed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TextCount.hpp"
#include "DaemonProcess.hpp"
#include "EmulatedClient.hpp"
#include "RawProxyClient.hpp"
#include "ResidentMemory.hpp"
#include "TempDir.hpp"

namespace {

using namespace emulated_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zel::testing::count_of;
using zel::testing::descriptors_of;

// The program is the same for every crc, so two models made here differ only in their id, and
// expected() gives the right outputs for either of them.
std::vector<uint8_t> model_file(uint32_t crc) { return mf::build_zel2_model(mf::emulated_model(kProgram, crc)); }

// A test must call start() before raw(), load() or unload(), because they all reach the daemon
// through a pointer that is null until then. The test framework builds a new fixture for each
// test, so log counts and request ids start from zero every time.
class ModelUnloadDaemonTest : public ::testing::Test {
 protected:
  // The arguments have to be set before daemon->start() launches the process. A failed ASSERT
  // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as
  // well.
  void start(int chips, const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon->mock_client = false;
    daemon->extra_args = emulated_args(dir.path(), chips, knobs);
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  tgtest::RawClient raw() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }
  // Sends one request and blocks for its answer, so a client used only through here has one
  // request open at a time and the next response must carry the same id. Without an answer it
  // returns 0xffffffff, which matches neither 0 nor the codes the tests expect.
  uint32_t ask(tgtest::RawClient& c, proxy_req req, const std::vector<uint8_t>& payload = {}) {
    EXPECT_TRUE(c.send_request(req, payload));
    const auto r = c.read_response(120s);
    EXPECT_TRUE(r);
    if (!r) return 0xffffffff;
    EXPECT_EQ(r->header.resp_id, req.req_id);
    return r->header.status;
  }
  // Bit n of the mask selects chip n, so 0x3 asks for both chips of a two-chip daemon. The crc
  // travels inside the model's bytes here, while unload() has to put it in the request's
  // arguments.
  uint32_t load(tgtest::RawClient& c, uint64_t mask, uint32_t crc) {
    const auto bytes = model_file(crc);
    auto req = tgtest::make_request(++id, PROXY_REQ_MODEL_LOAD, bytes.size());
    req.ep_id = mask;
    return ask(c, req, bytes);
  }
  uint32_t unload(tgtest::RawClient& c, uint64_t mask, uint32_t crc) {
    auto req = tgtest::make_request(++id, PROXY_REQ_MODEL_REMOVE);
    req.ep_id = mask;
    req.args.model.model_id = crc;
    return ask(c, req);
  }
  // Counts over the whole log since the daemon started, so expected values add up within a test.
  // One unload from two chips counts as 2, and an unload that the firmware refuses is counted too.
  size_t unloads() { return count_of(daemon->log(), "firmware: MODEL_UNLOAD"); }

  zel::testing::TempDir dir;
  // Declared after dir and therefore destroyed before it: the directory outlives the daemon that
  // was started in it.
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  uint64_t id = 0;
};

TEST_F(ModelUnloadDaemonTest, AnUnloadFromBothChipsGivesTheMemoryBackAndALoadPlacesItAfresh) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  // A session without a model, to read the chips' memory statistics.
  Client observer(daemon->socket_path(), 2, 0, false);
  ASSERT_EQ(observer.status, ZT_SUCCESS);
  const auto before = dram_occupancy(observer);
  ASSERT_EQ(before.size(), 2u);

  auto c = raw();
  ASSERT_EQ(load(c, 0x3, 0x0E1D0001), 0u);
  // Shows that the statistics react to a load at all; without this, the equality after the unload
  // would prove nothing.
  EXPECT_NE(dram_occupancy(observer), before);
  EXPECT_EQ(unload(c, 0x3, 0x0E1D0001), 0u);
  EXPECT_EQ(unloads(), 2u) << daemon->log();
  EXPECT_EQ(dram_occupancy(observer), before);

  ASSERT_EQ(load(c, 0x3, 0x0E1D0001), 0u);
  // Two placements from the first load and two from this one. Had the unload left the model on a
  // chip, that chip would add no line and the count would stay below 4.
  EXPECT_EQ(count_of(daemon->log(), "model load via hif succeeded"), 4u);
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ModelUnloadDaemonTest, OneOfTwoChipsAndAChipAnotherClientStillUses) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  const uint32_t crc = 0x0E1D0002;
  auto c = raw();
  ASSERT_EQ(load(c, 0x3, crc), 0u);
  // From here on the first client holds the model on chip 1 only.
  EXPECT_EQ(unload(c, 0x1, crc), 0u);
  EXPECT_EQ(unloads(), 1u);

  // Another client loads it on both chips: it shares chip 1 with the first.
  Client other(daemon->socket_path(), 2, crc);
  ASSERT_EQ(other.status, ZT_SUCCESS) << daemon->log();
  // The request succeeds for this client, yet the firmware count stays at 1: giving up a share is
  // not an unload while another client still uses the chip.
  EXPECT_EQ(unload(c, 0x2, crc), 0u);
  EXPECT_EQ(unloads(), 1u) << daemon->log();
  for (uint8_t seed = 1; seed <= 4; ++seed) {
    const auto in = input(seed);
    std::vector<uint8_t> out;
    ASSERT_EQ(other.infer_sync(in, out), ZT_SUCCESS) << int{seed};
    EXPECT_EQ(out, expected(in));
  }
}

TEST_F(ModelUnloadDaemonTest, InferencesInFlightAllCompleteBeforeTheFirmwareSeesTheUnload) {
  // Every INFER is answered 0.3 s after it arrives.
  ASSERT_NO_FATAL_FAILURE(start(1, "answers:\n  - {type: 258, action: delay, delay_us: 300000}\n"));
  Client client(daemon->socket_path(), 1, 0x0E1D0003);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  constexpr int kInFlight = 4;
  std::vector<std::vector<uint8_t>> ins;
  // Held by pointer because the address of each ip and op is handed to zt_infer_async; growing the
  // vector moves the pointers and leaves the Blobs where they are.
  std::vector<std::unique_ptr<Blobs>> blobs;
  std::vector<zt_infer_request*> requests;
  for (uint8_t seed = 0; seed < kInFlight; ++seed) {
    ins.push_back(input(seed));
    blobs.push_back(std::make_unique<Blobs>(Kind::payload, client.session, ins.back()));
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_async(client.session, client.group, client.model, &blobs.back()->ip, &blobs.back()->op, 0,
                             &request),
              ZT_SUCCESS);
    requests.push_back(request);
  }
  // All of them are on the device before the unload is asked for.
  ASSERT_TRUE(eventually([&] { return count_of(daemon->log(), "firmware: INFER") == kInFlight; })) << daemon->log();
  // Runs on a thread of its own so that this one can collect the completions while the unload is
  // still pending.
  auto unloaded = std::async(std::launch::async, [&] { return zt_model_unload(client.model); });
  for (size_t i = 0; i < requests.size(); ++i) {
    zt_infer_request* done = nullptr;
    EXPECT_EQ(zt_infer_wait_for_completion(client.session, &requests[i], 1, 20000, &done), ZT_SUCCESS) << i;
    EXPECT_EQ(blobs[i]->outputs(), expected(ins[i])) << i;
    zt_infer_free(requests[i]);
  }
  // get() also joins the thread, so clearing client.model below cannot race with the lambda that
  // reads it. After a successful unload the handle is spent and must not be used again.
  EXPECT_EQ(unloaded.get(), ZT_SUCCESS);
  client.model = nullptr;

  // In the log, every INFER's answer comes before the firmware takes the unload.
  const std::string log = daemon->log();
  const size_t unload_at = log.find("firmware: MODEL_UNLOAD");
  ASSERT_NE(unload_at, std::string::npos) << log;
  // Captures the command id of each INFER the firmware took, which is then used to find the
  // matching answer line.
  const std::regex taken(R"(firmware: INFER cmd_id: (0x[0-9a-f]+))");
  size_t answered = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), taken), end; it != end; ++it) {
    // An answer that is missing fails as well: find() then returns npos, the largest size_t, which
    // is not less than unload_at.
    const size_t answer_at = log.find("cmd_id: " + (*it)[1].str() + " type: 258");
    EXPECT_LT(answer_at, unload_at) << (*it)[1].str();
    ++answered;
  }
  // Guards against the loop passing without a single match, for example after a change to the
  // log's wording.
  EXPECT_EQ(answered, static_cast<size_t>(kInFlight));
}

TEST_F(ModelUnloadDaemonTest, AFirmwareThatRefusesTheUnloadKeepsTheModelAnswering) {
  ASSERT_NO_FATAL_FAILURE(start(1, "answers:\n  - {type: 257, action: negative_status, value: 0xFAB0FAB1}\n"));
  Client client(daemon->socket_path(), 1, 0x0E1D0004);
  ASSERT_EQ(client.status, ZT_SUCCESS) << daemon->log();
  // The handle is not cleared after this failure, since the inference and the second attempt below
  // still use it.
  EXPECT_EQ(zt_model_unload(client.model), ZT_MODEL_UNLOAD_FAILURE);
  const auto in = input(9);
  std::vector<uint8_t> out;
  ASSERT_EQ(client.infer_sync(in, out), ZT_SUCCESS) << daemon->log();
  EXPECT_EQ(out, expected(in));
  // Still the client's: a second attempt is refused by the firmware again, not by the daemon.
  EXPECT_EQ(zt_model_unload(client.model), ZT_MODEL_UNLOAD_FAILURE);
  EXPECT_EQ(unloads(), 2u);
}

TEST_F(ModelUnloadDaemonTest, RejectedRequestsAreAnsweredWithWhy) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  const uint32_t crc = 0x0E1D0005;
  auto c = raw();
  auto stranger = raw();
  // Loaded on chip 0 alone, so that mask 0x2 names an existing chip without the model, while 0x4
  // names a third chip that this daemon does not have.
  ASSERT_EQ(load(c, 0x1, crc), 0u);
  struct Case {
    const char* what;
    tgtest::RawClient* from;
    uint64_t mask;
    uint32_t crc;
    uint32_t status;
  };
  const Case cases[] = {
      {"a model the daemon does not know", &c, 0x1, crc + 1, ZT_MODEL_INVALID_HANDLE},
      {"another client's model", &stranger, 0x1, crc, ZT_MODEL_INVALID_HANDLE},
      {"a chip the model is not on", &c, 0x2, crc, ZT_ENDPOINT_NOT_FOUND},
      {"a mask of no chip", &c, 0x4, crc, ZT_ENDPOINT_NOT_FOUND},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(unload(*k.from, k.mask, k.crc), k.status);
  }
  // None of the four refusals reached the firmware. The valid unload that follows shows that they
  // did not disturb the owner's model either.
  EXPECT_EQ(unloads(), 0u);
  EXPECT_EQ(unload(c, 0x1, crc), 0u);
  EXPECT_EQ(unloads(), 1u);
  EXPECT_EQ(daemon->stop(), 0);
}

// ---- a client process that is killed ----

std::string proc_text(const fs::path& path) {
  // Reads up to end of file instead of asking for the size, because files under /proc report a
  // size of zero. A file that cannot be opened gives an empty string.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string proc_file(pid_t pid, const char* name) { return proc_text("/proc/" + std::to_string(pid) + "/" + name); }

uint64_t resident_kib(pid_t pid) {
  std::smatch m;
  // The text needs a name of its own: the match results point into it and are read after the
  // search. A line "VmRSS:   5120 kB" gives 5120; without such a line the result is 0.
  const std::string status = proc_file(pid, "status");
  return std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)")) ? std::stoull(m[1]) : 0;
}

constexpr uint32_t kOwnCrc = 0x0DEAD001;
constexpr uint32_t kSharedCrc = 0x0DEAD002;
// Shared between the child, which starts this many, and the parent, which waits for as many new
// INFER lines before it kills.
constexpr int kChildInferences = 3;

// This test binary again, running only the child below.
pid_t spawn_child(const std::string& socket, const fs::path& ready, const fs::path& out) {
  // The DISABLED_ prefix keeps the child's test out of normal runs, so it takes both the flag and
  // the exact filter to run it.
  std::vector<std::string> words{"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=DeadClientChild.DISABLED_Run"};
  std::vector<std::string> env{"TG_SOCKET=" + socket, "TG_READY=" + ready.string()};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // These point into the strings of words and env, so they are filled only once both vectors have
  // stopped growing. All of it is built before the fork, since allocating in the child of a
  // multithreaded process could deadlock.
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = out.string();
  // Taken before the fork, because a getppid() in the child could already name another process if
  // the parent had died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers
  // copied from the parent. Each failing step has its own exit code.
  if (pid == 0) {
    if (!zel::testing::end_with_starter(parent)) ::_exit(122);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(120);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  // A failed fork returns -1 here, which the caller's check for a positive pid catches.
  return pid;
}

// The client process: loads its own model and the shared one on both chips,
// registers shared memory, starts inferences, says it is ready and waits to
// be killed.
TEST(DeadClientChild, DISABLED_Run) {
  const char* socket = std::getenv("TG_SOCKET");
  const char* ready = std::getenv("TG_READY");
  // Running this test by hand without the two variables fails here and does not go on to the
  // endless wait.
  ASSERT_TRUE(socket != nullptr && ready != nullptr);
  Client own(socket, 2, kOwnCrc);
  ASSERT_EQ(own.status, ZT_SUCCESS);
  const auto file = model_file(kSharedCrc);
  auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
  std::memcpy(bytes, file.data(), file.size());
  zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_model* shared = nullptr;
  ASSERT_EQ(zt_model_load_from_blob(own.session, own.group, &blob, "shared", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &shared),
            ZT_SUCCESS);
  std::vector<std::unique_ptr<Blobs>> blobs;
  for (uint8_t seed = 0; seed < kChildInferences; ++seed) {
    // Shared memory gives the daemon a mapping and descriptors to clean up, which the parent later
    // looks for. The request handles are neither waited for nor freed, so the work is still open
    // at the kill.
    blobs.push_back(std::make_unique<Blobs>(Kind::shared_memory, own.session, input(seed)));
    ASSERT_TRUE(blobs.back()->ready);
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_async(own.session, own.group, own.model, &blobs.back()->ip, &blobs.back()->op, 0, &request),
              ZT_SUCCESS);
  }
  // The temporary stream closes at the end of this statement. The parent looks only for the file's
  // existence, so it must not be created before all inferences are started.
  std::ofstream(ready) << "ready\n";
  // The test never returns, so no destructor unloads a model or closes the session; the daemon has
  // to notice the death by itself.
  for (;;) ::pause();
}

TEST_F(ModelUnloadDaemonTest, AKilledClientLeavesNothingBehindAndASharedModelKeepsAnswering) {
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory would wait in the sanitizer's quarantine and read as growth.
  const char* options = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=0").c_str(), 1);
#endif
  // Answers to INFER come 1 s late, so that the child's inferences are still in flight when it dies.
  ASSERT_NO_FATAL_FAILURE(start(2, "answers:\n  - {type: 258, action: delay, delay_us: 1000000}\n"));
  // Loads the shared model before any child does and keeps it throughout, so a dying child is
  // never its last user.
  Client keeper(daemon->socket_path(), 2, kSharedCrc);
  ASSERT_EQ(keeper.status, ZT_SUCCESS) << daemon->log();
  auto infers = [&](uint8_t seed) {
    const auto in = input(seed);
    std::vector<uint8_t> out;
    return keeper.infer_sync(in, out) == ZT_SUCCESS && out == expected(in);
  };
  ASSERT_TRUE(infers(1));
  const pid_t pid = daemon->pid();
  // Taken after the keeper's first inference, so that whatever its session opened by then is part
  // of the baseline.
  const size_t baseline = descriptors_of(pid);

  constexpr int kCycles = 5;
  // Index 0 is cycle 1. The last value is compared with index 1, the second cycle, and may exceed
  // it by 16 * 1024 kB: from 200000 kB, up to 216384 kB passes.
  std::vector<uint64_t> resident;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const fs::path ready = dir.path() / ("ready" + std::to_string(cycle));
    // The log also holds INFER lines from the keeper and earlier children. In cycle 1 this is 1,
    // from infers(1), so the wait below ends at 4 or more.
    const size_t inferences_before = count_of(daemon->log(), "firmware: INFER");
    const pid_t child = spawn_child(daemon->socket_path(), ready, dir.path() / ("child" + std::to_string(cycle)));
    ASSERT_GT(child, 0);
    // The result is kept and asserted only after the kill and the waitpid, so a child that never
    // got ready is not left running or as a zombie.
    const bool started = eventually([&] {
      return fs::exists(ready) && count_of(daemon->log(), "firmware: INFER") >= inferences_before + kChildInferences;
    });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << proc_text(dir.path() / ("child" + std::to_string(cycle)));

    // Its own model leaves both chips; the shared one stays for the keeper.
    EXPECT_TRUE(eventually([&] {
      return count_of(daemon->log(), "removed entry from device manager model map crc:") ==
             static_cast<size_t>(cycle);
    })) << daemon->log();
    // The child's own model is on two chips, so cycle 3 expects 6. A higher count would mean that
    // the shared model was unloaded too.
    EXPECT_EQ(unloads(), static_cast<size_t>(2 * cycle));
    // Its buffers are unregistered and every descriptor it brought is closed.
    EXPECT_TRUE(eventually([&] {
      // Both conditions are needed, because a mapping stays in place after its descriptor is
      // closed. Comparing with the one baseline in every cycle makes even a single leaked
      // descriptor show.
      return descriptors_of(pid) == baseline && proc_file(pid, "maps").find("memfd:e2e-shm") == std::string::npos;
    })) << descriptors_of(pid) << " descriptors, " << baseline << " before";
    EXPECT_TRUE(infers(static_cast<uint8_t>(10 + cycle)));
    resident.push_back(resident_kib(pid));
  }
  const std::string log = daemon->log();
  EXPECT_EQ(count_of(log, "client got disconnected"), static_cast<size_t>(kCycles));
  // Each dead client had flows in flight, and they were aborted.
  const std::regex in_flight(R"(items in flow map: [1-9])");
  // Counts the log lines with a nonzero number of flows, one for each killed client; a client that
  // died idle would leave the total below kCycles.
  EXPECT_EQ(static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), in_flight),
                                              std::sregex_iterator())),
            static_cast<size_t>(kCycles));
  // Memory stays flat once the first cycles have warmed the allocator up.
  EXPECT_LE(resident.back(), resident[1] + 16 * 1024) << resident[1] << " kB then " << resident.back() << " kB";
}

}  // namespace
