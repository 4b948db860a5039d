#pragma once
// Start one MCP or VPU processor at the start address of its firmware image.
// The steps' own results are not checked; the run step's result is returned.
#include <cstdint>

#include "io/ZelDeviceAccess.hpp"
#include "sysapi/SysapiCommon.hpp"

int32_t boot_vpu0(const tvx::wox::zeldevice::FirmwareImage& image, zelio_handle dev);
int32_t boot_vpu1(const tvx::wox::zeldevice::FirmwareImage& image, zelio_handle dev);
int32_t boot_mcp0(const tvx::wox::zeldevice::FirmwareImage& image, zelio_handle dev);
int32_t boot_mcp1(const tvx::wox::zeldevice::FirmwareImage& image, zelio_handle dev);
