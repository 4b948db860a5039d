// The bring-up's backend steps over a chip that boots its firmware: the
// backend's set-up, the hardware initialisation with its states, the start
// of the tasks and managers; and run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "EmulatedAnswerWait.hpp"
#include "EmulatedZelIO.hpp"
#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "LogCapture.hpp"
#include "TempDir.hpp"
#include "Zel2Chip.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"

namespace {

using namespace tvx::wox;
using proxy::device_manager::Device;

// No VPU image here: the VPU boot is off.
conf_mgmnt::proxy::Proxy without_vpu() {
  // Every other field keeps its default; the caller gets its own copy and can change more of it
  // before set_configuration.
  conf_mgmnt::proxy::Proxy config;
  config.vpu_boot_en = false;
  return config;
}

// The emulated backend with failing life-cycle steps.
class StepFailingIO final : public zeldevice::IZelIO {
 public:
  explicit StepFailingIO(std::shared_ptr<emulator::EmulatedZelIO> inner) : inner_(std::move(inner)) {}
  // These three statuses are read when the matching step is called, so a test may set them after
  // construction, as long as it does so before Device::init() or run(). ZT_SUCCESS lets the step
  // pass.
  zt_status_code init_status = ZT_SUCCESS;
  zt_status_code hw_status = ZT_SUCCESS;
  zt_status_code run_status = ZT_SUCCESS;

  using zeldevice::IZelIO::reg_read;
  // Register and buffer accesses go straight to the emulated backend, so the chip still answers as
  // usual and a failure comes from the chosen life-cycle step. The using-declaration keeps any
  // other reg_read overload of the base visible, which this override would otherwise hide.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr& ctx) override {
    return inner_->reg_read(addr, value, ctx);
  }
  zt_status_code reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr& ctx) override {
    return inner_->reg_write(addr, value, ctx);
  }
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override {
    return inner_->buf_read(addr, buf, size, ctx);
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size,
                           const zeldevice::ContextPtr& ctx) override {
    return inner_->buf_write(addr, buf, size, ctx);
  }
  std::string get_instance_name() override { return "step_failing"; }
  // The inner backend's own hardware initialisation is not called, whichever status is set.
  zt_status_code initialize_hw() override { return hw_status; }
  std::shared_ptr<zeldevice::dev_info> get_device_info() override { return inner_->get_device_info(); }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  // A chosen failure returns before the inner init(), which then does not run; otherwise the inner
  // backend's own status is the result.
  zt_status_code init() override { return init_status != ZT_SUCCESS ? init_status : inner_->init(); }
  zt_status_code run() override { return run_status; }
  // Counts the call without forwarding it to the inner backend, so a test can tell one backend
  // exit from a repeated one.
  zt_status_code exit() override {
    ++exits;
    return ZT_SUCCESS;
  }
  int exits = 0;

 private:
  std::shared_ptr<emulator::EmulatedZelIO> inner_;
};

// The emulated backend that watches its own exit: any access that comes
// after it (from a task still reading through it) is counted. The exit
// gives such a reader a moment to show itself.
class ExitWatchingIO final : public zeldevice::IZelIO {
 public:
  explicit ExitWatchingIO(std::shared_ptr<emulator::EmulatedZelIO> inner) : inner_(std::move(inner)) {}

  using zeldevice::IZelIO::reg_read;
  // The access is noted before it is forwarded, so it counts whatever status the inner backend
  // returns. seen() has released the mutex by then, so the access itself does not run under the
  // lock.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr& ctx) override {
    seen();
    return inner_->reg_read(addr, value, ctx);
  }
  zt_status_code reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr& ctx) override {
    seen();
    return inner_->reg_write(addr, value, ctx);
  }
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override {
    seen();
    return inner_->buf_read(addr, buf, size, ctx);
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size,
                           const zeldevice::ContextPtr& ctx) override {
    seen();
    return inner_->buf_write(addr, buf, size, ctx);
  }
  std::string get_instance_name() override { return "exit_watching"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<zeldevice::dev_info> get_device_info() override { return inner_->get_device_info(); }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return inner_->init(); }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override {
    // The wait below releases this lock while it sleeps; without that, a late reader would block
    // in seen() and could not be counted.
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before the wait, so an access during the wait already counts as late. The first one ends
    // the wait early; with none, the full 300 ms pass, about 3000 polls at 100 us. The outcome is
    // not returned but read through after_exit().
    exited_ = true;
    // A reader polling every 100 us shows itself well within this.
    seen_after_.wait_for(lock, std::chrono::milliseconds(300), [this] { return after_exit_ > 0; });
    return ZT_SUCCESS;
  }
  // Takes the lock because a reader on another thread may still be counting.
  uint32_t after_exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_exit_;
  }

 private:
  // Locks the mutex itself, so it must not be called with mutex_ held. Accesses before the exit
  // return uncounted; a later one raises the count and wakes the waiting exit().
  void seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exited_) return;
    ++after_exit_;
    seen_after_.notify_all();
  }

  std::shared_ptr<emulator::EmulatedZelIO> inner_;
  // Guards exited_ and after_exit_, which the exiting thread and reading threads share.
  std::mutex mutex_;
  std::condition_variable seen_after_;
  bool exited_ = false;
  uint32_t after_exit_ = 0;
};

// Each case runs a whole bring-up on a fresh chip, then exits twice. A failing backend init leaves
// the device pending, while a failing hardware initialisation makes it inactive.
TEST(DeviceBringUp, InitStepsAndTheStatesTheyLeave) {
  struct Case {
    const char* what;
    zt_status_code init_status;
    zt_status_code hw_status;
    // What Device::init() returns, which need not be the backend's status:
    // ZT_ENDPOINT_NOT_REACHABLE from the backend's init comes through unchanged, but
    // ZT_FAILURE_UNKOWN from the hardware step becomes ZT_ENDPOINT_NOT_AVAILABLE.
    zt_status_code expected;
    ENDPOINT_STATE state;
    const char* line;
    // Whether the bring-up got as far as the tasks and managers; it is checked through the polling
    // log line and the tensor manager.
    bool tasks;
  };
  const Case cases[] = {
      {"backend init fails", ZT_ENDPOINT_NOT_REACHABLE, ZT_SUCCESS, ZT_ENDPOINT_NOT_REACHABLE,
       ENDPOINT_STATE_PENDING_CONFIGURATION, "zel_io initialization failed, status: ZT_ENDPOINT_NOT_REACHABLE", false},
      {"hardware initialisation fails", ZT_SUCCESS, ZT_FAILURE_UNKOWN, ZT_ENDPOINT_NOT_AVAILABLE,
       ENDPOINT_STATE_INACTIVE, ". Marking device as inactive", false},
      {"all steps pass", ZT_SUCCESS, ZT_SUCCESS, ZT_SUCCESS, ENDPOINT_STATE_ACTIVE,
       "device initialization done, device ready to run inferences", true},
  };
  for (const auto& c : cases) {
    zel::testing::LogCapture log;
    auto chip = std::make_shared<emulator::Zel2Chip>();
    emulator::FirmwareFrame frame(chip);
    emulator::FirmwareBoot boot(chip, frame);
    auto io = std::make_shared<StepFailingIO>(emulator::EmulatedZelIO::create(chip));
    io->init_status = c.init_status;
    io->hw_status = c.hw_status;
    auto device = std::make_shared<Device>("Device_3", 3, io, false, false, 0);
    device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    device->set_configuration(without_vpu());
    // Construction and configuration alone leave the state pending, so a change seen after init()
    // comes from init().
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_PENDING_CONFIGURATION);
    EXPECT_EQ(device->init(), c.expected) << c.what;
    EXPECT_EQ(device->get_device_state(), c.state) << c.what;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.what << "\n" << log.text();
    // Compares two booleans, so the line must also be absent when a step failed.
    EXPECT_EQ(log.text().find("polling based response processing is active") != std::string::npos, c.tasks)
        << c.what;
    EXPECT_EQ(device->get_tensor_manager() != nullptr, c.tasks) << c.what;
    // Exit succeeds and reaches the backend once even when init() failed, including the case where
    // the backend's own init was the failing step.
    EXPECT_EQ(device->exit(), ZT_SUCCESS);
    EXPECT_EQ(io->exits, 1);
    EXPECT_EQ(device->exit(), ZT_SUCCESS);  // a second exit does nothing more
    EXPECT_EQ(io->exits, 1);
  }
}

// A memory-manager section the manager refuses fails the bring-up with its
// status: the device would otherwise be active without a tensor manager.
TEST(DeviceBringUp, ARefusedMemoryManagerSectionFailsTheBringUp) {
  struct Case {
    const char* what;
    uint64_t page_size;
    uint64_t mem_size;
    uint64_t reserved;
  };
  // Each row breaks one rule: the first has a page size of 0 with nothing reserved, the second a
  // valid page size but 0x2000 reserved out of a window of 0x1000.
  const Case cases[] = {
      {"page size 0", 0, 0x10000000, 0},
      {"reservation beyond the window", 0x1000, 0x1000, 0x2000},
  };
  for (const auto& c : cases) {
    zel::testing::LogCapture log;
    auto chip = std::make_shared<emulator::Zel2Chip>();
    emulator::FirmwareFrame frame(chip);
    emulator::FirmwareBoot boot(chip, frame);
    // The statuses stay at ZT_SUCCESS, so the backend's steps pass and the failure comes from the
    // memory-manager section.
    auto io = std::make_shared<StepFailingIO>(emulator::EmulatedZelIO::create(chip));
    auto device = std::make_shared<Device>("Device_0", 0, io, false, false, 0);
    device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    auto config = without_vpu();
    config.memory_manager.page_size = c.page_size;
    config.memory_manager.mem_size = c.mem_size;
    config.memory_manager.reserved_occupancy_size = c.reserved;
    device->set_configuration(config);
    EXPECT_EQ(device->init(), ZT_PROXY_DEVICE_INIT_FAILURE) << c.what;
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_INACTIVE) << c.what;
    EXPECT_EQ(device->get_tensor_manager(), nullptr) << c.what;
    EXPECT_NE(log.text().find("Device_0 tensor manager initialization failed, status: ZT_PROXY_DEVICE_INIT_FAILURE"),
              std::string::npos)
        << c.what;
    device->exit();
    EXPECT_EQ(io->exits, 1) << c.what;
  }
}

// The live firmware logger reads through the backend: exit stops it before
// the backend exits, so nothing reads a closed backend.
TEST(DeviceBringUp, ExitStopsTheLiveLoggerBeforeTheBackend) {
  zel::testing::TempDir dir;
  // Declared after dir and so destroyed before it: the change of working directory ends before the
  // directory object goes.
  zel::testing::ScopedCwd cwd(dir.path());
  auto chip = std::make_shared<emulator::Zel2Chip>();
  emulator::FirmwareFrame frame(chip);
  emulator::FirmwareBoot boot(chip, frame);
  auto io = std::make_shared<ExitWatchingIO>(emulator::EmulatedZelIO::create(chip));
  auto device = std::make_shared<Device>("Device_0", 0, io, false, false, 0);
  device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
  auto config = without_vpu();
  config.fw_live_logging.live_logging = true;
  config.fw_live_logging.ddr_log_level = "CRITICAL";
  config.fw_live_logging.proc_list = {"mcp0"};
  device->set_configuration(config);
  // Asserted, because the count after exit says nothing about the logger if the device did not
  // come up and run.
  ASSERT_EQ(device->init(), ZT_SUCCESS);
  ASSERT_EQ(device->run(), ZT_SUCCESS);
  EXPECT_EQ(device->exit(), ZT_SUCCESS);
  // Covers accesses from the backend's exit onwards, including those made during its 300 ms wait.
  EXPECT_EQ(io->after_exit(), 0u);
}

TEST(DeviceBringUp, RunStopsAtAFailingBackend) {
  zel::testing::LogCapture log;
  auto chip = std::make_shared<emulator::Zel2Chip>();
  emulator::FirmwareFrame frame(chip);
  emulator::FirmwareBoot boot(chip, frame);
  auto io = std::make_shared<StepFailingIO>(emulator::EmulatedZelIO::create(chip));
  // Affects run() alone, so the init() below still succeeds and the failure is met on an
  // initialised device.
  io->run_status = ZT_ENDPOINT_NOT_REACHABLE;
  auto device = std::make_shared<Device>("Device_0", 0, io, false, false, 0);
  device->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
  device->set_configuration(without_vpu());
  ASSERT_EQ(device->init(), ZT_SUCCESS);
  // The backend's status comes back from Device::run() unchanged.
  EXPECT_EQ(device->run(), ZT_ENDPOINT_NOT_REACHABLE);
  EXPECT_NE(log.text().find("Device_0 zel_io run failed, status: ZT_ENDPOINT_NOT_REACHABLE"), std::string::npos);
  device->exit();
}

}  // namespace
