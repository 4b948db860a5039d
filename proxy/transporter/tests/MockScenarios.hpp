#pragma once
// What the simulated client answers, checked over one raw connection; shared
// by the in-process server tests and the tests of the real daemon.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RawProxyClient.hpp"

namespace tgtest {

// Connects once the server listens (run starts listening on its own thread).
inline RawClient connect_when_listening(const std::function<RawClient()>& connect) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    RawClient c = connect();
    if (c.connected()) return c;
    std::this_thread::sleep_for(5ms);
  }
  return RawClient();
}

// The fixed answers of the simulated client, on one connection.
inline void exercise_mock(RawClient& c, uint64_t base) {
  const auto payload = pattern(100, static_cast<uint8_t>(base));
  const auto start = Clock::now();
  ASSERT_TRUE(c.send_request(make_request(base + 1, PROXY_REQ_MODEL_LOAD, payload.size()), payload));
  auto load = c.read_response(5s);
  ASSERT_TRUE(load);
  EXPECT_LT(Clock::now() - start, 2s) << "the load worker polls its queue every second";
  EXPECT_EQ(load->header.resp_id, base + 1);
  EXPECT_EQ(load->header.resp_type, PROXY_REQ_MODEL_LOAD);
  EXPECT_EQ(load->header.payload_size, 100u);
  EXPECT_EQ(load->header.args.model_load.ep_id, 1u);
  EXPECT_EQ(load->header.args.model_load.model_id_t, 361u);
  EXPECT_EQ(load->header.status, 0u);
  EXPECT_EQ(load->payload, payload);

  ASSERT_TRUE(c.send_request(make_request(base + 2, PROXY_REQ_MODEL_REMOVE)));
  auto unload = c.read_response(5s);
  ASSERT_TRUE(unload);
  EXPECT_EQ(unload->header.resp_id, base + 2);
  EXPECT_EQ(unload->header.resp_type, PROXY_REQ_MODEL_REMOVE);
  EXPECT_EQ(unload->header.args.model_load.ep_id, 0u);
  EXPECT_EQ(unload->header.args.model_load.model_id_t, 0u);
  EXPECT_TRUE(unload->payload.empty());

  // Codes the simulated client does not answer, then a loopback that must
  // come back next and carry exactly what it announces.
  ASSERT_TRUE(c.send_request(make_request(base + 3, PROXY_REQ_EP_LIST)));
  ASSERT_TRUE(c.send_request(make_request(base + 4, PROXY_REQ_INFER, 8), pattern(8)));
  const auto echo = pattern(33, 3);
  ASSERT_TRUE(c.send_request(make_request(base + 5, PROXY_REQ_LOOPBACK, echo.size()), echo));
  auto loop = c.read_response(5s);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->header.resp_id, base + 5);
  EXPECT_EQ(loop->header.resp_type, 0);
  EXPECT_EQ(loop->header.payload_size, echo.size());
  EXPECT_EQ(loop->payload, echo);
  EXPECT_TRUE(c.stays_silent(300ms));
}

}  // namespace tgtest
