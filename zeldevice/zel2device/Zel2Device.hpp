#pragma once
// One Zel-2 chip driven directly through its backend: register and memory
// access, the processor, engine and host-interface wrappers, host-driven
// model placement with a read-back check, inference over the tensor
// streaming engine, and a submitter/waiter task pair for device-side
// inference work items.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "BaseInferenceFlow.hpp"
#include "Endpoint.hpp"
#include "HIF.hpp"
#include "IPCU.hpp"
#include "IZelDevice.hpp"
#include "MemoryWindow.hpp"
#include "Model.hpp"
#include "ModelHeader.hpp"
#include "Proc.hpp"
#include "TSE.hpp"
#include "concurrent/Map.hpp"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "io/ZelioBridge.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice::zel2device {

// Kept for users of the class; the device object does not use it.
class AuxBoard {
 public:
  virtual ~AuxBoard() = default;
};

class Zel2Device : public IZelDevice, public lb::Endpoint {
 public:
  using FlowPtr = std::shared_ptr<flows::BaseInferenceFlow>;
  using FlowQueue = concurrent::Queue<FlowPtr>;
  using TaskT = concurrent::Task<int>;

  static constexpr uint32_t STRAP_REGISTER = 0x10006070;
  static constexpr uint64_t SCRATCH_SIZE = 0x200000;
  static constexpr uint64_t TSE_QUEUE_PORTS = 0x10030000;
  static constexpr uint64_t TSE_PKID_REGISTERS = 0x10030FEC;
  static constexpr uint64_t TSE_BASE_REGISTERS = 0x10031BB0;
  static constexpr uint8_t STREAM_CMDID = 20;
  static constexpr uint8_t STREAM_QID = 59;
  static constexpr uint32_t STREAM_PKID = 0x40000000;
  // Reads of a packet-id register before an inference gives up on the engine.
  static constexpr uint32_t PKID_POLLS = 100000;

  explicit Zel2Device(std::shared_ptr<IZelIO> io);
  // Starts at once: queues and tasks are made and running.
  Zel2Device(std::shared_ptr<IZelIO> io, std::shared_ptr<mcp_common::MCP> mcp0, std::shared_ptr<mcp_common::MCP> mcp1,
             std::shared_ptr<vpu_common::VPU> vpu0, std::shared_ptr<vpu_common::VPU> vpu1,
             std::shared_ptr<hif::HIF> hif, std::shared_ptr<ipcu::IPCU> ipcu, std::shared_ptr<tse::TSE> tse,
             std::optional<std::shared_ptr<AuxBoard>> aux_board = std::nullopt);
  ~Zel2Device() override;
  Zel2Device(const Zel2Device&) = delete;
  Zel2Device& operator=(const Zel2Device&) = delete;

  zt_status_code load_model(std::span<const uint8_t> model) override;
  zt_status_code unload_model(uint32_t model_id) override;
  zt_status_code infer(uint32_t model_id, std::span<const uint8_t> input, std::span<uint8_t> output) override;
  void reserved_op3() override {}
  int32_t reserved_op4() override { return 0; }
  int32_t reserved_op5() override { return 0; }
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  uint32_t reg_read_value(uint64_t addr, const ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  int32_t reserved_op11() override { return 0; }
  int32_t init() override;
  int32_t run() override;
  int32_t stop() override;
  int32_t wait() override;
  int32_t reserved_op16() override { return 0; }
  int32_t reserved_op17() override { return 1; }
  // False for an item that is not an inference flow, or before init made the queues.
  bool submit(std::shared_ptr<lb::WorkItem> item) override;

  int32_t get_endpoint_id() override { return 0; }
  bool is_available() override { return true; }

  std::shared_ptr<IZelIO> get_io() { return io; }
  // A new register-access handle for the chip system interface; the caller owns and deletes it.
  zelio_handle new_sysapi_handle() { return new std::shared_ptr<IZelIO>(io); }
  // Bits 0 to 4 of the strap register, in decimal.
  std::string get_strap_id();
  bool has_model(uint32_t model_id) { return models.contains(model_id); }
  int32_t clear_status() {
    status = 0;
    return 0;
  }
  uint32_t get_status() const { return status; }
  static bool is_ddr_range(uint64_t addr, uint32_t size);
  static std::shared_ptr<FlowQueue> make_queue(const std::string& name);

  std::shared_ptr<TaskT> submitter;
  std::shared_ptr<TaskT> waiter;
  std::shared_ptr<IZelIO> io;
  std::shared_ptr<mcp_common::MCP> mcp0, mcp1;
  std::shared_ptr<vpu_common::VPU> vpu0, vpu1;
  std::shared_ptr<hif::HIF> hif;
  std::shared_ptr<ipcu::IPCU> ipcu;
  std::shared_ptr<tse::TSE> tse;
  concurrent::Map<uint32_t, std::shared_ptr<model::Model>> models;
  std::shared_ptr<FlowQueue> infer_req_queue;
  std::shared_ptr<FlowQueue> running_infer_req_queue;
  std::optional<std::shared_ptr<AuxBoard>> aux_board;
  std::string strap_id;
  std::atomic<uint32_t> status{0};
  // The list position a utility found the device at; the device never reads it.
  int32_t device_index = 0;

 private:
  void make_tasks(bool wait_for_running);
  // Writes every section and reads each back; the name of the first that differs, or none.
  std::optional<std::string> place_sections(const ModelHeader& header, const model::Model& record);
  // Reads the queue's packet-id register until it shows `expected`: 0, the failed read's status, or 560.
  zt_status_code poll_pkid(uint64_t addr, uint32_t expected, bool log_each);

  std::shared_ptr<logger::LoggerFacade> logger_;
  MemoryWindow window_;
};

}  // namespace tvx::wox::zeldevice::zel2device
