#pragma once
// A listening Unix-domain stream socket bound to a file path, with the
// configured file mode. Before binding, a socket left at the path by an
// earlier run is removed; a socket on which a daemon still accepts, or any
// other kind of file there, is left alone and makes the set-up fail.
#include <uv.h>

#include <memory>
#include <string>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "transporter/UVListeningInterface.hpp"

namespace tvx::wox::proxy::transporter {

class UVUnixInterface : public UVListeningInterface<UVUnixInterface, uv_pipe_t> {
 public:
  static constexpr const char* kClassName = "UVUnixInterface";

  UVUnixInterface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record,
                  std::shared_ptr<IServerTransporter> transporter, std::string name = kClassName);

  int32_t init() override;
  int32_t listen() override;
  std::string describe() override;

  // Removes every socket file this process bound, each only while the path
  // still names that very socket (not one that another daemon bound there
  // since). Safe from any thread; called once the daemon stops.
  static void remove_bound_sockets();

 private:
  bool remove_stale_socket(const std::string& path);
  static bool someone_accepts_on(const std::string& path);

  std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record_;
};

}  // namespace tvx::wox::proxy::transporter
