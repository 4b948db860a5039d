/*
 * Prints what the proxy reports about the active endpoints, as text on standard output. init()
 * connects, takes the session that the frame holds, and builds the endpoint list; run() then walks
 * that list, asks for each endpoint's DRAM total and has write_block() turn record and total into
 * lines. Both run() and dram_total_of() depend on init() having gone through, since the session
 * pointer is null before it. wait() and exit() only trace, because run() does its work before it
 * returns.
 */
#include "app/ListDevices.hpp"

#include <iostream>
#include <sstream>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ListDevices");

// Streaming a null char pointer is undefined behaviour, so a missing text is printed as an empty
// one.
const char* text(const char* field) { return field != nullptr ? field : ""; }
}  // namespace

ListDevices::ListDevices(std::string instance_name, config::ModelrunParameters* params)
    : BaseApp(std::move(instance_name), params) {}

ListDevices::~ListDevices() = default;

int ListDevices::init() {
  L->trace("ListDevices::init");
  connect();
  session = get_telvix_proxy_session();
  // A failure here returns before the endpoint list is built, and status 1 tells the caller so.
  if (!show_versions(*L)) return 1;
  set_end_point_list();
  return 0;
}

void ListDevices::write_block(std::ostream& out, const zt_endpoint& endpoint, std::optional<uint64_t> dram_total) {
  static const zt_endpoint_dieprobe kNoChip{};
  static const zt_endpoint_dram_info kNoDram{};
  static const zt_endpoint_iface_info kNoIface{};
  static const zt_endpoint_details kNoDetails{};
  // Only the first details entry is described, even when num_ep is greater than 1.
  const zt_endpoint_details& details =
      endpoint.details != nullptr && endpoint.details[0] != nullptr ? *endpoint.details[0] : kNoDetails;
  const zt_endpoint_dieprobe& chip = details.chip != nullptr ? *details.chip : kNoChip;
  const zt_endpoint_dram_info& dram = details.dram != nullptr ? *details.dram : kNoDram;
  const zt_endpoint_iface_info& iface = details.iface != nullptr ? *details.iface : kNoIface;
  // The handle is shown as the stream shows an address.
  out << " handle=" << reinterpret_cast<const void*>(static_cast<uintptr_t>(endpoint.mask)) << '\n';
  out << "   num_ep=" << endpoint.count << '\n';
  out << "   group_type=" << static_cast<int32_t>(endpoint.group_type) << '\n';
  out << "   device id=" << details.device_id << '\n';
  out << "   vendor id=" << details.vendor_id << '\n';
  out << "   chip id=" << text(chip.id) << '\n';
  out << "   chip revision=" << text(chip.rev) << '\n';
  out << "   chip control processor count=" << static_cast<int32_t>(chip.control_processor_count) << '\n';
  out << "   chip neural processor count=" << static_cast<int32_t>(chip.neural_processor_count) << '\n';
  out << "   chip l2 memory size=" << chip.l2_memory_size << '\n';
  out << "   dram vendor id=" << dram.vendor_id << '\n';
  out << "   dram vendor name=" << text(dram.vendor_name) << '\n';
  out << "   dram size=" << dram_total.value_or(dram.size) << '\n';
  // One-byte fields as numbers, not as raw characters.
  out << "   dram rev id1=" << static_cast<unsigned>(dram.rev_id1) << '\n';
  out << "   dram rev id2=" << static_cast<unsigned>(dram.rev_id2) << '\n';
  out << "   dram density=" << static_cast<unsigned>(dram.density) << '\n';
  out << "   dram io width=" << static_cast<unsigned>(dram.io_width) << '\n';
  out << "   iface type=" << static_cast<int32_t>(iface.type) << '\n';
  out << "   bus num=" << static_cast<int32_t>(iface.bus_num) << '\n';
  out << "   device num=" << static_cast<int32_t>(iface.device_num) << '\n';
  // Other interface types leave this line out, so readers of the block must not count on a fixed
  // number of lines.
  if (iface.type == ZT_ENDPOINT_HOST_INTERFACE_PCIE) out << "   sys path=" << text(iface.sysfs_path) << '\n';
  out << "   port num=" << static_cast<int32_t>(iface.port_num) << '\n';
  out << "   gpio0=" << details.gpio0 << '\n';
  out << "   gpio1=" << details.gpio1 << '\n';
  out << "   device_uid=" << details.device_uid << '\n';
}

std::optional<uint64_t> ListDevices::dram_total_of(zt_endpoint& endpoint) const {
  zt_endpoint_dram_statistics* stats = nullptr;
  int count = 0;
  std::optional<uint64_t> total;
  // The total counts only if the call succeeded, gave an array and that array has at least one
  // entry; otherwise the caller falls back to the record's field.
  if (zt_endpoint_get_dram_statistics(session, &endpoint, &stats, &count) == ZT_SUCCESS && stats != nullptr &&
      count >= 1)
    total = stats[0].ep_total_dram_size;
  else
    L->warn("no DRAM statistics of endpoint handle",
            reinterpret_cast<const void*>(static_cast<uintptr_t>(endpoint.mask)),
            "; its DRAM size is the endpoint record's");
  // Released after the total was copied out, and also when the call failed but still set the
  // pointer.
  if (stats != nullptr) zt_endpoint_free_dram_statistics(stats);
  return total;
}

int ListDevices::run() {
  L->trace("ListDevices::run");
  const auto [count, list] = get_active_endpoint_list();
  L->info("active ep count=", static_cast<uint32_t>(count));
  L->info("endpoint list");
  std::ostringstream listing;
  // A null list gives no blocks, whatever the count says.
  for (int32_t i = 0; i < count && list != nullptr; ++i) write_block(listing, list[i], dram_total_of(list[i]));
  // The blocks are gathered first and written in one go, so warnings logged by dram_total_of() do
  // not fall between the lines of a block.
  std::cout << listing.str() << '\n' << std::flush;
  return 0;
}

int ListDevices::wait() {
  L->trace("ListDevices::wait");
  return 0;
}

int ListDevices::exit() {
  // The session ends with the process.
  L->trace("ListDevices::exit");
  return 0;
}

}  // namespace tvx::wox::modelrun::mode
