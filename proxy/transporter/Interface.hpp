#pragma once
// One listening endpoint of the server transport. init binds, listen starts
// accepting; both run on the loop's thread.
#include <cstdint>
#include <string>

namespace tvx::wox::proxy::transporter {

class Interface {
 public:
  virtual ~Interface() = default;

  virtual std::string get_name() = 0;
  // Binds the endpoint; ZT_SUCCESS or ZT_CONNECTION_ERROR after a fatal message.
  virtual int32_t init() = 0;
  // Starts accepting; the libuv status.
  virtual int32_t listen() = 0;
  // Closes the listening handle (asynchronously).
  virtual void exit() = 0;
  // The endpoint as text, for log lines.
  virtual std::string describe() = 0;
};

}  // namespace tvx::wox::proxy::transporter
