/*
 * Gives command-line utilities their common base: it marks the init and setup phases, brings up
 * logging and turns a selector text into a device. A selector is "jtag", "d:" with an index, or a
 * strap id; get_device answers from a cache and otherwise runs lookup, which uses the devices
 * already recorded or enumerates them. Devices from the raw list are brought up here before they
 * are handed out, and if there is none, or it does not come up, the process ends. A selector that
 * matches nothing gives null.
 */
#include "app/BaseApp.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include "exit/ProcessExit.hpp"

namespace tvx::wox::common::base_zel_util {

namespace {

// index_of skips exactly two characters and calls for a selector already checked by
// has_index_prefix, so a prefix of another length needs a change there too.
constexpr const char* kIndexPrefix = "d:";
// "No such device" ends the process with this code (status 127).
constexpr int kNoDeviceExit = -129;

uint64_t instance_counter = 0;

int64_t now_seconds() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns / 1000000000;
}

bool has_index_prefix(const std::string& selector) { return selector.rfind(kIndexPrefix, 0) == 0; }

// The decimal number after "d:" (leading blanks and a sign allowed, what
// follows it ignored); none when there is no number or it leaves the signed
// 32-bit range.
std::optional<int32_t> index_of(const std::string& selector) {
  const char* text = selector.c_str() + 2;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// Increments before returning, so the first id is 1 and 0 is never given out, short of a wrap of
// the 64-bit counter.
uint64_t next_instance_id() { return ++instance_counter; }

std::string BaseAppConfig::print() const { return "zel_physical_id=" + zel_physical_id; }

BaseApp::BaseApp(const std::string& name, const std::string& label, std::shared_ptr<args::Args> args_in, int argc_in,
                 char** argv_in)
    : BaseWoxApp(name, std::move(args_in), argc_in, argv_in),
      app_label(label),
      device_manager(zeldevice::Zel2DeviceManager::get_instance()) {
  phases = {"init", "setup"};
  for (const auto& phase : phases) phase_status[phase] = 0;
  // Lifts the limit on errors for the time being; init reads the limits in force before it sets up
  // the logger and puts them back afterwards.
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  base_logger = logger::LoggerFactory::make("BaseApp_" + app_label);
  start_time = now_seconds();
}

BaseApp::~BaseApp() { walk_phases(); }

bool BaseApp::init() {
  // No other layer of a utility takes words of the command line: a word no
  // option takes (a misspelt option) is a mistake, never passed over.
  args->refuse_unknown_arguments();
  BaseWoxApp::init();
  // The base leaves the logger to the application: without this the
  // "log-level" and "log-file" options and the logging section do nothing.
  // The error and warning limits stay the tool's, set at construction.
  auto* factory = logger::LoggerFactory::get_instance();
  const int32_t max_errors = factory->get_max_error_count();
  const int32_t max_warnings = factory->get_max_warn_count();
  init_logger();
  factory->set_max_error_count(max_errors);
  factory->set_max_warn_count(max_warnings);
  phase_status["init"] = 1;
  if (enumerate_devices) record(device_manager.get_device_list());
  return true;
}

bool BaseApp::setup() {
  phase_status["setup"] = 1;
  if (enumerate_devices) {
    for (const auto& device : devices) {
      device->get_strap_id();
      device->clear_status();
    }
  }
  // The base returns false whether or not it had devices to prepare, so the result is no sign of
  // failure.
  return false;
}

bool BaseApp::walk_phases() {
  for (const auto& phase : phases) {
    const auto it = phase_status.find(phase);
    if (it == phase_status.end()) continue;
    [[maybe_unused]] const uint64_t done = it->second;
  }
  return false;
}

bool BaseApp::extra_step() { return false; }

// Replaces the list but appends to devices, so recording the same list twice would hold each
// device twice and shift the positions that "d:" selectors count. A null list leaves devices
// alone.
void BaseApp::record(const std::shared_ptr<zeldevice::DeviceList>& list) {
  device_list = list;
  if (list) devices.insert(devices.end(), list->begin(), list->end());
}

// Prefers a JTAG device that is already recorded. Otherwise it enumerates and wraps the first one
// found, which is not added to devices; only the cache in get_device keeps a second request from
// making another.
std::shared_ptr<Zel2Device> BaseApp::find_jtag_device() {
  for (const auto& device : devices) {
    const auto info = device->get_io()->get_device_info();
    if (info && info->interface_type == zeldevice::INTERFACE_TYPE_JTAG) return device;
  }
  const auto jtag = zeldevice::IODeviceManager::get_instance().enumerate_jtag_devices();
  if (jtag && !(*jtag)->empty()) return std::make_shared<Zel2Device>((*jtag)->front());
  return nullptr;
}

void BaseApp::end_without_device(const std::string& line) {
  // The limit is lifted first so that the error line below cannot end the process by itself with a
  // different status.
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  base_logger->error(line);
  // Callers carry on as if the device were there, lookup even reading the size of the list it
  // found missing, so they depend on this call not returning. The status seen outside is -129
  // modulo 256 = 127.
  utils::exit_process(kNoDeviceExit);
}

void BaseApp::come_up_or_end(const std::shared_ptr<Zel2Device>& device, size_t position) {
  // The guard lives only as long as the lambda, so errors logged while the backend starts do not
  // count towards the limit, and the old limit is back before the status is judged.
  const zt_status_code status = [&] {
    const LiftedErrorLimit backend_lines;
    return device->get_io()->init();
  }();
  if (status != ZT_SUCCESS) {
    end_without_device(fmt::format("No device found: device {} did not come up (status {})", position,
                                   static_cast<int32_t>(status)));
  }
}

std::shared_ptr<Zel2Device> BaseApp::get_device_or_log(const std::string& selector) {
  auto device = get_device(selector);
  if (!device) {
    logger->error("device handle error");
    logger->error("No device found, quitting.");
  }
  return device;
}

std::shared_ptr<Zel2Device> BaseApp::get_device(const std::string& selector) {
  // The key is the selector's text, so one device may be cached under its strap id and its index.
  // Failures are not cached; asking again repeats the lookup.
  if (const auto it = device_cache.find(selector); it != device_cache.end()) return it->second;
  auto device = lookup(selector);
  if (device) device_cache[selector] = device;
  return device;
}

std::shared_ptr<Zel2Device> BaseApp::lookup(const std::string& selector) {
  if (selector == "jtag") return find_jtag_device();

  const bool by_index = has_index_prefix(selector);
  std::optional<int32_t> index;
  if (by_index) {
    index = index_of(selector);
    if (!index) {
      // Only reported here: index stays empty and the lookup goes on, so with no devices at all
      // the process still ends, and otherwise the result is null.
      base_logger->error(fmt::format("Device selector \"{}\": the text after \"d:\" is not a decimal index", selector));
    }
  }

  // Once devices are recorded they are the only ones searched: there is no new enumeration, and
  // "d:" counts positions in this list and not in the raw one. A negative index matches no
  // position.
  if (!devices.empty()) {
    int32_t position = 0;
    for (const auto& device : devices) {
      if (device->get_strap_id() == selector || (index && *index == position)) {
        device->device_index = position;
        return device;
      }
      ++position;
    }
    return nullptr;
  }

  if (!by_index) {
    // Fills devices as a side effect, so later lookups take the branch above, index selectors
    // included.
    record(device_manager.get_device_list());
    for (const auto& device : devices) {
      if (device->get_strap_id() == selector) return device;
    }
    return nullptr;
  }

  const auto raw = [&] {
    const LiftedErrorLimit backend_lines;  // a proxy backend connects as it is made
    return device_manager.get_raw_device_list();
  }();
  if (!raw || raw->empty()) end_without_device("No device found");
  if (!index) return nullptr;
  // A negative index turns into a huge one and fails the range check below: "d:-1" is reported as
  // index 4294967295.
  const auto wanted = static_cast<uint32_t>(*index);
  if (wanted >= raw->size()) {
    base_logger->error(fmt::format("Device index {} is not available. Only {} Zel2 devices are available", wanted,
                                   static_cast<uint64_t>(raw->size())));
    return nullptr;
  }
  auto device = (*raw)[wanted];
  come_up_or_end(device, wanted);
  return device;
}

std::shared_ptr<Zel2Device> BaseApp::get_device_from_phys_id(const std::string& physical_id) {
  const auto raw = device_manager.get_raw_device_list();
  const size_t count = raw ? raw->size() : 0;
  base_logger->info("[get_device_from_phys_id] Number of devices found", count);
  if (!raw) return nullptr;
  const auto strap_of = [](const std::shared_ptr<Zel2Device>& device) -> uint32_t {
    const auto info = device->get_io()->get_device_info();
    return info ? static_cast<uint32_t>(info->strap_id) : 0;
  };
  // The strap ids of all devices are read and logged before one is chosen; only the match is then
  // fully brought up.
  for (const auto& device : *raw) {
    device->get_io()->init_read_strap_id_from_dev();
    base_logger->info(fmt::format("[get_device_from_phys_id] strap id: {}", strap_of(device)));
  }
  for (size_t position = 0; position < raw->size(); ++position) {
    const auto& device = (*raw)[position];
    // Compares decimal text and not numbers, so "07" or "0x7" does not find strap id 7.
    if (std::to_string(strap_of(device)) != physical_id) continue;
    // A proxy never reached reports strap 0 and would be picked for "-e 0".
    come_up_or_end(device, position);
    return device;
  }
  return nullptr;
}

// Taken from the system clock in whole seconds, so setting that clock while the tool runs changes
// the result.
uint32_t BaseApp::elapsed_seconds() const { return static_cast<uint32_t>(now_seconds() - start_time); }

std::vector<int32_t> BaseApp::parse_hex_list(const std::string& text) {
  std::vector<int32_t> values;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(item.c_str(), &end, 16);
    // The whole item must be a number, unlike the index after "d:". The first bad item ends the
    // list and the values before it are kept: "1f 0x20 zz 3" gives 31 and 32. "ffffffff" is beyond
    // the signed 32-bit range and ends it as well.
    if (end == item.c_str() || *end != '\0' || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      break;
    }
    values.push_back(static_cast<int32_t>(value));
  }
  return values;
}

}  // namespace tvx::wox::common::base_zel_util
