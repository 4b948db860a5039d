// The endpoint requests through a real connected client and a real device
// manager whose model-flow task runs the queued flows.
#include <gtest/gtest.h>

#include "ServiceFlowFixture.hpp"
#include "ServiceDevice.hpp"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "flows/ServiceFlow.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "io/UsbApi.hpp"
#include "io/ZelioTiming.hpp"
#include "utils/pvt.hpp"

namespace {

using namespace flowtest;
namespace fl = tvx::wox::proxy::flows;

using EndpointFlows = ServiceFlowFixture;

// Every mask bit is set and no device is enumerated, yet both requests succeed: the answer does
// not depend on finding a device.
TEST_F(EndpointFlows, BringupAndPowerSwitchOnlyAcknowledge) {
  for (uint16_t code : {PROXY_REQ_EP_BRING_UP, PROXY_REQ_EP_POWER_STATE_SWITCH}) {
    SCOPED_TRACE(code);
    const Sent s = ask(make_request(code, ~uint64_t{0}));
    EXPECT_EQ(s.header.status, 0u);
    EXPECT_EQ(s.header.payload_size, 0u);
    EXPECT_TRUE(s.payload.empty());
  }
  // Both flows have left the client's count, so an acknowledged request does not stay registered
  // as running.
  EXPECT_EQ(client->flows_in_flight(), 0u);
}

// Flows queued before the manager's task runs, aborted there, still pass
// through begin and finish when it starts.
class QueuedEndpointFlows : public ServiceFlowFixture {
 protected:
  // Must happen in the constructor, which gtest runs before SetUp; by then the fixture has to know
  // that the task should stay stopped.
  QueuedEndpointFlows() { run_at_setup = false; }
};

// The flow is created by hand because the test needs its handle to abort it between run and the
// start of the manager's task. Two aborts must still lead to a single answer.
TEST_F(QueuedEndpointFlows, AnAcknowledgementAbortedWhileQueuedAnswers702) {
  auto flow = factory.create_flow(fl::ENDPOINT_BRINGUP_FLOW, make_request(PROXY_REQ_EP_BRING_UP), {}, {}, {}, client,
                                  {}, {}, {}, {});
  ASSERT_TRUE(flow && *flow);
  EXPECT_EQ((*flow)->init(), ZT_SUCCESS);
  EXPECT_EQ((*flow)->run(), ZT_SUCCESS);
  EXPECT_EQ((*flow)->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ((*flow)->abort(), ZT_FLOW_ABORTED) << "the status stays";
  // Abort only records the status. Nothing goes to the client until the task takes the flow
  // through begin and finish.
  EXPECT_TRUE(answers(0).empty());
  manager->run();
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.status, static_cast<uint32_t>(ZT_FLOW_ABORTED));
  EXPECT_EQ((*flow)->get_flow_state(), fl::FLOW_ABORTED);
}

// Works without the fixture: a fake manager stands in for the real one and the factory's manager
// getter returns nullptr. The client must still get exactly one answer, with the submission
// failure as its status, although no task ever ran the flow.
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

namespace {

using flowtest::read_at;
using flowtest::ServiceDevice;

// Bus, device and function are 3, 4 and 5, all different, so a mix-up of the location fields in a
// record cannot go unnoticed. Only the chip word and the path vary between callers.
std::shared_ptr<tvx::wox::zeldevice::dev_info> pcie_info(uint32_t chip_word, std::string path) {
  auto info = std::make_shared<tvx::wox::zeldevice::dev_info>();
  info->vendor_id = 0x1e2f;
  info->chip_id = chip_word;
  info->interface_type = 1;
  info->bus = 3;
  info->device = 4;
  info->function = 5;
  info->path = std::move(path);
  return info;
}

class DeviceFlows : public ServiceFlowFixture {
 protected:
  // The returned pointer is the enumerated object itself, so a test can go on changing the device
  // and the next request sees the new values.
  std::shared_ptr<ServiceDevice> add(uint64_t id) {
    auto device = std::make_shared<ServiceDevice>(id);
    enumerate(device);
    return device;
  }
};

// Devices are added as 3, 0, 7, 64, 1 and must come back as 0, 3, 7, 64 and then 1, which was
// marked bad. Between them they cover full information, none at all, and paths on both sides of
// the length limit.
TEST_F(DeviceFlows, EndpointListDescribesEveryDeviceInTheManagersOrder) {
  // The device without information has no vendor of its own; its record is expected to show this
  // value further down.
  tvx::wox::zeldevice::io::zelio_set_usb_vendor_id(0x2b7e);
  auto a = add(3);
  a->info = pcie_info(0x01000203, "/sys/bus/pci/devices/0000:03:00.0");
  a->card_names[0x01000203] = "ZEL-2 ";
  a->slot_names[0x01000203] = "C04 ";
  auto b = add(0);
  // 8191 characters and the terminating zero make 8192 bytes. The path of device 64 is one longer
  // and would leave no room for the terminator.
  b->info = pcie_info(0x01000000, std::string(8191, 'p'));
  auto soft = add(7);  // no device information
  auto far = add(64);
  far->info = pcie_info(0, std::string(8192, 'q'));  // one character too many
  auto bad = add(1);
  bad->info = pcie_info(0, "");
  // Asserted, since the last record's place and its state 11 both depend on this change having
  // worked.
  ASSERT_EQ(manager->update_device_state_as_bad(bad), ZT_SUCCESS);

  const Sent s = ask(make_request(PROXY_REQ_EP_LIST));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.ep.ep_count, 5u);
  // Records have a fixed size of 8304 bytes whatever the path length, so record i starts at i *
  // 8304. The state is the last word, at offset 8300.
  ASSERT_EQ(s.payload.size(), 5u * 8304);
  // Good devices by id, then the bad one.
  const std::vector<uint64_t> masks{1, 8, 0, 0, 2};
  // The third entry is only a placeholder: the loop skips the state of the device without
  // information.
  const std::vector<uint32_t> states{4, 4, 0, 4, 11};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_at<uint64_t>(s.payload, i * 8304), masks[i]);
    if (i != 2) {
      EXPECT_EQ(read_at<uint32_t>(s.payload, i * 8304 + 8300), states[i]);
    }
  }
  const auto* e = reinterpret_cast<const proxy_resp_ep_list_payload*>(s.payload.data());
  // The names come from the tables keyed by the chip word, and their trailing space is kept.
  EXPECT_EQ(std::string(e[1].chip.id), "ZEL-2 ");
  EXPECT_EQ(std::string(e[1].chip.rev), "C04 ");
  EXPECT_EQ(e[1].device_id, 2u);
  EXPECT_EQ(e[1].vendor_id, 0x1e2fu);
  EXPECT_EQ(e[1].chip.control_processor_count, 2u);
  EXPECT_EQ(e[1].chip.neural_processor_count, 8u);
  EXPECT_EQ(e[1].chip.l2_memory_size, 0x800000u);
  EXPECT_EQ(std::string(e[1].dram.vendor_name), "NANYA");
  EXPECT_EQ(e[1].iface.type, 1u);
  // A PCIe function's location fields are domain 3, bus 4 and device 5.
  EXPECT_EQ(e[1].iface.bus_num, 4u);
  EXPECT_EQ(e[1].iface.device_num, 5u);
  EXPECT_EQ(e[1].iface.port_num, 0u);
  EXPECT_EQ(std::string(e[1].iface.sysfs_path), "/sys/bus/pci/devices/0000:03:00.0");
  EXPECT_EQ(std::string(e[0].iface.sysfs_path).size(), 8191u) << "the longest path that fits";
  EXPECT_EQ(std::string(e[3].iface.sysfs_path), "") << "a path that does not fit stays empty";
  // The default column of a device without information.
  EXPECT_EQ(std::string(e[2].chip.id), "ZT-ZEL-2");
  EXPECT_EQ(std::string(e[2].chip.rev), "1234");
  EXPECT_EQ(e[2].device_id, 1u);
  EXPECT_EQ(e[2].vendor_id, 0x2b7eu);
  EXPECT_EQ(e[2].chip.l2_memory_size, 0x400000u);
  // EXPECT_EQ takes its arguments by reference, so the field is first copied into an aligned
  // temporary.
  EXPECT_EQ(uint64_t{e[2].dram.size}, 256u);  // unaligned in the packed record
  EXPECT_EQ(e[2].dram.rev_id2, 1u);
  EXPECT_EQ(e[2].iface.port_num, 5000u);
  EXPECT_EQ(std::string(e[2].dram.vendor_name), "NANYA");
}

// An empty list is an error here and not a success with zero records.
TEST_F(DeviceFlows, AnEndpointListWithoutDevicesAnswers233) {
  const Sent s = ask(make_request(PROXY_REQ_EP_LIST));
  EXPECT_EQ(s.header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_AVAILABLE));
  EXPECT_EQ(s.header.args.ep.ep_count, 0u);
  EXPECT_TRUE(s.payload.empty());
}

// Mask 0b101 selects devices 0 and 2, but one state is answered. Several internal states are
// folded on the way out: a failed configuration is reported as a fault, a pending one as inactive.
TEST_F(DeviceFlows, StatusReportsTheFirstSelectedDevicesState) {
  auto zero = add(0);
  auto two = add(2);
  // The thermal state replaces the plain one only in the last row, where the device is active and
  // the thermal state is something else.
  struct Case {
    ENDPOINT_STATE state;
    ENDPOINT_STATE thermal;
    uint32_t reported;
  };
  const std::vector<Case> cases{
      {ENDPOINT_STATE_CONFIGURATION_FAILED, ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_FAULT},
      {ENDPOINT_STATE_FAULT, ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_FAULT},
      {ENDPOINT_STATE_PENDING_CONFIGURATION, ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_INACTIVE},
      {ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_THERMAL_ACTIVE_SLOW, ENDPOINT_STATE_THERMAL_ACTIVE_SLOW},
  };
  // Device 2 stays in fault throughout, so the inactive and thermal rows would fail if its state
  // leaked into the answer.
  two->state = ENDPOINT_STATE_FAULT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The manager hands out only good devices; the flow reads the state it finds.
    zero->state = c.state;
    zero->thermal_state = c.thermal;
    const Sent s = ask(make_request(PROXY_REQ_EP_STATUS, 0b101));
    EXPECT_EQ(s.header.status, 0u);
    // The header repeats the whole requested mask, both bits, even though the state in the next
    // field, at 56, is that of device 0 alone.
    EXPECT_EQ(flowtest::header_at<uint64_t>(s.header, 48), 0b101u);
    EXPECT_EQ(flowtest::header_at<uint32_t>(s.header, 56), c.reported);
    EXPECT_TRUE(s.payload.empty());
  }
  // Device 3 does not exist. This flow says not found, where the record flows answer an invalid
  // group for the same situation.
  const Sent none = ask(make_request(PROXY_REQ_EP_STATUS, 0b1000));
  EXPECT_EQ(none.header.status, static_cast<uint32_t>(ZT_ENDPOINT_NOT_FOUND));
}

// Each record takes 12 bytes, the 64-bit mask and then the flag, so the second record starts at 12
// and has its flag at 20.
TEST_F(DeviceFlows, BusyFlagsPerSelectedDevice) {
  add(0);
  add(1)->busy = true;
  add(33);
  const Sent s = ask(make_request(PROXY_REQ_EP_BSY_STATS, 0b11));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.ep.ep_count, 2u);
  ASSERT_EQ(s.payload.size(), 24u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 0), 1u);
  EXPECT_EQ(read_at<uint8_t>(s.payload, 8), 0u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 12), 2u);
  EXPECT_EQ(read_at<uint8_t>(s.payload, 20), 1u);
  // Device 33 is its own bit, not an alias of device 1.
  const Sent far = ask(make_request(PROXY_REQ_EP_BSY_STATS, uint64_t{1} << 33));
  EXPECT_EQ(far.header.args.ep.ep_count, 1u);
  EXPECT_EQ(read_at<uint64_t>(far.payload, 0), uint64_t{1} << 33);
}

// Device 0 is present and good, so the error comes from the mask, which names device 1, and not
// from an empty manager.
TEST_F(DeviceFlows, RecordFlowsAnswer234WhenTheMaskSelectsNoGoodDevice) {
  add(0);
  for (uint16_t code : {PROXY_REQ_EP_BSY_STATS, PROXY_REQ_EP_DRAM_STATS, PROXY_REQ_EP_STATS}) {
    SCOPED_TRACE(code);
    const Sent s = ask(make_request(code, 0b10));
    EXPECT_EQ(s.header.status, static_cast<uint32_t>(ZT_ENDPOINT_GROUP_INVALID));
    EXPECT_EQ(s.header.args.ep.ep_count, 0u);
    EXPECT_EQ(s.header.payload_size, 0u);
    EXPECT_TRUE(s.payload.empty());
  }
}

// A record is seven 64-bit words, the mask and six figures, so 56 bytes; two records make the 112
// bytes checked below.
TEST_F(DeviceFlows, DramStatisticsCarryTheDevicesSixFigures) {
  add(0)->dram = std::make_shared<dm::DramMemoryStats>(100, 60, 40, 10, 4096, 12288);
  add(1);  // no figures: the mask alone
  const Sent s = ask(make_request(PROXY_REQ_EP_DRAM_STATS, 0b11));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.ep.ep_count, 2u);
  ASSERT_EQ(s.payload.size(), 112u);
  // The mask followed by the figures in constructor order, each at 8 * i: the 4096 has index 5 and
  // is read at offset 40.
  const std::vector<uint64_t> first{1, 100, 60, 40, 10, 4096, 12288};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(read_at<uint64_t>(s.payload, 8 * i), first[i]) << i;
  EXPECT_EQ(read_at<uint64_t>(s.payload, 56), 2u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 64), 0u);
}

// A record is 64 bytes of device fields, then 128 model slots of 40 bytes (5120), which puts the
// memory figures at 5184, and closes at 5248 with the reset count in its last word. The mask 0b110
// leaves out device 0, so record 0 belongs to device 1.
TEST_F(DeviceFlows, StatisticsRecordsPerDevice) {
  add(0);
  auto one = add(1);
  auto two = add(2);
  // 0x1150 & 0x3FF is 0x150, the code expected at offsets 36 and 40.
  one->temperature = 0x1150;  // only the low 10 bits are the code
  one->voltage = 0x2C0;
  one->soft_resets = 3;
  one->state = ENDPOINT_STATE_IDLE;
  one->dram = std::make_shared<dm::DramMemoryStats>(1, 2, 3, 4, 5, 6);
  for (uint32_t m = 0; m < 3; ++m) one->models.push_back(std::make_shared<flowtest::SizedModel>(0xC0DE0 + m, 100 + m, 200 + m));
  // Two more models than a record can list. The ids start at 1, so slot 127 must hold 128 and no
  // used slot looks like an empty one.
  for (uint32_t m = 0; m < 130; ++m) two->models.push_back(std::make_shared<flowtest::SizedModel>(m + 1, 1, 1));

  const Sent s = ask(make_request(PROXY_REQ_EP_STATS, 0b110));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.ep.ep_count, 2u);
  ASSERT_EQ(s.payload.size(), 2u * 5248);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 0), 2u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 8), static_cast<uint32_t>(ENDPOINT_STATE_IDLE));
  EXPECT_EQ(read_at<uint32_t>(s.payload, 28), 0x2C0u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 32), 0x2C0u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 36), 0x150u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 40), 0x150u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 44), 1u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 48), 0u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 52), 1024u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 60), 3u);
  for (uint32_t m = 0; m < 3; ++m) {
    const size_t at = 64 + 40 * m;
    // The id and both sizes grow with m, so a slot filled from the wrong model or at the wrong
    // stride is caught.
    EXPECT_EQ(read_at<uint32_t>(s.payload, at), 0xC0DE0 + m);
    EXPECT_EQ(read_at<uint64_t>(s.payload, at + 16), 1000000u);
    EXPECT_EQ(read_at<uint64_t>(s.payload, at + 24), 100u + m);
    EXPECT_EQ(read_at<uint64_t>(s.payload, at + 32), 200u + m);
  }
  // Slot 3 starts at 64 + 120 = 184, directly behind the three models in use.
  EXPECT_EQ(read_at<uint32_t>(s.payload, 64 + 40 * 3), 0u) << "the rest of the model area is zero";
  // The memory figures repeat the device mask before the six values; the sixth is therefore at
  // 5184 + 48 = 5232.
  EXPECT_EQ(read_at<uint64_t>(s.payload, 5184), 2u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 5192), 1u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 5232), 6u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 5244), 3u);
  // The second record: 130 models counted, 128 listed.
  EXPECT_EQ(read_at<uint64_t>(s.payload, 5248), 4u);
  EXPECT_EQ(read_at<uint32_t>(s.payload, 5248 + 60), 130u);
  // Slot 127 starts at 64 + 5080 = 5144 and ends at 5184, exactly where the memory figures begin.
  EXPECT_EQ(read_at<uint32_t>(s.payload, 5248 + 64 + 40 * 127), 128u);
  EXPECT_EQ(read_at<uint64_t>(s.payload, 5248 + 5184), 4u) << "the last model record does not spill over";
}

}  // namespace

namespace {

using flowtest::ServiceDevice;
using tvx::wox::emulator::ThermalModel;
namespace pvt = tvx::wox::utils::pvt;

// The statistics request's thermal test on a device whose backend is an
// emulated chip; the half-second settle runs on a virtual clock.
class ThermalTest : public ServiceFlowFixture {
 protected:
  // The virtual clock goes in before the base set-up, so that whatever starts there already uses
  // it. The chip is attached and its registers are filled before the manager gets to see the
  // device.
  void SetUp() override {
    previous_clock = tvx::wox::zeldevice::io::zelio_set_clock(&clock);
    ServiceFlowFixture::SetUp();
    device = std::make_shared<ServiceDevice>(0);
    device->attach_chip();
    // Two recognisable values that the thermal test has to put back when it is done.
    device->chip->poke(ThermalModel::THRESHOLD, 0x3AB);
    device->chip->poke(ThermalModel::CONTROL, 0x5);
    enumerate(device);
  }
  // The reverse of SetUp: the fixture is torn down while the virtual clock is still installed, and
  // the previous clock returns before this member is destroyed.
  void TearDown() override {
    ServiceFlowFixture::TearDown();
    tvx::wox::zeldevice::io::zelio_set_clock(previous_clock);
  }

  // Values written to the threshold register, in order.
  std::vector<uint32_t> threshold_writes() {
    std::vector<uint32_t> out;
    // Reads and writes to other registers are passed over, but repeated writes of the same value
    // are kept, so the result can be compared as an exact sequence.
    for (const auto& a : device->chip->log())
      if (a.kind == tvx::wox::emulator::AccessKind::reg_write && a.addr == ThermalModel::THRESHOLD)
        out.push_back(a.value);
    return out;
  }

  tvx::wox::emulator::VirtualClock clock;
  tvx::wox::zeldevice::io::IZelClock* previous_clock = nullptr;
  std::shared_ptr<ServiceDevice> device;
};

// The cast drops the fraction, which leaves whole temperatures for the cases to move away from.
int whole(uint32_t code) { return static_cast<int>(pvt::pvt_decode(code)); }

// For each flag from 1 to 4 the request writes the threshold three times, and afterwards both
// registers hold what SetUp put there. The answer is still the normal single record.
TEST_F(ThermalTest, EachFlagDrivesItsPowerStateAndTheRegistersAreRestored) {
  const auto r = ThermalModel::default_record();
  struct Case {
    uint16_t flag;
    float temperature;
  };
  // Each temperature lies 3 beyond the limit its flag is about: below it for flags 1 and 3, above
  // it for 2 and 4. The margin keeps the loss from rounding and encoding from bringing the value
  // back across.
  const std::vector<Case> cases{
      {1, static_cast<float>(whole(r[ThermalModel::TEMP_FULL_PRD_RET]) - 3)},
      {2, static_cast<float>(whole(r[ThermalModel::TEMP_HALF_PRD]) + 3)},
      {3, static_cast<float>(whole(r[ThermalModel::NEG_HALF_PRD]) - 3)},
      {4, static_cast<float>(whole(r[ThermalModel::TEMP_FAIL_SAFE]) + 3)},
  };
  zel::testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The chip's log grows over the whole test; without clearing it the second flag would find six
    // threshold writes.
    device->chip->clear_log();
    auto req = make_request(PROXY_REQ_EP_STATS, 0b1);
    req->flag = c.flag;
    const Sent s = ask(req);
    EXPECT_EQ(s.header.status, 0u);
    EXPECT_EQ(s.payload.size(), 5248u);
    // The current sensor code first, then the test code, then the saved threshold.
    EXPECT_EQ(threshold_writes(), (std::vector<uint32_t>{0x150, pvt::pvt_encode(c.temperature), 0x3AB}));
    EXPECT_EQ(device->chip->peek(ThermalModel::THRESHOLD), 0x3ABu);
    EXPECT_EQ(device->chip->peek(ThermalModel::CONTROL), 0x5u);
  }
  // The log spans all four flags, so one wrong power state in any of them fails here.
  EXPECT_FALSE(log.contains("unexpected power state")) << log.text();
  // At least one settle per flag. They pass on the virtual clock, so the test does not really
  // wait.
  EXPECT_GE(clock.sleeps(), 4u);
}

// Flags 0 and 5 sit just outside the range 1 to 4. In the second half flag 2 does ask for the
// test, but its first step fails; the request is still answered with status 0 and a full record.
TEST_F(ThermalTest, OtherFlagsRunNoTestAndAFailedThresholdReadStillAnswers) {
  for (uint16_t flag : {0, 5}) {
    auto req = make_request(PROXY_REQ_EP_STATS, 0b1);
    req->flag = flag;
    EXPECT_EQ(ask(req).header.status, 0u);
  }
  // The values poked in SetUp do not appear in the chip's log as register writes, so the list is
  // empty unless a flow wrote.
  EXPECT_TRUE(threshold_writes().empty());
  zel::testing::LogCapture log;
  device->threshold_status = ZT_ENDPOINT_NOT_REACHABLE;
  auto req = make_request(PROXY_REQ_EP_STATS, 0b1);
  req->flag = 2;
  const Sent s = ask(req);
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.payload.size(), 5248u);
  EXPECT_TRUE(log.contains("cannot get SBP Thermal Data, status:"));
  // The failed read ends the test before its first write. With no threshold read there would be no
  // value to restore.
  EXPECT_TRUE(threshold_writes().empty());
}

// An aborted statistics or busy request sends nothing, whether aborted
// before its begin or between its wait and finish.
class QueuedRecordFlows : public ServiceFlowFixture {
 protected:
  // With the task held back, a flow can be aborted after run but before its begin.
  QueuedRecordFlows() { run_at_setup = false; }
};

// Abort returns ZT_SUCCESS for the statistics and busy flows, which then stay silent, and
// ZT_FLOW_ABORTED for the memory request, which still answers. That one answer also proves that
// the task got past the silent flows queued ahead of it.
TEST_F(QueuedRecordFlows, AbortedStatisticsAndBusyFlowsSendNothing) {
  enumerate(std::make_shared<ServiceDevice>(0));
  for (auto type : {fl::ENDPOINT_STATS_FLOW, fl::ENDPOINT_BUSY_STATS_FLOW}) {
    auto flow = factory.create_flow(type, make_request(PROXY_REQ_EP_STATS, 1), {}, {}, {}, client, {}, {}, {}, {});
    ASSERT_TRUE(flow && *flow);
    ASSERT_EQ((*flow)->init(), ZT_SUCCESS);
    ASSERT_EQ((*flow)->run(), ZT_SUCCESS);
    EXPECT_EQ((*flow)->abort(), ZT_SUCCESS);
  }
  // Between wait and finish.
  auto late = factory.create_flow(fl::ENDPOINT_STATS_FLOW, make_request(PROXY_REQ_EP_STATS, 1), {}, {}, {}, client, {},
                                  {}, {}, {});
  // This flow is never handed to run: the test makes the task's calls itself, which is the only
  // way to place the abort exactly between wait and finish.
  ASSERT_EQ((*late)->init(), ZT_SUCCESS);
  EXPECT_EQ((*late)->begin(), ZT_SUCCESS);
  EXPECT_EQ((*late)->wait(), ZT_SUCCESS);
  (*late)->abort();
  // Finish refuses to answer an aborted flow and reports that in its return value.
  EXPECT_EQ((*late)->finish(), ZT_OPERATION_NOT_PERMITTED);
  // An aborted DRAM request is still answered, with 702.
  auto dram = factory.create_flow(fl::ENDPOINT_DRAM_STAT_FLOW, make_request(PROXY_REQ_EP_DRAM_STATS, 1), {}, {}, {},
                                  client, {}, {}, {}, {});
  ASSERT_EQ((*dram)->init(), ZT_SUCCESS);
  ASSERT_EQ((*dram)->run(), ZT_SUCCESS);
  EXPECT_EQ((*dram)->abort(), ZT_FLOW_ABORTED);
  manager->run();
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  // The type shows which flow answered; a count of one alone would not rule out a statistics
  // answer.
  EXPECT_EQ(got[0].header.resp_type, PROXY_REQ_EP_DRAM_STATS);
  EXPECT_EQ(got[0].header.status, static_cast<uint32_t>(ZT_FLOW_ABORTED));
  // Looks once more after the queue is drained, in case an aborted flow answers later than the
  // memory request.
  drain();
  EXPECT_TRUE(answers(0).empty());
}

}  // namespace

namespace {

// The number in an instance name is counted by the factory and not per flow type: after
// EndpointListFlow_7 the next flow is QuarloMemReadFlow_8. The test reads the first number and
// does not assume it, because earlier flows may have advanced the count.
TEST(ServiceFlowNames, ConsecutiveNumbersAcrossTypes) {
  auto* factory = fl::get_flow_factory();
  auto list = factory->create_flow(fl::ENDPOINT_LIST_FLOW, ServiceFlowFixture::make_request(PROXY_REQ_EP_LIST), {},
                                   {}, {}, {}, {}, {}, {}, {});
  auto read = factory->create_flow(fl::QUARLO_MEM_READ_FLOW,
                                   ServiceFlowFixture::make_request(PROXY_REQ_QUARLO_MEMREAD), {}, {}, {}, {}, {}, {},
                                   {}, {});
  ASSERT_TRUE(list && *list && read && *read);
  const std::string first = (*list)->get_instance_name();
  // rfind with position 0 can match only at the start, so this is a prefix test. It also
  // guarantees the underscore that the next line searches for.
  ASSERT_EQ(first.rfind("EndpointListFlow_", 0), 0u);
  const uint64_t n = std::stoull(first.substr(first.find('_') + 1));
  EXPECT_EQ((*read)->get_instance_name(), "QuarloMemReadFlow_" + std::to_string(n + 1));
  // Aborting the decorated flow twice reaches the flow once; the second call answers the first result.
  EXPECT_EQ((*read)->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ((*read)->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ((*read)->get_flow_state(), fl::FLOW_ABORTED);
}

}  // namespace

namespace {

// A manager that runs each flow to its end inside submit_flow: what the
// model-flow task may do before the submitting thread returns from run.
class RunAtOnceManager : public cctest::FakeDeviceManager {
 public:
  // Wait is skipped when begin fails, but finish always runs, since that is where a flow ends.
  // Returning true tells the submitter that the flow was accepted, although it is already over by
  // then.
  bool submit_flow(std::shared_ptr<fl::IFlow> flow) override {
    const zt_status_code begun = flow->begin();
    if (begun == ZT_SUCCESS || begun == ZT_PARTIAL_SUCCESS) flow->wait();
    flow->finish();
    return true;
  }
};

// The flow has sent its answer before run returns to the client's thread. If the submitting side
// then took the flow's changed status for a failed submission, a second answer would follow;
// exactly one with status 0 is expected.
TEST(EndpointFlowRace, AFlowFinishedDuringItsSubmissionIsAnsweredOnce) {
  auto manager = std::make_shared<RunAtOnceManager>();
  auto device = std::make_shared<flowtest::ServiceDevice>(0);
  device->attach_chip();
  device->threshold_status = ZT_ENDPOINT_NOT_REACHABLE;  // the test fails in begin and changes the status
  // The device goes straight into the fake manager's list of good devices, without any
  // enumeration.
  manager->good = dm::DeviceList{device};
  cctest::FakeClientManager clients;
  // The getter hands every flow the same manager that the client submits to, so both see the one
  // device.
  fl::FlowFactory factory("FlowFactory", fl::service_flow_makers([manager] { return manager; }));
  auto client = std::make_shared<cctest::ConnectedClient>("ConnectedClient_5", 5, manager, &factory, &clients);
  auto transport = std::make_shared<cctest::FakeTransReceiver>();
  client->set_transreceiver(transport);
  client->init();
  for (uint16_t code : {PROXY_REQ_EP_STATS, PROXY_REQ_EP_LIST, PROXY_REQ_EP_DRAM_STATS, PROXY_REQ_EP_BSY_STATS}) {
    SCOPED_TRACE(code);
    auto req = ServiceFlowFixture::make_request(code, 1);
    // Flag 2 makes the statistics flow start its thermal test, which fails on the threshold read;
    // the answer must hide that failure.
    req->flag = 2;
    client->on_request(req, std::make_shared<cctest::FakePayload>());
    const auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.status, 0u);
  }
  manager->master->erase(client);
}

}  // namespace
