// Opens a client library session on a running tensorgate, prints the version
// lists the daemon sends and closes the session again. Exits 0 when all of
// that worked, 1 otherwise.
//
//   tensorgate_session_probe [socket path]   (default /tmp/tensorgate.sock)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/printers.hpp"
#include "zelclient.h"

namespace {

bool print_list(const char* title, zt_status_code status, void* details, int8_t count) {
  if (status != ZT_SUCCESS) {
    std::printf("%s: failed, status %d (%s)\n", title, status, zt_stringify_status_code(status));
    return false;
  }
  std::printf("%s: %d\n", title, count);
  const auto* entries = static_cast<const zt_product_version*>(details);
  for (int8_t i = 0; i < count; ++i) {
    zt_product_version entry;
    std::memcpy(&entry, entries + i, sizeof(entry));
    std::printf("  %-12s %u.%u.%u.%u\n", to_cstring(entry.product), entry.version.major,
                entry.version.minor, entry.version.patch, entry.version.patch_minor);
  }
  zt_free_version_details(details);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The one argument is a socket path; a word that looks like an option is
  // a help request or a mistake, never a path.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (!help) std::fprintf(stderr, "%s: %s\n", argv[0], argc > 2 ? "one socket path at most" : "unknown option");
    std::fprintf(help ? stdout : stderr, "usage: %s [socket path]   (default /tmp/tensorgate.sock)\n", argv[0]);
    return help ? 0 : 1;
  }
  const char* path = argc > 1 ? argv[1] : "/tmp/tensorgate.sock";
  const auto started = std::chrono::steady_clock::now();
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
  bool ok = print_list("supported versions", status, details, count);
  details = nullptr;
  count = 0;
  status = zt_exchange_current_version_details(session, &details, &count);
  ok = print_list("current versions", status, details, count) && ok;
  const zt_status_code closed = zt_session_close(session);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("session closed: status %d, %lld ms in all\n", closed, static_cast<long long>(elapsed.count()));
  return ok && closed == ZT_SUCCESS ? 0 : 1;
}
