// The Device's own bookkeeping, without its tasks: the load pair, the routing
// refusals, the command slots, the names and the states that refuse requests.
#include <gtest/gtest.h>

#include <memory>

#include "DeviceTestSupport.hpp"
#include "EmulatedZelIO.hpp"
#include "Zel2Chip.hpp"
#include "device_manager/Device.hpp"
#include "hif_handle/HifHandle.hpp"

namespace {

using namespace tvx::wox;
using proxy::device_manager::Device;
using zel::testing::FakeFlow;
using zel::testing::Journal;

// A fresh device over its own emulated chip, so load, slots and queue entries of one case cannot
// reach the next. The members are initialised in declaration order: io is built from chip and
// device from io, so moving one up would use a member before it is constructed.
struct Bench {
  std::shared_ptr<emulator::Zel2Chip> chip = std::make_shared<emulator::Zel2Chip>();
  std::shared_ptr<emulator::EmulatedZelIO> io = emulator::EmulatedZelIO::create(chip, "bench_io");
  std::shared_ptr<Device> device = std::make_shared<Device>("Device_0", 0, io, false, false, 0);
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  // Flows of one bench share its journal. Leaving out the latency gives a flow with no estimate,
  // which differs from an estimate of 0.0.
  std::shared_ptr<FakeFlow> flow(const std::string& name, int32_t type, std::optional<double> latency = {}) {
    return std::make_shared<FakeFlow>(name, type, journal, latency);
  }
};

TEST(DeviceLoad, PairFollowsTheInferenceQueuesAndTheTenUnitFloor) {
  struct Case {
    double stored;
    bool queued;
    double load;
    bool busy;
  };
  const Case cases[] = {
      {25.0, false, 0.0, false},  // nothing queued: whatever is stored
      {9.5, true, 0.0, true},     // at most 10: reported and stored as 0
      {10.5, true, 10.5, true},
      {-12.0, true, 12.0, true},  // the magnitude
  };
  for (const auto& c : cases) {
    Bench b;
    // add_to_active_load on a small load replaces it: the stored value is exact.
    b.device->add_to_active_load(c.stored);
    // The flow has no latency estimate, so queueing it must leave a stored 10.5 at 10.5; what
    // changes is that the device now has an inference waiting.
    if (c.queued) {
      ASSERT_EQ(b.device->submit(b.flow("infer", 0)), ZT_SUCCESS);
    }
    // The two halves of the pair are decided separately: a stored 9.5 with a queued flow reads as
    // 0.0 yet busy, while 25.0 with an empty queue reads as 0.0 and idle.
    const auto [load, busy] = b.device->get_current_active_load();
    EXPECT_DOUBLE_EQ(load, c.load) << c.stored;
    EXPECT_EQ(busy, c.busy) << c.stored;
  }
}

TEST(DeviceLoad, AddAndRemoveKeepTheFloor) {
  struct Case {
    double start;
    double add;
    double remove;
    double expected;
  };
  // Start values above 10 are reached by two adds (the first one replaces).
  const Case cases[] = {
      {8.0, 5.0, 0.0, 5.0},    // 8 is at most 10: replaced by 5
      {20.0, 5.0, 0.0, 25.0},  // above 10: added
      {12.0, 0.0, 5.0, 0.0},   // |12 - 5| <= 10: 0
      {30.0, 0.0, 5.0, 25.0},
  };
  for (const auto& c : cases) {
    Bench b;
    b.device->add_to_active_load(c.start);
    // A 0.0 in the table means the call is skipped. It is not the same as adding 0.0, which would
    // replace a load of 10 or less.
    if (c.add != 0.0) b.device->add_to_active_load(c.add);
    if (c.remove != 0.0) b.device->remove_from_active_load(c.remove);
    ASSERT_EQ(b.device->submit(b.flow("infer", 0, 0.0)), ZT_SUCCESS);  // queued, so the pair shows the load
    // The getter reports 10 or less as 0, so the first row's 5 is compared as 0, while 20 + 5 is
    // compared as 25.
    const double expected = std::abs(c.expected) <= 10.0 ? 0.0 : c.expected;
    EXPECT_DOUBLE_EQ(b.device->get_current_active_load().first, expected) << c.start;
  }
}

TEST(DeviceSubmit, LatencyCountsAndRefusedTypes) {
  Bench b;
  EXPECT_EQ(b.device->submit(b.flow("infer", 0, 42.0)), ZT_SUCCESS);
  EXPECT_EQ(b.device->get_inference_count(), 1u);
  // The load starts at 0, below the floor, so the flow's 42.0 becomes the whole load.
  EXPECT_EQ(b.device->get_current_active_load(), (proxy::lb::ActiveLoad{42.0, true}));
  // All of these go to the same bench, so the count checked at the end also shows that a refused
  // flow leaves no trace in it.
  for (int32_t type : {9, 10, 15, 16, 17, 27, 28, 29, 30, -1}) {
    EXPECT_EQ(b.device->submit(b.flow("other", type)), ZT_INVALID_OPERATION) << type;
  }
  EXPECT_EQ(b.device->submit(nullptr), ZT_INVALID_VALUE);
  // Only the inference types count as load.
  EXPECT_EQ(b.device->submit(b.flow("model", 1, 99.0)), ZT_SUCCESS);
  // Type 1 was accepted, but its 99.0 belongs to no inference and the count stays at 1.
  EXPECT_EQ(b.device->get_inference_count(), 1u);
}

TEST(DeviceSlots, FirstInFirstOutWithinRange) {
  Bench b;
  for (uint32_t i = 0; i < 128; ++i) {
    const auto slot = b.device->get_new_cp_idx();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot, i);
  }
  // With slots 0 to 127 handed out, the next request gets an empty optional instead of a slot that
  // is still in use.
  EXPECT_FALSE(b.device->get_new_cp_idx().has_value());
  // 128 is the first index past the range and must be refused, or it would later be handed out as
  // a slot.
  EXPECT_FALSE(b.device->free_cp_idx(128));
  EXPECT_TRUE(b.device->free_cp_idx(7));
  EXPECT_TRUE(b.device->free_cp_idx(5));
  // Freed slots come back in the order they were freed: 7 before 5, neither lowest first nor last
  // freed first.
  EXPECT_EQ(b.device->get_new_cp_idx(), std::optional<uint8_t>(7));
  EXPECT_EQ(b.device->get_new_cp_idx(), std::optional<uint8_t>(5));
}

TEST(DeviceNames, CardAndSlot) {
  Bench b;
  EXPECT_EQ(b.device->format_card_name(0x01000000), "ZEL-2 ");
  EXPECT_EQ(b.device->format_card_name(0x00ffffff), "ZEL-1 ");
  // The high byte picks the letter and the low byte plus one gives the two-digit number: 0x0102 is
  // B and 2 + 1 = 03, 0x0009 is A and 9 + 1 = 10. The trailing space is part of the name.
  EXPECT_EQ(b.device->format_slot_name(0x0102), "B03 ");
  EXPECT_EQ(b.device->format_slot_name(0x0009), "A10 ");
}

TEST(DeviceRequests, RefusedInTheStatesThatStopWork) {
  for (ENDPOINT_STATE state : {ENDPOINT_STATE_PENDING_CONFIGURATION, ENDPOINT_STATE_CONFIGURATION_FAILED,
                               ENDPOINT_STATE_FAULT}) {
    Bench b;
    b.device->set_device_state(state);
    auto handle = std::make_shared<proxy::hif_handle::HifHandle>(6, std::make_shared<zeldevice::hif_req_t>());
    EXPECT_EQ(b.device->push_hif_req_async(handle), ZT_ENDPOINT_NOT_REACHABLE) << state;
    // The refusal must come before any bookkeeping: nothing is left outstanding to wait for, and
    // no request words have reached the chip under the handle's number 6.
    EXPECT_EQ(b.device->outstanding_requests(), 0u);
    EXPECT_TRUE(b.chip->hif().request_words(6).empty());
  }
}

}  // namespace
