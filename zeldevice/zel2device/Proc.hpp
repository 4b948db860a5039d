#pragma once
// Wrappers of the chip's MCP and VPU processors: each knows its index (0 and
// 1 the MCPs, 2 and 3 the VPUs) and starts its firmware through the boot
// helpers. The operations other than boot have no meaning on this chip.
#include <cstdint>
#include <memory>

#include "io/IZelIO.hpp"
#include "io/ZelDeviceAccess.hpp"

namespace tvx::wox::zeldevice::zel2device {

namespace proc_common {

class TvxProc {
 public:
  TvxProc(std::shared_ptr<IZelIO> io, int32_t index) : io_(std::move(io)), index_(index) {}
  virtual ~TvxProc() = default;
  virtual int32_t reserved_op0() = 0;
  virtual int32_t reserved_op1() = 0;
  virtual int32_t reserved_op2() = 0;
  virtual int32_t reserved_op3() = 0;
  virtual int32_t reserved_op4() = 0;
  // Starts the processor at the image's start address; false for an index
  // this kind does not start (without any access) or when the start failed.
  virtual bool boot(const FirmwareImage& image) = 0;
  virtual int32_t reserved_op6() = 0;
  int32_t index() const { return index_; }

 protected:
  std::shared_ptr<IZelIO> io_;
  int32_t index_;
};

// The reserved operations: nothing to do.
class ProcBase : public TvxProc {
 public:
  using TvxProc::TvxProc;
  int32_t reserved_op0() override { return 0; }
  int32_t reserved_op1() override { return 0; }
  int32_t reserved_op2() override { return 0; }
  int32_t reserved_op3() override { return 0; }
  int32_t reserved_op4() override { return 0; }
  int32_t reserved_op6() override { return 0; }
};

}  // namespace proc_common

namespace mcp_common {

class MCP : public proc_common::ProcBase {
 public:
  using ProcBase::ProcBase;
  bool boot(const FirmwareImage& image) override;
};

}  // namespace mcp_common

namespace vpu_common {

class VPU : public proc_common::ProcBase {
 public:
  using ProcBase::ProcBase;
  bool boot(const FirmwareImage& image) override;
};

}  // namespace vpu_common

}  // namespace tvx::wox::zeldevice::zel2device
