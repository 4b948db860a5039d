/*
 * Fixes the byte layout in which an endpoint is described: identity fields and a state around
 * nested parts for the die, the DRAM and the bus interface. The structs are plain data, so
 * received bytes can be read through them directly. Packing keeps the compiler from inserting
 * gaps, and the assertions stop the build when a field moves.
 */
#pragma once
// The endpoint-list response payload: one record per endpoint, back to back.
// Packed and little-endian as the proxy writes them.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct zt_proxy_endpoint_dieprobe {
  // A reader must bound its copy to 10 bytes, because a full-length id has no terminator.
  char id[10];  // NUL-terminated unless all 10 bytes are used
  char rev[10];
  uint32_t control_processor_count;
  uint32_t neural_processor_count;
  uint32_t l2_memory_size;
};

struct zt_proxy_endpoint_dram_info {
  uint32_t vendor_id;
  char vendor_name[10];
  // Starts at byte 14, right after the 4-byte id and the 10-byte name; without packing it would
  // move to 16.
  uint64_t size;  // unaligned on the wire
  uint8_t rev_id1;
  uint8_t rev_id2;
  uint8_t density;
  uint8_t io_width;
  uint8_t padding[2];
};

struct zt_proxy_endpoint_iface_info {
  uint32_t type;  // EP_PHY_TYPE: 1 PCIe, 2 USB
  uint32_t bus_num;
  uint32_t device_num;
  uint32_t port_num;
  // Takes up 8192 of the record's 8304 bytes, so an array of records grows quickly.
  char sysfs_path[8192];
};

struct proxy_resp_ep_list_payload {
  // Device 3 has mask 8.
  uint64_t ep_mask;  // a single bit: 1 << device number
  uint32_t device_info;
  uint32_t gpio0;
  uint32_t gpio1;
  uint32_t device_uid;
  uint32_t device_id;
  uint32_t vendor_id;
  zt_proxy_endpoint_dieprobe chip;
  zt_proxy_endpoint_dram_info dram;
  zt_proxy_endpoint_iface_info iface;
  // Follows the path buffer, at 92 + 8208 = 8300.
  uint32_t ep_state;
};

#pragma pack(pop)

static_assert(sizeof(zt_proxy_endpoint_dieprobe) == 32);
static_assert(offsetof(zt_proxy_endpoint_dieprobe, rev) == 10);
static_assert(offsetof(zt_proxy_endpoint_dieprobe, control_processor_count) == 20);
static_assert(offsetof(zt_proxy_endpoint_dieprobe, l2_memory_size) == 28);
static_assert(sizeof(zt_proxy_endpoint_dram_info) == 28);
static_assert(offsetof(zt_proxy_endpoint_dram_info, vendor_name) == 4);
static_assert(offsetof(zt_proxy_endpoint_dram_info, size) == 14);
static_assert(offsetof(zt_proxy_endpoint_dram_info, rev_id1) == 22);
static_assert(offsetof(zt_proxy_endpoint_dram_info, io_width) == 25);
static_assert(sizeof(zt_proxy_endpoint_iface_info) == 8208);
static_assert(offsetof(zt_proxy_endpoint_iface_info, port_num) == 12);
static_assert(offsetof(zt_proxy_endpoint_iface_info, sysfs_path) == 16);
// The parts add up as 32 + 32 + 28 + 8208 + 4. This size is also the step from one record to the
// next.
static_assert(sizeof(proxy_resp_ep_list_payload) == 8304);
static_assert(offsetof(proxy_resp_ep_list_payload, gpio0) == 12);
static_assert(offsetof(proxy_resp_ep_list_payload, device_uid) == 20);
static_assert(offsetof(proxy_resp_ep_list_payload, device_id) == 24);
static_assert(offsetof(proxy_resp_ep_list_payload, vendor_id) == 28);
static_assert(offsetof(proxy_resp_ep_list_payload, chip) == 32);
static_assert(offsetof(proxy_resp_ep_list_payload, dram) == 64);
static_assert(offsetof(proxy_resp_ep_list_payload, iface) == 92);
static_assert(offsetof(proxy_resp_ep_list_payload, ep_state) == 8300);
