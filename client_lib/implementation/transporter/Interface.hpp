#pragma once
// A connector: makes one connection of its kind and owns the connected
// stream handle for as long as the transceiver over it lives.
#include <cstdint>
#include <memory>
#include <string>

#include "transporter/ITransceiver.hpp"
#include "transporter/Protocol.hpp"

namespace tvx::wox::client_lib::transporter {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::shared_ptr<ITransceiver> connect(std::shared_ptr<Protocol> protocol) = 0;
  virtual std::string get_instance_name() = 0;
  virtual std::string get_conn_str() = 0;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
};

}  // namespace tvx::wox::client_lib::transporter
