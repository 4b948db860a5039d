// A utility on BaseApp that the tests run as a subprocess, as a release
// program and as its emulated twin. Its steps (option "step", in order) look
// devices up and touch their registers; "probe: " lines on standard output
// report what happened.
//
//   select:<selector>            get_device
//   phys:<id>                    get_device_from_phys_id
//   list:raw | list:init         the device manager's lists (and whether the list is the last one seen)
//   read:<selector>:<addr>       a register read on the device the selector finds
//   write:<selector>:<addr>:<v>  a register write likewise
//   bufread:<selector>:<addr>    a 16-byte buffer read
//   connect:<connection>         a proxy backend of its own over that connection, two strap reads
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BaseApp.hpp"
#include "app/WoxUtility.hpp"
#include "io/ClientLibZelIO.hpp"

namespace {

using tvx::wox::common::base_zel_util::BaseApp;
using tvx::wox::common::base_zel_util::Zel2Device;

void report(const std::string& text) { std::cout << "probe: " << text << std::endl; }

std::string describe(const std::shared_ptr<Zel2Device>& device) {
  if (!device) return "none";
  return fmt::format("{} index={} strap={}", device->get_io()->get_instance_name(), device->device_index,
                     device->get_strap_id());
}

// Splits "<selector>:<rest>" where the selector may itself hold one ':' ("d:1").
std::pair<std::string, std::string> selector_and_rest(const std::string& text) {
  const size_t skip = text.rfind("d:", 0) == 0 ? 2 : 0;
  const auto colon = text.find(':', skip);
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

class SelectProbe : public BaseApp {
 public:
  SelectProbe(std::shared_ptr<tvx::wox::common::args::Args> args, int argc, char** argv)
      : BaseApp("selprobe", "selprobe", std::move(args), argc, argv) {}

  void add_arguments() override {
    args->add_argument<std::vector<std::string>>("", "step", "steps, in order", false);
    args->add_argument<bool>("", "enumerate", "record and prepare every device in init and setup", false);
  }

  bool init() override {
    enumerate_devices = args_given("--enumerate");
    BaseApp::init();
    BaseApp::setup();
    if (enumerate_devices) report(fmt::format("enumerated={}", devices.size()));
    return true;
  }

  bool run() override {
    for (const auto& step : args->get<std::vector<std::string>>("step").value_or(std::vector<std::string>{})) {
      const auto colon = step.find(':');
      const std::string verb = step.substr(0, colon);
      const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
      if (verb == "select") {
        report("select " + rest + " -> " + describe(get_device(rest)));
      } else if (verb == "phys") {
        report("phys " + rest + " -> " + describe(get_device_from_phys_id(rest)));
      } else if (verb == "connect") {
        tvx::wox::zeldevice::ClientLibZelIO io("probe_io", rest);
        report(fmt::format("connect {} status={}", rest, static_cast<uint32_t>(io.get_open_status())));
        // Two reads of the strap register: what the proxy answers, each time.
        for (int i = 0; i < 2; ++i) {
          uint32_t value = 0;
          const auto status = io.reg_read(0x10006070, value, {});
          report(fmt::format("connect read = 0x{:x} status={}", value, static_cast<uint32_t>(status)));
        }
      } else if (verb == "list") {
        auto& manager = tvx::wox::zeldevice::Zel2DeviceManager::get_instance();
        const auto list = rest == "raw" ? manager.get_raw_device_list() : manager.get_device_list();
        std::string names;
        for (const auto& d : *list) names += " " + d->get_io()->get_instance_name();
        report(fmt::format("list {} same={} count={}:{}", rest, list == last_list ? 1 : 0, list->size(), names));
        last_list = list;
      } else if (verb == "read" || verb == "write" || verb == "bufread") {
        const auto [selector, tail] = selector_and_rest(rest);
        const auto device = get_device(selector);
        if (!device) {
          report(verb + " " + selector + " -> none");
          continue;
        }
        const auto [addr_text, value_text] = selector_and_rest(tail);
        const auto addr = static_cast<uint32_t>(std::stoul(addr_text, nullptr, 0));
        auto io = device->get_io();
        if (verb == "read") {
          uint32_t value = 0;
          const auto status = io->reg_read(addr, value, {});
          report(fmt::format("read 0x{:x} = 0x{:x} status={}", addr, value, static_cast<uint32_t>(status)));
        } else if (verb == "write") {
          const auto value = static_cast<uint32_t>(std::stoul(value_text, nullptr, 0));
          const auto status = io->reg_write(addr, value, {});
          report(fmt::format("write 0x{:x} = 0x{:x} status={}", addr, value, static_cast<uint32_t>(status)));
        } else {
          uint8_t bytes[16];
          for (auto& b : bytes) b = 0xA5;
          const auto status = io->buf_read(addr, bytes, sizeof(bytes), {});
          report(fmt::format("bufread 0x{:x} status={} first=0x{:x}", addr, static_cast<uint32_t>(status), bytes[0]));
        }
      } else {
        report("unknown step " + step);
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> get_documentation() override { return std::string("# selprobe\nthe selector probe"); }

 private:
  bool args_given(const char* flag) const {
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == flag) return true;
    return false;
  }

  std::shared_ptr<tvx::wox::zeldevice::DeviceList> last_list;
};

const tvx::wox::common::app1::ToolRegistration registration("selprobe", "base application test tool",
                                                            [](std::shared_ptr<tvx::wox::common::args::Args> args,
                                                               int argc, char** argv) {
                                                              return std::make_shared<SelectProbe>(std::move(args),
                                                                                                   argc, argv);
                                                            });

}  // namespace
