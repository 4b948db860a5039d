/*
 * Collects the parameters of one named device, or of every listed device in a survey, and reports
 * them as YAML text and as a logged table. init() has to come first: it creates the configuration
 * and prepares the runner that run() then starts. run() hands devices one at a time to probe(),
 * which blocks until the request is finished, and turns each request with status 0 into a YAML map
 * and a nested table. Only after the last device is the table logged and the YAML passed to
 * write_report(). dump_boot_logs() stands apart from this path and reads the device directly,
 * without the runner.
 */
#include "Dieprobe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/WoxUtility.hpp"
#include "io/ZelioBridge.hpp"
#include "table/DataTable.hpp"
#include "utils/fs.hpp"

namespace tvx::wox::utils::dieprobe {

namespace {

using runner::DieprobeRequest;
using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

// The runner queue for the requests; probe() has to submit to and wait on the same one.
constexpr uint32_t kProcessor = 0;
constexpr uint32_t kBootStatus = 0x10006084;
constexpr uint32_t kHostStatus = 0x10006088;
constexpr uint32_t kPvtData = 0x1000608C;
constexpr uint32_t kBootVersion = 0x10006090;
constexpr uint32_t kSbootRecord = 0x12000000;
// Both record sizes are in bytes and must stay multiples of 4, because dump_boot_logs() divides
// them to size its word buffers: 128 gives 32 words, 4096 gives 1024.
constexpr uint32_t kSbootBytes = 128;
constexpr uint32_t kTbootRecord = 0x127FE000;
constexpr uint32_t kTbootBytes = 4096;

const char* kDocumentation = R"(# Dieprobe

## Overview

Report the status and parameters of an Zel-2 Processor.

## Description

This utility will report Zel-2 processor's status and parameters. The values that are dumped from the utility are:

1. Physical ID sampled on input (GPIO) pins.
2. Interface type and bus information.
3. Silicon major and minor revision ID
4. Boot status
5. Clock frequencies for various internal subsystems
6. Fuse values
7. DRAM (off chip) part information
8. SPI flash (off chip) part information
9. Temperature 
10. Voltage
11. Unique Chip ID (from fuse bits)
12. zel-physical-id : uniquely identifiable id.

Fields related to security such as, key splits, root ID etc. cannot be read from the device.

# Notes

physical_id : These are multiple ways of identifying Zel-2 device in a system.

1. GPIO based hardwired ID: a physical id strapped on the board's input pins (details to come in later releases).
2. USB or PCIe bus id, as lsusb and lspci show it:

       lspci: 6d:00.0 Processing accelerators: Device 1e50:0002
       lsusb: Bus 002 Device 003: ID 1e50:0002

## Terminology

Physical ID : the unique id of a Zel-2 chip as identifiable in the system.
Dieprobe : parameters and status of a Zel-2 chip present in a system.
Chip ID : the unique id read back from the fuses programmed inside the chip.
)";

// The report's keys, in order, with the request's text of each.
std::vector<std::pair<const char*, const std::string*>> report_fields(const DieprobeRequest& r) {
  // The pairs point into the request instead of copying its strings, so the list must not outlive
  // the request. The set differs from parameter_rows(): the further temperatures and voltages
  // appear only here, the two power states only there.
  return {{"chip_id", &r.chip_id},
          {"bus_id", &r.bus_id},
          {"if_type", &r.if_type},
          {"chip_physical_id", &r.chip_physical_id},
          {"pcie_present", &r.pcie_present},
          {"usb_present", &r.usb_present},
          {"ddr_present", &r.ddr_present},
          {"jtag_present", &r.jtag_present},
          {"sys_frequency", &r.sys_frequency},
          {"neural_processor_frequency", &r.neural_processor_frequency},
          {"control_processor_frequency", &r.control_processor_frequency},
          {"ddr_frequency", &r.ddr_frequency},
          {"ddr_mfr", &r.ddr_mfr},
          {"ddr_size", &r.ddr_size},
          {"flash_mfr", &r.flash_mfr},
          {"flash_size", &r.flash_size},
          {"num_flash_images", &r.num_flash_images},
          {"dev_temp1", &r.dev_temp1},
          {"dev_temp2", &r.dev_temp2},
          {"dev_temp3", &r.dev_temp3},
          {"voltage1", &r.voltage1},
          {"voltage2", &r.voltage2},
          {"voltage3", &r.voltage3},
          {"boot_status", &r.boot_status},
          {"internal_mem_size", &r.internal_mem_size},
          {"life_cycle", &r.life_cycle},
          {"chip_part", &r.chip_part},
          {"firmware_version(raw)", &r.firmware_version_raw},
          {"firmware_version", &r.firmware_version}};
}

// The values are copied into the node, so the result no longer depends on the request.
YAML::Node report_node(const DieprobeRequest& request) {
  YAML::Node node(YAML::NodeType::Map);
  // A YAML map keeps the order of insertion, so the order of report_fields() is the order of the
  // keys in the written report.
  for (const auto& [key, value] : report_fields(request)) node[key] = *value;
  return node;
}

// Created without following a symbolic link; false when it cannot be made.
bool write_words(const char* name, const std::vector<uint32_t>& words, bool padded) {
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, and O_TRUNC drops the
  // content of an earlier log.
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::FILE* file = ::fdopen(fd, "w");
  // Until fdopen() succeeds the descriptor still belongs to this function and has to be closed
  // here; afterwards fclose() closes it together with the stream.
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  for (const uint32_t word : words) {
    // Padding affects only the width, and the number stays decimal: 42 becomes "00000042" when
    // padded and "42" otherwise. Values of more than eight digits are written in full either way.
    if (padded) {
      std::fprintf(file, "%08u\n", word);
    } else {
      std::fprintf(file, "%u\n", word);
    }
  }
  // Buffered text may reach the file only now, so a full disk can first show up in the result of
  // fclose().
  return std::fclose(file) == 0;
}

}  // namespace

void DieprobeConfiguration::read_options(const std::shared_ptr<common::args::Args>& args) {
  // A field is overwritten only when its option was given, so an absent option keeps the value the
  // field already had. An empty zel_physical_id is what run() takes as the request for a survey.
  if (const auto id = args->get_text("zel-physical-id")) zel_physical_id = *id;
  if (const auto path = args->get_text("output-file")) output_file = *path;
}

std::string DieprobeConfiguration::print() const {
  const std::string text;
  std::cout << text << "--" << std::endl;
  return text;
}

std::vector<std::pair<std::string, std::string>> parameter_rows(const DieprobeRequest& r) {
  // Unlike report_fields(), this copies the strings, so the rows stay valid after the request is
  // gone. The labels are display text and not the report's keys: "chip_part " and
  // "firmware_version " end in a space here, so a lookup by the YAML key would miss them.
  return {
      {"chip_id", r.chip_id},
      {"bus_id", r.bus_id},
      {"if_type", r.if_type},
      {"chip_physical_id", r.chip_physical_id},
      {"pcie_present", r.pcie_present},
      {"usb_present", r.usb_present},
      {"ddr_present", r.ddr_present},
      // The report holds the field; the table leaves it empty.
      {"jtag_present", ""},
      {"sys_frequency", r.sys_frequency},
      {"neural_processor_frequency", r.neural_processor_frequency},
      {"control_processor_frequency", r.control_processor_frequency},
      {"ddr_frequency", r.ddr_frequency},
      {"ddr_mfr", r.ddr_mfr},
      {"ddr_size", r.ddr_size},
      {"flash_mfr", r.flash_mfr},
      {"flash_size", r.flash_size},
      {"num_flash_images", r.num_flash_images},
      {"dev_temp1", r.dev_temp1},
      {"voltage1", r.voltage1},
      {"last power state", r.last_power_state},
      {"current power state", r.current_power_state},
      {"boot_status", r.boot_status},
      {"internal_mem_size", r.internal_mem_size},
      {"life_cycle", r.life_cycle},
      {"chip_part ", r.chip_part},
      {"firmware_version(raw)", r.firmware_version_raw},
      {"firmware_version ", r.firmware_version}};
}

// The rendered text becomes a single cell of the device table in run(), which puts one table
// inside another.
std::string format_parameter_table(const DieprobeRequest& r) {
  table::DataTable table({"Parameter", "Value"});
  for (const auto& [label, value] : parameter_rows(r)) table.add_row({label, value});
  return table.tabulate();
}

// The configuration pointer stays null after construction; init() fills it once the arguments can
// be read.
Dieprobe::Dieprobe(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in, char** argv_in)
    : BaseApp("info", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("Dieprobe", "Dieprobe")),
      runner(std::make_shared<runner::DeviceRunner>("runner", 3)) {}

Dieprobe::~Dieprobe() = default;

void Dieprobe::add_arguments() {
  args->add_argument<std::string>(
      "e", "zel-physical-id",
      "Zel device physical id (strap id connected to Zel-2).\nIf specified, corresponding Zel-2 device information is "
      "reported. \nElse all the connected devices' information is reported.\n(default: 0)\n"
      "Without it the report holds every device that answered; the run ends with 255 when a device was left out "
      "and with 127 when no device was found.",
      false);
  args->add_argument<std::string>("o", "output-file",
                                  "output file (yaml)\noutput yaml file in which the parameters and status for Zel-2 "
                                  "chip will be written to.\n(default: ./dieprobe.yaml)",
                                  false);
}

bool Dieprobe::init() {
  logger->trace("In init phase of Dieprobe");
  enumerate_devices = true;
  BaseApp::init();
  BaseApp::setup();
  // The options are read after the base class has been initialised and set up, and before run(),
  // which uses config without a null check.
  config = std::make_shared<DieprobeConfiguration>();
  config->read_options(args);
  parameters["PHYSICAL_ID"] = fmt::format("{}", config->zel_physical_id);
  runner->init();
  return true;
}

// Each call makes a new request with its own instance id. Waiting for the queue right after the
// submit keeps the devices strictly one after the other, and it means the caller may read the
// request's fields on return. Success is not judged here: the caller has to look at status before
// using the values.
std::shared_ptr<DieprobeRequest> Dieprobe::probe(const std::shared_ptr<Zel2Device>& device) {
  auto request = std::make_shared<DieprobeRequest>(common::base_zel_util::next_instance_id(), device);
  runner->submit(kProcessor, request);
  runner->wait_for_queue_completion(kProcessor);
  return request;
}

bool Dieprobe::run() {
  logger->trace("In run phase of Dieprobe");
  // The runner has to be started before the first probe(), which waits for its queue to complete.
  runner->run();
  enumerate_devices = true;
  table::DataTable device_table({"Tool", "Device Number", "Info"});
  YAML::Node root;

  // A device that could not be read is left out of the report and fails the
  // run after the report of the others: the one asked for, or any of a survey.
  size_t left_out = 0;
  // An empty id selects all devices. With an id, only that device is looked up, and a failure to
  // find it ends the run before anything is reported.
  const bool survey = config->zel_physical_id.empty();
  if (survey) {
    // Counts the reported devices, while position counts the listed ones. If the second of three
    // devices fails, the error names device 1, and the report holds device_0 and device_1, the
    // latter being the device at position 2.
    int32_t n = 0;
    for (size_t position = 0; position < devices.size(); ++position) {
      const auto& device = devices[position];
      // An empty entry ends the whole run at once, so devices already probed are neither logged
      // nor written. A device that answers with a bad status is merely skipped.
      if (!device) {
        logger->error("No Device found with matching id");
        return false;
      }
      logger->trace("zel_physical_id: ", config->zel_physical_id);
      const auto request = probe(device);
      if (request->status != 0) {
        logger->error(fmt::format("Could not get proper info from device {}. device may be in bad state", position));
        ++left_out;
        continue;
      }
      root[fmt::format("device_{}", n)] = report_node(*request);
      device_table.add_row(
          {"Dieprobe", fmt::format("{}, strap:{}", n, request->chip_physical_id), format_parameter_table(*request)});
      // Advanced only after a device was added, which keeps the report's keys free of gaps.
      ++n;
    }
  } else {
    const auto device = get_device(config->zel_physical_id);
    if (!device) {
      logger->warn("No device found, quitting.");
      return false;
    }
    logger->warn("zel_physical_id: ", config->zel_physical_id);
    const auto request = probe(device);
    logger->info("Request Done ");
    if (request->status != 0) {
      logger->error(fmt::format("Could not get proper info from device {}. device may be in bad state",
                                config->zel_physical_id));
      ++left_out;
    } else {
      // The report key is device_0 whichever device was named; the device's own index appears only
      // in the table.
      root[fmt::format("device_{}", 0)] = report_node(*request);
      device_table.add_row({"Dieprobe",
                            fmt::format("{}, strap:{}", static_cast<uint32_t>(device->device_index),
                                        request->chip_physical_id),
                            format_parameter_table(*request)});
    }
  }

  // Logged before the file is written, so the values can still be read in the log when the report
  // cannot be written.
  logger->info("dieprobe for the devices connected\n", device_table.tabulate());
  YAML::Emitter emitter;
  emitter << root;
  // Only a survey gets here with nothing to look at; a named device that was not found has already
  // returned above.
  if (survey && devices.empty()) end_without_device("No device found");
  // A run that reports no device leaves the user's file as it was.
  const bool written = root.size() == 0 || write_report(std::string(emitter.c_str()) + "\n");
  if (left_out > 0) {
    // The total is the length of the device list in a survey and 1 for a named device, so one
    // failure among three reads "1 of 3".
    logger->error(fmt::format("{} of {} devices left out of the report", left_out, survey ? devices.size() : 1));
    return false;
  }
  return written;
}

bool Dieprobe::write_report(const std::string& text) {
  // Without a path there is no report file, and nothing to say about it.
  if (config->output_file.empty()) return true;
  const std::string& path = config->output_file;
  // Logs the reason and returns false, so that each failing step can end with a single return. It
  // takes the error as an argument because the symbolic link case has no errno of its own to
  // report.
  const auto fail = [&](int error) {
    logger->error(fmt::format("cannot write {}: {}", path, std::strerror(error)));
    return false;
  };
  // Never through a symbolic link, as the boot logs: a dangling one would
  // create its target wherever it points.
  struct stat existing {};
  // lstat() looks at the link itself, where stat() would look at its target and never show a link.
  // When lstat() fails, as it does for a file that does not exist yet, the write goes ahead.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) return fail(ELOOP);
  // Written whole or not at all: a failed write leaves the user's file as it was.
  if (const int error = utils::fs::replace_file_whole(path, text); error != 0) return fail(error);
  return true;
}

bool Dieprobe::dump_boot_logs(const std::shared_ptr<Zel2Device>& device) {
  // Every read takes a new handle, which is released when the lambda returns, so no handle is held
  // across the four reads or the buffer reads that follow.
  const auto read = [&](uint32_t address) {
    const Handle handle(device->new_sysapi_handle());
    return zelio_reg_read(handle.get(), address);
  };
  const uint32_t boot_status = read(kBootStatus);
  const uint32_t host_status = read(kHostStatus);
  const uint32_t pvt_data = read(kPvtData);
  const uint32_t boot_version = read(kBootVersion);

  // The buffer is held as words but filled as bytes, so each logged number is four bytes taken in
  // the byte order of the host.
  std::vector<uint32_t> sboot(kSbootBytes / 4, 0);
  device->buf_read(kSbootRecord, reinterpret_cast<uint8_t*>(sboot.data()), kSbootBytes, {});
  write_words("sboot.log", sboot, false);
  std::vector<uint32_t> tboot(kTbootBytes / 4, 0);
  device->buf_read(kTbootRecord, reinterpret_cast<uint8_t*>(tboot.data()), kTbootBytes, {});
  // This record is written with padding, the first one without, so the two files differ in line
  // format.
  write_words("tboot.log", tboot, true);

  logger->info(fmt::format("TBOOT STATUS {:#x}", boot_status));
  logger->info(fmt::format("HOST STATUS {:#x}", host_status));
  logger->info(fmt::format("PVT  DATA {:#x}", pvt_data));
  logger->info(fmt::format("BOOT VERSION {:#x}", boot_version));
  return true;
}

std::optional<std::string> Dieprobe::get_documentation() { return std::string(kDocumentation); }

namespace {

// Handed to the registration below as a function and not called directly here. It returns the tool
// as the base type.
std::shared_ptr<common::app1::BaseWoxApp> app_factory(std::shared_ptr<common::args::Args> args, int argc,
                                                      char** argv) {
  return std::make_shared<Dieprobe>("info", std::move(args), argc, argv);
}

// Constructing this object is what registers the tool, so it has to stay at namespace scope even
// though nothing refers to its name.
const common::app1::ToolRegistration register_dieprobe("info", "Reports information about a connected Zel device",
                                                       app_factory);

}  // namespace

}  // namespace tvx::wox::utils::dieprobe
