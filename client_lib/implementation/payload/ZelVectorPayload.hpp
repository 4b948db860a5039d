#pragma once
// A byte vector shared with its maker, listed as exactly one piece.
#include <cstdint>
#include <memory>
#include <vector>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"

namespace tvx::wox::client_lib::transporter {

class ZelVectorPayload : public IZelPayload, public std::enable_shared_from_this<ZelVectorPayload> {
 public:
  explicit ZelVectorPayload(std::shared_ptr<std::vector<uint8_t>> bytes);

  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  std::shared_ptr<PayloadBuffers> get_buffer_from_payload() override;
  std::shared_ptr<const void> list_pieces(PieceList& out) override;

  const std::shared_ptr<std::vector<uint8_t>>& get_vector() const { return bytes_; }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  const LibLogger& logger_;  // the component's one, shared by every object
};

}  // namespace tvx::wox::client_lib::transporter
