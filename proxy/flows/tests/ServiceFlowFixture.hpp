#pragma once
// The service flows between a real connected client and a real device
// manager with its model-flow task running: requests go in through the
// client, answers come out of a fake transport. Devices are test doubles
// enumerated into the manager.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectedClientDoubles.hpp"
#include "device_manager/DeviceManager.hpp"
#include "flows/FlowFactory.hpp"
#include "flows/ServiceFlowRows.hpp"

namespace flowtest {

using cctest::Sent;

class ServiceFlowFixture : public ::testing::Test {
 public:
  static std::shared_ptr<proxy_req> make_request(uint16_t code, uint64_t mask = 0) {
    auto req = cctest::request(next_id++, code);
    req->echo_tag = 0x5c;
    req->ep_id = mask;
    return req;
  }

 protected:
  void SetUp() override {
    // No discovery seams: the version tables are filled, no device is found.
    manager->init(tvx::wox::proxy::device_manager::DeviceManagerConfig{});
    if (run_at_setup) manager->run();
    client = std::make_shared<cctest::ConnectedClient>("ConnectedClient_3", 3, manager, &factory, &clients);
    transport = std::make_shared<cctest::FakeTransReceiver>();
    client->set_transreceiver(transport);
    client->init();
  }

  void TearDown() override {
    manager->exit();
    manager->get_master_map()->erase(client);
  }

  std::shared_ptr<tvx::wox::proxy::device_manager::IDevice> enumerate(
      std::shared_ptr<tvx::wox::proxy::device_manager::IDevice> device) {
    EXPECT_EQ(manager->enumerate_device(device), ZT_SUCCESS);
    return device;
  }

  void send(const std::shared_ptr<proxy_req>& req, std::vector<uint8_t> payload = {}) {
    req->payload_size = payload.size();
    auto p = std::make_shared<cctest::FakePayload>();
    p->bytes = std::make_shared<std::vector<uint8_t>>(std::move(payload));
    client->on_request(req, p);
  }

  // Waits for the answers so far (queued flows answer on the manager's task).
  std::vector<Sent> answers(size_t expected) {
    std::vector<Sent> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
      auto more = transport->take();
      got.insert(got.end(), more.begin(), more.end());
      if (got.size() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }

  // Sends one request and returns its one answer, checking what every answer echoes.
  Sent ask(const std::shared_ptr<proxy_req>& req, std::vector<uint8_t> payload = {}) {
    send(req, std::move(payload));
    auto got = answers(1);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    const auto& h = got[0].header;
    EXPECT_EQ(h.vermagic, vermagic);
    EXPECT_EQ(h.resp_id, req->req_id);
    EXPECT_EQ(h.resp_type, req->req_type);
    EXPECT_EQ(h.resp_ret_type, 2);
    EXPECT_EQ(h.echo_tag, 0x5c);
    EXPECT_EQ(h.payload_size, got[0].payload.size());
    return got[0];
  }

  // Lets the manager's task drain its queue: a flow queued behind the probe has run.
  void drain() {
    const auto probe = make_request(PROXY_REQ_EP_BRING_UP);
    const Sent s = ask(probe);
    EXPECT_EQ(s.header.status, 0u);
  }

  // Cleared by tests that queue flows before the manager's task runs.
  bool run_at_setup = true;
  static inline uint64_t next_id = 1000;
  std::shared_ptr<tvx::wox::proxy::device_manager::DeviceManager> manager =
      std::make_shared<tvx::wox::proxy::device_manager::DeviceManager>("DeviceManager");
  tvx::wox::proxy::flows::FlowFactory factory{
      "FlowFactory", tvx::wox::proxy::flows::service_flow_makers([this] { return manager; })};
  cctest::FakeClientManager clients;
  std::shared_ptr<cctest::ConnectedClient> client;
  std::shared_ptr<cctest::FakeTransReceiver> transport;
};

template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <typename T>
T header_at(const proxy_resp& header, size_t offset) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&header) + offset, sizeof(T));
  return value;
}

}  // namespace flowtest
