/*
 * Puts a real transreceiver on one end of a socket and a hand-driven peer on the other, inside one
 * process. A connect method opens the sockets, wraps the daemon end in a libuv handle and passes
 * it to attach, which joins client and transreceiver and starts reading. Frames reach the
 * recording client as the test thread runs the loop through run_until or collect, and answers go
 * back through the transreceiver that the client holds. Closing the harness checks that no handle
 * is left over.
 */
#pragma once
// Runs transreceivers on a private libuv loop over real socket pairs, each
// paired with a client that records what it is given.
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RawProxyClient.hpp"
#include "client_manager/IConnectedClient.hpp"
#include "common/zt_status_code.h"
#include "transporter/ITransReceiver.hpp"
#include "transporter/IZelPayload.hpp"
#include "transporter/UVTransReceiver.hpp"

namespace tgtest {

namespace transporter = tvx::wox::proxy::transporter;
namespace client_manager = tvx::wox::proxy::client_manager;

// Everything it is given is touched on the loop thread only (the test thread).
class RecordingClient : public client_manager::IConnectedClient {
 public:
  struct Delivered {
    std::shared_ptr<proxy_req> request;
    std::shared_ptr<transporter::IZelPayload> payload;
  };

  explicit RecordingClient(uint64_t id = 1) : id_(id) {}

  // The two PayloadBytes forms accept a request and keep nothing; what arrives as an IZelPayload
  // is recorded by the form below.
  int32_t on_request(std::shared_ptr<proxy_req>, client_manager::PayloadBytes, std::shared_ptr<void>) override {
    return ZT_SUCCESS;
  }
  int32_t on_request(std::shared_ptr<proxy_req>, client_manager::PayloadBytes) override { return ZT_SUCCESS; }
  int32_t on_request(std::shared_ptr<proxy_req> request,
                     std::shared_ptr<transporter::IZelPayload> payload) override {
    if (echo_at_once) {
      // Answered from inside the delivery, on the loop thread.
      auto r = std::make_shared<proxy_resp>();
      std::memset(r.get(), 0, sizeof(proxy_resp));
      r->vermagic = vermagic;
      r->resp_id = request->req_id;
      r->resp_type = request->req_type;
      auto bytes = payload ? payload->get_payload_bytes() : nullptr;
      r->payload_size = bytes ? bytes->size() : 0;
      send_response(r, bytes);
    }
    // The moves empty both pointers, so this must stay after the echo, which still reads the
    // request and the payload.
    delivered.push_back({std::move(request), std::move(payload)});
    return ZT_SUCCESS;
  }
  int32_t send_response(std::shared_ptr<proxy_resp> response, client_manager::PayloadBytes payload) override {
    ++responses_sent;
    if (!transreceiver) return ZT_INTERNAL_ERROR;
    return transreceiver->send(std::move(response), std::move(payload));
  }
  int32_t set_transreceiver(std::shared_ptr<transporter::ITransReceiver> t) override {
    transreceiver = std::move(t);
    return ZT_SUCCESS;
  }
  std::shared_ptr<tvx::wox::proxy::model_map::ClientModelMap> get_client_map() override { return {}; }
  std::string get_instance_name() override { return "RecordingClient_" + std::to_string(id_); }
  int32_t on_disconnect() override {
    ++disconnects;
    if (transreceiver) transreceiver->shutdown();
    return ZT_SUCCESS;
  }
  uint64_t get_id() override { return id_; }
  int32_t init() override { return ZT_SUCCESS; }
  int32_t run() override { return ZT_SUCCESS; }
  int32_t exit() override { return ZT_SUCCESS; }
  std::shared_ptr<client_manager::ClientSHMBuffer> get_shm_buf(uint32_t) override { return {}; }
  std::shared_ptr<tvx::wox::proxy::model::IModel> get_model_obj_from_model_map(uint32_t) override { return {}; }
  bool increment_shm_bufid_counter(uint32_t id) override {
    ++pins[id];
    // With known_buffers left empty, each id is accepted; once it has entries, an id outside it is
    // turned down.
    return known_buffers.empty() || known_buffers.count(id) > 0;
  }
  bool decrement_shm_bufid_counter(uint32_t id) override {
    --pins[id];
    return true;
  }
  uint32_t get_shm_bufid_counter(uint32_t id) override { return static_cast<uint32_t>(pins[id]); }
  std::optional<uint32_t> get_model_num_inputs(uint32_t model_id) override {
    auto it = model_inputs.find(model_id);
    if (it == model_inputs.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Delivered> delivered;
  bool echo_at_once = false;
  int disconnects = 0;
  int responses_sent = 0;
  std::map<uint32_t, uint32_t> model_inputs;
  // Pins taken minus pins released, by buffer id. Asking for a count also creates an entry of 0,
  // which a comparison of the whole map would see.
  std::map<uint32_t, int> pins;
  std::map<uint32_t, bool> known_buffers;
  std::shared_ptr<transporter::ITransReceiver> transreceiver;

 private:
  uint64_t id_;
};

// Holds strong references where the harness holds weak ones, so a test that declares the harness
// first lets its connections go before the destructor closes the loop.
struct Connection {
  std::shared_ptr<RecordingClient> client;
  std::shared_ptr<transporter::UVTransReceiver> transreceiver;
  RawClient peer;
};

class LoopHarness {
 public:
  LoopHarness() { EXPECT_EQ(uv_loop_init(&loop_), 0); }
  ~LoopHarness() { close(); }
  // Each handle keeps the address of loop_, so the harness must stay where it was built.
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;

  uv_loop_t* loop() { return &loop_; }

  // Runs the loop until the condition holds; false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the first turn, so one that already holds returns at once.
    // One that never holds makes this a timed pump that ends in false.
    while (!done()) {
      if (Clock::now() > deadline) return false;
      // A turn that does not block for events keeps the deadline in force and notices conditions
      // that another thread fulfils without waking libuv.
      uv_run(&loop_, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Runs the loop while another thread reads `count` responses from the peer.
  std::vector<Response> collect(RawClient& peer, size_t count, std::chrono::milliseconds timeout = 10s) {
    std::vector<Response> got;
    std::atomic<bool> finished{false};
    // Reading blocks, so it has its own thread while this one keeps the loop turning; on one
    // thread, a response that needs the loop could never arrive.
    std::thread reader([&] {
      while (got.size() < count) {
        auto r = peer.read_response(timeout);
        if (!r) break;
        got.push_back(std::move(*r));
      }
      finished = true;
    });
    // The extra second leaves room for a read that waits its full timeout. This thread touches the
    // vector only after the join, and it may hold fewer than count responses.
    run_until([&] { return finished.load(); }, timeout + 1s);
    reader.join();
    return got;
  }

  // A Unix-domain connection whose daemon side can receive descriptors.
  Connection connect_unix(uint64_t max_payload = transporter::FrameAssembler::kDefaultMaxPayloadSize,
                          uint64_t client_id = 1) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto handle = std::make_shared<transporter::StreamHandle>(transporter::StreamHandle::Kind::kPipe);
    // The last argument turns on libuv's ipc mode, without which a pipe handle does not take in
    // passed descriptors.
    EXPECT_EQ(uv_pipe_init(&loop_, handle->pipe(), 1), 0);
    EXPECT_EQ(uv_pipe_open(handle->pipe(), fds[0]), 0);
    return attach(std::move(handle), RawClient(fds[1]), max_payload, client_id);
  }

  Connection connect_tcp(uint64_t client_id = 1) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back for
    // the peer.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The kernel completes the connection in the listen backlog, so one thread can connect first
    // and accept afterwards.
    RawClient peer = RawClient::connect_tcp(ntohs(addr.sin_port));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    auto handle = std::make_shared<transporter::StreamHandle>(transporter::StreamHandle::Kind::kTcp);
    EXPECT_EQ(uv_tcp_init(&loop_, handle->tcp()), 0);
    EXPECT_EQ(uv_tcp_open(handle->tcp(), accepted), 0);
    return attach(std::move(handle), std::move(peer), transporter::FrameAssembler::kDefaultMaxPayloadSize, client_id);
  }

  // Ends what is still open and checks that the loop closes with no handle left.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& weak : transreceivers_)
      if (auto t = weak.lock(); t && !t->is_shut_down()) t->shutdown();
    // Recorded payloads hold their client: the cycle ends here.
    for (auto& weak : clients_)
      if (auto c = weak.lock()) c->delivered.clear();
    // A closing handle leaves the loop only after its close callback has run, so the loop is run
    // until idle. uv_loop_close then also catches inactive or unreferenced handles, which
    // uv_loop_alive does not count.
    EXPECT_TRUE(run_until([&] { return !uv_loop_alive(&loop_); })) << "handles still open";
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "the loop did not close cleanly";
  }

 private:
  Connection attach(std::shared_ptr<transporter::StreamHandle> handle, RawClient peer, uint64_t max_payload,
                    uint64_t client_id) {
    Connection c;
    c.client = std::make_shared<RecordingClient>(client_id);
    transporter::UVTransReceiver::Bounds bounds;
    bounds.max_payload_size = max_payload;
    c.transreceiver =
        std::make_shared<transporter::UVTransReceiver>("UVTransReceiver", handle, nullptr, c.client, bounds);
    // The client must know its transreceiver before frames can arrive, since an echoing client
    // answers from inside its first delivery.
    c.client->set_transreceiver(c.transreceiver);
    EXPECT_EQ(c.transreceiver->init(), ZT_SUCCESS);
    EXPECT_EQ(c.transreceiver->start_reading(), 0);
    c.peer = std::move(peer);
    transreceivers_.push_back(c.transreceiver);
    clients_.push_back(c.client);
    return c;
  }

  uv_loop_t loop_{};
  bool closed_ = false;
  std::vector<std::weak_ptr<transporter::UVTransReceiver>> transreceivers_;
  std::vector<std::weak_ptr<RecordingClient>> clients_;
};

}  // namespace tgtest
