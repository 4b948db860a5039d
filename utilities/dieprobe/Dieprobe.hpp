#pragma once
// The chip-information tool: one chip-information request per device, run on
// the request runner one after the other, reported as a YAML document (when
// a path is given) and as a logged table.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/BaseApp.hpp"
#include "requests/DieprobeRequest.hpp"
#include "runner/DeviceRunner.hpp"

namespace tvx::wox::utils::dieprobe {

using common::base_zel_util::BaseApp;
using common::base_zel_util::BaseAppConfig;
using common::base_zel_util::Zel2Device;

class DieprobeConfiguration : public BaseAppConfig, public std::enable_shared_from_this<DieprobeConfiguration> {
 public:
  void read_options(const std::shared_ptr<common::args::Args>& args);
  // Writes "--" and a line break to standard output; the text is empty.
  std::string print() const override;

  std::string output_file;
};

// The 27 rows (label, value) of a request's parameter table, in order.
std::vector<std::pair<std::string, std::string>> parameter_rows(const runner::DieprobeRequest& request);
// The rows under "Parameter" and "Value", rendered.
std::string format_parameter_table(const runner::DieprobeRequest& request);

class Dieprobe : public BaseApp, public std::enable_shared_from_this<Dieprobe> {
 public:
  Dieprobe(const std::string& label, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~Dieprobe() override;

  void add_arguments() override;
  bool init() override;
  bool run() override;
  std::optional<std::string> get_documentation() override;

  // For diagnosis: the boot firmware's status words to the log, its two
  // memory records to "sboot.log" and "tboot.log" in the working directory.
  // A file that cannot be made (a symbolic link among them) is not written.
  bool dump_boot_logs(const std::shared_ptr<Zel2Device>& device);

 private:
  // The request, finished; none when the runner could not take it.
  std::shared_ptr<runner::DieprobeRequest> probe(const std::shared_ptr<Zel2Device>& device);
  bool write_report(const std::string& text);

  std::shared_ptr<DieprobeConfiguration> config;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<runner::DeviceRunner> runner;
  std::map<std::string, std::string> parameters;
};

}  // namespace tvx::wox::utils::dieprobe
