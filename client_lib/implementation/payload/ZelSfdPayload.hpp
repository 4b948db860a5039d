#pragma once
// Descriptor pieces: for each passed descriptor the address of its decimal
// text, and the offset and size of the data inside the file it names. The
// descriptors are neither duplicated nor closed here.
#include <cstdint>
#include <memory>
#include <vector>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "payload/IZelPayload.hpp"

namespace tvx::wox::client_lib::transporter {

class ZelSfdPayload : public IZelPayload, public std::enable_shared_from_this<ZelSfdPayload> {
 public:
  ZelSfdPayload(std::shared_ptr<std::vector<int64_t>> descriptors, std::shared_ptr<std::vector<uint64_t>> offsets,
                std::shared_ptr<std::vector<uint64_t>> sizes);

  int32_t init() override { return 0; }
  int32_t run() override { return 0; }
  int32_t exit() override { return 0; }
  // Throws std::out_of_range when offsets or sizes are shorter than the descriptors.
  std::shared_ptr<PayloadBuffers> get_buffer_from_payload() override;

 private:
  std::shared_ptr<std::vector<int64_t>> descriptors_;
  std::shared_ptr<std::vector<uint64_t>> offsets_;
  std::shared_ptr<std::vector<uint64_t>> sizes_;
  const LibLogger& logger_;  // the component's one, shared by every object
};

}  // namespace tvx::wox::client_lib::transporter
