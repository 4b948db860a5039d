// A first client of the daemon: opens a session through the client library,
// prints what the daemon answers (the version lists and the endpoints), loads
// a small fixture model on the first endpoint, runs one synchronous and one
// asynchronous inference, prints each status and whether the outputs match
// the reference function, unloads it from the device and loads it again (the
// daemon places it afresh), then loads a fixture model on every device once
// from its bytes and once by its path as raw protocol frames, and closes. A
// question the daemon cannot answer prints its status and the next one is
// asked; the exit status is 0 when the session opened and closed and the
// load, both inferences (with matching outputs), the unload and the second
// load (when there was an endpoint) succeeded.
//
//   tensorgate_demo_client [socket path]   (default /tmp/tensorgate.sock)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "EmulatorProgram.hpp"
#include "Zel2ModelFile.hpp"
#include "common/printers.hpp"
#include "ModelFileIo.hpp"
#include "protocol/proxy_proto.hpp"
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

// The first endpoint, or null when there is none.
zt_endpoint* print_endpoints(zt_session* session) {
  zt_endpoint* list = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_list(session, &list, &count);
  if (status != ZT_SUCCESS) {
    print_status("endpoints", status);
    return nullptr;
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
  return count > 0 ? &list[0] : nullptr;
}

namespace mf = zel::testing::model_files;

// The fixture model: 4 KiB in, 1 KiB out, the outputs computed by the
// emulated firmware with the reference function.
const mf::EmulatorProgram kProgram{4096, 1024, 0x5eed, 1000};

std::vector<uint8_t> demo_input(unsigned seed) {
  std::vector<uint8_t> bytes(kProgram.input_length);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

void print_outputs(const char* what, zt_status_code status, const std::vector<uint8_t>& in,
                   const std::vector<uint8_t>& out) {
  const bool match = status == ZT_SUCCESS && out == mf::emulator_reference_output(kProgram, in.data(), in.size());
  std::printf("%s: status %d (%s), outputs %s\n", what, status, zt_stringify_status_code(status),
              match ? "match the reference" : "do not match the reference");
}

// Loads the fixture model and runs one sync and one async inference; true
// when every step succeeded. A model the daemon did not unload is left in
// `*kept`: it leaves with the session, and only its record is left to
// release then.
bool run_model(zt_session* session, zt_endpoint* endpoint, zt_model** kept) {
  const std::vector<uint8_t> file = mf::build_zel2_model(mf::emulated_model(kProgram, 0xDE30C0DE));
  auto* bytes = static_cast<uint8_t*>(std::malloc(file.size()));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, file.data(), file.size());
  zt_blob blob{bytes, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_model* model = nullptr;
  const zt_status_code loaded =
      zt_model_load_from_blob(session, endpoint, &blob, "demo", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model);
  std::printf("model load: status %d (%s)\n", loaded, zt_stringify_status_code(loaded));
  if (loaded != ZT_SUCCESS) return false;
  bool ok = true;

  const std::vector<uint8_t> sync_in = demo_input(1);
  std::vector<uint8_t> sync_out(kProgram.output_length);
  zt_blob ip{const_cast<uint8_t*>(sync_in.data()), 0, sync_in.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob op{sync_out.data(), 0, sync_out.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_infer_request* request = nullptr;
  zt_status_code status = zt_infer_sync(session, endpoint, model, &ip, &op, 20000, 0, &request);
  print_outputs("sync inference", status, sync_in, sync_out);
  ok = ok && status == ZT_SUCCESS && sync_out == mf::emulator_reference_output(kProgram, sync_in.data(), sync_in.size());
  if (request != nullptr) zt_infer_free(request);

  const std::vector<uint8_t> async_in = demo_input(2);
  std::vector<uint8_t> async_out(kProgram.output_length);
  zt_blob aip{const_cast<uint8_t*>(async_in.data()), 0, async_in.size(), ZT_BLOB_TYPE_RAW_POINTER};
  zt_blob aop{async_out.data(), 0, async_out.size(), ZT_BLOB_TYPE_RAW_POINTER};
  request = nullptr;
  status = zt_infer_async(session, endpoint, model, &aip, &aop, 0, &request);
  if (status == ZT_SUCCESS) {
    zt_infer_request* done = nullptr;
    status = zt_infer_wait_for_completion(session, &request, 1, 20000, &done);
  }
  print_outputs("async inference", status, async_in, async_out);
  ok = ok && status == ZT_SUCCESS &&
       async_out == mf::emulator_reference_output(kProgram, async_in.data(), async_in.size());
  if (request != nullptr) zt_infer_free(request);

  // The daemon takes the model off the device; a second load places it again.
  const zt_status_code unloaded = zt_model_unload(model);
  std::printf("model unload: status %d (%s)\n", unloaded, zt_stringify_status_code(unloaded));
  if (unloaded != ZT_SUCCESS) {
    *kept = model;
    return false;
  }
  auto* again = static_cast<uint8_t*>(std::malloc(file.size()));
  if (again == nullptr) return false;
  std::memcpy(again, file.data(), file.size());
  zt_blob second{again, 0, file.size(), ZT_BLOB_TYPE_RAW_POINTER};
  model = nullptr;
  const zt_status_code reloaded =
      zt_model_load_from_blob(session, endpoint, &second, "demo", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model);
  std::printf("model load after unload: status %d (%s)\n", reloaded, zt_stringify_status_code(reloaded));
  if (reloaded == ZT_SUCCESS) *kept = model;
  return ok && reloaded == ZT_SUCCESS;
}

// One request on its own connection, as the protocol frames it; the answer's
// header, or false.
bool exchange(const char* socket_path, uint16_t code, const std::vector<uint8_t>& payload, proxy_resp& answer) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path, sizeof(addr.sun_path) - 1);
  proxy_req req;
  std::memset(&req, 0, sizeof req);
  req.vermagic = vermagic;
  req.req_id = code;
  req.req_type = code;
  req.req_ret_type = 2;
  req.echo_tag = 0xff;
  req.payload_size = payload.size();
  req.ep_id = 0xffffffffu;  // every device
  std::vector<uint8_t> frame(sizeof req);
  std::memcpy(frame.data(), &req, sizeof req);
  frame.insert(frame.end(), payload.begin(), payload.end());
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t sent = 0; ok && sent < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    sent += ok ? static_cast<size_t>(n) : 0;
  }
  auto* into = reinterpret_cast<uint8_t*>(&answer);
  for (size_t got = 0; ok && got < sizeof answer;) {
    const ssize_t n = ::recv(fd, into + got, sizeof answer - got, 0);
    ok = n > 0;
    got += ok ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return ok;
}

// Loads a small fixture model on every device, once from its bytes and once by
// its path (the daemon opens the file with the client's own rights). These
// two requests are sent as the protocol frames them, so that the answer's
// model id and failed-device mask show as the daemon sends them.
void load_fixture_model(const char* socket_path) {
  namespace mf = zel::testing::model_files;
  const auto bytes = mf::build_zel2_model(mf::emulated_model({4096, 1000, 7, 100}, 0xDE5C0001));
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tensorgate_demo_" + std::to_string(::getpid()) + ".ztm");
  try {
    mf::write_model_file(path, bytes);
  } catch (const std::exception& e) {
    std::printf("model file: not written, %s\n", e.what());
    return;
  }
  const std::string text = path.string();
  std::vector<uint8_t> named(text.begin(), text.end());
  named.push_back(0);
  const struct {
    const char* how;
    uint16_t code;
    const std::vector<uint8_t>& payload;
  } loads[] = {{"from bytes", PROXY_REQ_MODEL_LOAD, bytes}, {"by path", 65, named}};
  for (const auto& load : loads) {
    proxy_resp answer{};
    if (!exchange(socket_path, load.code, load.payload, answer)) {
      std::printf("model load %s: no answer\n", load.how);
      continue;
    }
    std::printf("model load %s: status %u (%s), model id %#x, failed devices %#llx\n", load.how, answer.status,
                zt_stringify_status_code(static_cast<zt_status_code>(answer.status)), answer.args.model_load.model_id_t,
                static_cast<unsigned long long>(answer.args.model_load.ep_id));
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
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
  bool ok = true;
  zt_model* kept = nullptr;
  if (zt_endpoint* endpoint = print_endpoints(session)) ok = run_model(session, endpoint, &kept);
  load_fixture_model(path);

  const zt_status_code closed = zt_session_close(session);
  std::printf("session closed: status %d\n", closed);
  if (kept != nullptr) zt_model_free_parameters(kept);
  return closed == ZT_SUCCESS && ok ? 0 : 1;
}
