// The flow factory: names and numbers from one counter, the types it refuses,
// the debug-access flows wrapped once-abortable, and the objects each row is
// handed. Rows of flow classes that are not in this build are counting
// doubles.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "FlowDoubles.hpp"
#include "flows/OnceAbortableFlowDecorator.hpp"
#include "flows/VersionFlows.hpp"

namespace {

using namespace flowtest;

// Turns a refusal into a null pointer, so callers must check the result. A filled optional holding
// a null flow is reported as a test failure, since the factory should never give one.
std::shared_ptr<IFlow> make(IFlowFactory& factory, int32_t type, FlowArguments a = {}) {
  auto flow = factory.create_flow(static_cast<FlowType>(type), a.req, a.payload, a.ip_fds, a.op_fds, a.client,
                                  a.parent, a.device, a.model, a.devices);
  if (!flow) return nullptr;
  EXPECT_NE(*flow, nullptr);
  return *flow;
}

// The id belongs to the work item interface, so the flow is cast across to it; this works for
// plain and wrapped flows alike. A null flow or a failed cast records a failure and yields 0.
uint64_t id_of(const std::shared_ptr<IFlow>& flow) {
  auto item = std::dynamic_pointer_cast<lb::IWorkItem>(flow);
  EXPECT_NE(item, nullptr);
  return item ? item->get_work_id() : 0;
}

// Every type of the table with a counting row.
FlowFactory all_rows_factory() {
  FlowMakers makers;
  // Types 11 and 19 get rows as well, so when they are refused it is the factory's decision and
  // not the result of a missing row.
  for (int32_t type = 0; type <= 29; ++type) makers[type] = counting_row(type);
  return FlowFactory("FlowFactory", std::move(makers));
}

TEST(FlowFactoryTest, NamesCarryTheIdFromOneCounterAcrossTypes) {
  auto factory = all_rows_factory();
  const auto inference = make(factory, INFERENCE_FLOW);
  const auto load = make(factory, MODEL_LOAD_FLOW);
  const auto sub = make(factory, MODEL_LOAD_SUB_FLOW);
  ASSERT_TRUE(inference && load && sub);
  // The counter is not reset between tests, so all expectations are relative to this id: if it is
  // 7, the load flow is 8, the sub flow 9 and the version flow 10.
  const uint64_t n = id_of(inference);
  EXPECT_EQ(inference->get_instance_name(), "InferenceFlow_" + std::to_string(n));
  EXPECT_EQ(load->get_instance_name(), "ModelLoadFlow_" + std::to_string(n + 1));
  EXPECT_EQ(sub->get_instance_name(), "ModelLoadSubFlow_" + std::to_string(n + 2));
  EXPECT_EQ(id_of(sub), n + 2);
  // The process-wide factory counts on the same counter.
  const auto version = make(*get_flow_factory(), SUPPORTED_VERSIONS_FLOW);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->get_instance_name(), "SupportedVersionsFlow_" + std::to_string(n + 3));
}

TEST(FlowFactoryTest, PrefixesByType) {
  // The name is the table's prefix, whatever the class is called.
  const std::vector<std::pair<int32_t, std::string>> cases{
      {INFERENCE_FLOW, "InferenceFlow_"},
      {LLM_MODEL_LOAD_SUB_FLOW, "LLMModelLoadSubFlow_"},
      {LLMV2_INFERENCE_FLOW, "LLMv2InferenceFlow_"},
      {MODEL_UNLOAD_SUB_FLOW, "ModelUnloadSubFlow_"},
      {ENDPOINT_DRAM_STAT_FLOW, "EndpointDRAMStatFlow_"},
      {ENDPOINT_THERMAL_FLOW, "EndpointThermalStateFlow_"},
      {CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW, "ClientDisconnectModelUnloadFlow_"},
      {QUARLO_BLK_WRITE_FLOW, "QuarloBlkWriteFlow_"},
      {MODEL_UNLOAD_BARRIER_FLOW, "ModelUnloadBarrierFlow_"},
      {CURRENT_VERSIONS_FLOW, "CurrentVersionsFlow_"},
  };
  auto factory = all_rows_factory();
  // Each row makes the same double, which keeps the name it is handed, so the prefix can only have
  // come from the factory's table.
  for (const auto& [type, prefix] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(flow_name_prefix(type), prefix);
    const auto flow = make(factory, type);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->get_instance_name(), prefix + std::to_string(id_of(flow)));
  }
}

TEST(FlowFactoryTest, RefusedTypesDoNotAdvanceTheCounter) {
  auto factory = all_rows_factory();
  const uint64_t before = id_of(make(factory, INFERENCE_FLOW));
  // 11 and 19 lie inside the table's range and have rows here, while 30, -1 and 1000 lie outside
  // it.
  for (int32_t type : {11, 19, 30, -1, 1000}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(factory.create_flow(static_cast<FlowType>(type), {}, {}, {}, {}, {}, {}, {}, {}, {}).has_value());
    EXPECT_EQ(flow_name_prefix(type), "");
  }
  // A type whose class is not in this build gives nothing and counts nothing either.
  FlowFactory sparse("FlowFactory", {{MODEL_LOAD_FLOW, counting_row(MODEL_LOAD_FLOW)}});
  EXPECT_FALSE(sparse.create_flow(INFERENCE_FLOW, {}, {}, {}, {}, {}, {}, {}, {}, {}).has_value());
  // The six refusals above must leave no gap: if the first flow had id 10, this one has 11, even
  // though another factory makes it.
  EXPECT_EQ(id_of(make(sparse, MODEL_LOAD_FLOW)), before + 1);
}

TEST(FlowFactoryTest, DebugAccessFlowsComeWrapped) {
  auto factory = all_rows_factory();
  for (int32_t type = 0; type <= 29; ++type) {
    if (type == 11 || type == 19) continue;
    SCOPED_TRACE(type);
    const auto flow = make(factory, type);
    ASSERT_TRUE(flow);
    auto decorator = std::dynamic_pointer_cast<OnceAbortableFlowDecorator>(flow);
    // The debug-access types are the closed range 20 to 25; every other type has to come back as
    // the bare double.
    const bool debug_access = type >= 20 && type <= 25;
    EXPECT_EQ(decorator != nullptr, debug_access);
    // The wrapper holds the flow and does not derive from its class, so a cast to the concrete
    // class fails for a wrapped flow. Code that needs the concrete type cannot get it this way for
    // these types.
    EXPECT_EQ(std::dynamic_pointer_cast<CountingFlow>(flow) != nullptr, !debug_access);
    if (!decorator) continue;
    // The wrapper answers with the wrapped flow's name, id and type.
    EXPECT_EQ(flow->get_instance_name(), flow_name_prefix(type) + std::to_string(decorator->get_work_id()));
    EXPECT_EQ(decorator->get_work_type(), type);
    // The double answers success unless told otherwise and marks itself aborted, and both results
    // have to be visible through the wrapper.
    EXPECT_EQ(flow->abort(), ZT_SUCCESS);
    EXPECT_EQ(flow->get_flow_state(), FLOW_ABORTED);
  }
}

TEST(FlowFactoryTest, RowsGetTheRequestObjects) {
  // The row below copies its arguments here by reference during create_flow, so this has to
  // outlive the factory's use of the row.
  FlowArguments seen;
  FlowFactory factory("FlowFactory", {{MODEL_UNLOAD_FLOW, [&](const std::string& name, uint64_t id,
                                                               const FlowArguments& a) -> std::shared_ptr<IFlow> {
                                         seen = a;
                                         return std::make_shared<CountingFlow>(name, id, MODEL_UNLOAD_FLOW, a);
                                       }}});
  FlowArguments given;
  given.req = std::make_shared<proxy_req>();
  given.payload = std::make_shared<std::vector<uint8_t>>(3, 0);
  // The two descriptor lists have the same type, so a swap would compile. They are separate
  // objects and the checks compare pointers, which would reveal it.
  given.ip_fds = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>(1);
  given.op_fds = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>(2);
  given.parent = std::make_shared<CountingFlow>("ParentFlow_1", 1, MODEL_LOAD_FLOW);
  given.devices = std::make_shared<std::vector<std::shared_ptr<device_manager::IDevice>>>(4);
  const auto flow = make(factory, MODEL_UNLOAD_FLOW, given);
  ASSERT_TRUE(flow);
  EXPECT_EQ(seen.req, given.req);
  EXPECT_EQ(seen.payload, given.payload);
  EXPECT_EQ(seen.ip_fds, given.ip_fds);
  EXPECT_EQ(seen.op_fds, given.op_fds);
  EXPECT_EQ(seen.parent, given.parent);
  EXPECT_EQ(seen.devices, given.devices);
  // Objects that were not given must arrive as null, not as some default object.
  EXPECT_EQ(seen.client, nullptr);
  EXPECT_EQ(seen.model, nullptr);
  // The double passes the parent on to BaseFlow, so this checks the route through the constructor
  // as well as the arguments.
  EXPECT_EQ(*flow->get_parent_flow(), given.parent);
}

TEST(FlowFactoryTest, AConstructorThatThrowsKeepsItsNumber) {
  // Stands for a flow whose constructor fails after the factory has already chosen its name and
  // id.
  const FlowMaker throwing = [](const std::string&, uint64_t, const FlowArguments&) -> std::shared_ptr<IFlow> {
    throw std::bad_alloc();
  };
  FlowFactory factory("FlowFactory",
                      {{MODEL_LOAD_FLOW, counting_row(MODEL_LOAD_FLOW)}, {MODEL_LOAD_SUB_FLOW, throwing}});
  const uint64_t before = id_of(make(factory, MODEL_LOAD_FLOW));
  EXPECT_THROW(make(factory, MODEL_LOAD_SUB_FLOW), std::bad_alloc);
  // The number is taken before the row runs and is not given back: with a first id of 10, the
  // throwing row uses up 11 and this flow gets 12. Ids are therefore unique but may have gaps.
  EXPECT_EQ(id_of(make(factory, MODEL_LOAD_FLOW)), before + 2);
}

// Both threads share one factory, while each appends only to its own vector, so the counter is the
// shared state under test and the test needs no lock.
TEST(FlowFactoryTest, TwoThreadsGetDistinctNumbers) {
  auto factory = all_rows_factory();
  constexpr int kPerThread = 200;
  std::vector<std::shared_ptr<IFlow>> made[2];
  auto create = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) made[t].push_back(make(factory, t == 0 ? INFERENCE_FLOW : MODEL_LOAD_FLOW));
  };
  std::thread a(create, 0), b(create, 1);
  // Both threads must be done before the vectors are read, and a joinable std::thread that is
  // destroyed ends the process.
  a.join();
  b.join();
  std::set<uint64_t> ids;
  for (int t = 0; t < 2; ++t)
    for (const auto& flow : made[t]) {
      ASSERT_TRUE(flow);
      const uint64_t id = id_of(flow);
      ids.insert(id);
      // The name has to carry the flow's own id, which would fail if the counter were read once
      // for the name and again for the id with the other thread in between.
      EXPECT_EQ(flow->get_instance_name(), (t == 0 ? "InferenceFlow_" : "ModelLoadFlow_") + std::to_string(id));
    }
  // A set drops duplicates, so 400 entries from two times 200 flows prove that no number was given
  // twice.
  EXPECT_EQ(ids.size(), 2u * kPerThread);
}

TEST(FlowFactoryTest, ProcessWideFactoryMakesTheVersionFlows) {
  // Both accessors must give the same object, since callers may use either one.
  EXPECT_EQ(get_flow_factory(), FlowFactory::get_instance());
  EXPECT_EQ(FlowFactory::get_instance()->get_name(), "FlowFactory");
  auto parent = std::make_shared<CountingFlow>("ParentFlow_1", 1, MODEL_LOAD_FLOW);
  FlowArguments a;
  a.parent = parent;
  for (int32_t type : {CLIENT_VERSION_VALIDATE_FLOW, CURRENT_VERSIONS_FLOW, SUPPORTED_VERSIONS_FLOW}) {
    SCOPED_TRACE(type);
    const auto flow = make(*get_flow_factory(), type, a);
    ASSERT_TRUE(flow);
    // The three types have different classes, so the check is against the base they share, and the
    // type number is what tells them apart.
    EXPECT_NE(std::dynamic_pointer_cast<VersionFlow>(flow), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<lb::IWorkItem>(flow)->get_work_type(), type);
    EXPECT_EQ(*flow->get_parent_flow(), parent);
    EXPECT_EQ(flow->get_flow_state(), FLOW_ACTIVE);
  }
  // A made flow can hand out shared references to itself.
  const auto flow =
      std::dynamic_pointer_cast<SupportedVersionsFlow>(make(*get_flow_factory(), SUPPORTED_VERSIONS_FLOW));
  ASSERT_NE(flow, nullptr);
  // This holds only if the row creates the flow under a shared_ptr of its own class; otherwise
  // shared_from_this would throw.
  EXPECT_EQ(flow->shared_from_this(), flow);
  // Type 0 is the inference flow.
  EXPECT_TRUE(get_flow_factory()->create_flow(INFERENCE_FLOW, {}, {}, {}, {}, {}, {}, {}, {}, {}).has_value());
}

}  // namespace
