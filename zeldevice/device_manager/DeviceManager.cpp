/*
 * Brings up the chips found on PCIe and USB and runs submitted flows on them. init lists the
 * backends, starts the devices within a time bound and puts those that succeed in the good-device
 * map, from which they can move to the bad map and back. run starts a task that pops flows from a
 * queue and gives each its own thread, unless its scope meets that of an earlier flow still
 * running or held. init comes before run, since it sets the loop's poll limit and idle sleep.
 * Lanes, device lists, models and backends have a mutex each.
 */
#include "device_manager/DeviceManager.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "concurrent/Monitor.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/EndpointMask.hpp"
#include "device_manager/SoftZelIO.hpp"
#include "flows/IFlow.hpp"
#include "io/IZelIO.hpp"
#include "model_map/MasterMap.hpp"
#include "table/DataTable.hpp"
#include "version/VersionCompat.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

// The least a chip's bring-up is given, whatever the request time-out says.
constexpr int64_t kMinBringUpBoundUs = 30000000;


// Holds major, minor and patch in its three low bytes; fetch_device_flash_version takes them
// apart.
constexpr uint64_t kFirmwareVersionRegister = 0x10006090;

std::string version_text(const zt_version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + "." +
         std::to_string(v.patch_minor);
}

// A sleep that a signal does not cut short.
void sleep_ms(uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. On a signal nanosleep stores the time still to go in
  // `left`, so the next turn sleeps only the remainder.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Built at first use, not while static objects are built: its maps register
// with the watchdog, whose own logger may not exist yet then.
std::shared_ptr<IDeviceManager> DeviceManager::get_device_manager() {
  static const std::shared_ptr<DeviceManager> instance = std::make_shared<DeviceManager>("DeviceManager");
  return instance;
}

// Replaces the seams of the one shared manager without a lock. Call it before init, because
// listing and making devices both go through them.
void DeviceManager::set_process_seams(DeviceManagerSeams seams) {
  auto manager = std::static_pointer_cast<DeviceManager>(get_device_manager());
  manager->seams_ = std::move(seams);
}

// The backend list starts out empty rather than null, so enumeration before any discovery finds no
// devices instead of following a null pointer.
DeviceManager::DeviceManager(std::string name, DeviceManagerSeams seams)
    : seams_(std::move(seams)),
      model_flow_processing_queue_(std::make_shared<FlowQueue>("queue_model_flow_processing_queue")),
      model_waitfor_results_queue_(std::make_shared<FlowQueue>("queue_model_waitfor_results_queue")),
      name_(std::move(name)),
      discovered_backends_(std::make_shared<BackendList>()) {
  device_map_ = std::make_shared<DeviceMap>("map_device_map");
  bad_device_map_ = std::make_shared<DeviceMap>("map_bad_device_map");
  master_map_ = std::make_shared<model_map::MasterMap>();
  model_map_ = std::make_shared<concurrent::Map<uint32_t, std::shared_ptr<model::IModel>>>(
      "map_DeviceManagerModelMap");
  logger_ = logger::LoggerFactory::make("DeviceManager", name_);
}

std::string DeviceManager::get_name() { return name_; }

// The configuration is stored first, because listing and making devices read it. A failed listing
// is not tested here: enumeration then meets an empty list and fails by itself.
bool DeviceManager::init(const DeviceManagerConfig& config) {
  logger_->trace(name_, ": init");
  config_ = config;
  poll_limit_ = config.model_flow_poll_limit;
  idle_sleep_ms_ = config.model_flow_idle_sleep_ms;
  initialize_processing_tasks();
  record_versions();
  list_zel2_devices(config_.dm_firmware_path.string());
  logger_->debug(name_, ": enumerating zel2 devices ");
  if (enumerate_zel2_devices(config_.dm_zel2_device_id) != ZT_SUCCESS) return false;
  // Has to follow enumeration, as it reads the version through a device in the good map.
  fetch_device_flash_version();
  return true;
}

// try_emplace keeps an entry that is already there, so a second init does not replace versions
// recorded earlier.
void DeviceManager::record_versions() {
  current_versions_.try_emplace("sysapi", std::make_shared<zt_version>(zt_version{1, 1, 62, 0}));
  current_versions_.try_emplace("proxy", std::make_shared<zt_version>(zt_version{1, 4, 0, 0}));
  {
    table::DataTable current({"Product", "Current Version"});
    for (const auto& [key, version] : current_versions_) current.add_row({key, version_text(*version)});
    logger_->info("\n" + current.tabulate());
  }
  versioning::get_supported_versions(supported_versions_);
  logger_->debug("number of products with supported product versions:", supported_versions_.size());
  table::DataTable supported({"Product", "Supported Versions"});
  for (const auto& [key, versions] : supported_versions_)
    for (const auto& v : versions) supported.add_row({key, version_text(v)});
  logger_->info("\n" + supported.tabulate());
}

// Does nothing once the task exists, so both init and run may call it. The lambda takes the
// manager as an argument and captures nothing: the manager owns the task, and a captured shared
// pointer would make the two keep each other alive.
void DeviceManager::initialize_processing_tasks() {
  logger_->trace(name_, ": initialize_processing_tasks");
  if (model_flow_processing_task_) return;
  model_flow_processing_task_ =
      ManagerTask::make("model_flow_processing_task", [](std::shared_ptr<ManagerTask> task,
                                                         std::shared_ptr<DeviceManager> self) {
        self->model_flow_loop(task);
      });
}

// shared_from_this needs a manager owned by a shared pointer, as the one from get_device_manager
// is.
void DeviceManager::run() {
  logger_->trace(name_, ": run");
  if (!model_flow_processing_task_) initialize_processing_tasks();
  model_flow_processing_task_->run(shared_from_this());
}

// Polls the queue until the task is aborted. After poll_limit_ empty polls in a row it sleeps once
// and counts afresh: with a limit of 3, three empty polls, a sleep, then three more. The limit
// must be at least 1, because with 0 the sleep branch is taken on every pass and the queue is not
// read. An abort is noticed at the top of a pass, so it may wait out one sleep.
void DeviceManager::model_flow_loop(const std::shared_ptr<ManagerTask>& task) {
  uint64_t empty_polls = 0;
  while (true) {
    task->advance();
    if (task->is_aborted()) return;
    if (empty_polls >= poll_limit_) {
      sleep_ms(idle_sleep_ms_);
      empty_polls = 0;
      continue;
    }
    auto flow = model_flow_processing_queue_->tpop();
    if (!flow) {
      ++empty_polls;
      continue;
    }
    dispatch_flow(std::move(*flow));
    empty_polls = 0;
  }
}

// Starts the flow or holds it back, without waiting for either. A flow that is not an IScopedFlow,
// or whose flow_scope throws, gets a default FlowScope. The scope is asked for before the lock is
// taken, so the flow's own code does not run under lanes_mutex_.
void DeviceManager::dispatch_flow(std::shared_ptr<flows::IFlow> flow) {
  if (!flow) return;
  flows::FlowScope scope;
  if (auto* scoped = dynamic_cast<flows::IScopedFlow*>(flow.get())) {
    try {
      scope = scoped->flow_scope();
    } catch (...) {
      scope = flows::FlowScope{};
    }
  }
  std::lock_guard<std::mutex> lock(lanes_mutex_);
  const uint64_t serial = ++lane_serial_;
  bool held = false;
  // Held flows count as well as running ones, so that a later flow cannot overtake an earlier one.
  // If A runs on device 1 and B for devices 1 and 2 is held, C for device 2 queues behind B
  // although device 2 is idle.
  for (const auto& lane : running_lanes_) held = held || lane.scope.meets(scope);
  for (const auto& lane : held_lanes_) held = held || lane.scope.meets(scope);
  if (held) {
    logger_->debug(name_, ": flow", flow->get_instance_name(), "waits for the flows of its devices or models");
    held_lanes_.push_back({serial, std::move(scope), std::move(flow)});
    return;
  }
  start_locked(std::move(flow), std::move(scope));
}

// The caller holds lanes_mutex_. The lane is entered before the thread starts, so the next scope
// check already sees it, and the thread cannot remove it until the caller lets go of the mutex.
void DeviceManager::start_locked(std::shared_ptr<flows::IFlow> flow, flows::FlowScope scope) {
  const uint64_t serial = ++lane_serial_;
  running_lanes_.push_back({serial, std::move(scope), flow});
  // Its own thread: a wait on one chip's firmware must not hold the flows of
  // other chips. The manager stays alive while the flow runs.
  std::thread([self = shared_from_this(), flow = std::move(flow), serial] {
    self->run_flow(flow);
    std::lock_guard<std::mutex> lock(self->lanes_mutex_);
    auto& lanes = self->running_lanes_;
    // Found by serial and not by position, because other flows that end shift the vector. The lane
    // must be gone before start_held_locked runs, or the finished flow would still block those
    // waiting for it.
    lanes.erase(std::remove_if(lanes.begin(), lanes.end(), [serial](const Lane& l) { return l.serial == serial; }),
                lanes.end());
    self->start_held_locked();
  }).detach();
}

// Called with lanes_mutex_ held. Goes through the held flows in order of arrival and starts each
// one that meets neither a running lane nor a flow held before it. With A running on device 1 and
// B (1 and 2), C (2) and D (3) held, B waits for A, C for B, and D starts.
void DeviceManager::start_held_locked() {
  for (size_t i = 0; i < held_lanes_.size();) {
    bool blocked = false;
    for (const auto& lane : running_lanes_) blocked = blocked || lane.scope.meets(held_lanes_[i].scope);
    for (size_t j = 0; j < i && !blocked; ++j) blocked = held_lanes_[j].scope.meets(held_lanes_[i].scope);
    if (blocked) {
      ++i;
      continue;
    }
    // After the erase the next held flow sits at index i, so i is not advanced. start_locked adds
    // this flow to the running lanes, and the flows after it are checked against it.
    Lane lane = std::move(held_lanes_[i]);
    held_lanes_.erase(held_lanes_.begin() + static_cast<std::ptrdiff_t>(i));
    start_locked(std::move(lane.flow), std::move(lane.scope));
  }
}

// A flow that throws ends there, finished as failed; the loop goes on.
void DeviceManager::run_flow(const std::shared_ptr<flows::IFlow>& flow) {
  // Calls begin, then wait if begin succeeded at least in part, then finish in either case.
  // Exceptions must stop here: one that left the detached thread's function would end the whole
  // process.
  if (!flow) return;
  bool finished = false;
  try {
    const zt_status_code status = flow->begin();
    if (status == ZT_SUCCESS || status == ZT_PARTIAL_SUCCESS) flow->wait();
    // Set before finish is called, so that an exception from finish itself does not lead to a
    // second finish below.
    finished = true;
    flow->finish();
  } catch (const std::exception& e) {
    logger_->error(name_, ": flow raised an exception:", flow->get_instance_name(), e.what());
  } catch (...) {
    logger_->error(name_, ": flow raised an exception:", flow->get_instance_name());
  }
  if (finished) return;
  try {
    flow->set_flow_state(flows::FLOW_FAILURE);
    flow->finish();
  } catch (...) {
    logger_->error(name_, ": flow raised an exception in finish:", flow->get_instance_name());
  }
}

// The polling task is told to stop first, so that the loop stops taking new flows, and then the
// good devices are shut down. Flow threads are detached and are not waited for here. Having no
// devices still counts as success.
bool DeviceManager::exit() {
  logger_->trace(name_, ": exit");
  logger_->debug(name_, ": aborting the model_flow_processing_task");
  if (model_flow_processing_task_) model_flow_processing_task_->abort();
  logger_->trace("remove device handle");
  logger_->trace("Remove all device handle");
  const auto devices = device_map_->values();
  if (devices.empty()) {
    logger_->warn("No device found");
    return true;
  }
  for (const auto& device : devices) device->exit();
  logger_->info("Removed all devices");
  return true;
}

// True means the flow was queued, not that it ran; it runs once model_flow_loop picks it up.
bool DeviceManager::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_, ": submit_flow");
  if (!flow) {
    logger_->error(name_, ": flow instance doesn't exist");
    return false;
  }
  logger_->debug(name_, ": submitting the flow to dm model flow processing queue");
  model_flow_processing_queue_->push(std::move(flow));
  return true;
}

void DeviceManager::repair_device() { logger_->debug(name_, ": repair_device not implemented"); }

std::optional<std::shared_ptr<void>> DeviceManager::get_reserved_handle() { return std::nullopt; }

// ---- discovery and enumeration ----

DeviceManagerSeams::DeviceMaker zel2_device_maker() { return make_device; }

// PCIe backends are put before USB ones, and the position in this list is the index that
// dm_zel2_device_id refers to: with two PCIe chips and one USB chip, the USB chip is index 2. An
// interface name that matches none of the known kinds lists nothing and gives false.
bool DeviceManager::list_zel2_devices(const std::string& /*path*/) {
  logger_->trace("list_zel2_devices");
  auto backends = std::make_shared<BackendList>();
  pcie_count_ = 0;
  usb_count_ = 0;
  const std::string& kind = config_.device_interface;
  if ((kind == "pci" || kind == "pcie" || kind == "all") && seams_.list_pcie) {
    auto found = seams_.list_pcie(config_);
    if (!found.empty()) {
      pcie_count_ = static_cast<uint32_t>(found.size());
      logger_->debug(name_, ": detected", pcie_count_, "pci devices");
      backends->insert(backends->end(), found.begin(), found.end());
    }
  }
  if ((kind == "usb" || kind == "all") && seams_.list_usb) {
    auto found = seams_.list_usb(config_);
    if (!found.empty()) {
      usb_count_ = static_cast<uint32_t>(found.size());
      logger_->debug(name_, ": detected", usb_count_, "usb devices");
      backends->insert(backends->end(), found.begin(), found.end());
    }
  }
  {
    // The new list is built aside and only the pointer is swapped, so a caller still holding the
    // old list sees it unchanged.
    std::lock_guard<std::mutex> lock(backends_mutex_);
    discovered_backends_ = backends;
  }
  if (usb_count_ != 0 || pcie_count_ != 0) return true;
  logger_->error(name_, ": no device enumerated");
  return false;
}

std::shared_ptr<BackendList> DeviceManager::get_discovered_backends() {
  std::lock_guard<std::mutex> lock(backends_mutex_);
  return discovered_backends_;
}

// Returns null when no maker is set; the callers treat that as a failed init.
std::shared_ptr<IDevice> DeviceManager::make_device(const std::string& name, uint64_t id,
                                                    std::shared_ptr<zeldevice::IZelIO> io, uint64_t attempt) {
  if (!seams_.make_device) return nullptr;
  return seams_.make_device(name, id, std::move(io), config_.exit_on_interface_error,
                            config_.interrupt_based_response_reading, attempt);
}

std::shared_future<zt_status_code> DeviceManager::start_init(const std::shared_ptr<IDevice>& device) {
  // On a thread of its own, waited for within a bound: a chip that does not
  // answer must not keep the daemon from serving the others.
  auto outcome = std::make_shared<std::promise<zt_status_code>>();
  // The promise is shared with the thread, so it outlives a waiter that gives up. A future from
  // std::async would not do, since its destructor waits for the thread to end.
  std::shared_future<zt_status_code> done = outcome->get_future().share();
  // The captured device pointer keeps the device alive for as long as init runs. An init that
  // throws leaves the preset ZT_ENDPOINT_NOT_AVAILABLE, so the future gets a value either way.
  std::thread([device, outcome] {
    zt_status_code result = ZT_ENDPOINT_NOT_AVAILABLE;
    try {
      result = device->init();
    } catch (...) {
    }
    outcome->set_value(result);
  }).detach();
  return done;
}

// The bound is the larger of the configured push time-out and 30 s: 45000000 us gives 45 s,
// 10000000 us gives 30 s. Devices that are not of the class Device get 30 s.
std::chrono::steady_clock::time_point DeviceManager::bring_up_deadline(const std::shared_ptr<IDevice>& device) {
  auto* zel2 = dynamic_cast<Device*>(device.get());
  const auto bound = std::chrono::microseconds(
      std::max<int64_t>(zel2 ? zel2->configuration().inference.hif_push_timeout_us : 0, kMinBringUpBoundUs));
  return std::chrono::steady_clock::now() + bound;
}

zt_status_code DeviceManager::finish_bring_up(const std::shared_ptr<IDevice>& device,
                                              const std::shared_future<zt_status_code>& init,
                                              std::chrono::steady_clock::time_point deadline, const char* init_failed,
                                              const char* run_failed) {
  // An init that has already finished is accepted even when the deadline has passed, as wait_until
  // then reports ready at once.
  if (init.wait_until(deadline) != std::future_status::ready) {
    // The chip is left out; its init goes on alone and is never used.
    auto* zel2 = dynamic_cast<Device*>(device.get());
    logger_->warn(name_, ":", device->get_name(), "bring-up did not finish in time, stuck at step:",
                  zel2 ? zel2->current_bring_up_step() : "unknown", "- the device is left out");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  zt_status_code status = init.get();
  if (status != ZT_SUCCESS) {
    logger_->error(name_, init_failed);
    return status;
  }
  // run is called on the waiting thread, after init has succeeded, and the deadline does not cover
  // it.
  status = device->run();
  if (status != ZT_SUCCESS) logger_->error(name_, run_failed);
  return status;
}

// init, then run; a device the seam could not make counts as a failed init.
zt_status_code DeviceManager::bring_up(const std::shared_ptr<IDevice>& device, const char* init_failed,
                                       const char* run_failed) {
  if (!device) {
    logger_->error(name_, init_failed);
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Taken before the init thread starts, so the time to start it counts towards the bound.
  const auto deadline = bring_up_deadline(device);
  return finish_bring_up(device, start_init(device), deadline, init_failed, run_failed);
}

// Without indices all backends are brought up. With indices, the first that has a backend decides:
// its device is brought up and the outcome returned, so {3, 1} uses 1 only if entry 3 is null. An
// index past the end of the list fails at once.
zt_status_code DeviceManager::enumerate_zel2_devices(const std::vector<uint64_t>& indices) {
  logger_->trace(name_, ": enumerate_zel2_devices");
  const auto backends = get_discovered_backends();
  if (indices.empty()) return enumerate_all_devices(backends);
  for (const uint64_t index : indices) {
    if (index >= backends->size()) {
      logger_->error(name_, ": no discovered device for index", index);
      return ZT_ENDPOINT_INVALID_PARAMS;
    }
    const auto& backend = (*backends)[index];
    if (!backend) {
      logger_->error(name_, ": device is not active for given index");
      continue;
    }
    auto device = make_device("Device_" + std::to_string(index), index, backend, 0);
    const zt_status_code status = bring_up(device, ": device init failed ", ": device run failed ");
    if (status != ZT_SUCCESS) return status;
    logger_->info(name_, ": device created device_id=", device->get_id());
    device_map_->insert(device->get_id(), device);
    return ZT_SUCCESS;
  }
  logger_->info(name_, ": enumerated devices:", 0);
  // Reached when the entries for all given indices were null; the value just has to differ from
  // ZT_SUCCESS, which init tests for.
  return static_cast<zt_status_code>(1);
}

// Works in two passes: the first starts the inits in parallel, the second collects them in bus
// order. Devices that fail or run out of time are left out, and one that comes up is enough for
// success.
zt_status_code DeviceManager::enumerate_all_devices(std::shared_ptr<BackendList> backends) {
  logger_->trace(name_, ": enumerate_all_devices");
  if (!backends || backends->empty()) {
    logger_->error(name_, ": required endpoints not available");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Every chip is brought up beside the others, all within one bound: stuck
  // chips delay serving by one bound, not one each. A chip keeps its place
  // in bus order for its name and id, whichever finishes first.
  struct Starting {
    std::shared_ptr<IDevice> device;
    std::shared_future<zt_status_code> init;
  };
  std::vector<Starting> starting;
  // Set once, by the first device made, and shared by the rest.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (uint64_t index = 0; index < backends->size(); ++index) {
    // The attempt number goes up even when no device is made, so a backend that fails here still
    // uses one. The name and id come from the position in the list.
    auto device = make_device("Device_" + std::to_string(index), index, (*backends)[index], attempts_++);
    if (!device) {
      logger_->error(name_, ": device init failed");
      continue;
    }
    if (!deadline) deadline = bring_up_deadline(device);
    starting.push_back({device, start_init(device)});
  }
  uint64_t n = 0;
  for (const auto& s : starting) {
    if (finish_bring_up(s.device, s.init, *deadline, ": device init failed", ": device run failed") != ZT_SUCCESS)
      continue;
    logger_->info("device created device_id ", s.device->get_id());
    device_map_->insert(s.device->get_id(), s.device);
    ++n;
  }
  if (n == 0) {
    logger_->error("failed to initialize any device");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Some missing devices bring a warning, not an error status, so init goes on with those that
  // came up.
  if (n < backends->size())
    logger_->warn("partial success for device initialization, enumerated_devices:", backends->size(),
                  "initialized_devices:", n);
  return ZT_SUCCESS;
}

// Brings up a device made elsewhere and adds it to the good map only after both init and run
// succeed; a null device is turned away inside bring_up.
zt_status_code DeviceManager::enumerate_device(std::shared_ptr<IDevice> device) {
  logger_->trace(name_, ": enumerate_device");
  const zt_status_code status = bring_up(device, ": device init failed", ": device run failed");
  if (status != ZT_SUCCESS) return status;
  logger_->info("device created device_id ", device->get_id());
  device_map_->insert(device->get_id(), device);
  return ZT_SUCCESS;
}

// Makes one software device, from the first id in the list, and brings it up just like a chip,
// with a SoftZelIO in place of the hardware link.
zt_status_code DeviceManager::enumerate_soft_devices(const std::vector<uint64_t>& device_ids) {
  logger_->trace(name_, ": enumerate_soft_devices");
  if (device_ids.empty()) {
    logger_->error(name_, ": number of soft devices listed are zero in config file");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  const uint64_t id = device_ids.front();
  auto io = std::make_shared<SoftZelIO>("soft_device_zelIO_0", id);
  auto device = make_device("Device" + std::to_string(id), id, io, 0);
  const zt_status_code status = bring_up(device, ": soft device init failed", ": soft device run failed");
  if (status != ZT_SUCCESS) return status;
  logger_->debug(name_, ": usb device created device_id=", id);
  device_map_->insert(id, device);
  return ZT_SUCCESS;
}

// ---- device lists ----

// The state change comes first: a device whose state cannot be set stays
// where it was instead of vanishing from both maps.
zt_status_code DeviceManager::move_device(const std::shared_ptr<IDevice>& device, bool to_bad) {
  // Held across the change of both maps, so the list and lookup methods, which take the same
  // mutex, do not see the device in both maps or in neither.
  std::lock_guard<std::mutex> lock(device_list_mutex_);
  logger_->trace(name_, to_bad ? ": update_device_state_as_bad" : ": update_device_state_as_good");
  if (!device) {
    logger_->error(name_, ": provided device is an empty instance");
    return static_cast<zt_status_code>(1);
  }
  auto& from = to_bad ? device_map_ : bad_device_map_;
  auto& to = to_bad ? bad_device_map_ : device_map_;
  const uint64_t id = device->get_id();
  // A device must be in the map it is leaving, so marking a bad device bad again fails with 1
  // rather than succeeding quietly.
  if (!from->contains(id)) {
    logger_->error(name_, to_bad ? ": device doesn't exist in the good device list"
                                 : ": device doesn't exist in the bad device list");
    return static_cast<zt_status_code>(1);
  }
  const int32_t status = device->set_device_state(to_bad ? ENDPOINT_STATE_FAULT : ENDPOINT_STATE_ACTIVE);
  if (status != 0) {
    logger_->error(name_, to_bad ? ": setting device state is failed" : ": setting device state failed");
    return static_cast<zt_status_code>(status);
  }
  from->erase(id);
  to->insert(id, device);
  return ZT_SUCCESS;
}

zt_status_code DeviceManager::update_device_state_as_bad(std::shared_ptr<IDevice> device) {
  return move_device(device, true);
}

zt_status_code DeviceManager::update_device_state_as_good(std::shared_ptr<IDevice> device) {
  return move_device(device, false);
}

// The caller holds device_list_mutex_. Gives the devices in ascending id order, whatever order the
// map returns its keys in, and nullopt instead of an empty list.
std::optional<DeviceList> DeviceManager::good_devices_locked(bool log_absence) {
  auto ids = device_map_->keys();
  if (ids.empty()) {
    if (log_absence) logger_->error(name_, ": good devices doesn't exist");
    return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  DeviceList out;
  // The lookup is checked again, so an id that has left the map since keys() was taken is skipped.
  for (const uint64_t id : ids)
    if (auto device = device_map_->at(id)) out.push_back(*device);
  return out;
}

std::optional<DeviceList> DeviceManager::get_list_of_good_devices() {
  std::lock_guard<std::mutex> lock(device_list_mutex_);
  logger_->trace(name_, ": get_list_of_good_devices");
  return good_devices_locked(true);
}

// Good devices come first, sorted by id, then the bad ones in the order of their map's keys. The
// locked helper is used because get_list_of_good_devices would take the same mutex a second time.
std::optional<DeviceList> DeviceManager::get_list_of_devices() {
  std::lock_guard<std::mutex> lock(device_list_mutex_);
  logger_->trace(name_, ": get_list_of_devices");
  DeviceList out = good_devices_locked(true).value_or(DeviceList{});
  const auto bad_ids = bad_device_map_->keys();
  if (bad_ids.empty()) logger_->debug(name_, ": bad devices doesn't exist");
  for (const uint64_t id : bad_ids)
    if (auto device = bad_device_map_->at(id)) out.push_back(*device);
  if (out.empty()) {
    logger_->error(name_, ": endpoints are not available");
    return std::nullopt;
  }
  return out;
}

// Looks in both maps, so a device marked bad can still be found by its id.
std::optional<std::shared_ptr<IDevice>> DeviceManager::get_device_by_id(uint64_t device_id) {
  std::lock_guard<std::mutex> lock(device_list_mutex_);
  logger_->trace(name_, ": get_device_by_id=", device_id);
  if (auto device = device_map_->at(device_id)) return device;
  if (auto device = bad_device_map_->at(device_id)) return device;
  logger_->error(name_, ": device doesnt exist");
  return std::nullopt;
}

// Takes no lock itself, since get_list_of_good_devices does. Mask bits that match no good device
// are ignored as long as one other bit matches; if none does, the result is nullopt.
std::optional<DeviceList> DeviceManager::devices_by_epid_bitmask(uint64_t mask) {
  logger_->trace(name_, ": devices_by_epid_bitmask");
  const auto good = get_list_of_good_devices();
  if (!good) {
    logger_->error(name_, ": couldn't fetch list of good devices from device_manager");
    return std::nullopt;
  }
  DeviceList out;
  for (const auto& device : *good) {
    if ((mask & endpoint_mask(device->get_id())) != 0) out.push_back(device);
  }
  if (out.empty()) {
    logger_->error(name_, ": invalid epid bit mask received");
    return std::nullopt;
  }
  logger_->debug(name_, ": received a valid epid bitmask");
  return out;
}

// ---- model maps ----

std::optional<std::shared_ptr<model::IModel>> DeviceManager::get_model_by_id(uint32_t model_id) {
  std::lock_guard<std::mutex> lock(model_map_mutex_);
  logger_->trace(name_, ": get_model_by_id");
  if (auto model = model_map_->at(model_id)) return model;
  logger_->debug(name_, ": model_id entry not found with device_manager");
  return std::nullopt;
}

// The first model under an id stays; a second insert is refused, not treated as an update. Check
// and insert share one lock, so two callers cannot both add the same id.
bool DeviceManager::insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) {
  std::lock_guard<std::mutex> lock(model_map_mutex_);
  logger_->trace(name_, ": insert_into_model_map");
  if (model_map_->contains(model_id)) {
    logger_->info(name_, ": model exist");
    return false;
  }
  if (!model) {
    logger_->error(name_, ": model obj is empty");
    return false;
  }
  model_map_->insert(model_id, std::move(model));
  return true;
}

// Drops the manager's share of the model; whoever still holds a pointer from get_model_by_id can
// go on using it.
bool DeviceManager::remove_from_model_map(uint32_t model_id) {
  std::lock_guard<std::mutex> lock(model_map_mutex_);
  logger_->trace(name_, ": remove_from_model_map");
  if (!model_map_->contains(model_id)) {
    logger_->error(name_, ": model doesnt exist");
    return false;
  }
  model_map_->erase(model_id);
  return true;
}

// Needs both a client and a map; the branches after the insert only choose which message is
// logged.
bool DeviceManager::insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                                   std::shared_ptr<model_map::ModelDeviceMap> map) {
  logger_->trace(name_, ": insert_client_model_device_map");
  if (client && map) {
    master_map_->insert(client, std::move(map));
    return true;
  }
  if (client)
    logger_->error(name_, ": model device map is empty");
  else if (map)
    logger_->error(name_, ": client is empty");
  else
    logger_->error(name_, ": both client and model device map are empty");
  return false;
}

// Hands out the manager's own map and not a copy, so changes made through it are seen by the other
// holders.
std::shared_ptr<model_map::MasterMap> DeviceManager::get_master_map() {
  logger_->trace(name_, ": get_master_map");
  return master_map_;
}

// nullopt covers two cases: an unknown model, and a model without a latency for this state. The
// model lock is already released when the latency is read; the returned pointer keeps the model
// alive.
std::optional<double> DeviceManager::get_model_latency(uint32_t endpoint_state, uint32_t model_id) {
  const auto model = get_model_by_id(model_id);
  if (!model) {
    logger_->debug(name_, ": model_id entry not found with device_manager");
    return std::nullopt;
  }
  if (auto latency = (*model)->get_latency(static_cast<ENDPOINT_STATE>(endpoint_state))) return latency;
  logger_->debug(name_, ": no inference has been run yet for this model_id:", model_id);
  return std::nullopt;
}

// The state number is cast without a check, so the caller must pass a valid ENDPOINT_STATE value.
// An unknown model gives ZT_INFER_MODEL_NOT_FOUND, a refused update 1.
zt_status_code DeviceManager::update_model_latency(uint32_t model_id, uint32_t endpoint_state, double latency) {
  const auto model = get_model_by_id(model_id);
  if (!model) {
    logger_->debug(name_, ": model_id entry not found with device_manager");
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  if ((*model)->update_latency(static_cast<ENDPOINT_STATE>(endpoint_state), latency) != 0) {
    logger_->debug(name_, "couldn't update latency map for model_id: ", model_id);
    return static_cast<zt_status_code>(1);
  }
  logger_->debug(name_, "updated latency map for model_id: ", model_id);
  return ZT_SUCCESS;
}

// ---- versions ----

// A failed read records nothing: its output value means nothing. The
// version is read from the good device of the lowest id: the first
// discovered backend may be a chip that failed its bring-up.
zt_status_code DeviceManager::fetch_device_flash_version() {
  std::shared_ptr<IDevice> source;
  uint64_t source_id = 0;
  // Keeps the lowest id seen so far, so the choice does not depend on the order in which the map
  // is visited.
  device_map_->for_each([&](const uint64_t& id, const std::shared_ptr<IDevice>& device) {
    if (device && device->get_zel_io() && (!source || id < source_id)) {
      source = device;
      source_id = id;
    }
  });
  if (!source) {
    logger_->error(name_, ": fetching device flash version failed ");
    // A version that cannot be read is logged and does not count as a failure; current_versions_
    // just gains no "firmware" entry.
    return ZT_SUCCESS;
  }
  uint32_t value = 0;
  if (source->get_zel_io()->reg_read(kFirmwareVersionRegister, value, nullptr) != ZT_SUCCESS) {
    logger_->error(name_, ": fetching device flash version failed ");
    return ZT_SUCCESS;
  }
  const zt_version version{static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
                           static_cast<uint8_t>(value & 0xFF), 0};
  current_versions_.try_emplace("firmware", std::make_shared<zt_version>(version));
  return ZT_SUCCESS;
}

// A reference to the manager's own map, so changes made through it stay; the same holds for
// get_current_version_map.
SupportedVersions& DeviceManager::get_supported_version_map() { return supported_versions_; }

CurrentVersions& DeviceManager::get_current_version_map() { return current_versions_; }

// The name has to match exactly, including case: "proxy" gives PROXY, "Proxy" gives
// INVALID_PRODUCT.
ZT_PRODUCT_TYPE DeviceManager::get_product_type(const std::string& product) {
  static const std::pair<const char*, ZT_PRODUCT_TYPE> kProducts[] = {
      {"proxy", PROXY},         {"pci_driver", PCI_DRIVER}, {"firmware", FIRMWARE}, {"cnn_model", CNN_MODEL},
      {"llm_model", LLM_MODEL}, {"client_lib", CLIENT_LIB}, {"sysapi", SYSAPI}};
  for (const auto& [key, type] : kProducts)
    if (product == key) return type;
  return INVALID_PRODUCT;
}

}  // namespace tvx::wox::proxy::device_manager
