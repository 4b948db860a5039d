// The real tensorgate with the normal client and no devices, spoken to over
// plain sockets: immediate answers, shared-memory registration with memfds,
// the access rules for root, for another user and over TCP, and the end of a
// connection.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RawProxyClient.hpp"
#include "common/zt_status_code.h"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tgtest::RawClient;
using tgtest::make_request;

// Runs the real binary as a child process in its own directory, with its output going to
// daemon.log. The tests learn what it did from that log, its sockets and its exit status.
class Daemon {
 public:
  explicit Daemon(fs::path dir) : dir_(std::move(dir)) {}
  ~Daemon() { stop(); }

  std::string socket_path() const { return (dir_ / "proxy.sock").string(); }
  // Stays 0 until start() has read the real port from the log.
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Reads the whole file afresh at each call, so a caller that polls sees what the daemon has
  // added since. A log that cannot be opened gives an empty string.
  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Writes the configuration, starts the child and waits up to 30 seconds until both sockets are
  // there. False means that the child ended early or never got ready; log() then tells why.
  bool start() {
    // World-accessible so that a peer that dropped to another user can connect.
    fs::permissions(dir_, fs::perms(0755));
    const auto config = dir_ / "tensorgate.yaml";
    // Port 0 lets the system choose a free one, so that daemons running side by side do not
    // collide. The daemon has to stay up without devices, as these tests run with none.
    std::ofstream(config) << "logger:\n  sink_type: console\n  default_log_level: INFO\n"
                          << "proxy:\n  interface_socket_file: [\"" << socket_path()
                          << "\"]\n  interface_ip_address: [\"127.0.0.1\"]\n  interface_port: [0]\n"
                          << "  exit_on_no_device: false\n";
    const std::string log_path = (dir_ / "daemon.log").string();
    const std::string pid_env = "TENSORGATE_PID_FILE=" + (dir_ / "tensorgate.pid").string();
    const std::string bin = TENSORGATE_BINARY;
    const std::string cfg = config.string();
    const std::string cwd = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // From here to the exec this is the child. It leaves with _exit, so that the handlers and
      // buffered output copied from the test process are not run or flushed twice. Status 120
      // means no log or directory, 121 a failed exec.
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::setenv("TENSORGATE_PID_FILE", pid_env.substr(pid_env.find('=') + 1).c_str(), 1);
      const char* argv[] = {bin.c_str(), "-c", cfg.c_str(), nullptr};
      ::execv(bin.c_str(), const_cast<char* const*>(argv));
      ::_exit(121);
    }
    // With port 0 in the configuration, this log line is the only place where the test learns the
    // chosen port.
    const std::regex tcp_line(R"(listening on 127\.0\.0\.1:(\d+))");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A child that has already ended will never listen, so there is no point in waiting out the
      // deadline.
      if (exited()) return false;
      const std::string text = log();
      std::smatch m;
      // The socket file and the TCP line may appear in either order, so both are required before a
      // test may connect.
      if (fs::exists(socket_path()) && std::regex_search(text, m, tcp_line)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        // Connecting to a Unix socket needs write permission on its file, which a peer running as
        // nobody would otherwise lack.
        fs::permissions(socket_path(), fs::perms(0777));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Collects the child without blocking and keeps its status. A normal exit gives its own code, a
  // signal 128 plus its number: SIGKILL, 9, would give 137.
  bool exited() {
    // A child can be waited for only once. Without this flag a second waitpid would fail and the
    // ended daemon would look as if it were still running.
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  bool wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Asked once more, so that an exit right at the deadline still counts.
    return exited();
  }
  int status() const { return status_; }

  // The daemon writes its log in its own time, often after the client has its answer, so a single
  // look could come too early.
  bool log_eventually(const std::string& text, std::chrono::seconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Asks with SIGINT first and forces the end after 10 seconds, so no test leaves a daemon behind.
  // It may be called again, or after the daemon has ended by itself.
  void stop() {
    // pid_ is -1 before start() and after a failed fork, and kill() with -1 would signal every
    // process the user may reach. A collected child is skipped too, as its number may belong to
    // another process by now.
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGINT);
    if (!wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool reaped_ = false;
  // Remains -1 until exited() has collected the child; the forced end in stop() does not fill it
  // in.
  int status_ = -1;
};

// Each test gets a fixture of its own, and with it a fresh directory and a fresh daemon, so
// buffers, log lines and descriptor counts do not leak from one test into another.
class ConnectedClientDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.log(); }

  RawClient unix_client() {
    RawClient c = RawClient::connect_unix(daemon.socket_path());
    // An EXPECT, because the fatal ASSERT form returns without a value and cannot be used in a
    // function that returns a client.
    EXPECT_TRUE(c.connected());
    return c;
  }

  // Registers a memfd region; answers the response.
  std::optional<tgtest::Response> register_memfd(RawClient& c, uint64_t req_id, size_t file_size, uint64_t size) {
    // file_size and size are separate so that a caller can announce a region larger than the file
    // behind it.
    const int fd = ::memfd_create("shm", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) return std::nullopt;
    proxy_req req = make_request(req_id, PROXY_REQ_CLIENT_REGSHM, 16, 1);
    // For a registration this field carries the size of the region, not an endpoint.
    req.ep_id = size;
    // The descriptor travels in a record after the request. Our copy can be closed afterwards,
    // since a descriptor passed over a Unix socket keeps the open file alive by itself.
    const bool sent = c.send_request(req) && c.send_record({fd}, 0, size);
    ::close(fd);
    if (!sent) return std::nullopt;
    return c.read_response();
  }

  // Declared before the daemon, which uses its path when constructed. Members are destroyed in
  // reverse order, so the daemon is stopped before its directory goes.
  zel::testing::TempDir dir;
  Daemon daemon{dir.path()};
};

TEST_F(ConnectedClientDaemonTest, ImmediateAnswers) {
  RawClient c = unix_client();
  proxy_req version = make_request(1, PROXY_REQ_VERSION_GET);
  proxy_req reg = make_request(2, PROXY_REQ_CLIENT_REGISTER);
  reg.ep_id = 0x0102030405060708ULL;
  proxy_req refcnt = make_request(3, PROXY_REQ_MODEL_REFCNT);
  const std::vector<uint8_t> bytes = tgtest::pattern(5);
  proxy_req echo = make_request(4, PROXY_REQ_UTILS_ECHO, bytes.size());
  echo.ep_id = 0xabcdef;
  // All four requests leave before the first answer is read, so the loop below also checks that
  // the answers come back in the order of the requests.
  ASSERT_TRUE(c.send_request(version) && c.send_request(reg) && c.send_request(refcnt) &&
              c.send_request(echo, bytes));
  std::vector<tgtest::Response> answers;
  for (int i = 0; i < 4; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    answers.push_back(*r);
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].header.vermagic, vermagic);
    EXPECT_EQ(answers[i].header.resp_id, i + 1);
    EXPECT_EQ(answers[i].header.status, 0u);
    EXPECT_EQ(answers[i].header.resp_ret_type, 2);
    EXPECT_EQ(answers[i].header.echo_tag, 0xff);
  }
  EXPECT_EQ(answers[0].header.args.echo.msg, vermagic);
  EXPECT_EQ(answers[1].header.args.echo.msg, 0x0102030405060708ULL);
  // The reference count comes back in the buf_id field; 1 is the registration just made by the
  // request before.
  EXPECT_EQ(answers[2].header.args.shm.buf_id, 1u);
  EXPECT_EQ(answers[3].header.args.echo.msg, 0xabcdefu);
  EXPECT_EQ(answers[3].payload, bytes);

  // Not implemented: no answer; the connection still serves.
  ASSERT_TRUE(c.send_request(make_request(5, PROXY_REQ_LOOPBACK)));
  // Silence can only be shown by waiting. The close request that follows then proves that the
  // connection still reads requests.
  EXPECT_TRUE(c.stays_silent(300ms));
  // Close: no answer, the daemon ends the connection.
  ASSERT_TRUE(c.send_request(make_request(6, PROXY_REQ_CLIENT_CLOSE)));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(daemon.log_eventually("~ConnectedClient executed"));
}

TEST_F(ConnectedClientDaemonTest, SharedMemoryUpToTheLimit) {
  RawClient c = unix_client();
  for (uint32_t i = 0; i < 128; ++i) {
    auto r = register_memfd(c, 100 + i, 4096, 4096);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->header.status, 0u) << i;
    // Ids are handed out from the top: the first registration gets 127, the last one 0.
    ASSERT_EQ(r->header.args.shm.buf_id, 127 - i);
  }
  // All 128 ids are taken, so this one fails, and its answer carries 128, one past the highest
  // valid id.
  auto past = register_memfd(c, 300, 4096, 4096);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->header.status, static_cast<uint32_t>(ZT_INFER_INVALID_SHM_BUFFERS));
  EXPECT_EQ(past->header.args.shm.buf_id, 128u);

  proxy_req unreg = make_request(301, PROXY_REQ_CLIENT_UNREGSHM);
  // For an unregistration this field carries the id of the buffer to release.
  unreg.ep_id = 5;
  ASSERT_TRUE(c.send_request(unreg));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, 0u);
  EXPECT_EQ(r->header.resp_type, PROXY_REQ_CLIENT_UNREGSHM);
  // The same id a second time: it is free now, so the request has to fail and must not release
  // anything again.
  ASSERT_TRUE(c.send_request(unreg));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_INFER_INVALID_SHM_BUFFERS));
  auto again = register_memfd(c, 302, 4096, 4096);
  ASSERT_TRUE(again);
  // 5 is the only free id at this point, so the new buffer must get it back.
  EXPECT_EQ(again->header.args.shm.buf_id, 5u);

  // A region past the end of its file is refused without harm.
  auto bad = register_memfd(c, 303, 4096, 1 << 20);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->header.status, static_cast<uint32_t>(ZT_INFER_INVALID_SHM_BUFFERS));

  // A registration without a descriptor is answered too.
  ASSERT_TRUE(c.send_request(make_request(304, PROXY_REQ_CLIENT_REGSHM)));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_INFER_INVALID_SHM_BUFFERS));

  // Going away releases every idle buffer.
  c.close();
  EXPECT_TRUE(daemon.log_eventually("~ConnectedClient executed"));
  // Read only after the line that ends the connection has been seen, so that the clean-up had its
  // chance to log.
  const std::string log = daemon.log();
  size_t released = 0;
  for (size_t at = 0; (at = log.find("shm buffer unregister successfully", at)) != std::string::npos; ++at) ++released;
  EXPECT_EQ(released, 129u);  // one by request, 128 at clean-up
  EXPECT_FALSE(daemon.exited());
}

// Runs `body` in a forked child and answers the status it gives, or -3
// when the child gave none.
int32_t status_from_child(const std::function<int32_t()>& body) {
  // Giving up root cannot be undone within a process, so the body runs in a child and the test
  // process keeps its rights. The status comes through a pipe because an exit code holds only 8
  // bits. -2 means that there was no pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int32_t status = body();
    (void)!::write(pipe_fds[1], &status, sizeof(status));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int32_t status = -3;
  // The parent has closed its own writing end, so a child that dies before writing yields end of
  // file here. With that end still open the read would block for ever.
  if (::read(pipe_fds[0], &status, sizeof(status)) != sizeof(status)) status = -3;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return status;
}

// Sends `req` and `payload` from a child that dropped to nobody, runs
// `after_send` there, and answers the status, or -1. With `groups` the child
// holds exactly those supplementary groups, else it keeps ours.
int status_as_nobody(const std::string& socket_path, const proxy_req& req, const std::vector<uint8_t>& payload = {},
                     const std::function<void()>& after_send = {}, const std::vector<gid_t>* groups = nullptr) {
  // Looked up while still in the parent; the child works on its copy of the entry. -2 tells that
  // the system has no such user.
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return -2;
  return status_from_child([&]() -> int32_t {
    int32_t status = -1;
    // The order matters: groups first, then the group, then the user. Once setuid has given up
    // root, the other two calls would be refused.
    const bool grouped = groups == nullptr || ::setgroups(groups->size(), groups->data()) == 0;
    if (grouped && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
      RawClient c = RawClient::connect_unix(socket_path);
      if (c.connected() && c.send_request(req, payload)) {
        // Runs in the child, after the request has left and before the answer is read, which is
        // the moment a test needs to change something under the daemon.
        if (after_send) after_send();
        if (auto r = c.read_response(5s)) status = static_cast<int32_t>(r->header.status);
      }
    }
    return status;
  });
}

TEST_F(ConnectedClientDaemonTest, PrivilegedRequestsFromOtherUsersAndTcpAreRefused) {
  proxy_req kill = make_request(1, PROXY_REQ_KILL_PROXY);
  proxy_req regread = make_request(2, PROXY_REQ_QUARLO_REGREAD);
  proxy_req thermal = make_request(3, PROXY_REQ_EP_STATS);
  thermal.flag = 1;
  std::string path = (dir.path() / "model.bin").string();
  std::ofstream(path) << "not a model";
  const std::vector<uint8_t> path_bytes(path.begin(), path.end());
  // The path has no closing zero here. Over the Unix socket that alone is answered
  // ZT_INVALID_VALUE, so the refusal expected below shows that the peer is judged before its
  // payload.
  proxy_req load = make_request(4, 65, path_bytes.size());

  // A TCP connection carries no user identity as a Unix socket does, so such a peer counts as
  // unprivileged even when root is behind it.
  RawClient tcp = RawClient::connect_tcp(daemon.port());
  ASSERT_TRUE(tcp.connected());
  for (const proxy_req& req : {kill, regread, thermal}) {
    ASSERT_TRUE(tcp.send_request(req));
    auto r = tcp.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_OPERATION_NOT_PERMITTED)) << req.req_type;
  }
  ASSERT_TRUE(tcp.send_request(load, path_bytes));
  auto r = tcp.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_OPERATION_NOT_PERMITTED));
  EXPECT_TRUE(daemon.log_eventually("peer=tcp"));

  // Only root can become another user, so the rest is left out for an ordinary account.
  if (::geteuid() == 0) {
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), kill), ZT_OPERATION_NOT_PERMITTED);
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), regread), ZT_OPERATION_NOT_PERMITTED);
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), thermal), ZT_OPERATION_NOT_PERMITTED);
    EXPECT_TRUE(daemon.log_eventually("uid=" + std::to_string(::getpwnam("nobody")->pw_uid)));
  } else {
    std::cout << "[ SKIPPED  ] the other-user part needs root\n";
  }
  // Several kill requests have been refused by now; a daemon that obeyed one of them would be
  // gone.
  EXPECT_FALSE(daemon.exited());

  // Root (or the daemon's own user) may stop it.
  RawClient c = unix_client();
  ASSERT_TRUE(c.send_request(kill));
  // No answer is read for the kill; the proof is that the process ends by itself. Status 0 below
  // means a normal exit, since an end by signal would give 128 or more.
  ASSERT_TRUE(daemon.wait_exit(10s)) << daemon.log();
  EXPECT_EQ(daemon.status(), 0);
}

// Counts the entries of /proc/<pid>/fd. The descriptor that the listing itself needs belongs to
// the test process and so does not show up in the daemon's number.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) ++n;
  return n;
}

TEST_F(ConnectedClientDaemonTest, DescriptorsOnACodeThatMayNotCarryThemAreRefusedAndClosed) {
  RawClient c = unix_client();
  // The version exchange answers, so the daemon's own descriptors have settled.
  ASSERT_TRUE(c.send_request(make_request(1, PROXY_REQ_VERSION_GET)));
  ASSERT_TRUE(c.read_response());
  // Taken with the client already connected, so its socket is part of the number and only leaked
  // descriptors can raise it later.
  const size_t before = open_descriptors(daemon.pid());
  uint64_t id = 10;
  for (uint16_t code : {PROXY_REQ_INFER, PROXY_REQ_LLM_TOKEN_GEN, PROXY_REQ_MODEL_LOAD, PROXY_REQ_EP_LIST}) {
    SCOPED_TRACE(code);
    const int fd = ::memfd_create("input", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    // The record itself is sound, 64 bytes of a 4096-byte file, so the refusal can only come from
    // the request code.
    ASSERT_TRUE(c.send_request(make_request(++id, code, 16, 1)) && c.send_record({fd}, 0, 64));
    ::close(fd);
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // A matching id shows that the daemon consumed the record with its request and did not take it
    // for the start of the next one.
    EXPECT_EQ(r->header.resp_id, id);
    EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_INVALID_VALUE));
  }
  // Each descriptor was closed once, when refused, and none is kept.
  EXPECT_EQ(open_descriptors(daemon.pid()), before);
  ASSERT_TRUE(c.send_request(make_request(99, PROXY_REQ_VERSION_GET)));
  EXPECT_TRUE(c.read_response());
  EXPECT_FALSE(daemon.exited());
}

TEST_F(ConnectedClientDaemonTest, VersionExchangeIsAnswered) {
  RawClient c = unix_client();
  const std::vector<uint8_t> version{1, 3, 2, 0};
  ASSERT_TRUE(c.send_request(make_request(1, PROXY_REQ_CLIENT_VERSION_VALIDATE, 4), version));
  auto r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, 0u);
  // The same version cut to three bytes: the length alone must be enough to refuse it.
  ASSERT_TRUE(c.send_request(make_request(2, PROXY_REQ_CLIENT_VERSION_VALIDATE, 3), {1, 3, 2}));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_INVALID_VALUE));
  ASSERT_TRUE(c.send_request(make_request(3, PROXY_REQ_SUPPORTED_VERSIONS)));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.size(), 249u);
  ASSERT_TRUE(c.send_request(make_request(4, PROXY_REQ_CURRENT_VERSIONS, 4), version));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.size(), 1u + 3 * 8);
  // A daemon without devices lists none.
  ASSERT_TRUE(c.send_request(make_request(5, PROXY_REQ_EP_LIST)));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_AVAILABLE));
  EXPECT_TRUE(r->payload.empty());
  // LLM settings for a model the daemon does not hold end in their flow's init.
  ASSERT_TRUE(c.send_request(make_request(PROXY_REQ_LLM_CFG_PARAM, PROXY_REQ_LLM_CFG_PARAM)));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_INFER_MODEL_NOT_FOUND));
  // An inference of a model the daemon does not hold ends in its flow's init.
  ASSERT_TRUE(c.send_request(make_request(PROXY_REQ_INFER, PROXY_REQ_INFER)));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_FLOW_ABORTED));
  // A model load finds no device in this daemon.
  ASSERT_TRUE(c.send_request(make_request(PROXY_REQ_MODEL_LOAD, PROXY_REQ_MODEL_LOAD)));
  r = c.read_response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_FOUND));
}

// Path requests must end in exactly one zero byte, and this adds it. The cases that leave it out
// or put another one inside build their bytes by hand.
std::vector<uint8_t> path_payload(const std::string& path) {
  std::vector<uint8_t> bytes(path.begin(), path.end());
  bytes.push_back(0);
  return bytes;
}

TEST_F(ConnectedClientDaemonTest, PathLoadsOpenTheFileOnceAsThePeer) {
  const fs::path open_file = dir.path() / "open.bin";
  const fs::path private_file = dir.path() / "private.bin";
  std::ofstream(open_file) << "model";
  std::ofstream(private_file) << "secret";
  fs::permissions(open_file, fs::perms(0644));
  fs::permissions(private_file, fs::perms(0600));
  // Two paths with a zero between them. Code that treats the payload as a C string would see only
  // the first, harmless one, so the daemon must refuse the whole payload.
  const std::string inner = open_file.string() + std::string(1, '\0') + private_file.string();
  std::vector<uint8_t> inner_bytes(inner.begin(), inner.end());
  inner_bytes.push_back(0);

  RawClient c = unix_client();
  RawClient tcp = RawClient::connect_tcp(daemon.port());
  ASSERT_TRUE(tcp.connected());
  uint64_t id = 0;
  // Sends one request and gives the status of its answer. 1 stands for a failed send, 2 for a
  // missing answer or one with another id. Both connections draw from one id counter, so an answer
  // cannot be mistaken for an earlier one.
  auto ask = [&](RawClient& to, uint16_t code, const std::vector<uint8_t>& payload) -> uint32_t {
    const proxy_req req = make_request(++id, code, payload.size());
    if (!to.send_request(req, payload)) return 1;
    auto r = to.read_response();
    if (!r || r->header.resp_id != id) return 2;
    return r->header.status;
  };
  for (uint16_t code : std::vector<uint16_t>{PROXY_REQ_LLM_MODEL_LOAD, PROXY_REQ_LLM_V2_MODEL_LOAD, 65}) {
    SCOPED_TRACE(code);
    // Opened: the load flow then finds no device in this daemon.
    EXPECT_EQ(ask(c, code, path_payload(open_file)), static_cast<uint32_t>(ZT_ENDPOINT_NOT_FOUND));
    EXPECT_EQ(ask(c, code, path_payload((dir.path() / "missing.bin").string())),
              static_cast<uint32_t>(ZT_RESOURCE_NOT_FOUND));
    // A directory can be opened for reading like a file, yet it must not pass as a model.
    EXPECT_EQ(ask(c, code, path_payload(dir.path().string())), static_cast<uint32_t>(ZT_INVALID_VALUE));
    EXPECT_EQ(ask(c, code, inner_bytes), static_cast<uint32_t>(ZT_INVALID_VALUE));
    // A relative name would be looked up where the daemon runs (here, this
    // very directory), not where the peer does.
    for (const char* relative : {"open.bin", "./open.bin"})
      EXPECT_EQ(ask(c, code, path_payload(relative)), static_cast<uint32_t>(ZT_OPERATION_NOT_PERMITTED)) << relative;
    const std::string bare = open_file.string();
    EXPECT_EQ(ask(c, code, std::vector<uint8_t>(bare.begin(), bare.end())), static_cast<uint32_t>(ZT_INVALID_VALUE));
    // The very path that was opened for the Unix peer above, so only the kind of connection makes
    // the difference.
    EXPECT_EQ(ask(tcp, code, path_payload(open_file)), static_cast<uint32_t>(ZT_OPERATION_NOT_PERMITTED));
  }
  struct stat opened {};
  ASSERT_EQ(::stat(open_file.c_str(), &opened), 0);
  // The inode names the file that was really opened, whatever its path points to later. The swap
  // rounds below depend on this line to tell the two files apart.
  EXPECT_TRUE(daemon.log_eventually("inode " + std::to_string(opened.st_ino)));

  if (::geteuid() != 0) GTEST_SKIP() << "the other-user part needs root";
  for (uint16_t code : std::vector<uint16_t>{PROXY_REQ_LLM_MODEL_LOAD, PROXY_REQ_LLM_V2_MODEL_LOAD, 65}) {
    SCOPED_TRACE(code);
    const std::vector<uint8_t> open_path = path_payload(open_file);
    // nobody can reach the file because start() opened the directory to all; the file's own mode
    // 0644 then grants the read.
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), make_request(1, code, open_path.size()), open_path),
              ZT_ENDPOINT_NOT_FOUND);
    const std::vector<uint8_t> private_path = path_payload(private_file);
    // Mode 0600 keeps nobody out. The daemon could read the file when it runs as root, so this
    // refusal shows whose rights were used.
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), make_request(2, code, private_path.size()), private_path),
              ZT_OPERATION_NOT_PERMITTED);
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), make_request(3, code, inner_bytes.size()), inner_bytes),
              ZT_INVALID_VALUE);
  }
  // The path turns into a link to the private file right after the request
  // left: whichever the daemon met, it opened it as the peer, so the private
  // file is never opened.
  // In a directory of the peer's own, so that the peer can swap the name.
  const fs::path own_dir = dir.path() / "peer";
  fs::create_directory(own_dir);
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(own_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const fs::path swapped = own_dir / "swapped.bin";
  struct stat secret {};
  // Only the inode of the private file is needed, to look for it in the log at the end.
  ASSERT_EQ(::stat(private_file.c_str(), &secret), 0);
  // Whether the daemon opens the name before or after the swap is a matter of timing, so several
  // rounds give both outcomes a chance.
  for (int round = 0; round < 5; ++round) {
    // Removes the link left by the round before, not the private file it points to. The copy needs
    // the name to be free.
    fs::remove(swapped);
    fs::copy_file(open_file, swapped);
    fs::permissions(swapped, fs::perms(0644));
    const std::vector<uint8_t> bytes = path_payload(swapped);
    const int status = status_as_nobody(daemon.socket_path(), make_request(10 + round, 65, bytes.size()), bytes, [&] {
      // A link cannot be created over an existing name, so it is made beside it and renamed into
      // place. The rename is atomic: the daemon finds the old file or the link, never a missing
      // name. If it fails, the child leaves without a status, the caller gets -3, and the check
      // below fails.
      const fs::path link = own_dir / "link.tmp";
      if (::symlink(private_file.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), swapped.c_str()) != 0)
        ::_exit(3);
    });
    // Without a completed swap the round would prove nothing.
    EXPECT_TRUE(fs::is_symlink(swapped));
    EXPECT_TRUE(status == ZT_ENDPOINT_NOT_FOUND || status == ZT_OPERATION_NOT_PERMITTED) << status;
  }
  // The space after the number keeps a longer inode that starts with the same digits from
  // matching: 123 must not be found in 1234.
  EXPECT_EQ(daemon.log().find("inode " + std::to_string(secret.st_ino) + " "), std::string::npos);
}

// The file is opened with the groups the peer holds, whatever the group
// database says of its user: a peer that dropped a group (as sandboxes do)
// cannot read through the daemon what it cannot read itself.
TEST_F(ConnectedClientDaemonTest, PathLoadsOpenWithTheGroupsThePeerHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "peers with chosen groups need root";
  // A group the database gives nobody: only a peer that holds it can read.
  gid_t chosen = 47000;
  while (::getgrgid(chosen) != nullptr) ++chosen;
  const fs::path file = dir.path() / "group-readable.bin";
  std::ofstream(file) << "model";
  ASSERT_EQ(::chown(file.c_str(), 0, chosen), 0);
  // Root owns the file and others have no rights, so for nobody the group is the only way in.
  fs::permissions(file, fs::perms(0640));
  const std::vector<uint8_t> bytes = path_payload(file);

  struct Case {
    const char* peer;
    // The exact supplementary groups of the peer. An empty list drops them all, while the null
    // pointer used by the other tests would keep those of the test process.
    std::vector<gid_t> groups;
    int status;
  };
  const std::vector<Case> cases{
      // Opened: the load then finds no device in this daemon.
      {"holds the group", {chosen}, ZT_ENDPOINT_NOT_FOUND},
      {"holds it among others", {chosen + 1, chosen, chosen + 2}, ZT_ENDPOINT_NOT_FOUND},
      {"dropped every group", {}, ZT_OPERATION_NOT_PERMITTED},
      {"holds only other groups", {chosen + 1}, ZT_OPERATION_NOT_PERMITTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(status_as_nobody(daemon.socket_path(), make_request(1, 65, bytes.size()), bytes, {}, &c.groups),
              c.status);
  }
}

// Where the group database lists a user in a group that is not its own: that
// user, having dropped it, is refused, as its own open would be.
TEST_F(ConnectedClientDaemonTest, APeerThatDroppedAListedGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  // Holds copies, because the lookup functions reuse their storage and a later call would
  // overwrite the entries they returned.
  struct Member {
    std::string user, group;
    uid_t uid = 0;
    gid_t own = 0, listed = 0;
  };
  std::optional<Member> found;
  ::setgrent();
  for (const struct group* g = ::getgrent(); g != nullptr && !found; g = ::getgrent()) {
    for (char** name = g->gr_mem; name != nullptr && *name != nullptr && !found; ++name) {
      const passwd* user = ::getpwnam(*name);
      // User 0 is passed over since root reads the file regardless of groups. So is a user whose
      // own group is this one, because setgid would give it straight back.
      if (user != nullptr && user->pw_uid != 0 && user->pw_gid != g->gr_gid)
        found = Member{*name, g->gr_name, user->pw_uid, user->pw_gid, g->gr_gid};
    }
  }
  ::endgrent();
  if (!found) GTEST_SKIP() << "the group database lists no user in another group";
  const fs::path file = dir.path() / "listed-group.bin";
  std::ofstream(file) << "model";
  // Only members of the listed group can read the file, and the database still names this user as
  // one.
  ASSERT_EQ(::chown(file.c_str(), 0, found->listed), 0);
  fs::permissions(file, fs::perms(0640));
  const std::vector<uint8_t> bytes = path_payload(file);
  const int32_t status = status_from_child([&]() -> int32_t {
    // Stays -1 when the identity could not be taken or the peer can still read the file. The test
    // then fails instead of passing for the wrong reason.
    int32_t answered = -1;
    // The peer itself cannot read the file once it dropped the group.
    if (::setgroups(0, nullptr) == 0 && ::setgid(found->own) == 0 && ::setuid(found->uid) == 0 &&
        ::access(file.c_str(), R_OK) != 0) {
      RawClient peer = RawClient::connect_unix(daemon.socket_path());
      if (peer.connected() && peer.send_request(make_request(2, 65, bytes.size()), bytes))
        if (auto r = peer.read_response(5s)) answered = static_cast<int32_t>(r->header.status);
    }
    return answered;
  });
  // A daemon that rebuilt the groups from the database would open the file here; one that uses
  // those the peer holds must refuse.
  EXPECT_EQ(status, ZT_OPERATION_NOT_PERMITTED) << "user " << found->user << " group " << found->group;
}

TEST_F(ConnectedClientDaemonTest, BringUpAndPowerSwitchAreForPrivilegedPeersOnly) {
  RawClient tcp = RawClient::connect_tcp(daemon.port());
  ASSERT_TRUE(tcp.connected());
  RawClient c = unix_client();
  // Each code is tried from three sides: over TCP, as the daemon's own user and, when the test
  // runs as root, as nobody. Only the second may succeed.
  for (uint16_t code : {PROXY_REQ_EP_BRING_UP, PROXY_REQ_EP_POWER_STATE_SWITCH}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(tcp.send_request(make_request(code, code)));
    auto r = tcp.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_OPERATION_NOT_PERMITTED));
    // Root is let through and acknowledged.
    ASSERT_TRUE(c.send_request(make_request(code, code)));
    r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status, static_cast<uint32_t>(ZT_SUCCESS));
    if (::geteuid() == 0) {
      EXPECT_EQ(status_as_nobody(daemon.socket_path(), make_request(code, code)), ZT_OPERATION_NOT_PERMITTED);
    }
  }
  // The text is matched word for word, so a change to the daemon's message has to be made here as
  // well.
  EXPECT_TRUE(daemon.log_eventually("refused privileged request (device bring-up or power state) req_type 46"));
}

}  // namespace
