// Registration of a client's shared-memory file with the proxy.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/ClientApi.hpp"
#include "payload/ZelSfdPayload.hpp"
#include "transporter/ITransceiver.hpp"
#include "transporter/ProxyFraming.hpp"

using namespace tvx::wox::client_lib;
using namespace tvx::wox::client_lib::api;

namespace {

// One passed descriptor whose decimal text lives as long as the payload: the
// transceiver reads the text when the sender task gets to the request, which
// may be after its waiter gave up.
class ShmDescriptorPayload : public transporter::IZelPayload {
 public:
  ShmDescriptorPayload(int fd, uint64_t offset, uint64_t size) {
    std::snprintf(text_.data(), text_.size(), "%d", fd);
    pieces_ = std::make_shared<transporter::ZelSfdPayload>(
        std::make_shared<std::vector<int64_t>>(1, static_cast<int64_t>(reinterpret_cast<uintptr_t>(text_.data()))),
        std::make_shared<std::vector<uint64_t>>(1, offset), std::make_shared<std::vector<uint64_t>>(1, size));
  }

  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  std::shared_ptr<transporter::PayloadBuffers> get_buffer_from_payload() override {
    return pieces_->get_buffer_from_payload();
  }

 private:
  std::array<char, 20> text_{};
  std::shared_ptr<transporter::ZelSfdPayload> pieces_;
};

}  // namespace

extern "C" {

zt_status_code zt_shmfd_register(zt_session* session, int fd, uint32_t size, uint32_t offset, int flags,
                                 zt_shm_descriptor** descriptor) try {
  if (session == nullptr || descriptor == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  if (!passes_descriptors(*sess)) {
    clientapi_logger()->error("sharing fd is not supported for tcp/ip session");
    return ZT_INVALID_OPERATION;
  }
  clientapi_logger()->info("zt_shmfd_register: register fd: ", fd);

  auto* shm = static_cast<zt_shm_descriptor*>(std::calloc(1, sizeof(zt_shm_descriptor)));
  if (shm == nullptr) {
    clientapi_logger()->error("failed to allocate host memory for shared memory descriptor");
    return ZT_HOST_OUT_OF_MEMORY;
  }
  shm->session = session;
  shm->fd = fd;
  // Unsigned 32-bit values, widened without a sign.
  shm->size = static_cast<int64_t>(size);
  shm->offset = static_cast<int64_t>(offset);
  shm->flags = static_cast<uint32_t>(flags);

  auto request = make_request(PROXY_REQ_CLIENT_REGSHM, sizeof(transporter::fd_message),
                              std::make_shared<ShmDescriptorPayload>(fd, offset, size), 1);
  request->get_header()->ep_id = size;
  request->get_header()->args.shm.offset = offset;
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) {
    std::free(shm);
    return status;
  }
  shm->buf_id = request->get_resp_header()->args.shm.buf_id;
  clientapi_logger()->info("zt_shmfd_register: response buf_id: ", shm->buf_id);
  *descriptor = shm;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_shmfd_unregister(zt_shm_descriptor* descriptor) try {
  if (descriptor == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = find_session(descriptor->session);
  if (!sess) {
    if (find_any_session(descriptor->session)) {
      // The connection ended: the proxy dropped the registration with it.
      std::free(descriptor);
      return ZT_SUCCESS;
    }
    // The proxy dropped the registration with the connection; the
    // descriptor is still the library's to free.
    clientapi_logger()->error("no valid session found");
    std::free(descriptor);
    return ZT_SESSION_INVALID_HANDLE;
  }
  auto request = make_request(PROXY_REQ_CLIENT_UNREGSHM);
  request->get_header()->ep_id = static_cast<uint32_t>(descriptor->buf_id);
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS)
    clientapi_logger()->error("shm unregister unsuccessful");
  else
    clientapi_logger()->info("shm unregister successful");
  std::free(descriptor);
  return status;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
