#pragma once
// The power-state tool: one power-state request to the SBP on host-interface
// queue 1 of one Zel-2 device, its answer decoded into "[CTEST]" lines and a
// pass or fail verdict. The exchange is the tool's own, on the main thread.
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/BaseApp.hpp"
#include "io/WatchedZelIO.hpp"
#include "io/ZelioBridge.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::powerstep {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;
using common::base_zel_util::Zel2Device;

class PowerstepConfiguration : public BaseAppConfig, public std::enable_shared_from_this<PowerstepConfiguration> {
 public:
  std::string print() const override;
  // A mapping; "zel_physical_id" is read as text, other keys are ignored.
  // Throws yaml-cpp's errors on a node that is not one.
  static PowerstepConfiguration decode(const YAML::Node& node);

  int32_t loop_count = 10;
  std::string subsystem = "fullchip";
};

// Command ids of the process's requests: the first is 1.
uint32_t next_hif_cmd_id();
// Occupancy polls before the tool gives up on an answer.
inline constexpr uint32_t hif_response_poll_limit = 0x00FFFFFF;

class Powerstep : public BaseApp, public std::enable_shared_from_this<Powerstep> {
 public:
  Powerstep(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);

  void add_arguments() override;
  bool init() override;
  bool run() override;
  std::optional<std::string> get_documentation() override;

  // 0 when the boot firmware takes runtime commands and the host interface is set up, else 1.
  uint32_t check_ready(zelio_handle handle);
  void push_request(const std::shared_ptr<Zel2Device>& device, uint32_t type, uint32_t value);
  // The error amount of the answer: 0 on success.
  uint32_t pop_response(const std::shared_ptr<Zel2Device>& device);
  void fifo_write(const std::shared_ptr<Zel2Device>& device, uint32_t qid, uint32_t width, uint32_t bytes,
                  const uint32_t* words);
  void fifo_read(const std::shared_ptr<Zel2Device>& device, uint32_t qid, uint32_t width, uint32_t bytes,
                 uint32_t* words);
  uint32_t decode_status_response(const uint32_t* body);
  uint32_t decode_state_response(const uint32_t* body);

 private:
  // A register handle over `watched`.
  std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> fresh_handle() const;
  // Whether an access failed since the last look: said once, naming `what`.
  bool access_failed(const char* what);

  // Every access of the run passes through it, so a failed one (the daemon
  // gone, a read the chip refused) is known, not read as 0. Made by `run`,
  // used only on the main thread.
  std::shared_ptr<zeldevice::WatchedZelIO> watched;
  int32_t mode = 0;
  uint32_t access_width = 4;
  int32_t state = 255;
  std::shared_ptr<PowerstepConfiguration> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
  std::string zel_physical_id;
  // The request last pushed, which the answer must match.
  uint32_t sent_cmd_id = 0;
  uint8_t sent_qid = 0;
};

}  // namespace tvx::wox::utils::powerstep
