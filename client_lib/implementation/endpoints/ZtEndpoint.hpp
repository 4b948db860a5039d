#pragma once
// A session's copy of the proxy's endpoint list as the exported endpoint
// records, the three default groups (all, PCIe, USB) and the map from an
// endpoint's single-bit mask to its place in the list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/zt_status_code.h"
#include "endpoints/ProxyEndpointRecords.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib {

class ZtEndpoint {
 public:
  ZtEndpoint();
  ~ZtEndpoint();
  ZtEndpoint(const ZtEndpoint&) = delete;
  ZtEndpoint& operator=(const ZtEndpoint&) = delete;

  // Fills or refreshes the table from count wire records that occupy `bytes`
  // bytes. A count of 0 leaves the table as it was; a negative count, or
  // records that do not fit in `bytes`, give ZT_ENDPOINT_INVALID_PARAMS and
  // leave it as it was. A count different from the table's rebuilds it, so
  // records handed out before become invalid.
  zt_status_code init(zt_session* session, const proxy_resp_ep_list_payload* records, int count, size_t bytes);
  // 0; releases everything the table allocated.
  int destroy();

  // The endpoint named by a single-bit mask, or null.
  zt_endpoint* get_endpoint(unsigned long mask);
  // The endpoint array, null before the first fill.
  zt_endpoint* get_endpoint_list();
  int32_t get_endpoint_count();
  // Null while there is no endpoint array.
  zt_endpoint* get_endpoint_default_all_group();
  zt_endpoint* get_endpoint_default_pcie_group();
  zt_endpoint* get_endpoint_default_usb_group();

  // Record helpers; a slot whose allocation failed is left null.
  static void alloc_fill_ep_dieprobe_mem(zt_endpoint_dieprobe** slot, const zt_proxy_endpoint_dieprobe* wire);
  static void alloc_fill_ep_dram_info_mem(zt_endpoint_dram_info** slot, const zt_proxy_endpoint_dram_info* wire);
  static void alloc_fill_ep_iface_info_mem(zt_endpoint_iface_info** slot, const zt_proxy_endpoint_iface_info* wire);
  static void free_ep_dieprobe_mem(zt_endpoint_dieprobe* record);
  static void free_ep_dram_info_mem(zt_endpoint_dram_info* record);
  static void free_ep_iface_info_mem(zt_endpoint_iface_info* record);

 private:
  // All of these run under the table mutex. The groups' own `details`
  // fields hold their member arrays.
  zt_status_code alloc_fill_ep_mem(zt_session* session, const proxy_resp_ep_list_payload* records, int count);
  zt_status_code prepare_default_groups(int count, zt_session* session);
  void free_default_group_arrays();
  void initialize_endpoint_mask_map();
  void free_ep_mem();
  zt_endpoint* group_if_filled(zt_endpoint& group);

  // Lookups take it as well: a refresh or a disconnect on another thread
  // must never be seen half done.
  std::mutex table_mutex_;
  std::shared_ptr<std::map<uint64_t, int32_t>> ep_mask_map_;
  zt_endpoint* endpoints_ = nullptr;
  // Owns the detail records and, through them, their chip, DRAM and interface records.
  zt_endpoint_details* details_ = nullptr;
  int32_t endpoint_count_ = 0;
  zt_endpoint all_group_{};
  int32_t pcie_count_ = 0;
  zt_endpoint pcie_group_{};
  int32_t usb_count_ = 0;
  zt_endpoint usb_group_{};
};

}  // namespace tvx::wox::client_lib
