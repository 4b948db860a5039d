#pragma once
// The backend that reaches a chip the running proxy already owns: one client
// session, every register access one debug-access request to the first
// endpoint the proxy lists. Block transfers and the life-cycle operations do
// not travel through the proxy.
#include <atomic>
#include <memory>
#include <string>

#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"
#include "zelclient.h"

namespace tvx::wox::zeldevice {

class ClientLibZelIO final : public IZelIO, public std::enable_shared_from_this<ClientLibZelIO> {
 public:
  // `connection`: "named_pipe:" and a socket path, a host and a port joined
  // by ":", or a Unix socket path. Opens the session at once; a port that is
  // not a decimal number throws std::invalid_argument (std::out_of_range when
  // it does not fit), naming the connection.
  ClientLibZelIO(std::string instance_name, std::string connection);
  // Closes the session: a backend let go leaves nothing open in the library.
  // Once the process exits the session ends with it instead.
  ~ClientLibZelIO();
  ClientLibZelIO(const ClientLibZelIO&) = delete;
  ClientLibZelIO& operator=(const ClientLibZelIO&) = delete;

  using IZelIO::reg_read;
  // The status of the debug-access read or write.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  // 0 when the read fails.
  uint32_t reg_read(uint64_t addr, const ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  // ZT_INVALID_OPERATION: nothing moves through the proxy.
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  std::string get_instance_name() override;
  zt_status_code initialize_hw() override;
  // Empty before init.
  std::shared_ptr<dev_info> get_device_info() override;
  zt_status_code on_system_resume() override;
  zt_status_code init_read_strap_id_from_dev() override;
  // Fails when the session did not open or the proxy listed no endpoint, so
  // that discovery drops the backend; else makes the device information.
  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code exit() override;

  const std::string& get_connection() const { return connection; }
  // What opening the session answered.
  zt_status_code get_open_status() const { return open_status; }
  int get_endpoint_count() const { return endpoint_count; }

 private:
  // Says once why a refused debug access is refused.
  void note_refusal(zt_status_code status);

  std::shared_ptr<logger::LoggerFacade> logger;
  std::string connection;
  std::string instance_name;
  zt_session* session = nullptr;
  zt_endpoint* endpoints = nullptr;
  int endpoint_count = 0;
  zt_status_code open_status = ZT_SUCCESS;
  // The named-pipe form reports its own failed connection.
  bool connect_failure_reported = false;
  std::atomic<bool> refusal_noted{false};
  std::shared_ptr<dev_info> device_info;
};

}  // namespace tvx::wox::zeldevice
