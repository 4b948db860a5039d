/*
 * Keeps a session's endpoint list as plain C records that callers receive by raw pointer. init
 * copies the wire records into two parallel arrays, endpoints and details, then builds three
 * groups whose member arrays point into the details array. A refresh with the same count
 * overwrites the records in place, while a different count, destroy or a failed allocation frees
 * the whole table. The public table methods lock the mutex and the private ones rely on it being
 * held; it is not recursive, so a private method must not call a public one.
 */
#include "endpoints/ZtEndpoint.hpp"

#include <cstdlib>
#include <cstring>

namespace tvx::wox::client_lib {

namespace {

// Wire texts fill their fields without a terminator when they use every byte.
template <size_t N>
char* copy_text(const char (&field)[N]) {
  // strndup reads at most N bytes and adds the terminator, so a full 4-byte field becomes a 5-byte
  // string. Null when memory runs out.
  return ::strndup(field, N);
}

// The zeroing matters: a null pointer in a new record means "not allocated yet" to the fill code,
// and the free helpers can release a half-filled record.
template <typename T>
T* calloc_array(size_t count) {
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

}  // namespace

ZtEndpoint::ZtEndpoint() : ep_mask_map_(std::make_shared<std::map<uint64_t, int32_t>>()) {}

ZtEndpoint::~ZtEndpoint() { destroy(); }

zt_status_code ZtEndpoint::init(zt_session* session, const proxy_resp_ep_list_payload* records, int count,
                                size_t bytes) {
  std::lock_guard<std::mutex> guard(table_mutex_);
  // Tested before the other arguments, so a null `records` is accepted together with a count of 0.
  if (count == 0) return ZT_SUCCESS;
  // Dividing the size avoids an overflow that multiplying the count could cause. If a record took
  // 40 bytes, 100 bytes would hold 100 / 40 = 2 of them, and a count of 3 would be refused.
  // Negative counts are caught before the cast to size_t.
  if (count < 0 || records == nullptr || bytes / sizeof(proxy_resp_ep_list_payload) < static_cast<size_t>(count))
    return ZT_ENDPOINT_INVALID_PARAMS;
  const zt_status_code result = alloc_fill_ep_mem(session, records, count);
  // A failed fill leaves endpoints_ null, so the count drops to 0 with it.
  endpoint_count_ = (result != ZT_SUCCESS && endpoints_ == nullptr) ? 0 : count;
  return result;
}

int ZtEndpoint::destroy() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  free_ep_mem();
  return 0;
}

// Works for a first fill and for a refresh: whatever a record already has is reused or replaced. A
// failed allocation drops the whole table, including records from an earlier fill, so a partly
// updated table is not kept.
zt_status_code ZtEndpoint::alloc_fill_ep_mem(zt_session* session, const proxy_resp_ep_list_payload* records,
                                             int count) {
  // The arrays hold the count of the first fill; another count needs a new table.
  if (endpoints_ != nullptr && count != endpoint_count_) free_ep_mem();

  if (endpoints_ == nullptr) endpoints_ = calloc_array<zt_endpoint>(static_cast<size_t>(count));
  if (details_ == nullptr) details_ = calloc_array<zt_endpoint_details>(static_cast<size_t>(count));
  if (endpoints_ == nullptr || details_ == nullptr) {
    // Released by hand because free_ep_mem returns at once when endpoints_ is null, which would
    // leak details_.
    std::free(endpoints_);
    std::free(details_);
    endpoints_ = nullptr;
    details_ = nullptr;
    endpoint_count_ = 0;
    return ZT_HOST_OUT_OF_MEMORY;
  }
  // From here free_ep_mem releases whatever the loop below allocated.
  endpoint_count_ = count;

  // The tallies of the previous fill, saved for the comparison after the loop; both are 0 for a
  // new or rebuilt table.
  const int32_t previous_pcie = pcie_count_;
  const int32_t previous_usb = usb_count_;
  pcie_count_ = 0;
  usb_count_ = 0;
  for (int i = 0; i < count; ++i) {
    const proxy_resp_ep_list_payload& wire = records[i];
    zt_endpoint& endpoint = endpoints_[i];
    zt_endpoint_details& details = details_[i];
    endpoint.mask = wire.ep_mask;
    endpoint.session = session;
    endpoint.count = 1;
    endpoint.group_type = ZT_ENDPOINT_GROUP_TYPE_NONE;

    details.device_id = wire.device_id;
    details.vendor_id = wire.vendor_id;
    details.gpio0 = wire.gpio0;
    details.gpio1 = wire.gpio1;
    details.device_uid = wire.device_uid;
    // These helpers report failure through a null slot; the three slots are checked together
    // below.
    alloc_fill_ep_dieprobe_mem(&details.chip, &wire.chip);
    alloc_fill_ep_dram_info_mem(&details.dram, &wire.dram);
    alloc_fill_ep_iface_info_mem(&details.iface, &wire.iface);

    // A refresh finds the one-element array of the earlier fill here and keeps it.
    zt_endpoint_details** own = endpoint.details;
    if (own == nullptr) own = calloc_array<zt_endpoint_details*>(1);
    if (details.chip == nullptr || details.dram == nullptr || details.iface == nullptr || own == nullptr) {
      // A new array is not attached to its endpoint yet, so free_ep_mem would miss it.
      if (own != endpoint.details) std::free(own);
      free_ep_mem();
      return ZT_HOST_OUT_OF_MEMORY;
    }
    if (details.iface->type == ZT_ENDPOINT_HOST_INTERFACE_PCIE) ++pcie_count_;
    if (details.iface->type == ZT_ENDPOINT_HOST_INTERFACE_USB) ++usb_count_;
    own[0] = &details;
    endpoint.details = own;
  }

  if (all_group_.details == nullptr) return prepare_default_groups(count, session);
  // Later fills keep the groups unless an endpoint changed its interface type.
  if (pcie_count_ != previous_pcie || usb_count_ != previous_usb) {
    // prepare_default_groups allocates where the pointer is null, so the old arrays must go first.
    // Going from 3 PCIe and 1 USB to 2 and 2, the old USB array would be one entry short.
    free_default_group_arrays();
    return prepare_default_groups(count, session);
  }
  return ZT_SUCCESS;
}

// Needs the endpoints, their details and the two interface tallies in place. An interface with no
// endpoints gets a group with a null array and a count of 0.
zt_status_code ZtEndpoint::prepare_default_groups(int count, zt_session* session) {
  if (count > 0 && all_group_.details == nullptr) all_group_.details = calloc_array<zt_endpoint_details*>(count);
  if (pcie_count_ > 0 && pcie_group_.details == nullptr)
    pcie_group_.details = calloc_array<zt_endpoint_details*>(pcie_count_);
  if (usb_count_ > 0 && usb_group_.details == nullptr)
    usb_group_.details = calloc_array<zt_endpoint_details*>(usb_count_);
  if ((count > 0 && all_group_.details == nullptr) || (pcie_count_ > 0 && pcie_group_.details == nullptr) ||
      (usb_count_ > 0 && usb_group_.details == nullptr)) {
    // Gives up the endpoints as well, so callers see either a table with its groups or no table.
    free_ep_mem();
    return ZT_HOST_OUT_OF_MEMORY;
  }

  uint64_t all_mask = 0;
  uint64_t pcie_mask = 0;
  uint64_t usb_mask = 0;
  int32_t pcie_index = 0;
  int32_t usb_index = 0;
  // With masks 1, 2 and 4 on PCIe, USB and PCIe, the PCIe group gets endpoints 0 and 2 and mask 5,
  // the USB group gets mask 2 and the group of all gets mask 7. An endpoint of another type joins
  // just the last one. The indexes stay inside their arrays because the tallies came from the same
  // type tests.
  for (int i = 0; i < count; ++i) {
    zt_endpoint_details* details = endpoints_[i].details[0];
    const uint64_t mask = endpoints_[i].mask;
    const uint32_t type = details->iface->type;
    if (type == ZT_ENDPOINT_HOST_INTERFACE_PCIE && pcie_group_.details != nullptr) {
      pcie_group_.details[pcie_index++] = details;
      pcie_mask |= mask;
    } else if (type == ZT_ENDPOINT_HOST_INTERFACE_USB && usb_count_ > 0 && usb_group_.details != nullptr) {
      usb_group_.details[usb_index++] = details;
      usb_mask |= mask;
    }
    all_group_.details[i] = details;
    all_mask |= mask;
  }

  all_group_.mask = all_mask;
  all_group_.session = session;
  all_group_.count = count;
  all_group_.group_type = ZT_ENDPOINT_GROUP_TYPE_ALL;
  pcie_group_.mask = pcie_mask;
  pcie_group_.session = session;
  pcie_group_.count = pcie_count_;
  pcie_group_.group_type = ZT_ENDPOINT_GROUP_TYPE_PCIE;
  usb_group_.mask = usb_mask;
  usb_group_.session = session;
  usb_group_.count = usb_count_;
  usb_group_.group_type = ZT_ENDPOINT_GROUP_TYPE_USB;
  return ZT_SUCCESS;
}

// Frees the arrays of pointers but not the detail records they point to, which belong to details_.
void ZtEndpoint::free_default_group_arrays() {
  for (zt_endpoint* group : {&all_group_, &pcie_group_, &usb_group_}) {
    std::free(group->details);
    group->details = nullptr;
  }
}

void ZtEndpoint::initialize_endpoint_mask_map() {
  // Bit i names the endpoint at index i; bit 63 names none.
  for (int32_t i = 0; i < 63; ++i) ep_mask_map_->emplace(uint64_t{1} << i, i);
}

// The inner allocations go before the arrays that hold their pointers, and endpoint_count_ must
// still match the arrays while the loop runs. Masks and counts of the groups are left as they are;
// group_if_filled hides the groups as long as endpoints_ is null.
void ZtEndpoint::free_ep_mem() {
  if (endpoints_ == nullptr) return;
  for (int32_t i = 0; i < endpoint_count_; ++i) {
    if (details_ != nullptr) {
      free_ep_dieprobe_mem(details_[i].chip);
      free_ep_dram_info_mem(details_[i].dram);
      free_ep_iface_info_mem(details_[i].iface);
      details_[i].chip = nullptr;
      details_[i].dram = nullptr;
      details_[i].iface = nullptr;
    }
    std::free(endpoints_[i].details);
    endpoints_[i].details = nullptr;
  }
  std::free(details_);
  details_ = nullptr;
  free_default_group_arrays();
  std::free(endpoints_);
  endpoints_ = nullptr;
  endpoint_count_ = 0;
  pcie_count_ = 0;
  usb_count_ = 0;
  // The next lookup fills the map again.
  ep_mask_map_->clear();
}

// Goes by bit position and does not read the mask stored in the endpoint. Mask 4 is bit 2 and
// gives index 2, or null if the table has just two endpoints; 0 and combined masks such as 6 are
// not keys and give null. The lock ends with the call, so the pointer is good until the table is
// rebuilt or freed.
zt_endpoint* ZtEndpoint::get_endpoint(unsigned long mask) {
  std::lock_guard<std::mutex> guard(table_mutex_);
  if (ep_mask_map_->empty()) initialize_endpoint_mask_map();
  const auto found = ep_mask_map_->find(mask);
  if (found == ep_mask_map_->end() || endpoints_ == nullptr || found->second >= endpoint_count_) return nullptr;
  return &endpoints_[found->second];
}

zt_endpoint* ZtEndpoint::get_endpoint_list() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  return endpoints_;
}

int32_t ZtEndpoint::get_endpoint_count() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  return endpoint_count_;
}

// The groups are members and always have an address, so the endpoint array decides whether they
// mean anything.
zt_endpoint* ZtEndpoint::group_if_filled(zt_endpoint& group) { return endpoints_ == nullptr ? nullptr : &group; }

zt_endpoint* ZtEndpoint::get_endpoint_default_all_group() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  return group_if_filled(all_group_);
}

zt_endpoint* ZtEndpoint::get_endpoint_default_pcie_group() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  return group_if_filled(pcie_group_);
}

zt_endpoint* ZtEndpoint::get_endpoint_default_usb_group() {
  std::lock_guard<std::mutex> guard(table_mutex_);
  return group_if_filled(usb_group_);
}

// Both texts are copied before the record changes. If an allocation fails, the record goes too,
// with its old texts, and the null slot makes alloc_fill_ep_mem drop the table.
void ZtEndpoint::alloc_fill_ep_dieprobe_mem(zt_endpoint_dieprobe** slot, const zt_proxy_endpoint_dieprobe* wire) {
  zt_endpoint_dieprobe* record = *slot != nullptr ? *slot : calloc_array<zt_endpoint_dieprobe>(1);
  char* id = copy_text(wire->id);
  char* rev = copy_text(wire->rev);
  if (record == nullptr || id == nullptr || rev == nullptr) {
    std::free(id);
    std::free(rev);
    free_ep_dieprobe_mem(record);
    *slot = nullptr;
    return;
  }
  // On a refresh this ends the life of the earlier texts, even though the record itself stays at
  // its address. In a new record both are null.
  std::free(record->id);
  std::free(record->rev);
  record->id = id;
  record->rev = rev;
  record->control_processor_count = wire->control_processor_count;
  record->neural_processor_count = wire->neural_processor_count;
  record->l2_memory_size = wire->l2_memory_size;
  *slot = record;
}

void ZtEndpoint::alloc_fill_ep_dram_info_mem(zt_endpoint_dram_info** slot, const zt_proxy_endpoint_dram_info* wire) {
  zt_endpoint_dram_info* record = *slot != nullptr ? *slot : calloc_array<zt_endpoint_dram_info>(1);
  char* name = copy_text(wire->vendor_name);
  if (record == nullptr || name == nullptr) {
    std::free(name);
    free_ep_dram_info_mem(record);
    *slot = nullptr;
    return;
  }
  record->vendor_id = wire->vendor_id;
  // As with the die texts, a refresh replaces the string, so a pointer to the old name must not be
  // kept across it.
  std::free(record->vendor_name);
  record->vendor_name = name;
  record->size = static_cast<uint32_t>(wire->size);
  record->rev_id1 = wire->rev_id1;
  record->rev_id2 = wire->rev_id2;
  record->density = wire->density;
  record->io_width = wire->io_width;
  *slot = record;
}

// The slot is null just when the record could not be allocated. A failed copy of the path leaves
// sysfs_path null, and the next refresh tries again.
void ZtEndpoint::alloc_fill_ep_iface_info_mem(zt_endpoint_iface_info** slot, const zt_proxy_endpoint_iface_info* wire) {
  zt_endpoint_iface_info* record = *slot != nullptr ? *slot : calloc_array<zt_endpoint_iface_info>(1);
  *slot = record;
  if (record == nullptr) return;
  record->type = static_cast<ZT_ENDPOINT_HOST_INTERFACE>(wire->type);
  record->bus_num = wire->bus_num;
  record->device_num = wire->device_num;
  record->port_num = wire->port_num;
  // A refresh keeps the path of the first fill.
  if (wire->type == ZT_ENDPOINT_HOST_INTERFACE_PCIE && record->sysfs_path == nullptr)
    record->sysfs_path = copy_text(wire->sysfs_path);
}

// Like the other two free helpers, accepts null, which lets free_ep_mem release endpoints the fill
// had not reached.
void ZtEndpoint::free_ep_dieprobe_mem(zt_endpoint_dieprobe* record) {
  if (record == nullptr) return;
  std::free(record->id);
  std::free(record->rev);
  std::free(record);
}

void ZtEndpoint::free_ep_dram_info_mem(zt_endpoint_dram_info* record) {
  if (record == nullptr) return;
  std::free(record->vendor_name);
  std::free(record);
}

void ZtEndpoint::free_ep_iface_info_mem(zt_endpoint_iface_info* record) {
  if (record == nullptr) return;
  std::free(record->sysfs_path);
  std::free(record);
}

}  // namespace tvx::wox::client_lib
