#pragma once
// A FakeProxy that answers by request type, and builders of the answers
// that the applications' tests script: endpoint lists, statistics, DRAM
// statistics, version lists and debug transfers. The records are the client
// library's own wire records, so a change of layout reaches these answers.
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeProxy.hpp"
#include "TempDir.hpp"
#include "api/StatisticsRecords.hpp"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "zelclient.h"

namespace zel::testing {

template <typename T>
std::vector<uint8_t> record_bytes(const std::vector<T>& records) {
  std::vector<uint8_t> bytes(records.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

inline void put_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// What an endpoint-list record says of one device.
struct EndpointSpec {
  uint32_t device = 0;  // its bit in the mask
  uint32_t iface = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
  uint32_t bus = 1;
  uint32_t slot = 0;  // device number on the bus
};

inline proxy_resp_ep_list_payload endpoint_list_record(const EndpointSpec& spec) {
  proxy_resp_ep_list_payload record;
  std::memset(&record, 0, sizeof record);
  record.ep_mask = uint64_t{1} << (spec.device % 64);
  record.device_id = 0x2000 + spec.device;
  record.vendor_id = 0x1e50;
  record.gpio0 = 0x100 + spec.device;
  record.gpio1 = 0x200 + spec.device;
  record.device_uid = 0xd000 + spec.device;
  put_text(record.chip.id, sizeof record.chip.id, "ZEL2-" + std::to_string(spec.device));
  put_text(record.chip.rev, sizeof record.chip.rev, "B0");
  record.chip.control_processor_count = 4;
  record.chip.neural_processor_count = 16;
  record.chip.l2_memory_size = 8u << 20;
  record.dram.vendor_id = 0xff;
  put_text(record.dram.vendor_name, sizeof record.dram.vendor_name, "Micron");
  record.dram.size = 0x4000'0000u;
  record.dram.rev_id1 = 7;
  record.dram.rev_id2 = 65;  // 'A' if it were printed as a character
  record.dram.density = 10;   // a line feed if it were printed as a character
  record.dram.io_width = 16;
  record.iface.type = spec.iface;
  record.iface.bus_num = spec.bus;
  record.iface.device_num = spec.slot;
  record.iface.port_num = spec.iface == ZT_ENDPOINT_HOST_INTERFACE_USB ? 2 : 0;
  if (spec.iface == ZT_ENDPOINT_HOST_INTERFACE_PCIE)
    put_text(record.iface.sysfs_path, sizeof record.iface.sysfs_path,
             "/sys/bus/pci/devices/0000:0" + std::to_string(spec.bus) + ":00." + std::to_string(spec.slot));
  return record;
}

// One endpoint statistics record: the proxy's ENDPOINT_STATE, and the raw
// sensor readings that give the temperature.
inline proxy_resp_ep_stats_payload endpoint_stats_record(uint64_t mask, uint32_t state, uint32_t raw_temperature) {
  proxy_resp_ep_stats_payload record;
  std::memset(&record, 0, sizeof record);
  record.ep_mask = mask;
  record.ep_state = state;
  record.raw_temperature[0] = raw_temperature;
  record.raw_temperature[1] = raw_temperature;
  return record;
}

inline proxy_ep_dram_stats dram_stats_record(uint64_t mask, uint64_t model_occupancy) {
  proxy_ep_dram_stats record;
  std::memset(&record, 0, sizeof record);
  record.ep_mask = mask;
  record.sizes[4] = model_occupancy;
  return record;
}

// A version list as the proxy sends it: the count byte, then the entries.
inline std::vector<uint8_t> version_list_payload(const std::vector<zt_product_version>& entries) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(entries.size())};
  const auto packed = record_bytes(entries);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
  return bytes;
}

// Scripted answers by request type; the requests seen are kept.
class ScriptedProxy {
 public:
  using Reply = std::function<void(FakeConnection&, const FakeFrame&)>;

  explicit ScriptedProxy(FakeProxy::Transport transport = FakeProxy::Transport::Unix)
      : proxy_(transport == FakeProxy::Transport::Unix ? FakeProxy::listen_unix(dir_ / "proxy.sock")
                                                       : FakeProxy::listen_tcp()) {
    answer_with(PROXY_REQ_CLIENT_VERSION_VALIDATE, ZT_SUCCESS);
    proxy_->set_handler([this](FakeConnection& connection, FakeFrame& frame) { handle(connection, frame); });
  }
  ~ScriptedProxy() { proxy_.reset(); }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  void answer(uint16_t type, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[type] = std::move(reply);
  }

  // Status and payload for every request of the type, with the record count
  // of the endpoint answers in the header.
  void answer_with(uint16_t type, uint32_t status, std::vector<uint8_t> payload = {}, uint16_t count = 0) {
    answer(type, [status, payload = std::move(payload), count](FakeConnection& connection, const FakeFrame& frame) {
      proxy_resp response = FakeProxy::response_for(frame.header, status, payload.size());
      response.args.ep.ep_count = count;
      connection.send_response(response, payload.data(), payload.size());
    });
  }

  // The list, and (unless scripted already) DRAM statistics of one endpoint
  // at a time whose total is the size the list gives.
  void answer_endpoints(const std::vector<EndpointSpec>& specs) {
    std::vector<proxy_resp_ep_list_payload> records;
    for (const auto& spec : specs) records.push_back(endpoint_list_record(spec));
    answer_with(PROXY_REQ_EP_LIST, ZT_SUCCESS, record_bytes(records), static_cast<uint16_t>(records.size()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replies_.count(PROXY_REQ_EP_DRAM_STATS) != 0) return;
    }
    const uint64_t total = records.empty() ? 0 : uint64_t{records[0].dram.size};
    answer(PROXY_REQ_EP_DRAM_STATS, [total](FakeConnection& connection, const FakeFrame& frame) {
      proxy_ep_dram_stats record = dram_stats_record(frame.header.ep_id, 0);
      record.sizes[0] = total;
      const auto payload = record_bytes(std::vector<proxy_ep_dram_stats>{record});
      proxy_resp response = FakeProxy::response_for(frame.header, ZT_SUCCESS, payload.size());
      response.args.ep.ep_count = 1;
      connection.send_response(response, payload.data(), payload.size());
    });
  }

  void answer_versions(const std::vector<zt_product_version>& current,
                       const std::vector<zt_product_version>& supported) {
    answer_with(PROXY_REQ_CURRENT_VERSIONS, ZT_SUCCESS, version_list_payload(current));
    answer_with(PROXY_REQ_SUPPORTED_VERSIONS, ZT_SUCCESS, version_list_payload(supported));
  }

  // Model loads (every load request type): `statuses` in turn, the last
  // repeated; answers name models model_id + 1, + 2, ... and no failed endpoint.
  void answer_model_loads(std::vector<uint32_t> statuses, uint32_t model_id = 7) {
    auto next = std::make_shared<size_t>(0);
    for (uint16_t type : {uint16_t{PROXY_REQ_MODEL_LOAD}, uint16_t{PROXY_REQ_LLM_MODEL_LOAD},
                          uint16_t{PROXY_REQ_LLM_V2_MODEL_LOAD}, uint16_t{65}})
      answer(type, [statuses, model_id, next](FakeConnection& connection, const FakeFrame& frame) {
        const uint32_t status = statuses[std::min(*next, statuses.size() - 1)];
        ++*next;
        proxy_resp response = FakeProxy::response_for(frame.header, status, 0);
        response.status_word = status;
        response.args.model_load.model_id_t = model_id + static_cast<uint32_t>(*next);
        connection.send_response(response);
      });
  }

  // Block transfers: reads give `size` bytes of `fill`; both report `time_ms`.
  void answer_bulk(uint32_t status, float time_ms, uint8_t fill = 0) {
    answer(PROXY_REQ_QUARLO_BLKREAD, [status, time_ms, fill](FakeConnection& connection, const FakeFrame& frame) {
      const std::vector<uint8_t> data(status == ZT_SUCCESS ? frame.header.args.debug.size : 0, fill);
      proxy_resp response = FakeProxy::response_for(frame.header, status, data.size());
      response.args.xfer.time_in_ms = time_ms;
      connection.send_response(response, data.data(), data.size());
    });
    answer(PROXY_REQ_QUARLO_BLKWRITE, [status, time_ms](FakeConnection& connection, const FakeFrame& frame) {
      proxy_resp response = FakeProxy::response_for(frame.header, status, 0);
      response.args.xfer.time_in_ms = time_ms;
      connection.send_response(response);
    });
  }

  std::vector<FakeFrame> frames(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeFrame> found;
    for (const auto& seen : seen_) {
      if (seen.header.req_type != type) continue;
      FakeFrame copy;
      copy.header = seen.header;
      copy.payload = seen.payload;
      found.push_back(std::move(copy));
    }
    return found;
  }
  size_t count(uint16_t type) { return frames(type).size(); }

  static constexpr size_t kKeptBytes = 4096;

  std::string address() const { return proxy_->address(); }
  FakeProxy& fake() { return *proxy_; }

 private:
  void handle(FakeConnection& connection, FakeFrame& frame) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Bulk writes carry up to 16 MiB each: the head of a payload is enough.
      FakeFrame copy;
      copy.header = frame.header;
      copy.payload.assign(frame.payload.begin(),
                          frame.payload.begin() + static_cast<long>(std::min<size_t>(frame.payload.size(), kKeptBytes)));
      seen_.push_back(std::move(copy));
      auto found = replies_.find(frame.header.req_type);
      if (found != replies_.end()) reply = found->second;
    }
    if (reply) reply(connection, frame);
  }

  TempDir dir_;
  std::mutex mutex_;
  std::map<uint16_t, Reply> replies_;
  std::vector<FakeFrame> seen_;
  std::unique_ptr<FakeProxy> proxy_;
};

}  // namespace zel::testing
