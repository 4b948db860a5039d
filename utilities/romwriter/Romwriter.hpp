#pragma once
// The flash programming tool: a new firmware image into the image slot that
// the flash header T0 does not point to, read back and compared, and only
// then the header rewritten to point to it. The image that was current stays
// in the other slot. Flash reads and writes run as requests on processor 1
// of the tool's runner; erases, the controller and the boot check go through
// the xSPI driver on the main thread between requests.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BaseApp.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::romwriter {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;
using common::base_zel_util::Zel2Device;

// Window addresses of the flash regions, and the device-side alias of the window.
inline constexpr uint32_t T0_ADDR = 0x14000000;
inline constexpr uint32_t T0_SIZE = 0x10000;
inline constexpr uint32_t T1_ADDR = 0x14010000;
inline constexpr uint32_t T2_ADDR = 0x14110000;
inline constexpr uint32_t SLOT_SIZE = 0x100000;
inline constexpr uint32_t DEVICE_ALIAS = 0x40000000;
inline constexpr uint32_t HEADER_BYTES = 92;
inline constexpr uint32_t HEADER_WORDS = HEADER_BYTES / 4;

// Words of the header the tool reads and writes.
inline constexpr size_t HDR_LEN = 0;
inline constexpr size_t HDR_NLEN = 1;
inline constexpr size_t HDR_USE_IMG = 2;
inline constexpr size_t HDR_NEXT_ADDR = 12;

// Where an image carries its firmware version.
inline constexpr size_t IMAGE_HDR_VERSION = 4;
inline constexpr size_t IMAGE_OPT_VERSION = 32798;

// The device's firmware version register.
inline constexpr uint32_t DEVICE_VERSION_REGISTER = 0x10006090;

// The two modes the option "mode" may name. Nothing in a run looks one up.
extern const std::map<std::string, int32_t> flash_mode_map;
// Throws std::runtime_error "Invalid Flash Cmd string: <text>" for a name it lacks.
int32_t flash_mode(const std::string& text);

class RomwriterConfiguration : public BaseAppConfig, public std::enable_shared_from_this<RomwriterConfiguration> {
 public:
  std::string print() const override;
  // A mapping; "zel_physical_id" and "output_file" are read as text, other
  // keys are ignored. Throws yaml-cpp's errors on a node that is not one.
  static RomwriterConfiguration decode(const YAML::Node& node);

  int32_t loop_count = 10;
  std::string subsystem = "fullchip";
  std::string output_file;
};

class Romwriter : public BaseApp, public std::enable_shared_from_this<Romwriter> {
 public:
  Romwriter(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);

  void add_arguments() override;
  bool init() override;
  bool run() override;
  std::optional<std::string> get_documentation() override;

  // 0 on success, else the failing driver call's code. Ends the process with
  // -5 when the debug dump cannot be made.
  int32_t read_header(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t byte_count,
                      std::vector<uint32_t>& out, int32_t debug, const std::string& dump_name);
  // Erases the header sector and writes `header` there. 0, or the failing
  // call's code; ends the process with -11 when the header does not verify.
  int32_t write_header(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t byte_count,
                       int32_t debug, const std::vector<uint32_t>& header);
  // Erases the slot's sixteen 64 KiB blocks and writes `image` there. 0, or
  // the combined erase code; ends the process with -6 when the image does not verify.
  int32_t write_image(const std::shared_ptr<Zel2Device>& device, uint32_t address, uint32_t slot_size,
                      int32_t debug, const std::vector<uint32_t>& image);

 private:
  void pause_after_erase() const;
  template <typename Request>
  void run_request(const std::shared_ptr<Request>& request);

  std::string mode;
  int32_t version_check = 1;
  int32_t debug_option = 0;
  int32_t read_back_erase = 1;
  int32_t delay = 0;
  std::string file_path;
  std::shared_ptr<RomwriterConfiguration> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
};

}  // namespace tvx::wox::utils::romwriter
