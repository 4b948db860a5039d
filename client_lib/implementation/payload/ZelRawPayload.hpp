#pragma once
// Caller buffers listed by address and size; neither the arrays nor the bytes
// are copied, so both must outlive the payload.
#include <memory>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"

namespace tvx::wox::client_lib::transporter {

class ZelRawPayload : public IZelPayload, public std::enable_shared_from_this<ZelRawPayload> {
 public:
  ZelRawPayload(char** buffers, unsigned int* sizes, int count);

  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  std::shared_ptr<PayloadBuffers> get_buffer_from_payload() override;
  std::shared_ptr<const void> list_pieces(PieceList& out) override;

 private:
  char** buffers_;
  unsigned int* sizes_;
  int count_;
  const LibLogger& logger_;  // the component's one, shared by every object
};

}  // namespace tvx::wox::client_lib::transporter
