/*
 * Picks the boot helper that belongs to a processor's index and reports success only when it
 * returns 0.
 */
#include "Proc.hpp"

#include "sysapi/FirmwareUtil.hpp"

namespace tvx::wox::zeldevice::zel2device {

namespace {

using BootFn = int32_t (*)(const FirmwareImage&, zelio_handle);

// The null test comes first, so an index without a helper gives false and nothing is called.
bool boot_with(BootFn fn, const FirmwareImage& image, std::shared_ptr<IZelIO>& io) {
  return fn != nullptr && fn(image, &io) == 0;
}

}  // namespace

bool mcp_common::MCP::boot(const FirmwareImage& image) {
  const BootFn fn = index_ == 0 ? boot_mcp0 : index_ == 1 ? boot_mcp1 : nullptr;
  return boot_with(fn, image, io_);
}

bool vpu_common::VPU::boot(const FirmwareImage& image) {
  const BootFn fn = index_ == 2 ? boot_vpu0 : index_ == 3 ? boot_vpu1 : nullptr;
  return boot_with(fn, image, io_);
}

}  // namespace tvx::wox::zeldevice::zel2device
