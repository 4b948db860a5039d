#pragma once
// A client session to a scripted fake proxy, over either transport, closed
// the way the exported close does it (disconnect, exit, destroy the handle).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeProxy.hpp"
#include "TempDir.hpp"
#include "client/Client.hpp"
#include "payload/ZelRawPayload.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"
#include "transporter/UVTransceiver.hpp"

namespace zel::client_test {

using tvx::wox::client_lib::Client;
using tvx::wox::client_lib::Request;
using tvx::wox::client_lib::Session;
using tvx::wox::client_lib::transporter::make_request_header;
using tvx::wox::client_lib::transporter::UVTransceiver;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;

using namespace std::chrono_literals;

// Long enough never to be reached by a request that is answered or failed.
inline constexpr uint32_t kWaitMs = 20000;
inline constexpr auto kFrameWait = 10s;

inline std::unique_ptr<FakeProxy> make_proxy(FakeProxy::Transport transport, const zel::testing::TempDir& dir) {
  return transport == FakeProxy::Transport::Unix ? FakeProxy::listen_unix(dir / "proxy.sock")
                                                 : FakeProxy::listen_tcp();
}

inline const char* transport_name(FakeProxy::Transport transport) {
  return transport == FakeProxy::Transport::Unix ? "Unix" : "Tcp";
}

class ClientSession {
 public:
  explicit ClientSession(FakeProxy& proxy) {
    auto conn = std::make_shared<zt_conn>();
    conn->socket_type = static_cast<ZT_SESSION_SOCKET_TYPE>(proxy.socket_type());
    conn->address = proxy.address();
    session_ = Client::get_instance()->create_session(conn, &handle_);
  }

  ~ClientSession() { close(); }

  void close() {
    if (session_) {
      session_->disconnect();
      session_->exit();
      session_.reset();
    }
    if (handle_ != nullptr) {
      Client::get_instance()->destroy_session(handle_);
      handle_ = nullptr;
    }
  }

  bool ok() const { return session_ != nullptr && handle_ != nullptr; }
  const std::shared_ptr<Session>& session() const { return session_; }
  zt_session* handle() const { return handle_; }
  std::shared_ptr<UVTransceiver> transceiver() const {
    return std::dynamic_pointer_cast<UVTransceiver>(session_->get_transceiver());
  }

 private:
  std::shared_ptr<Session> session_;
  zt_session* handle_ = nullptr;
};

// A copy of a field of a packed wire record (they need not be aligned, so
// nothing may bind a reference to them).
template <typename T>
T wire(T value) {
  return value;
}

// A request with a fresh id; payload_size must match what payload lists.
// A session connected to a fresh fake proxy over the transport the test is
// instantiated with.
class FakeProxySessionTest : public ::testing::TestWithParam<FakeProxy::Transport> {
 protected:
  void SetUp() override {
    proxy = make_proxy(GetParam(), dir);
    client = std::make_unique<ClientSession>(*proxy);
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(proxy->wait_for_connections(1, kFrameWait));
    conn = proxy->connection(0);
  }
  void TearDown() override {
    client.reset();
    proxy.reset();
  }

  zel::testing::TempDir dir;
  std::unique_ptr<FakeProxy> proxy;
  std::unique_ptr<ClientSession> client;
  std::shared_ptr<zel::testing::FakeConnection> conn;
};

inline std::shared_ptr<Request> make_request(
    uint16_t type, uint64_t payload_size = 0,
    std::shared_ptr<tvx::wox::client_lib::transporter::IZelPayload> payload = nullptr, uint8_t fd_count = 0) {
  const uint64_t id = Client::get_instance()->get_next_request_id();
  auto header = make_request_header(id, type, payload_size, fd_count);
  return std::make_shared<Request>(id, header, std::move(payload));
}

// Keeps the pointer and size arrays of a raw payload alive with it.
struct RawBuffers {
  explicit RawBuffers(std::vector<std::vector<char>>& pieces) {
    for (auto& piece : pieces) {
      addresses.push_back(piece.data());
      sizes.push_back(static_cast<unsigned int>(piece.size()));
    }
  }
  std::shared_ptr<tvx::wox::client_lib::transporter::ZelRawPayload> payload() {
    return std::make_shared<tvx::wox::client_lib::transporter::ZelRawPayload>(addresses.data(), sizes.data(),
                                                                               static_cast<int>(addresses.size()));
  }
  std::vector<char*> addresses;
  std::vector<unsigned int> sizes;
};

// A request whose payload says who sent it and in which order; the answer
// is read into its own registered buffer.
struct Tagged {
  Tagged(uint32_t thread, uint32_t index, size_t size) : in(std::max<size_t>(size, 8)), out(in.size()) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(thread * 31 + index * 7 + i);
    std::memcpy(in.data(), &thread, 4);
    std::memcpy(in.data() + 4, &index, 4);
    in_addr = in.data();
    out_addr = out.data();
    in_size = out_size = static_cast<unsigned int>(in.size());
    request = make_request(PROXY_REQ_UTILS_ECHO, in.size(), std::make_shared<tvx::wox::client_lib::transporter::ZelRawPayload>(&in_addr, &in_size, 1));
    request->set_resp_payload(std::make_shared<tvx::wox::client_lib::transporter::ZelRawPayload>(&out_addr, &out_size, 1));
  }
  std::vector<char> in, out;
  char* in_addr;
  char* out_addr;
  unsigned int in_size, out_size;
  std::shared_ptr<Request> request;
};

inline std::pair<uint32_t, uint32_t> tag_of(const FakeFrame& frame) {
  uint32_t thread = 0, index = 0;
  std::memcpy(&thread, frame.payload.data(), 4);
  std::memcpy(&index, frame.payload.data() + 4, 4);
  return {thread, index};
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace zel::client_test
