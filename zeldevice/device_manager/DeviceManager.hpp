#pragma once
// The proxy's device manager: discovery through seams, one device per
// backend, the good and bad device maps, the model maps and the model-flow
// loop. One process-wide instance, built at first use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Map.hpp"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/DeviceManagerSeams.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/IFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

class DeviceManager : public IDeviceManager, public std::enable_shared_from_this<DeviceManager> {
 public:
  DeviceManager(std::string name, DeviceManagerSeams seams = {});
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;
  // Releases the members only: the task stops through exit.
  ~DeviceManager() override = default;

  // Never empty.
  static std::shared_ptr<IDeviceManager> get_device_manager();
  // The seams of the process-wide instance; set before its init.
  static void set_process_seams(DeviceManagerSeams seams);

  std::string get_name() override;
  bool init(const DeviceManagerConfig& config) override;
  void run() override;
  bool exit() override;
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override;
  zt_status_code update_device_state_as_bad(std::shared_ptr<IDevice> device) override;
  void repair_device() override;
  std::optional<DeviceList> get_list_of_good_devices() override;
  std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t device_id) override;
  bool insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                      std::shared_ptr<model_map::ModelDeviceMap> map) override;
  std::optional<double> get_model_latency(uint32_t endpoint_state, uint32_t model_id) override;
  zt_status_code update_model_latency(uint32_t model_id, uint32_t endpoint_state, double latency) override;
  std::optional<std::shared_ptr<void>> get_reserved_handle() override;
  std::shared_ptr<model_map::MasterMap> get_master_map() override;
  std::optional<DeviceList> get_list_of_devices() override;
  std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) override;
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) override;
  bool insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) override;
  bool remove_from_model_map(uint32_t model_id) override;
  zt_status_code enumerate_all_devices(std::shared_ptr<BackendList> backends) override;
  zt_status_code enumerate_soft_devices(const std::vector<uint64_t>& device_ids) override;
  zt_status_code enumerate_device(std::shared_ptr<IDevice> device) override;
  bool list_zel2_devices(const std::string& path) override;
  zt_status_code enumerate_zel2_devices(const std::vector<uint64_t>& indices) override;
  zt_status_code update_device_state_as_good(std::shared_ptr<IDevice> device) override;
  zt_status_code fetch_device_flash_version() override;
  SupportedVersions& get_supported_version_map() override;
  CurrentVersions& get_current_version_map() override;
  ZT_PRODUCT_TYPE get_product_type(const std::string& product) override;

  // The backends of the last discovery, PCIe first.
  std::shared_ptr<BackendList> get_discovered_backends();
  uint64_t get_attempt_count() const { return attempts_; }

 private:
  using DeviceMap = concurrent::Map<uint64_t, std::shared_ptr<IDevice>>;
  using FlowQueue = concurrent::Queue<std::shared_ptr<flows::IFlow>>;
  using ManagerTask = concurrent::Task<std::shared_ptr<DeviceManager>>;

  void initialize_processing_tasks();
  void model_flow_loop(const std::shared_ptr<ManagerTask>& task);
  void run_flow(const std::shared_ptr<flows::IFlow>& flow);
  // Starts `flow` beside the running ones, or holds it behind those whose
  // scope it meets.
  void dispatch_flow(std::shared_ptr<flows::IFlow> flow);
  // lanes_mutex_ held: starts the held flows that meet nothing before them.
  void start_held_locked();
  void start_locked(std::shared_ptr<flows::IFlow> flow, flows::FlowScope scope);
  std::shared_ptr<IDevice> make_device(const std::string& name, uint64_t id, std::shared_ptr<zeldevice::IZelIO> io,
                                       uint64_t attempt);
  zt_status_code bring_up(const std::shared_ptr<IDevice>& device, const char* init_failed, const char* run_failed);
  // The parts of bring_up: init on a thread of its own, the bound's end,
  // then the wait for init and the run.
  std::shared_future<zt_status_code> start_init(const std::shared_ptr<IDevice>& device);
  std::chrono::steady_clock::time_point bring_up_deadline(const std::shared_ptr<IDevice>& device);
  zt_status_code finish_bring_up(const std::shared_ptr<IDevice>& device, const std::shared_future<zt_status_code>& init,
                                 std::chrono::steady_clock::time_point deadline, const char* init_failed,
                                 const char* run_failed);
  zt_status_code move_device(const std::shared_ptr<IDevice>& device, bool to_bad);
  std::optional<DeviceList> good_devices_locked(bool log_absence);
  void record_versions();

  // First: the discoveries own what the devices' backends were made from
  // (the USB context), so they go last.
  DeviceManagerSeams seams_;
  DeviceManagerConfig config_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<DeviceMap> device_map_;
  std::shared_ptr<DeviceMap> bad_device_map_;
  std::shared_ptr<FlowQueue> model_flow_processing_queue_;
  std::shared_ptr<FlowQueue> model_waitfor_results_queue_;
  std::shared_ptr<ManagerTask> model_flow_processing_task_;
  std::string name_;
  std::shared_ptr<concurrent::Map<uint32_t, std::shared_ptr<model::IModel>>> model_map_;
  std::shared_ptr<model_map::MasterMap> master_map_;
  std::mutex backends_mutex_;
  std::shared_ptr<BackendList> discovered_backends_;
  std::mutex device_list_mutex_;
  std::mutex model_map_mutex_;
  std::atomic<uint64_t> poll_limit_{3};
  std::atomic<uint64_t> idle_sleep_ms_{20};
  uint32_t usb_count_ = 0;
  uint32_t pcie_count_ = 0;
  std::atomic<uint64_t> attempts_{0};
  // The model-flow task's flows in progress (each on a thread of its own)
  // and those held behind them, in submission order.
  struct Lane {
    uint64_t serial;
    flows::FlowScope scope;
    std::shared_ptr<flows::IFlow> flow;
  };
  std::mutex lanes_mutex_;
  std::vector<Lane> running_lanes_;
  std::deque<Lane> held_lanes_;
  uint64_t lane_serial_ = 0;
  SupportedVersions supported_versions_;
  CurrentVersions current_versions_;
};

}  // namespace tvx::wox::proxy::device_manager
