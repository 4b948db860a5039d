// The client library's own transport and sessions against the real
// tensorgate with the simulated client, over both socket kinds.
#include <deque>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "TempDir.hpp"
#include "client/Client.hpp"
#include "payload/ZelRawPayload.hpp"
#include "payload/ZelVectorPayload.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"

namespace tgtest {
namespace {

namespace cl = tvx::wox::client_lib;
constexpr uint32_t kWaitMs = 10000;

// Owns one client-library session. Creation yields both a session object and a raw handle, and
// ok() wants both; the destructor disconnects and exits the session before destroying it through
// the handle.
class Session {
 public:
  Session(bool tcp, const DaemonProcess& daemon) {
    auto conn = std::make_shared<zt_conn>();
    conn->socket_type = tcp ? ZT_SESSION_SOCKET_TYPE_TCPIPv4 : ZT_SESSION_SOCKET_TYPE_UNIX;
    conn->address = tcp ? "127.0.0.1:" + std::to_string(daemon.tcp_port()) : daemon.socket_path();
    session_ = cl::Client::get_instance()->create_session(conn, &handle_);
  }
  ~Session() {
    if (session_) {
      session_->disconnect();
      session_->exit();
    }
    if (handle_ != nullptr) cl::Client::get_instance()->destroy_session(handle_);
  }
  bool ok() const { return session_ && handle_ != nullptr; }

  // Sends a request carrying `payload`; the caller keeps the bytes alive.
  std::shared_ptr<cl::Request> send(uint16_t type, std::vector<char>* payload = nullptr) {
    const uint64_t id = cl::Client::get_instance()->get_next_request_id();
    std::shared_ptr<cl::transporter::IZelPayload> body;
    if (payload != nullptr && !payload->empty()) {
      // A deque keeps its elements in place on push_back, so pointers handed to earlier payloads
      // stay valid while their requests are pending; a vector could move them.
      addresses_.push_back(payload->data());
      sizes_.push_back(static_cast<unsigned int>(payload->size()));
      body = std::make_shared<cl::transporter::ZelRawPayload>(&addresses_.back(), &sizes_.back(), 1);
    }
    auto header = cl::transporter::make_request_header(id, type, payload ? payload->size() : 0);
    auto request = std::make_shared<cl::Request>(id, header, body);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed send is recorded
    // and the request is still returned.
    EXPECT_EQ(session_->send_request_async(request), ZT_SUCCESS);
    return request;
  }

  int32_t wait(const std::shared_ptr<cl::Request>& request) { return session_->wait_for_response(request, kWaitMs); }

 private:
  std::shared_ptr<cl::Session> session_;
  zt_session* handle_ = nullptr;
  // Stable storage for the pointer and size arrays of raw payloads.
  std::deque<char*> addresses_;
  std::deque<unsigned int> sizes_;
};

// Copies the answer's payload; a missing or differently typed one gives an empty vector, so the
// caller's comparison fails instead of a null being dereferenced.
std::vector<char> answer_bytes(const std::shared_ptr<cl::Request>& request) {
  auto payload = std::dynamic_pointer_cast<cl::transporter::ZelVectorPayload>(request->get_resp_payload());
  if (!payload || !payload->get_vector()) return {};
  return {payload->get_vector()->begin(), payload->get_vector()->end()};
}

class ClientLibraryDaemonTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.log();
  }

  // Declared before daemon_, whose initializer reads its path; reverse destruction also keeps this
  // object until the daemon object is gone.
  zel::testing::TempDir dir_;
  DaemonProcess daemon_{TENSORGATE_BINARY, dir_.path()};
};

// Runs one session through load, remove and loopback. A failed ASSERT returns from this function
// only, so the other sessions go on.
void exercise(Session& s, int seed) {
  std::vector<char> model(100);
  // With seeds 0, 13 and 26 the contents differ, so an answer delivered to the wrong session fails
  // the comparison; the largest value, 26 + 99 = 125, still fits a signed char.
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(seed + i);
  auto load = s.send(PROXY_REQ_MODEL_LOAD, &model);
  ASSERT_EQ(s.wait(load), ZT_SUCCESS);
  auto header = load->get_resp_header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->resp_type, PROXY_REQ_MODEL_LOAD);
  EXPECT_EQ(header->args.model_load.model_id_t, 361u);
  EXPECT_EQ(header->args.model_load.ep_id, 1u);
  EXPECT_EQ(answer_bytes(load), model);

  auto unload = s.send(PROXY_REQ_MODEL_REMOVE);
  ASSERT_EQ(s.wait(unload), ZT_SUCCESS);
  EXPECT_EQ(unload->get_resp_header()->resp_type, PROXY_REQ_MODEL_REMOVE);

  // Unanswered, then a loopback whose payload must come back whole.
  s.send(PROXY_REQ_EP_LIST);
  std::vector<char> echo(4000, static_cast<char>(seed));
  auto loop = s.send(PROXY_REQ_LOOPBACK, &echo);
  ASSERT_EQ(s.wait(loop), ZT_SUCCESS);
  EXPECT_EQ(answer_bytes(loop), echo);
  // Payload bytes left unread from the previous answer would be taken for this answer's header, so
  // this last round trip exposes them.
  auto empty = s.send(PROXY_REQ_LOOPBACK);
  ASSERT_EQ(s.wait(empty), ZT_SUCCESS) << "the stream fell out of step";
}

TEST_P(ClientLibraryDaemonTest, SessionsAreServedBySimulatedClients) {
  std::vector<std::future<void>> sessions;
  for (int i = 0; i < 3; ++i) {
    // i is copied because the loop changes it while the threads run; the references stay valid
    // because each future is waited for below.
    sessions.push_back(std::async(std::launch::async, [&, i] {
      Session s(GetParam(), daemon_);
      ASSERT_TRUE(s.ok());
      exercise(s, i * 13);
    }));
  }
  for (auto& f : sessions) f.get();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientLibraryDaemonTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace tgtest
