// SampleModelrun as a program: its menu, its ways out and its views against
// tensorgate_emulated on the sample's built-in 127.0.0.1:5000. Every test
// process runs in a network namespace of its own, so that port is free for
// it alone; where none can be made the tests skip.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "FakeProxy.hpp"
#include "ProxyAnswers.hpp"
#include "SampleViews.hpp"
#include "TempDir.hpp"

namespace {

// Set by main before the tests run and read in the fixture's SetUp. The plain TEST cases ignore it
// because they need no port.
bool g_private_network = false;

// A network namespace with its loopback up.
bool enter_private_network() {
  // Fails where the process lacks the privilege, which leads to skipped tests rather than failed
  // ones. Child processes inherit the namespace, so daemon and sample meet on the same loopback.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Zeroed first: the copy below writes at most IFNAMSIZ - 1 bytes, and the last one stays the
  // terminator.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sample as a child process with the given arguments, its standard
// input read from a file of the given text (then its end).
class Sample {
 public:
  // Starts the child and returns at once; the caller then uses wait() or wait_for_output(). The
  // arguments are taken by value because execv wants writable strings, and their own first element
  // becomes the program path.
  explicit Sample(const std::string& input, std::vector<std::string> args = {}) {
    const std::string in = (io_ / "in").string(), out = (io_ / "out").string(), err = (io_ / "err").string();
    // The temporary stream is closed at the end of this statement, so the whole input is on disk
    // before the child opens it.
    std::ofstream(in) << input;
    args.insert(args.begin(), SAMPLE_MODELRUN);
    // Holds pointers into args, so args must not change from here to the execv. The array is built
    // before the fork, which leaves the child only system calls to make.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in_fd = ::open(in.c_str(), O_RDONLY);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 120 and 121 mark a child that could not open its files or start the program, apart from
      // the sample's own 0, 1 and 255. _exit keeps the child from flushing buffers copied from the
      // test process.
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(120);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execv(SAMPLE_MODELRUN, argv.data());
      ::_exit(121);
    }
  }
  // Runs before io_ is destroyed, so the child is gone before its directory object is.
  ~Sample() { stop(); }

  // Reads the file anew on each call, so the output of a running child can be followed.
  std::string out() const { return zel::testing::read_whole_file(io_ / "out"); }
  std::string err() const { return zel::testing::read_whole_file(io_ / "err"); }

  // The exit status, or -1 when it still runs after the hang guard.
  int wait(std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Polls without blocking so that the deadline holds even if the child hangs.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process; -1 stops stop() from signalling
        // it.
        pid_ = -1;
        // A death by signal maps to 128 plus its number, so SIGKILL gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is left running here; stop() or the destructor ends it.
    return -1;
  }

  // Waits until the output holds every text (false after the hang guard).
  bool wait_for_output(const std::vector<std::string>& texts, std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = out();
      bool all = true;
      // All texts must be present in the same reading of the file, in whatever order they came.
      for (const auto& t : texts) all = all && has(text, t);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    // Makes a second call, or one after a successful wait(), do nothing. Otherwise the blocking
    // waitpid below ensures that the child writes no more, so checks for absent text are
    // conclusive afterwards.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Holds the files in, out and err, which stay readable after the child has ended.
  zel::testing::TempDir io_;
  pid_t pid_ = -1;
};

// Must match print_menu() character for character, as tests count its occurrences. The single %
// here is what printf makes of the %% there.
const char* const kMenu =
    "\nPress 1  to print % NPU Utilization continuously\n"
    "Press 2  to print Device info\n"
    "Press 3  to print DRAM info\n"
    "Press 4  to print NPU Temperature\n"
    "Press 5  to print NPU Temperature continuously\n"
    "Press 6  to print Utilization, Temperature, DRAM continuously\n"
    "Press 7  to print NPU state\n"
    "Press 0  to exit\n"
    "Select Options : ";

class SampleModelrun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!g_private_network) GTEST_SKIP() << "no network namespace of our own: 127.0.0.1:5000 may be taken";
  }

  void start_daemon(int chips) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    // The sample's built-in port, so that a Sample without arguments finds this daemon.
    daemon->fixed_tcp_port = 5000;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  // Declared before the daemon and thus destroyed after it, since the daemon was given this path.
  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

TEST(SampleFormats, SizesAndStateNames) {
  using tvx::wox::samples::format_size;
  EXPECT_EQ(format_size(1073741824), "1.000 GB");
  EXPECT_EQ(format_size(1536), "1.500 KB");
  EXPECT_EQ(format_size(512), "512 B");
  // 3u << 20 is 3145728 bytes, exactly three times 1048576.
  EXPECT_EQ(format_size(3u << 20), "3.000 MB");
  // One below the first threshold, so still printed as bytes.
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(0), "0 B");
  using tvx::wox::samples::state_name;
  EXPECT_STREQ(state_name(1), "ZT_ENDPOINT_STATE_IDLE");
  EXPECT_STREQ(state_name(4), "ZT_ENDPOINT_STATE_ACTIVE_BOOSTED");
  EXPECT_STREQ(state_name(5), "ZT_ENDPOINT_STATE_THERMAL_INACTIVE");
  // 9 and -1 lie just outside the table on either side.
  EXPECT_STREQ(state_name(9), "Unknown State");
  EXPECT_STREQ(state_name(-1), "Unknown State");
}

TEST_F(SampleModelrun, NoListenerPrintsTheAddressWaitsForAKeyAndEnds255) {
  // Two keys given: the sample reads one and leaves the other.
  Sample sample("kx");
  // The sample's main returns -1, of which the exit status keeps the low eight bits, 255. A
  // timeout would show as the helper's own -1 instead.
  EXPECT_EQ(sample.wait(), 255);
  EXPECT_TRUE(has(sample.out(), "##### SampleModelrun started ########\n\n")) << sample.out();
  EXPECT_TRUE(has(sample.out(), "Failed to connect to proxy via tcp_ipv4 127.0.0.1:5000 \n")) << sample.out();
  EXPECT_FALSE(has(sample.out(), "Select Options"));
}

// "12" has two characters and so becomes no key, "0" lies below '1' and "x" above '7', and the
// empty text is the end of input at once. That last one also passes the final wait for a key,
// since getchar returns at the end of the file.
TEST_F(SampleModelrun, WordsOtherThanAViewAndTheEndOfInputExit) {
  start_daemon(1);
  // Each input ends the menu; "k" is the key the sample waits for at the end.
  for (const std::string input : {"12\nk", "0\nk", "x\nk", ""}) {
    Sample sample(input);
    EXPECT_EQ(sample.wait(), 0) << input;
    const std::string out = sample.out();
    EXPECT_TRUE(has(out, "Found endpoints: count=1 \n ")) << out;
    // Exactly one menu shows that the input left the loop instead of starting a view and coming
    // back.
    EXPECT_EQ(occurrences(out, kMenu), 1u) << input << "\n" << out;
    // The line break after the prompt is printed by the sample; input from a file is not echoed.
    EXPECT_TRUE(has(out, "Select Options : \nExiting ...\n")) << input << "\n" << out;
    EXPECT_FALSE(has(out, "NPU Utilization    : ")) << input;
  }
}

TEST_F(SampleModelrun, EnterStartsTheUtilizationView) {
  start_daemon(1);
  // A lone line break reaches the menu as an empty line, which counts as "1".
  Sample sample("\n");
  // Reports come once a second; the view never ends by itself.
  EXPECT_TRUE(sample.wait_for_output({"NPU Utilization    : "})) << sample.out();
  // The view's flag is never cleared, so the child has to be killed, and the farewell line must
  // then be missing.
  sample.stop();
  EXPECT_FALSE(has(sample.out(), "Exiting ..."));
  EXPECT_FALSE(has(sample.out(), "[WARN] NPU Busyness API not working")) << sample.out();
}

TEST_F(SampleModelrun, OneShotViewsShowTheFirstEndpoint) {
  start_daemon(2);
  // Each view returns to the menu, "0" leaves it and "k" answers the final wait.
  Sample sample("2\n3\n4\n7\n0\nk");
  EXPECT_EQ(sample.wait(), 0);
  const std::string out = sample.out();
  EXPECT_TRUE(has(out, "Found endpoints: count=2 \n ")) << out;
  EXPECT_EQ(occurrences(out, "######################### Zel Device Details ######################### \n"), 1u) << out;
  EXPECT_TRUE(has(out, "Chip id                         : ")) << out;
  EXPECT_TRUE(has(out, "zt dram vendor name             : ")) << out;
  EXPECT_TRUE(has(out, "######################### Dram Statistics ######################### \n")) << out;
  EXPECT_TRUE(has(out, "ep_total_dram_size               :  ")) << out;
  EXPECT_TRUE(has(out, "ep_total_tensor_occupancy_size   :  ")) << out;
  EXPECT_TRUE(has(out, "######################### Endpoint Statistics ######################### \n")) << out;
  EXPECT_TRUE(has(out, "Endpoint[0], Temperature        : ")) << out;
  EXPECT_TRUE(has(out, "Endpoint[0], Active model count : 0 \n")) << out;
  // Two endpoints are listed, but the one-shot views are handed just the first.
  EXPECT_FALSE(has(out, "Endpoint[1]")) << out;
  EXPECT_TRUE(has(out, "\nstate ")) << out;
  EXPECT_TRUE(has(out, " ZT_ENDPOINT_STATE_")) << out;
  EXPECT_FALSE(has(out, "Failed")) << out;
  EXPECT_EQ(sample.err().find("API call Failed!"), std::string::npos);
  // One menu before each of the four views and one more before the "0".
  EXPECT_EQ(occurrences(out, kMenu), 5u);
  EXPECT_TRUE(has(out, "Exiting ...\n"));
}

TEST_F(SampleModelrun, CombinedViewShowsTheDramOfEveryEndpoint) {
  start_daemon(2);
  Sample sample("6\n");
  // Three threads print at once, so the order is open. The DRAM view walks the whole list and must
  // reach endpoint 1.
  EXPECT_TRUE(sample.wait_for_output({"Endpoint[0] Total free DRAM            :  ",
                                      "Endpoint[1] Total free DRAM            :  ",
                                      "Endpoint[1] Total Model Occupied DRAM  :  ",
                                      "Endpoint[0], Temperature : ", "NPU Utilization    : "}))
      << sample.out();
  sample.stop();
  // The temperature view gets the first endpoint alone. The comma tells its lines from the DRAM
  // lines, which have a space after the bracket.
  EXPECT_FALSE(has(sample.out(), "Endpoint[1], Temperature"));
}

TEST_F(SampleModelrun, FailingQueriesArePrintedAndTheViewsGoOn) {
  // A proxy on the sample's port that lists one endpoint and refuses every
  // query of the views.
  using zel::testing::FakeConnection;
  using zel::testing::FakeFrame;
  using zel::testing::FakeProxy;
  constexpr uint32_t kRefused = ZT_ENDPOINT_NOT_AVAILABLE;
  auto proxy = FakeProxy::listen_tcp(5000);
  // The listing's payload is a single record, since the sample gives up on an empty list before it
  // shows a menu.
  const auto list = zel::testing::record_bytes(
      std::vector<proxy_resp_ep_list_payload>{zel::testing::endpoint_list_record({})});
  // The list is captured by value, so the handler owns the bytes it sends for as long as it lives.
  proxy->set_handler([list](FakeConnection& connection, FakeFrame& frame) {
    // The version check has to succeed, or the session would fail and no view would ever run.
    if (frame.header.req_type == PROXY_REQ_CLIENT_VERSION_VALIDATE) {
      connection.respond(frame.header, ZT_SUCCESS);
    } else if (frame.header.req_type == PROXY_REQ_EP_LIST) {
      proxy_resp response = FakeProxy::response_for(frame.header, ZT_SUCCESS, list.size());
      // Has to agree with the one record in the payload.
      response.args.ep.ep_count = 1;
      connection.send_response(response, list.data(), list.size());
    } else {
      connection.respond(frame.header, kRefused);
    }
  });
  // 3, 4 and 7 once, then the utilisation view on a busyness call that fails.
  Sample sample("3\n4\n7\n1\n");
  // Takes over a second to appear, because the monitor reports only after its first window.
  // Earlier output is complete by then, as the other three views ran before it.
  EXPECT_TRUE(sample.wait_for_output({"[WARN] NPU Busyness API not working\n\n"})) << sample.out();
  sample.stop();
  const std::string out = sample.out();
  EXPECT_TRUE(has(out, "Failed to get dram statistics, error:")) << out;
  // The free that follows gets the null records.
  EXPECT_TRUE(has(out, "Failed to free dram statistics, error:202 \n")) << out;
  EXPECT_TRUE(has(out, "Failed to get statistics, error:")) << out;
  EXPECT_FALSE(has(out, "Dram Statistics"));
  // The state view reports its failure on standard error, the other views on standard output; the
  // next check holds the two apart.
  EXPECT_TRUE(has(sample.err(), "API call Failed!\n")) << sample.err();
  EXPECT_FALSE(has(out, "API call Failed!"));
}

TEST_F(SampleModelrun, FailedListingPrintsTheStatusWaitsForAKeyAndEnds255) {
  using zel::testing::FakeConnection;
  using zel::testing::FakeFrame;
  using zel::testing::FakeProxy;
  auto proxy = FakeProxy::listen_tcp(5000);
  proxy->set_handler([](FakeConnection& connection, FakeFrame& frame) {
    // Accepting the version check lets the connection succeed, so the run gets as far as the
    // listing and fails there.
    connection.respond(frame.header, frame.header.req_type == PROXY_REQ_CLIENT_VERSION_VALIDATE
                                         ? static_cast<uint32_t>(ZT_SUCCESS)
                                         : static_cast<uint32_t>(ZT_ENDPOINT_NOT_AVAILABLE));
  });
  Sample sample("k");
  EXPECT_EQ(sample.wait(), 255);
  EXPECT_TRUE(has(sample.out(), "Failed to get zt_endpoint list, API status 0x=")) << sample.out();
  EXPECT_FALSE(has(sample.out(), "Select Options"));
}

TEST_F(SampleModelrun, TheProxyNamedOnTheCommandLineIsTheOneUsed) {
  // With two endpoints the listing shows count=2, while the device view still prints a single
  // block for the first.
  start_daemon(2);
  // The Unix socket, then the daemon's own TCP port, in place of 5000.
  for (const std::string& address : {daemon->socket_path(), "127.0.0.1:" + std::to_string(daemon->tcp_port())}) {
    SCOPED_TRACE(address);
    // The address picks the connection by its form: a '/' makes it a socket path, otherwise the
    // part after the last colon is the port.
    Sample sample("2\n0\nk", {address});
    EXPECT_EQ(sample.wait(), 0) << sample.out() << sample.err();
    EXPECT_TRUE(has(sample.out(), "Found endpoints: count=2 \n ")) << sample.out();
    EXPECT_EQ(occurrences(sample.out(), "Zel Device Details"), 1u) << sample.out();
    EXPECT_TRUE(has(sample.out(), "Exiting ...\n")) << sample.out();
  }
  // With the daemon stopped the same path has no listener, which leads to the message of the Unix
  // socket branch and, after the key, to 255.
  daemon->stop();
  Sample gone("k", {daemon->socket_path()});
  EXPECT_EQ(gone.wait(), 255);
  EXPECT_TRUE(has(gone.out(), "zt_session_create_via_unix_socket API status 0x=")) << gone.out();
}

// Words that are no proxy address end the sample before it connects.
TEST(SampleArguments, HelpAndWordsThatAreNoAddress) {
  // Stops before the default address that the real line goes on with; the comparison is by
  // substring. The program name is the path that Sample passes as the first argument.
  const std::string usage = std::string("usage: ") + SAMPLE_MODELRUN + " [socket path | host:port]";
  // The addresses cover the separate grounds for refusal: "proxy" has no colon and so no port, 0
  // and 65536 lie just outside 1 to 65535, and ":5000" has no host. 65536 has five digits, so it
  // passes the length test and fails on its value.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"--socket"}, 1, "", ": unknown option\n" + usage},
      {{"a.sock", "b.sock"}, 1, "", ": one proxy address at most\n" + usage},
      {{"proxy"}, 1, "", ": \"proxy\" is neither a socket path nor host:port\n" + usage},
      {{"127.0.0.1:0"}, 1, "", ": \"127.0.0.1:0\" is neither a socket path nor host:port"},
      {{"127.0.0.1:65536"}, 1, "", ": \"127.0.0.1:65536\" is neither a socket path nor host:port"},
      {{":5000"}, 1, "", ": \":5000\" is neither a socket path nor host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Needs no private network, because these runs end before connecting. They do not wait for a
    // key either, so the "k" stays unread.
    Sample sample("k", c.args);
    EXPECT_EQ(sample.wait(), c.status);
    EXPECT_TRUE(has(sample.out(), c.out)) << sample.out();
    EXPECT_TRUE(has(sample.err(), c.err)) << sample.err();
    // The banner is printed after the arguments are checked and before the connection, so its
    // absence shows that the run stopped in between.
    EXPECT_FALSE(has(sample.out(), "SampleModelrun started")) << sample.out();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Done before any test starts a process, so that daemons and samples are all born inside the new
  // namespace.
  g_private_network = enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
