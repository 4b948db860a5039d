/*
 * Boots one of four processors from a firmware image through a single shared sequence. Each entry
 * point fills a BootPlan with its processor's stall, start-address and run calls, its index and
 * its two reset numbers, and boot() carries the plan out. Run comes last, once both resets are
 * released.
 */
#include "sysapi/FirmwareUtil.hpp"

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Proc.hpp"

using tvx::wox::zeldevice::FirmwareImage;

namespace {

const std::shared_ptr<tvx::wox::logger::LoggerFacade>& logger() {
  static const auto instance = tvx::wox::logger::LoggerFactory::make("firmware_util");
  return instance;
}

// One processor's boot: its resets, stall, start address and run, in the
// order that processor needs (processor 0 stalls before its resets go up,
// processor 1 after).
struct BootPlan {
  const char* name;
  int32_t (*stall)(zelio_handle, uint32_t);
  int32_t (*set_start)(zelio_handle, uint64_t, uint32_t);
  int32_t (*run)(zelio_handle, uint32_t);
  uint32_t index;
  // Asserted and later released in the same order: for vpu0, 20 then 22 both times.
  uint32_t resets[2];
  bool stall_first;
};

int32_t boot(const BootPlan& plan, const FirmwareImage& image, zelio_handle dev) {
  logger()->info(fmt::format("booting on {} fw_ptr={} start={:#x} size={} fw_name={}", plan.name, image.host_ptr,
                             image.start_address, image.size, image.name));
  if (plan.stall_first) plan.stall(dev, plan.index);
  car_assert_reset(dev, plan.resets[0]);
  car_assert_reset(dev, plan.resets[1]);
  // Exactly one of the two stall calls takes effect per boot, chosen by stall_first.
  if (!plan.stall_first) plan.stall(dev, plan.index);
  // Written while both resets are still asserted, so the address is in place before the processor
  // is released and told to run.
  plan.set_start(dev, image.start_address, plan.index);
  car_deassert_reset(dev, plan.resets[0]);
  car_deassert_reset(dev, plan.resets[1]);
  return plan.run(dev, plan.index);
}

}  // namespace

int32_t boot_vpu0(const FirmwareImage& image, zelio_handle dev) {
  return boot({"vpu0", vpu_stall, vpu_set_start_address, vpu_run, 0, {20, 22}, true}, image, dev);
}

int32_t boot_vpu1(const FirmwareImage& image, zelio_handle dev) {
  return boot({"vpu1", vpu_stall, vpu_set_start_address, vpu_run, 1, {21, 23}, false}, image, dev);
}

int32_t boot_mcp0(const FirmwareImage& image, zelio_handle dev) {
  return boot({"mcp0", mcp_stall, mcp_set_start_address, mcp_run, 0, {16, 18}, true}, image, dev);
}

int32_t boot_mcp1(const FirmwareImage& image, zelio_handle dev) {
  return boot({"mcp1", mcp_stall, mcp_set_start_address, mcp_run, 1, {17, 19}, false}, image, dev);
}
