/*
 * A stateless abstract boundary between asking for a connection and using it: connect takes the
 * description of the wanted connection, while on_connect is handed the ConnectionInfo along with
 * it.
 */
#pragma once
// Turns a connection request into a connected transceiver.
#include <cstdint>
#include <memory>
#include <optional>

#include "transporter/ITransceiver.hpp"
#include "transporter/Protocol.hpp"

namespace tvx::wox::client_lib::transporter {

class ITransporter {
 public:
  virtual ~ITransporter() = default;
  // An empty optional and an optional holding a null pointer are different results.
  virtual std::optional<std::shared_ptr<ITransceiver>> connect(std::shared_ptr<Protocol> protocol) = 0;
  virtual std::shared_ptr<ITransceiver> on_connect(std::shared_ptr<ConnectionInfo> info,
                                                   std::shared_ptr<Protocol> protocol) = 0;
  virtual int32_t disconnect() = 0;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
};

}  // namespace tvx::wox::client_lib::transporter
