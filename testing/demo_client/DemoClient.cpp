// A first client of the daemon: opens a session through the client library,
// prints what the daemon answers (the version lists and the endpoints) and
// closes. A question the daemon cannot answer yet prints its status and the
// next one is asked; the exit status is 0 when the session opened and closed.
//
//   tensorgate_demo_client [socket path]   (default /tmp/tensorgate.sock)
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/printers.hpp"
#include "zelclient.h"

namespace {

void print_status(const char* what, zt_status_code status) {
  std::printf("%s: no answer, status %d (%s)\n", what, status, zt_stringify_status_code(status));
}

void print_versions(const char* what, zt_status_code status, void* details, int8_t count) {
  if (status != ZT_SUCCESS) {
    print_status(what, status);
    return;
  }
  std::printf("%s:\n", what);
  const auto* entries = static_cast<const zt_product_version*>(details);
  for (int8_t i = 0; i < count; ++i) {
    zt_product_version entry;
    std::memcpy(&entry, entries + i, sizeof(entry));
    std::printf("  %-12s %u.%u.%u.%u\n", to_cstring(entry.product), entry.version.major, entry.version.minor,
                entry.version.patch, entry.version.patch_minor);
  }
  zt_free_version_details(details);
}

const char* interface_name(const zt_endpoint_details* details) {
  if (details == nullptr || details->iface == nullptr) return "?";
  switch (details->iface->type) {
    case ZT_ENDPOINT_HOST_INTERFACE_PCIE:
      return "pcie";
    case ZT_ENDPOINT_HOST_INTERFACE_USB:
      return "usb";
    default:
      return "other";
  }
}

void print_endpoints(zt_session* session) {
  zt_endpoint* list = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_list(session, &list, &count);
  if (status != ZT_SUCCESS) {
    print_status("endpoints", status);
    return;
  }
  std::printf("endpoints: %d\n", count);
  for (int i = 0; i < count; ++i) {
    const zt_endpoint& endpoint = list[i];
    const zt_endpoint_details* details = endpoint.count > 0 ? endpoint.details[0] : nullptr;
    std::printf("  mask %#llx  device id %u  %s", static_cast<unsigned long long>(endpoint.mask),
                details != nullptr ? details->device_id : 0, interface_name(details));
    if (details != nullptr && details->iface != nullptr && details->iface->sysfs_path != nullptr)
      std::printf("  %s", details->iface->sysfs_path);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/tmp/tensorgate.sock";
  zt_session* session = nullptr;
  const zt_status_code opened = zt_session_create_via_unix_socket(path, &session);
  if (opened != ZT_SUCCESS || session == nullptr) {
    std::printf("session on %s: failed, status %d (%s)\n", path, opened, zt_stringify_status_code(opened));
    return 1;
  }
  std::printf("session on %s: open\n", path);

  void* details = nullptr;
  int8_t count = 0;
  zt_status_code status = zt_retrieve_version_details(session, &details, &count);
  print_versions("supported versions", status, details, count);
  details = nullptr;
  count = 0;
  status = zt_exchange_current_version_details(session, &details, &count);
  print_versions("current versions", status, details, count);
  print_endpoints(session);

  const zt_status_code closed = zt_session_close(session);
  std::printf("session closed: status %d\n", closed);
  return closed == ZT_SUCCESS ? 0 : 1;
}
