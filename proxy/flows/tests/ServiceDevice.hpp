/*
 * Stands in for a device by answering the overridden queries from public members that a test fills
 * in beforehand. Register and memory calls work on two maps, add a text entry to an access log and
 * obey one shared failure status. One mutex covers the state, both maps and the log, because a
 * flow may run on the manager's task while the test looks on. The other members are read without
 * it, so they should be set before requests go in. Once attach_chip has run, the backend and the
 * thermal thresholds come from the same emulated chip.
 */
#pragma once
// A device double for the service flows: state, device information, busy
// flag, sensors, DRAM figures, loaded models and a small register and memory
// space, with a log of the accesses and a status to fail them with. Its I/O
// backend may be an emulated chip, whose thermal model then also answers the
// thresholds request.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeviceStub.hpp"
#include "EmulatedZelIO.hpp"
#include "ProxyModelStubs.hpp"
#include "Zel2Chip.hpp"
#include "device_manager/DramMemoryStats.hpp"
#include "io/IZelIO.hpp"
#include "model/ModelDeviceBinding.hpp"

namespace flowtest {

namespace dm = tvx::wox::proxy::device_manager;

// Reports the two sizes given at construction in place of the stub's own.
class SizedModel : public zel::testing::StubModel {
 public:
  SizedModel(uint32_t crc, uint64_t ip, uint64_t op) : StubModel(crc), ip_(ip), op_(op) {}
  uint64_t get_ip_size() override { return ip_; }
  uint64_t get_op_size() override { return op_; }

 private:
  uint64_t ip_;
  uint64_t op_;
};

class ServiceDevice : public zel::testing::StubDevice {
 public:
  explicit ServiceDevice(uint64_t id) : StubDevice(id) {}

  ENDPOINT_STATE get_device_state() override {
    std::lock_guard<std::mutex> l(mutex);
    return state;
  }
  ENDPOINT_STATE get_device_thermal_state() override { return thermal_state; }
  int32_t set_device_state(ENDPOINT_STATE s) override {
    std::lock_guard<std::mutex> l(mutex);
    state = s;
    return 0;
  }
  bool is_device_busy() override { return busy; }
  // The count check keeps operator[] from inserting an entry for an unknown word, which answers an
  // empty string.
  std::string format_card_name(uint32_t word) override { return card_names.count(word) ? card_names[word] : ""; }
  std::string format_slot_name(uint32_t word) override { return slot_names.count(word) ? slot_names[word] : ""; }
  std::shared_ptr<tvx::wox::zeldevice::dev_info> get_device_info() override { return info; }
  uint32_t get_device_temp() override { return temperature; }
  uint32_t get_device_volt() override { return voltage; }
  uint32_t get_soft_reset_count() override { return soft_resets; }
  size_t get_loaded_model_count() override { return models.size(); }
  // Builds new bindings on each call from the same vector that get_loaded_model_count measures, so
  // list and count agree. The bindings carry only the model; their other pointers are null.
  std::shared_ptr<BindingList> get_all_loaded_models() override {
    auto list = std::make_shared<BindingList>();
    for (auto& m : models)
      list->push_back(std::make_shared<tvx::wox::proxy::model::ModelDeviceBinding>(m, nullptr, nullptr, nullptr,
                                                                                     nullptr, 0));
    return list;
  }
  std::shared_ptr<dm::IDramMemoryStats> get_dram_memory_stats() override { return dram; }
  ZelIOPtr get_zel_io() override { return io; }
  zt_status_code sbp_get_thermal_thres(ZelIOPtr, dm::sbp_thermal_thresholds& record) override {
    // Without a chip the configured status is returned and the record stays as the caller passed
    // it, even when that status is ZT_SUCCESS.
    if (threshold_status != ZT_SUCCESS || !chip) return threshold_status;
    const auto words = chip->thermal().record();
    // The words are copied byte for byte, so a change in the size of either side has to stop the
    // build here.
    static_assert(sizeof(words) == sizeof(record));
    std::memcpy(static_cast<void*>(&record), words.data(), sizeof(record));
    return ZT_SUCCESS;
  }

  zt_status_code reg_read(uint64_t addr, uint32_t& value) override {
    std::lock_guard<std::mutex> l(mutex);
    // Logged before the failure status is looked at, so refused accesses show up in the log too.
    accesses.push_back("rr " + std::to_string(addr));
    // An address never written reads as 0, since operator[] creates a zero entry; a failed read
    // also hands back 0.
    value = fail == ZT_SUCCESS ? registers[addr] : 0;
    return fail;
  }
  zt_status_code reg_write(uint64_t addr, uint32_t value) override {
    std::lock_guard<std::mutex> l(mutex);
    // Numbers are logged in decimal: writing 5 to address 0x10 gives "rw 16 5".
    accesses.push_back("rw " + std::to_string(addr) + " " + std::to_string(value));
    if (fail == ZT_SUCCESS) registers[addr] = value;
    return fail;
  }
  zt_status_code buf_read(uint64_t addr, uint8_t* destination, uint64_t size) override {
    std::lock_guard<std::mutex> l(mutex);
    accesses.push_back("br " + std::to_string(addr) + " " + std::to_string(size));
    if (fail != ZT_SUCCESS) return fail;
    // Memory is kept byte by byte, and bytes never written read as 0. A failed read returns above
    // and leaves the destination untouched.
    for (uint64_t i = 0; i < size; ++i) destination[i] = memory[addr + i];
    return ZT_SUCCESS;
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* source, uint64_t size) override {
    std::lock_guard<std::mutex> l(mutex);
    // Only address and size are logged; the contents are found in the memory map.
    accesses.push_back("bw " + std::to_string(addr) + " " + std::to_string(size));
    if (fail != ZT_SUCCESS) return fail;
    for (uint64_t i = 0; i < size; ++i) memory[addr + i] = source[i];
    return ZT_SUCCESS;
  }

  std::vector<std::string> taken_accesses() {
    std::lock_guard<std::mutex> l(mutex);
    // Takes and empties the log under one lock, so each call returns just the accesses since the
    // previous one.
    return std::exchange(accesses, {});
  }

  // An emulated chip behind the device's backend.
  void attach_chip() {
    chip = std::make_shared<tvx::wox::emulator::Zel2Chip>();
    io = tvx::wox::emulator::EmulatedZelIO::create(chip);
  }

  std::mutex mutex;
  ENDPOINT_STATE state = ENDPOINT_STATE_ACTIVE;
  ENDPOINT_STATE thermal_state = ENDPOINT_STATE_ACTIVE;
  bool busy = false;
  std::map<uint32_t, std::string> card_names;
  std::map<uint32_t, std::string> slot_names;
  std::shared_ptr<tvx::wox::zeldevice::dev_info> info;
  uint32_t temperature = 0;
  uint32_t voltage = 0;
  uint32_t soft_resets = 0;
  std::vector<std::shared_ptr<tvx::wox::proxy::model::IModel>> models;
  std::shared_ptr<dm::IDramMemoryStats> dram;
  // Applies to the four register and buffer calls. The thresholds request has its own status
  // below, so either can fail while the other works.
  zt_status_code fail = ZT_SUCCESS;
  zt_status_code threshold_status = ZT_SUCCESS;
  std::map<uint64_t, uint32_t> registers;
  std::map<uint64_t, uint8_t> memory;
  std::vector<std::string> accesses;
  std::shared_ptr<tvx::wox::emulator::Zel2Chip> chip;
  ZelIOPtr io;
};

}  // namespace flowtest
