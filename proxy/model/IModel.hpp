#pragma once
// A loaded model as the client connections see it.
#include <cstdint>

namespace tvx::wox::proxy::model {

class IModel {
 public:
  virtual ~IModel() = default;
  virtual int32_t get_num_ip() = 0;
  // Identifies the model in load, unload and inference requests.
  virtual uint32_t get_crc32() = 0;
};

}  // namespace tvx::wox::proxy::model
