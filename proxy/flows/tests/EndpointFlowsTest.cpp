// The endpoint requests through a real connected client and a real device
// manager whose model-flow task runs the queued flows.
#include <gtest/gtest.h>

#include "ServiceFlowFixture.hpp"
#include "flows/ServiceFlow.hpp"

namespace {

using namespace flowtest;
namespace fl = tvx::wox::proxy::flows;

using EndpointFlows = ServiceFlowFixture;

TEST_F(EndpointFlows, BringupAndPowerSwitchOnlyAcknowledge) {
  for (uint16_t code : {PROXY_REQ_EP_BRING_UP, PROXY_REQ_EP_POWER_STATE_SWITCH}) {
    SCOPED_TRACE(code);
    const Sent s = ask(make_request(code, ~uint64_t{0}));
    EXPECT_EQ(s.header.status, 0u);
    EXPECT_EQ(s.header.payload_size, 0u);
    EXPECT_TRUE(s.payload.empty());
  }
  EXPECT_EQ(client->flows_in_flight(), 0u);
}

// Flows queued before the manager's task runs, aborted there, still pass
// through begin and finish when it starts.
class QueuedEndpointFlows : public ServiceFlowFixture {
 protected:
  QueuedEndpointFlows() { run_at_setup = false; }
};

TEST_F(QueuedEndpointFlows, AnAcknowledgementAbortedWhileQueuedAnswers702) {
  auto flow = factory.create_flow(fl::ENDPOINT_BRINGUP_FLOW, make_request(PROXY_REQ_EP_BRING_UP), {}, {}, {}, client,
                                  {}, {}, {}, {});
  ASSERT_TRUE(flow && *flow);
  EXPECT_EQ((*flow)->init(), ZT_SUCCESS);
  EXPECT_EQ((*flow)->run(), ZT_SUCCESS);
  EXPECT_EQ((*flow)->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ((*flow)->abort(), ZT_FLOW_ABORTED) << "the status stays";
  EXPECT_TRUE(answers(0).empty());
  manager->run();
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.status, static_cast<uint32_t>(ZT_FLOW_ABORTED));
  EXPECT_EQ((*flow)->get_flow_state(), fl::FLOW_ABORTED);
}

TEST(EndpointFlowRows, ARefusedSubmissionAnswers701) {
  cctest::FakeClientManager clients;
  auto manager = std::make_shared<cctest::FakeDeviceManager>();
  fl::FlowFactory factory("FlowFactory", fl::service_flow_makers([] { return nullptr; }));
  auto client = std::make_shared<cctest::ConnectedClient>("ConnectedClient_4", 4, manager, &factory, &clients);
  auto transport = std::make_shared<cctest::FakeTransReceiver>();
  client->set_transreceiver(transport);
  client->init();
  auto req = ServiceFlowFixture::make_request(PROXY_REQ_EP_BRING_UP);
  client->on_request(req, std::make_shared<cctest::FakePayload>());
  const auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, static_cast<uint32_t>(ZT_FLOW_SUBMIT_FAILED));
  manager->master->erase(client);
}

}  // namespace
