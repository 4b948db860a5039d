// A Device with its tasks over the emulated chip and its firmware frame:
// the processors' call orders, the request path in its three response modes
// (polling over the in-process backend, MSI over the PCIe backend, the USB
// interrupt task over the USB backend) and what goes wrong on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <algorithm>
#include <thread>

#include "DeviceTestSupport.hpp"
#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "EmulatedZelIO.hpp"
#include "FirmwareFrame.hpp"
#include "LogCapture.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "hif_handle/HifHandle.hpp"
#include "protocol/proxy_proto.hpp"

namespace {

using namespace tvx::wox;
using namespace std::chrono_literals;
using emulator::FirmwareFrame;
using emulator::FrameKnob;
using proxy::device_manager::Device;
using proxy::hif_handle::HifHandle;
using zel::testing::FakeFlow;
using zel::testing::Journal;
using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

constexpr int64_t kLongWaitUs = 30'000'000;  // generous: the machine is shared

enum class Mode { polling, msi, usb };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::polling:
      return "polling";
    case Mode::msi:
      return "msi";
    case Mode::usb:
      return "usb";
  }
  return "?";
}

// One emulated chip with its firmware, a backend over it and a Device that
// has been brought up and runs.
struct Rig {
  explicit Rig(Mode mode = Mode::polling) {
    switch (mode) {
      case Mode::polling: {
        chip = std::make_shared<emulator::Zel2Chip>();
        io = emulator::EmulatedZelIO::create(chip, "in_process");
        break;
      }
      case Mode::msi: {
        pcie = std::make_shared<emulator::EmulatedPcieDevice>();
        chip = pcie->chip;
        io = pcie->io;
        break;
      }
      case Mode::usb: {
        usb = std::make_shared<emulator::EmulatedUsbSetup>();
        chip = usb->chip;
        io = usb->make_backend();
        break;
      }
    }
    frame = std::make_unique<FirmwareFrame>(chip);
    device = std::make_shared<Device>("Device_0", 0, io, false, mode != Mode::polling, 0);
    config.inference.hif_push_timeout_us = 20000;
    config.vpu_boot_en = false;  // no VPU image in these rigs
    device->set_configuration(config);
  }

  void start() {
    ASSERT_EQ(device->init(), ZT_SUCCESS);
    ASSERT_EQ(device->run(), ZT_SUCCESS);
  }

  ~Rig() {
    device->exit();
    device.reset();
  }

  std::shared_ptr<FakeFlow> flow(const std::string& name, int32_t type) {
    return std::make_shared<FakeFlow>(name, type, journal);
  }

  // An inference request pushed whose answer the firmware holds until
  // release_held(): the `occurrence`-th inference since the rig was made.
  std::shared_ptr<HifHandle> push_held(uint32_t occurrence) {
    frame->add_knob(zeldevice::INFER, occurrence, {FrameKnob::Action::delay, std::chrono::microseconds(0), 0});
    auto pushed = handle(zeldevice::INFER);
    EXPECT_EQ(device->push_hif_req_async(pushed), ZT_SUCCESS);
    return pushed;
  }

  static std::shared_ptr<HifHandle> handle(uint16_t type) {
    auto req = std::make_shared<hif_req_t>();
    req->type = type;
    return std::make_shared<HifHandle>(zeldevice::MCP0_INF_QID, req);
  }

  std::shared_ptr<emulator::EmulatedPcieDevice> pcie;
  std::shared_ptr<emulator::EmulatedUsbSetup> usb;
  std::shared_ptr<emulator::Zel2Chip> chip;
  std::shared_ptr<zeldevice::IZelIO> io;
  std::unique_ptr<FirmwareFrame> frame;
  conf_mgmnt::proxy::Proxy config;
  std::shared_ptr<Device> device;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

conf_mgmnt::proxy::Proxy without_vpu() {
  conf_mgmnt::proxy::Proxy config;
  config.vpu_boot_en = false;
  return config;
}

uint32_t status_word(const hif_rsp_t& rsp, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&rsp) + offset, sizeof word);
  return word;
}

// ---- the processors ----

TEST(DeviceProcessors, EachQueueRunsItsStepsInOrder) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  struct Case {
    int32_t type;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {0, {"begin", "wait", "finish"}},   // inference, through the wait-for-results queue
      {26, {"begin", "wait", "finish"}},  // the unload barrier travels with the inferences
      {1, {"begin", "finish"}},           // model flows
      {18, {"begin", "finish"}},
      {6, {"begin", "wait", "finish"}},  // device requests
      {22, {"begin", "finish"}},         // debug access
  };
  for (const auto& c : cases) {
    const std::string name = "flow" + std::to_string(c.type);
    ASSERT_EQ(rig.device->submit(rig.flow(name, c.type)), ZT_SUCCESS);
    ASSERT_TRUE(rig.journal->wait_for(name + ".finish")) << name;
  }
  for (const auto& c : cases) {
    const std::string name = "flow" + std::to_string(c.type);
    std::vector<std::string> seen;
    for (const auto& entry : rig.journal->entries()) {
      if (entry.rfind(name + ".", 0) == 0) seen.push_back(entry.substr(name.size() + 1));
    }
    EXPECT_EQ(seen, c.steps) << name;
  }
}

TEST(DeviceProcessors, AFailedBeginIsFinishedAtOnceAndAThrowingStepEndsOnlyItsFlow) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto refused = rig.flow("refused", 0);
  refused->on_begin = [] { return ZT_INVALID_VALUE; };
  auto throwing = rig.flow("throwing", 0);
  throwing->on_wait = []() -> zt_status_code { throw std::runtime_error("flow broke"); };
  auto model = rig.flow("model", 1);
  model->on_begin = []() -> zt_status_code { throw std::logic_error("model broke"); };
  auto after = rig.flow("after", 0);
  auto after_model = rig.flow("after_model", 1);
  for (const auto& f : {refused, throwing, after}) ASSERT_EQ(rig.device->submit(f), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(model), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(after_model), ZT_SUCCESS);

  ASSERT_TRUE(rig.journal->wait_for("after.finish"));
  ASSERT_TRUE(rig.journal->wait_for("after_model.finish"));
  EXPECT_EQ(rig.journal->count("refused.wait"), 0u);
  EXPECT_EQ(rig.journal->count("refused.finish"), 1u);
  // The throwing flows were finished as failures; their tasks went on.
  EXPECT_EQ(rig.journal->count("throwing.finish"), 1u);
  EXPECT_EQ(throwing->get_flow_state(), proxy::flows::FLOW_FAILURE);
  EXPECT_EQ(rig.journal->count("model.finish"), 1u);
  EXPECT_EQ(model->get_flow_state(), proxy::flows::FLOW_FAILURE);
}

TEST(DeviceProcessors, PendingConfigurationHoldsTheQueues) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  rig.device->set_device_state(ENDPOINT_STATE_PENDING_CONFIGURATION);
  ASSERT_EQ(rig.device->submit(rig.flow("held", 0)), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(rig.flow("held_model", 7)), ZT_SUCCESS);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.journal->count("held.begin"), 0u);
  EXPECT_EQ(rig.journal->count("held_model.begin"), 0u);
  // Still queued, so still counted as load.
  EXPECT_TRUE(rig.device->get_current_active_load().second);
  rig.device->set_device_state(ENDPOINT_STATE_ACTIVE);
  EXPECT_TRUE(rig.journal->wait_for("held.finish"));
  EXPECT_TRUE(rig.journal->wait_for("held_model.finish"));
}

TEST(DeviceProcessors, TheBarrierStartsAfterTheInferencesBeforeIt) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.device->submit(rig.flow("infer" + std::to_string(i), 0)), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(rig.flow("barrier", 26)), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("barrier.begin"));
  const auto entries = rig.journal->entries();
  const auto barrier = std::find(entries.begin(), entries.end(), "barrier.begin");
  for (int i = 0; i < 3; ++i) {
    const auto begun = std::find(entries.begin(), entries.end(), "infer" + std::to_string(i) + ".begin");
    EXPECT_LT(begun, barrier) << i;
  }
}

TEST(DeviceProcessors, AbortAllFlowsLeavesTheDebugAndDeviceRequestQueues) {
  Rig rig;  // not started: everything stays queued
  for (const auto& [name, type] : std::vector<std::pair<std::string, int32_t>>{
           {"infer", 0}, {"model", 2}, {"quarlo", 20}, {"device_req", 6}}) {
    ASSERT_EQ(rig.device->submit(rig.flow(name, type)), ZT_SUCCESS);
  }
  EXPECT_EQ(rig.device->abort_all_flows(), 0);
  EXPECT_EQ(rig.journal->count("infer.abort"), 1u);
  EXPECT_EQ(rig.journal->count("model.abort"), 1u);
  EXPECT_EQ(rig.journal->count("quarlo.abort"), 0u);
  EXPECT_EQ(rig.journal->count("device_req.abort"), 0u);
}

// ---- the request path in each response mode ----

class DeviceResponseModes : public ::testing::TestWithParam<Mode> {};

TEST_P(DeviceResponseModes, EachTypeComesBackWithItsPositiveStatus) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  EXPECT_EQ(rig.device->uses_interrupts(), GetParam() != Mode::polling);
  // A sender that finds its answer in reads it itself, possibly before the
  // response task has armed host interrupt 29 (group 12, bit 29): the
  // answers below are posted once it is armed.
  if (GetParam() != Mode::polling) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!rig.chip->interrupts().enabled(12, 29) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rig.chip->interrupts().enabled(12, 29));
  }
  struct Case {
    uint16_t type;
    size_t offset;
  };
  const Case cases[] = {{zeldevice::MODEL_LOAD, 40}, {zeldevice::MODEL_UNLOAD, 40}, {zeldevice::INFER, 48},
                        {zeldevice::LLM_INFER, 48}, {zeldevice::LLM_CONFIG_UPDATE, 16}};
  for (const auto& c : cases) {
    auto handle = Rig::handle(c.type);
    ASSERT_EQ(rig.device->push_hif_req_sync(handle, kLongWaitUs), ZT_SUCCESS) << c.type;
    const auto rsp = handle->get_hif_rsp();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->cmd_id, handle->get_hif_req()->cmd_id);
    EXPECT_EQ(status_word(*rsp, c.offset), zeldevice::HIF_RSP_POSITIVE) << c.type;
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_FALSE(rig.device->is_device_busy());
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
  // The interrupt modes armed host interrupt 29 and the chip raised it.
  if (GetParam() != Mode::polling) {
    EXPECT_GT(rig.chip->interrupts().delivered(), 0u);
  } else {
    EXPECT_EQ(rig.chip->interrupts().delivered(), 0u);
  }
}

TEST_P(DeviceResponseModes, ManyOutstandingAreMatchedByCommandId) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Answers come back in reverse order: all are held, then released together.
  rig.frame->add_knob(zeldevice::INFER, 0, {FrameKnob::Action::delay, 0us, 0});
  std::vector<std::shared_ptr<HifHandle>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(Rig::handle(zeldevice::INFER));
    ASSERT_EQ(rig.device->push_hif_req_async(handles.back()), ZT_SUCCESS);
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 8u);
  rig.frame->release_held();
  for (const auto& handle : handles) {
    ASSERT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
    EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceResponseModes, ::testing::Values(Mode::polling, Mode::msi, Mode::usb),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

// The chip raises host interrupt 29 again only once its pending bit has been
// cleared (write one to clear): the response task clears it after each
// answer, so that every answer is announced.
class DeviceInterruptModes : public ::testing::TestWithParam<Mode> {};

TEST_P(DeviceInterruptModes, EachAnswersPendingBitIsClearedAndTheNextIsAnnounced) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  const auto settled = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  auto& interrupts = rig.chip->interrupts();
  ASSERT_TRUE(settled([&] { return interrupts.enabled(12, 29) && !interrupts.pending(12, 29); }));
  // Answers that only their time brings in, one at a time.
  rig.frame->set_timing({1000000, std::chrono::milliseconds(5)});
  const uint32_t before = interrupts.delivered();
  constexpr uint32_t kAnswers = 3;
  for (uint32_t i = 0; i < kAnswers; ++i) {
    SCOPED_TRACE(i);
    auto handle = Rig::handle(zeldevice::INFER);
    ASSERT_EQ(rig.device->push_hif_req_async(handle), ZT_SUCCESS);
    ASSERT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
    EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
    EXPECT_TRUE(settled([&] { return !interrupts.pending(12, 29) && interrupts.enabled(12, 29); }))
        << "the answer's pending bit was left set";
  }
  EXPECT_EQ(interrupts.delivered() - before, kAnswers);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceInterruptModes, ::testing::Values(Mode::msi, Mode::usb),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

TEST(DeviceUsbInterrupts, AForeignWordIsLoggedAndTheTaskWaitsOn) {
  zel::testing::LogCapture log;
  Rig rig(Mode::usb);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto handle = rig.push_held(1);
  rig.usb->usb.post_interrupt(0x12345678);
  // The foreign word was read and judged while the answer was still held.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.text().find("not proper usb interrupt is received") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(log.text().find("not proper usb interrupt is received"), std::string::npos);
  EXPECT_EQ(rig.device->outstanding_requests(), 1u);
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
}

// Answers that come only with time, as a chip's do: the task learns of each
// from the interrupt word and reads it then.
TEST(DeviceUsbInterrupts, AnswersArriveThroughTheInterruptWord) {
  Rig rig(Mode::usb);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // No number of polls brings them in: only their time does.
  rig.frame->set_timing({1000000, std::chrono::milliseconds(20)});
  rig.usb->usb.clear_transfers();
  for (int i = 0; i < 3; ++i) {
    auto handle = Rig::handle(zeldevice::INFER);
    ASSERT_EQ(rig.device->push_hif_req_async(handle), ZT_SUCCESS);
    ASSERT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
    EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
  }
  // Each answer raised one word; the task read them while requests were
  // outstanding (a word whose answer a waiter took first may stay queued).
  size_t words = 0;
  for (const auto& t : rig.usb->usb.transfers()) words += t.endpoint == 0x81 && t.result == 0;
  EXPECT_GE(words, 1u) << "answers announced by their interrupt word";
  EXPECT_EQ(words + rig.usb->usb.pending_interrupts(), 3u);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

// ---- failures on the request path ----

// A wait that gives up takes its request out of the map, so the device is no
// longer busy with it; waiting for it again registers it again and its late
// answer completes it.
TEST(DeviceRequests, ATimedOutRequestLeavesTheMapAndAnotherWaitTakesItsLateAnswer) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto handle = rig.push_held(1);
  EXPECT_EQ(rig.device->wait_for_hif_resp(handle, 1000), ZT_HIF_TIMEOUT);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_FALSE(rig.device->is_device_busy());
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

// Nobody waits for a given-up request: the polling task stops reading the
// chip for it, and its answer, when it comes after all, is taken with the
// next one without faulting the device.
TEST(DeviceRequests, AGivenUpRequestStopsThePollingAndItsLateAnswerIsTakenQuietly) {
  constexpr uint64_t kRspOccupancyQ6 = 0x10001104 + 4 * 6;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto lost = rig.push_held(1);
  EXPECT_EQ(rig.device->wait_for_hif_resp(lost, 1000), ZT_HIF_TIMEOUT);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  // The polling task finishes the read it may be in, then waits for work.
  std::this_thread::sleep_for(20ms);
  rig.chip->clear_log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6), 0u);
  rig.frame->release_held();
  auto next = Rig::handle(zeldevice::INFER);
  EXPECT_EQ(rig.device->push_hif_req_sync(next, kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(next->get_hif_rsp()->cmd_id, next->get_hif_req()->cmd_id);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
  ASSERT_TRUE(lost->get_hif_rsp());
  EXPECT_EQ(lost->get_hif_rsp()->cmd_id, lost->get_hif_req()->cmd_id);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

// A given-up request may still hold the chip, so a later request's wait is
// not its own while the chip answers nothing made after it. Once it does,
// the chip has gone past the given-up one, whose answer never comes: it no
// longer counts, though its answer is still taken should it come after all.
TEST(DeviceRequests, AGivenUpRequestCountsAsDueUntilTheChipAnswersALaterOne) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto lost = rig.push_held(1);
  EXPECT_EQ(rig.device->wait_for_hif_resp(lost, 1000), ZT_HIF_TIMEOUT);
  auto answered = Rig::handle(zeldevice::INFER);
  ASSERT_EQ(rig.device->push_hif_req_async(answered), ZT_SUCCESS);
  EXPECT_TRUE(rig.device->answer_due_before(answered->get_hif_req()->cmd_id));
  EXPECT_EQ(rig.device->wait_for_hif_resp(answered, kLongWaitUs), ZT_SUCCESS);
  auto next = rig.push_held(3);
  EXPECT_FALSE(rig.device->answer_due_before(next->get_hif_req()->cmd_id));
  // A request outstanding before it still counts.
  auto after = Rig::handle(zeldevice::INFER);
  ASSERT_EQ(rig.device->push_hif_req_async(after), ZT_SUCCESS);
  EXPECT_TRUE(rig.device->answer_due_before(after->get_hif_req()->cmd_id));
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(next, kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(rig.device->wait_for_hif_resp(after, kLongWaitUs), ZT_SUCCESS);
  // Released first, read first.
  EXPECT_TRUE(lost->is_complete());
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

// A write that fails part way through the record leaves nothing registered.
TEST(DeviceRequests, AWriteFailedPartWayLeavesNothingRegistered) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto io = std::static_pointer_cast<emulator::EmulatedZelIO>(rig.io);
  io->fail_writes_of(0x10000060, 3, ZT_ENDPOINT_NOT_REACHABLE);  // queue 6's request port
  EXPECT_EQ(rig.device->push_hif_req_async(Rig::handle(zeldevice::INFER)), ZT_ENDPOINT_NOT_REACHABLE);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_FALSE(rig.device->is_device_busy());
}

// An answer that takes long is polled for less and less often: after the
// first hundred milliseconds or so, about one look a millisecond or less.
TEST(DeviceRequests, PollingBacksOffWhileAnAnswerTakesLong) {
  constexpr uint64_t kRspOccupancyQ6 = 0x10001104 + 4 * 6;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto held = rig.push_held(1);
  // The fast phase: 2000 empty reads.
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6) < 2100 &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  rig.chip->clear_log();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(400ms);
  const size_t looks = rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6);
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A slower machine only looks less often.
  EXPECT_LE(looks, static_cast<size_t>(window.count()) + 20) << "in " << window.count() << " ms";
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(held, kLongWaitUs), ZT_SUCCESS);
}

TEST(DeviceRequests, AnUnknownIdFaultsTheDeviceAndAbortsEveryWaiter) {
  struct Case {
    const char* what;
    FrameKnob knob;
  };
  const Case cases[] = {
      {"stray", {FrameKnob::Action::stray_id, 0us, 0x0BAD0001}},
      {"duplicate", {FrameKnob::Action::duplicate_id, 0us, 0}},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.frame->add_knob(zeldevice::INFER, 2, c.knob);
    auto second = Rig::handle(zeldevice::INFER);
    auto waiter = rig.push_held(1);
    ASSERT_EQ(rig.device->push_hif_req_async(second), ZT_SUCCESS);
    EXPECT_EQ(rig.device->wait_for_hif_resp(waiter, kLongWaitUs), ZT_HIF_DEVICE_IN_CONFIG) << c.what;
    EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_FAULT) << c.what;
    EXPECT_EQ(rig.device->outstanding_requests(), 0u);
    // A fault refuses what comes next.
    EXPECT_EQ(rig.device->push_hif_req_async(Rig::handle(zeldevice::INFER)), ZT_ENDPOINT_NOT_REACHABLE);
  }
}

TEST(DeviceRequests, AnAnswerAfterAnAbortFaultsTheDeviceWithoutASecondCompletion) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto handle = rig.push_held(1);
  EXPECT_EQ(rig.device->abort_flows(), 0);
  EXPECT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_HIF_DEVICE_IN_CONFIG);
  rig.frame->release_held();
  // The late answer waits until a request is outstanding again; then it is
  // read first, matches nothing and faults the device.
  auto next = rig.push_held(2);
  EXPECT_EQ(rig.device->wait_for_hif_resp(next, kLongWaitUs), ZT_HIF_DEVICE_IN_CONFIG);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_FAULT);
  EXPECT_FALSE(handle->get_hif_rsp());
}

TEST(DeviceRequests, AnIdAlreadyOutstandingIsRefusedAndKeepsTheFirst) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto first = rig.push_held(1);
  auto copy = std::make_shared<hif_req_t>(*first->get_hif_req());
  auto second = Rig::handle(zeldevice::INFER);
  second->get_hif_req()->cmd_id = first->get_hif_req()->cmd_id;
  EXPECT_EQ(rig.device->push_hif_req_async(second), ZT_HIF_ERROR);
  EXPECT_EQ(rig.frame->requests_of_type(zeldevice::INFER).size(), 1u);  // never written
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(first, kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(std::memcmp(rig.frame->requests_of_type(zeldevice::INFER)[0].req.body, copy->body, sizeof copy->body), 0);
}

TEST(DeviceRequests, AFullQueueTimesOutWith304AndTheHandleLeavesTheMap) {
  zel::testing::LogCapture log;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  rig.frame->set_fifo_full(true);
  auto handle = Rig::handle(zeldevice::INFER);
  EXPECT_EQ(rig.device->push_hif_req_async(handle), ZT_HIF_TIMEOUT);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_TRUE(rig.chip->hif().request_words(zeldevice::MCP0_INF_QID).empty());
  EXPECT_NE(log.text().find("not written: no room in queue"), std::string::npos);
  // Room again: the next request goes through.
  rig.frame->set_fifo_full(false);
  EXPECT_EQ(rig.device->push_hif_req_sync(Rig::handle(zeldevice::INFER), kLongWaitUs), ZT_SUCCESS);
}

TEST(DeviceRequests, ABackendWithoutPortsRefusesAtOnceAndKeepsNothing) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  std::static_pointer_cast<emulator::EmulatedZelIO>(rig.io)->set_interface_type(zeldevice::INTERFACE_TYPE_UNSET);
  EXPECT_EQ(rig.device->push_hif_req_async(Rig::handle(zeldevice::INFER)), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  hif_rsp_t rsp;
  EXPECT_EQ(rig.device->read_hif_rsp(rig.io, zeldevice::MCP0_INF_QID, false, rsp), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(rig.device->read_hif_rsp(rig.io, 64, false, rsp), ZT_INVALID_VALUE);
}

// In interrupt mode a USB-type backend without the USB interrupt endpoint
// still gets its responses, by polling.
TEST(DeviceRequests, InterruptModeWithoutAnInterruptEndpointPolls) {
  auto chip = std::make_shared<emulator::Zel2Chip>();
  auto io = emulator::EmulatedZelIO::create(chip, "usb_typed", zeldevice::INTERFACE_TYPE_USB);
  FirmwareFrame frame(chip);
  auto device = std::make_shared<Device>("Device_0", 0, io, false, true, 0);
  device->set_configuration(without_vpu());
  ASSERT_EQ(device->init(), ZT_SUCCESS);
  ASSERT_EQ(device->run(), ZT_SUCCESS);
  EXPECT_EQ(device->push_hif_req_sync(Rig::handle(zeldevice::INFER), kLongWaitUs), ZT_SUCCESS);
  device->exit();
}

// Without the uio DMA node there is no MSI: the device says so and polls.
TEST(DeviceRequests, NoMsiMeansPolling) {
  zel::testing::LogCapture log;
  testing_support::FakePciFunction function;
  function.uiodma = false;
  emulator::PcieBackendOptions options;
  options.dma = false;
  options.continue_without_uiodma = true;
  emulator::EmulatedPcieDevice pcie(function, options);
  FirmwareFrame frame(pcie.chip);
  auto device = std::make_shared<Device>("Device_0", 0, pcie.io, false, true, 0);
  device->set_configuration(without_vpu());
  ASSERT_EQ(device->init(), ZT_SUCCESS);
  ASSERT_EQ(device->run(), ZT_SUCCESS);
  EXPECT_FALSE(device->uses_interrupts());
  EXPECT_NE(log.text().find("device was supposed to run in interrupt mode, but switching to polling mode"),
            std::string::npos);
  EXPECT_NE(log.text().find("polling based response processing is active"), std::string::npos);
  EXPECT_EQ(device->push_hif_req_sync(Rig::handle(zeldevice::INFER), kLongWaitUs), ZT_SUCCESS);
  device->exit();
}

// The host resume re-initialises the PCIe backend under the running device:
// the MSI task still hears the chip. The answer goes out only once the task
// has looked at queue 6 and found nothing, so only an interrupt brings it in
// (the eventfd counts one that comes before the task blocks).
TEST(DeviceRequests, MsiStillWakesTheResponseTaskAfterTheBackendIsReinitialised) {
  constexpr uint64_t kRspOccupancyQ6 = 0x10001104 + 4 * 6;
  Rig rig(Mode::msi);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_TRUE(rig.device->uses_interrupts());
  ASSERT_EQ(rig.pcie->io->init(), ZT_SUCCESS);
  ASSERT_EQ(rig.pcie->io->init(), ZT_SUCCESS);
  ASSERT_EQ(rig.pcie->pcie.msi_registrations(), 1u);
  rig.chip->clear_log();
  auto handle = rig.push_held(1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6), 1u);
  rig.frame->release_held();
  // Nobody but the response task reads queue 6 here.
  EXPECT_EQ(handle->wait_for_future(kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
}

// An answer that goes out only after a few more looks at queue 6 than the
// MSI task takes before it blocks (no interrupt announces it until it is
// in): the waiting thread reads on for it instead of sleeping for good.
TEST(DeviceRequests, AWaitReadsOnForAnAnswerThatTakesAFewLooks) {
  constexpr uint64_t kRspOccupancyQ6 = 0x10001104 + 4 * 6;
  Rig rig(Mode::msi);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  ASSERT_TRUE(rig.device->uses_interrupts());
  rig.frame->set_timing({5, std::chrono::microseconds{0}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rig.chip->clear_log();
    auto handle = Rig::handle(zeldevice::INFER);
    ASSERT_EQ(rig.device->push_hif_req_async(handle), ZT_SUCCESS);
    EXPECT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
    EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
    EXPECT_GE(rig.chip->count(emulator::AccessKind::reg_read, kRspOccupancyQ6), 6u);
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

// Debug register requests carry a client's address: an unaligned one is
// refused with 201 on every backend, and never ends the daemon.
TEST(DeviceRequests, UnalignedRegisterAddressesAreRefusedWith201) {
  for (Mode mode : {Mode::polling, Mode::msi, Mode::usb}) {
    Rig rig(mode);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    for (const uint64_t addr : {0x10000001ull, 0x10005116ull, 0x80000003ull}) {
      rig.chip->clear_log();
      uint32_t value = 0;
      EXPECT_EQ(rig.device->reg_read(addr, value), ZT_INVALID_VALUE) << mode_name(mode) << std::hex << addr;
      EXPECT_EQ(rig.device->reg_write(addr, 1), ZT_INVALID_VALUE) << mode_name(mode) << std::hex << addr;
      const auto log = rig.chip->log();
      EXPECT_TRUE(std::none_of(log.begin(), log.end(), [&](const auto& a) { return a.addr == addr; }))
          << mode_name(mode);
    }
    EXPECT_EQ(rig.device->reg_write(0x10005114, 0xFAB1), ZT_SUCCESS) << mode_name(mode);
  }
}

TEST(DeviceRequests, ANonBlockingReadNeedsAWholeResponse) {
  Rig rig;  // no response task: the test is the only reader
  ASSERT_EQ(rig.device->init(), ZT_SUCCESS);
  std::vector<uint32_t> words(15, 0x11111111);
  rig.chip->hif().post_response_words(zeldevice::MCP0_INF_QID, words);
  hif_rsp_t rsp;
  EXPECT_EQ(rig.device->read_hif_rsp(rig.io, zeldevice::MCP0_INF_QID, true, rsp), ZT_HIF_POP_FAILED);
  EXPECT_EQ(rig.chip->hif().response_words(zeldevice::MCP0_INF_QID).size(), 15u);
  rig.chip->hif().post_response_words(zeldevice::MCP0_INF_QID, {0x22222222});
  EXPECT_EQ(rig.device->read_hif_rsp(rig.io, zeldevice::MCP0_INF_QID, true, rsp), ZT_SUCCESS);
  EXPECT_EQ(rsp.cmd_id, 0x11111111u);
  EXPECT_EQ(status_word(rsp, 60), 0x22222222u);
  EXPECT_TRUE(rig.chip->hif().response_words(zeldevice::MCP0_INF_QID).empty());
}

TEST(DeviceRequests, FlushEmptiesTheResponseQueue) {
  Rig rig;
  ASSERT_EQ(rig.device->init(), ZT_SUCCESS);
  rig.frame->set_firmware_running(false);
  for (int i = 0; i < 3; ++i) rig.chip->hif().post_response(zeldevice::SBP_QID, hif_rsp_t{});
  EXPECT_EQ(rig.device->flush_hif_queue(rig.io, zeldevice::SBP_QID), ZT_SUCCESS);
  EXPECT_TRUE(rig.chip->hif().response_words(zeldevice::SBP_QID).empty());
}

// ---- the LLM configuration update and queue 6's single reader ----

TEST(DeviceLlmConfig, UpdateThroughAHandleOrDirectly) {
  struct Case {
    const char* what;
    bool direct;
    bool started;  // with the response task running, a direct exchange goes through a handle
    bool negative;
    zt_status_code expected;
  };
  const Case cases[] = {
      {"handle", false, true, false, ZT_SUCCESS},
      {"handle negative", false, true, true, ZT_HIF_ERROR},
      {"direct, own read", true, false, false, ZT_SUCCESS},
      {"direct, own read, negative", true, false, true, ZT_HIF_ERROR},
      {"direct while the task reads", true, true, false, ZT_SUCCESS},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.started) {
      ASSERT_NO_FATAL_FAILURE(rig.start());
    } else {
      ASSERT_EQ(rig.device->init(), ZT_SUCCESS);
    }
    if (c.negative) {
      rig.frame->add_knob(zeldevice::LLM_CONFIG_UPDATE, 1, {FrameKnob::Action::negative_status, 0us, 0xFAB0DEAD});
    }
    zt_llm_cfg_upd_req_t config{};
    std::memset(&config, 0x5A, sizeof config);
    EXPECT_EQ(rig.device->update_llm_config(77, config, c.direct ? rig.io : nullptr), c.expected) << c.what;
    const auto sent = rig.frame->requests_of_type(zeldevice::LLM_CONFIG_UPDATE);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const auto& req = sent[0].req;
    EXPECT_EQ(sent[0].qid, zeldevice::MCP0_INF_QID);
    EXPECT_EQ(std::memcmp(req.body, &config, sizeof config), 0) << c.what;
    EXPECT_EQ((zeldevice::hif_get<zeldevice::hif_req_field::LLM_CONFIG_CP_IDX, uint32_t>(req)), 77u);
    for (size_t i = 68; i < zeldevice::HIF_REQ_SIZE; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&req)[i], 0);
    if (c.direct && !c.started) {
      EXPECT_EQ(req.cmd_id, zeldevice::CMD_ID_PING);
    }
    EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE) << c.what;
  }
}

TEST(DeviceSingleReader, AnUnreadPingIsAStrayAnswerForTheResponseTask) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Waiting: the ping's answer comes back through a handle.
  EXPECT_EQ(rig.device->ping_mcp(rig.io, true), ZT_SUCCESS);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
  // Not waiting (the fault injection): the answer nobody reads marks the device bad.
  auto waiter = rig.push_held(1);
  EXPECT_EQ(rig.device->ping_mcp(rig.io, false), ZT_SUCCESS);
  EXPECT_EQ(rig.device->wait_for_hif_resp(waiter, kLongWaitUs), ZT_HIF_DEVICE_IN_CONFIG);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_FAULT);
  const auto pings = rig.frame->requests_of_type(zeldevice::PING_MCP_REQ);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].req.cmd_id, zeldevice::CMD_ID_PING);
}

// ---- answers read on the inference road ----

// An inference flow whose begin pushes one INFER and whose wait waits for
// its answer, noting the thread each step ran on.
struct Inference {
  std::shared_ptr<FakeFlow> flow;
  std::shared_ptr<HifHandle> handle = Rig::handle(zeldevice::INFER);
  std::mutex mutex;
  std::thread::id begun_on;
  std::thread::id waited_on;
  zt_status_code waited = ZT_SUCCESS;
  // Runs inside finish, on the thread that finishes the flow.
  std::function<void()> in_finish;

  bool waited_where_begun() {
    std::lock_guard<std::mutex> lock(mutex);
    return waited_on == begun_on;
  }
};

std::shared_ptr<Inference> inference(Rig& rig, const std::string& name, int64_t wait_us = kLongWaitUs) {
  auto made = std::make_shared<Inference>();
  made->flow = rig.flow(name, 0);
  const std::weak_ptr<Inference> weak = made;
  const std::weak_ptr<Device> device = rig.device;
  made->flow->on_begin = [weak, device] {
    const auto self = weak.lock();
    const auto dev = device.lock();
    if (!self || !dev) return ZT_INVALID_VALUE;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->begun_on = std::this_thread::get_id();
    }
    return dev->push_hif_req_async(self->handle);
  };
  made->flow->on_wait = [weak, device, wait_us] {
    const auto self = weak.lock();
    const auto dev = device.lock();
    if (!self || !dev) return ZT_INVALID_VALUE;
    const auto status = dev->wait_for_hif_resp(self->handle, wait_us);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->waited_on = std::this_thread::get_id();
    self->waited = status;
    return status;
  };
  made->flow->on_finish = [weak] {
    const auto self = weak.lock();
    if (self && self->in_finish) self->in_finish();
    return ZT_SUCCESS;
  };
  return made;
}

// The journal's entries of one step, in the order they happened.
std::vector<std::string> flows_at(const Journal& journal, const std::string& step) {
  std::vector<std::string> names;
  for (const auto& entry : journal.entries()) {
    const auto dot = entry.rfind('.');
    if (dot != std::string::npos && entry.substr(dot + 1) == step) names.push_back(entry.substr(0, dot));
  }
  return names;
}

// Whether flows' threads read queue 6 in a mode: not when the response task
// reads the USB interrupt messages.
bool flows_read_answers(Mode mode) { return mode != Mode::usb; }

class DeviceInferenceRoad : public ::testing::TestWithParam<Mode> {};

TEST_P(DeviceInferenceRoad, AnAnswerInAfterBeginIsFinishedByTheInferenceTaskItself) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Answers in as the request is written: in before begin ends.
  rig.frame->set_timing(tvx::wox::emulator::AnswerTiming::instant());
  auto first = inference(rig, "first");
  ASSERT_EQ(rig.device->submit(first->flow), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("first.finish"));
  EXPECT_EQ(first->waited, ZT_SUCCESS);
  if (flows_read_answers(GetParam())) {
    EXPECT_TRUE(first->waited_where_begun());
  }
  ASSERT_TRUE(first->handle->get_hif_rsp());
  EXPECT_EQ(first->handle->get_hif_rsp()->cmd_id, first->handle->get_hif_req()->cmd_id);

  // An answer still missing after begin is the waiter's, and the response
  // task's to read.
  rig.frame->add_knob(zeldevice::INFER, 2, {FrameKnob::Action::delay, 0us, 0});
  auto late = inference(rig, "late");
  ASSERT_EQ(rig.device->submit(late->flow), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("late.wait"));
  EXPECT_EQ(rig.journal->count("late.finish"), 0u);
  rig.frame->release_held();
  ASSERT_TRUE(rig.journal->wait_for("late.finish"));
  EXPECT_EQ(late->waited, ZT_SUCCESS);
  EXPECT_FALSE(late->waited_where_begun());
  EXPECT_EQ(late->handle->get_hif_rsp()->cmd_id, late->handle->get_hif_req()->cmd_id);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

TEST_P(DeviceInferenceRoad, AnIdleDevicesAnswerThatTakesAFewReadsIsReadByTheInferenceTask) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Answered only once the host has polled the response occupancy three
  // times, never by the clock: after begin's own read.
  rig.frame->set_timing({3, std::chrono::microseconds{0}});
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto flow = inference(rig, name);
    ASSERT_EQ(rig.device->submit(flow->flow), ZT_SUCCESS);
    ASSERT_TRUE(rig.journal->wait_for(std::string(name) + ".finish"));
    EXPECT_EQ(flow->waited, ZT_SUCCESS);
    // No other thread was handed the flow or woken for its answer.
    if (flows_read_answers(GetParam())) {
      EXPECT_TRUE(flow->waited_where_begun());
    }
    EXPECT_EQ(flow->handle->get_hif_rsp()->cmd_id, flow->handle->get_hif_req()->cmd_id);
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

TEST_P(DeviceInferenceRoad, FlowsBehindAWaitingFlowFinishAfterItInOrder) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Answers in as the request is written: in before begin ends.
  rig.frame->set_timing(tvx::wox::emulator::AnswerTiming::instant());
  // The first answer is held; the ones behind it come at once.
  rig.frame->add_knob(zeldevice::INFER, 1, {FrameKnob::Action::delay, 0us, 0});
  std::vector<std::shared_ptr<Inference>> flows;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i));
    flows.push_back(inference(rig, names.back()));
    ASSERT_EQ(rig.device->submit(flows.back()->flow), ZT_SUCCESS);
  }
  ASSERT_TRUE(rig.journal->wait_for("f5.begin"));
  // Their answers are in, but an earlier flow still waits for its own.
  EXPECT_TRUE(flows_at(*rig.journal, "finish").empty());
  rig.frame->release_held();
  ASSERT_TRUE(rig.journal->wait_for("f5.finish"));
  EXPECT_EQ(flows_at(*rig.journal, "finish"), names);
  for (const auto& f : flows) {
    EXPECT_EQ(f->waited, ZT_SUCCESS);
    EXPECT_EQ(f->handle->get_hif_rsp()->cmd_id, f->handle->get_hif_req()->cmd_id);
  }
  // Once the waiter is done, the next inference is finished where it began.
  auto next = inference(rig, "next");
  ASSERT_EQ(rig.device->submit(next->flow), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("next.finish"));
  if (flows_read_answers(GetParam())) {
    EXPECT_TRUE(next->waited_where_begun());
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

TEST_P(DeviceInferenceRoad, FlowsQueuedBehindOneFinishingOnTheInferenceTaskKeepTheirOrder) {
  if (!flows_read_answers(GetParam())) GTEST_SKIP() << "the response task reads every answer";
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Answers in as the request is written: in before begin ends.
  rig.frame->set_timing(tvx::wox::emulator::AnswerTiming::instant());
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto first = inference(rig, "first");
  first->in_finish = [gate] { gate.wait(); };
  ASSERT_EQ(rig.device->submit(first->flow), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("first.finish"));
  // The inference task is inside first's finish: later flows wait in its queue.
  std::vector<std::shared_ptr<Inference>> later;
  for (const char* name : {"second", "third", "fourth"}) {
    later.push_back(inference(rig, name));
    ASSERT_EQ(rig.device->submit(later.back()->flow), ZT_SUCCESS);
  }
  EXPECT_TRUE(rig.device->get_current_active_load().second);
  EXPECT_EQ(flows_at(*rig.journal, "begin"), (std::vector<std::string>{"first"}));
  go.set_value();
  ASSERT_TRUE(rig.journal->wait_for("fourth.finish"));
  EXPECT_TRUE(first->waited_where_begun());
  const std::vector<std::string> order{"first", "second", "third", "fourth"};
  EXPECT_EQ(flows_at(*rig.journal, "begin"), order);
  EXPECT_EQ(flows_at(*rig.journal, "finish"), order);
  for (const auto& f : later) EXPECT_EQ(f->waited, ZT_SUCCESS);
  EXPECT_FALSE(rig.device->get_current_active_load().second);
}

TEST_P(DeviceInferenceRoad, AnswersReadForOtherRequestsCompleteThem) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Requests of no flow, their answers held, and flows mixing held and
  // prompt answers: whichever thread reads queue 6 completes whichever
  // request each answer belongs to.
  rig.frame->add_knob(zeldevice::INFER, 1, {FrameKnob::Action::delay, 0us, 0});
  rig.frame->add_knob(zeldevice::INFER, 2, {FrameKnob::Action::delay, 0us, 0});
  std::vector<std::shared_ptr<HifHandle>> loose;
  for (int i = 0; i < 2; ++i) {
    loose.push_back(Rig::handle(zeldevice::INFER));
    ASSERT_EQ(rig.device->push_hif_req_async(loose.back()), ZT_SUCCESS);
  }
  std::vector<std::shared_ptr<Inference>> flows;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    // The 3rd and 8th flows' answers (INFERs 5 and 10) are held too.
    if (i == 2 || i == 7) rig.frame->add_knob(zeldevice::INFER, 3 + i, {FrameKnob::Action::delay, 0us, 0});
    names.push_back("f" + std::to_string(i));
    flows.push_back(inference(rig, names.back()));
    // The held answers go out from inside a begin: that flow's own read
    // finds them beside its own answer.
    if (i == 4 || i == 9) {
      auto& frame = *rig.frame;
      const auto push = flows.back()->flow->on_begin;
      flows.back()->flow->on_begin = [push, &frame] {
        frame.release_held();
        return push();
      };
    }
    ASSERT_EQ(rig.device->submit(flows.back()->flow), ZT_SUCCESS);
  }
  ASSERT_TRUE(rig.journal->wait_for("f11.finish"));
  EXPECT_EQ(flows_at(*rig.journal, "finish"), names);
  for (const auto& f : flows) {
    EXPECT_EQ(f->waited, ZT_SUCCESS);
    EXPECT_EQ(f->handle->get_hif_rsp()->cmd_id, f->handle->get_hif_req()->cmd_id);
  }
  for (const auto& handle : loose) {
    ASSERT_EQ(rig.device->wait_for_hif_resp(handle, kLongWaitUs), ZT_SUCCESS);
    EXPECT_EQ(handle->get_hif_rsp()->cmd_id, handle->get_hif_req()->cmd_id);
  }
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

TEST_P(DeviceInferenceRoad, ATimedOutWaitIsTheWaitersAndALateAnswerStillCompletesIt) {
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  rig.frame->add_knob(zeldevice::INFER, 1, {FrameKnob::Action::delay, 0us, 0});
  auto lost = inference(rig, "lost", 1000);
  auto behind = inference(rig, "behind");
  ASSERT_EQ(rig.device->submit(lost->flow), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(behind->flow), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("behind.finish"));
  EXPECT_EQ(lost->waited, ZT_HIF_TIMEOUT);
  EXPECT_FALSE(lost->waited_where_begun());
  EXPECT_EQ(flows_at(*rig.journal, "finish"), (std::vector<std::string>{"lost", "behind"}));
  EXPECT_EQ(behind->waited, ZT_SUCCESS);
  // The timed-out request left the map; waited for again, it takes its late answer.
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  rig.frame->release_held();
  EXPECT_EQ(rig.device->wait_for_hif_resp(lost->handle, kLongWaitUs), ZT_SUCCESS);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
}

TEST_P(DeviceInferenceRoad, ExitWhileAReaderHandlesAStrayAnswerFinishesEachBegunFlowOnce) {
  zel::testing::LogCapture log;
  Rig rig(GetParam());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // The second answer carries an id nobody sent: its reader marks the device
  // bad and pauses with queue 6 in hand; exit comes meanwhile.
  rig.frame->add_knob(zeldevice::INFER, 2, {FrameKnob::Action::stray_id, 0us, 0x0BAD0002});
  std::vector<std::shared_ptr<Inference>> flows;
  for (const char* name : {"before", "stray", "after1", "after2"}) {
    flows.push_back(inference(rig, name));
    ASSERT_EQ(rig.device->submit(flows.back()->flow), ZT_SUCCESS);
  }
  ASSERT_TRUE(rig.journal->wait_for("stray.abort"));
  EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
  EXPECT_EQ(log.text().find("task did not end in time"), std::string::npos);
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_FAULT);
  EXPECT_EQ(rig.journal->count("before.finish"), 1u);
  EXPECT_EQ(flows[0]->waited, ZT_SUCCESS);
  // Each one is answered, once: by the tasks before they stopped, or by exit
  // for those still queued, begun or not.
  for (const char* name : {"stray", "after1", "after2"}) {
    const std::string n(name);
    EXPECT_EQ(rig.journal->count(n + ".finish"), 1u) << n;
  }
  // The stray flow's own request was aborted, not answered.
  EXPECT_EQ(rig.journal->count("stray.finish"), 1u);
  EXPECT_EQ(flows[1]->waited, ZT_HIF_DEVICE_IN_CONFIG);
  EXPECT_EQ(rig.device->outstanding_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceInferenceRoad, ::testing::Values(Mode::polling, Mode::msi, Mode::usb),
                         [](const auto& info) { return std::string(mode_name(info.param)); });

// ---- exit ----

TEST(DeviceExit, EndsEveryTaskInEachMode) {
  for (Mode mode : {Mode::polling, Mode::msi, Mode::usb}) {
    zel::testing::LogCapture log;
    Rig rig(mode);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_EQ(rig.device->push_hif_req_sync(Rig::handle(zeldevice::INFER), kLongWaitUs), ZT_SUCCESS);
    // One request left outstanding: the response task is in its wait when exit comes.
    rig.frame->add_knob(zeldevice::INFER, 2, {FrameKnob::Action::drop, 0us, 0});
    ASSERT_EQ(rig.device->push_hif_req_async(Rig::handle(zeldevice::INFER)), ZT_SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << mode_name(mode);
    EXPECT_EQ(log.text().find("task did not end in time"), std::string::npos) << mode_name(mode);
    // Nothing runs any more: a submitted flow stays queued.
    ASSERT_EQ(rig.device->submit(rig.flow("late", 0)), ZT_SUCCESS);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.journal->count("late.begin"), 0u);
  }
}

// An inference waits on an answer the firmware dropped, others queue behind
// it: exit aborts the requests before it waits for the tasks, so the waiter
// comes back at once, no task runs into the end wait, and every flow is
// answered once, the waiting one with 306.
TEST(DeviceExit, ADroppedAnswerAndQueuedFlowsAreEachAnsweredOnceWithoutTheEndWait) {
  for (Mode mode : {Mode::polling, Mode::msi, Mode::usb}) {
    zel::testing::LogCapture log;
    Rig rig(mode);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.frame->add_knob(zeldevice::INFER, 1, {FrameKnob::Action::drop, 0us, 0});
    std::vector<std::shared_ptr<Inference>> flows;
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      names.push_back("f" + std::to_string(i));
      flows.push_back(inference(rig, names.back()));
      ASSERT_EQ(rig.device->submit(flows.back()->flow), ZT_SUCCESS);
    }
    ASSERT_TRUE(rig.journal->wait_for("f0.wait")) << mode_name(mode);
    EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
    EXPECT_EQ(log.text().find("task did not end in time"), std::string::npos) << mode_name(mode);
    EXPECT_EQ(log.text().find("backend exit left until"), std::string::npos) << mode_name(mode);
    for (const auto& n : names) EXPECT_EQ(rig.journal->count(n + ".finish"), 1u) << mode_name(mode) << " " << n;
    EXPECT_EQ(flows[0]->waited, ZT_HIF_DEVICE_IN_CONFIG) << mode_name(mode);
    EXPECT_EQ(rig.device->outstanding_requests(), 0u) << mode_name(mode);
    // Nothing is pushed once the device has exited.
    EXPECT_EQ(rig.device->push_hif_req_async(Rig::handle(zeldevice::INFER)), ZT_ENDPOINT_NOT_REACHABLE);
  }
}

// Flows still queued at exit, in every queue (debug and device requests
// too), are aborted and then finished once: each answers, none begins.
TEST(DeviceExit, FlowsLeftInEveryQueueAreAbortedAndFinishedOnce) {
  Rig rig;  // not started: everything stays queued
  const std::vector<std::pair<std::string, int32_t>> flows{
      {"infer", 0}, {"model", 2}, {"quarlo", 20}, {"device_req", 6}};
  for (const auto& [name, type] : flows) ASSERT_EQ(rig.device->submit(rig.flow(name, type)), ZT_SUCCESS);
  EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
  for (const auto& [name, type] : flows) {
    EXPECT_GE(rig.journal->count(name + ".abort"), 1u) << name;
    EXPECT_EQ(rig.journal->count(name + ".finish"), 1u) << name;
    EXPECT_EQ(rig.journal->count(name + ".begin"), 0u) << name;
  }
}

// A task stuck in a flow's step past the end wait keeps its flow and the
// backend: exit answers the flows behind it, leaves the stuck one to its
// task and the backend's exit to the last one holding the device.
TEST(DeviceExit, AStuckTaskKeepsItsFlowAndTheBackend) {
  zel::testing::LogCapture log;
  Rig rig(Mode::polling);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto stuck = rig.flow("stuck", 1);  // the model queue
  stuck->on_begin = [gate] {
    gate.wait();
    return ZT_SUCCESS;
  };
  ASSERT_EQ(rig.device->submit(stuck), ZT_SUCCESS);
  ASSERT_EQ(rig.device->submit(rig.flow("behind", 1)), ZT_SUCCESS);
  ASSERT_TRUE(rig.journal->wait_for("stuck.begin"));
  EXPECT_EQ(rig.device->exit(), ZT_SUCCESS);
  EXPECT_NE(log.text().find("task did not end in time"), std::string::npos);
  EXPECT_NE(log.text().find("backend exit left until"), std::string::npos);
  EXPECT_EQ(rig.journal->count("behind.finish"), 1u);
  EXPECT_EQ(rig.journal->count("stuck.finish"), 0u);
  go.set_value();
  ASSERT_TRUE(rig.journal->wait_for("stuck.finish"));
  EXPECT_EQ(rig.journal->count("behind.finish"), 1u);
  EXPECT_EQ(rig.journal->count("behind.begin"), 0u);
}

}  // namespace
