/*
 * Sends one power-state request to a device's firmware through a register-mapped queue and turns
 * the answer into an error count, where 0 is a pass. `init` gathers the options and the config
 * section; `run` finds the device, picks the transfer width, checks readiness, then pushes the
 * request and polls for the answer. The helpers reach the chip through `watched`, so `run` must
 * make it before calling them. `push_request` leaves the sent id and queue in members that
 * `pop_response` compares with the answer, so the push has to come first.
 */
#include "Powerstep.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iostream>

#include "app/WoxUtility.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "exit/ProcessExit.hpp"
#include "hif/HifRecords.hpp"
#include "io/WatchedZelIO.hpp"
#include "io/ZelioTiming.hpp"
#include "sysapi/Hif.hpp"

namespace tvx::wox::utils::powerstep {

namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

constexpr uint32_t kBootStatusRegister = 0x10006084;
constexpr uint32_t kBootReadyWord = 0xFAB0;
constexpr uint32_t kHostStatusRegister = 0x10006088;
constexpr uint32_t kHostInterfaceSetUp = 1u << 0;
constexpr uint32_t kHostAclSetUp = 1u << 1;
constexpr uint32_t kRequestPortBase = 0x10000000;
constexpr uint32_t kResponsePortBase = 0x10000400;
constexpr uint32_t kUsbInterface = 2;
constexpr uint32_t kUsbAccessWidth = 16;
constexpr uint32_t kRegisterAccessWidth = 4;
// The SBP's status answer carries its own success word.
constexpr uint16_t kStatusResponseType = 0x210;
constexpr uint32_t kStatusResponseSuccess = 0xFAB0FAB0;
constexpr uint16_t kStateRequestType = zeldevice::SBP_ENTER_POWER_STATE;
constexpr uint32_t kStateNotGiven = 255;
// One answer in the response FIFO, in words.
constexpr uint32_t kResponseOccupancy = zeldevice::HIF_RSP_WORDS;

uint32_t hif_cmd_counter = 0;

// The register handles of the access layer are plain heap objects.
using Handle = std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>>;

const char* kDocumentation = R"(# Powerstep

## Overview

Powerstep

Tool allows the user to send hif requests to read the current system state, set the system to low power state, set the system to normal prd state.

## Description

This utility sends hif request to the zel processor and zel processor responds back with a response.

It has three modes and their commandlines

- Set the system to normal prd state:

      ./powerstep_x86_64 -e 0 -m 2

- Set the system to low power state:

      ./powerstep_x86_64 -e 0 -m 3

- Read the current system state:

      ./powerstep_x86_64 -e 0 -m 1

# Notes

## Terminology

- Zel physical id: the strap id of a Zel-2 device as its backend reads it; "d:" and a position selects by
  the device list instead, "jtag" the device behind the JTAG cable.
)";

}  // namespace

uint32_t next_hif_cmd_id() { return ++hif_cmd_counter; }

std::string PowerstepConfiguration::print() const {
  const std::string text = fmt::format(" loop_count={:#x}, subsystem={}", loop_count, subsystem);
  std::cout << text << "--" << std::endl;
  return text;
}

// The node is const, so looking up a missing key gives an undefined node and adds nothing to the
// caller's tree. A `zel_physical_id` that is a list or mapping makes `as` throw too, and `init`
// catches that with the same handler.
PowerstepConfiguration PowerstepConfiguration::decode(const YAML::Node& node) {
  if (!node.IsDefined()) throw YAML::InvalidNode("");
  if (!node.IsMap()) throw YAML::TypedBadConversion<PowerstepConfiguration>(node.Mark());
  PowerstepConfiguration decoded;
  if (const YAML::Node id = node["zel_physical_id"]) decoded.zel_physical_id = id.as<std::string>();
  return decoded;
}

Powerstep::Powerstep(const std::string& label, std::shared_ptr<common::args::Args> args_in, int argc_in,
                     char** argv_in)
    : BaseApp("info", label, std::move(args_in), argc_in, argv_in),
      logger(logger::LoggerFactory::make("Powerstep")),
      runner(std::make_shared<runner::DeviceRunner>("runner", 1)) {}

void Powerstep::add_arguments() {
  args->add_argument<std::string>("e", "zel-physical-id",
                                  "Zel device physical id\nIf specified, corresponding Zel-2 device information is "
                                  "reported. \nElse all the connected devices' information is reported.\n(default: 0)",
                                  true);
  args->add_argument<int32_t>("m", "mode",
                              "mode of device\n2 to set to normal prd state\n3 to set to low power state\n", false);
  args->add_argument<int32_t>("s", "state",
                              "State to enter \n0 to Enter IDLE state \n1 to Enter ACTIVE_1 state \n2 to Enter "
                              "ACTIVE_2 state \n3 to Enter ACTIVE_3 state \n",
                              false);
  // `run` takes mode 0 as "no mode given", so 0 is left out of the allowed values. State 0 is a
  // real choice, which is why its unset value is 255 instead.
  args->get_option("mode")->check(CLI::IsMember({1, 2, 3}));
  args->get_option("state")->check(CLI::IsMember({0, 1, 2, 3}));
}

bool Powerstep::init() {
  logger->trace("In init phase of Powerstep ");
  BaseApp::init();
  BaseApp::setup();
  PowerstepConfiguration decoded;
  const auto configuration = conf_mgmnt::ConfigManager::get_instance()->get_configuration();
  if (configuration && configuration->util && configuration->util->node) {
    // A section that is not a mapping is the file's fault: say where, not how yaml-cpp saw it.
    try {
      decoded = PowerstepConfiguration::decode(*configuration->util->node);
    } catch (const YAML::Exception& e) {
      logger->error(fmt::format("{}: section \"{}\" is not a mapping of settings ({})",
                                conf_mgmnt::ConfigManager::get_instance()->get_configuration_path(), name,
                                e.what()));
      return false;
    }
  }
  // Taken after the section is decoded, so the command line's id replaces the file's in `config`.
  // An absent mode or state keeps the member's default, 0 or 255, which `run` reads as not given.
  zel_physical_id = args->get_text("zel-physical-id").value_or("");
  if (const auto m = args->get_int("mode")) mode = *m;
  if (const auto s = args->get_int("state")) state = *s;
  config = std::make_shared<PowerstepConfiguration>(decoded);
  config->zel_physical_id = zel_physical_id;
  runner->init();
  return true;
}

bool Powerstep::run() {
  logger->info("Powerstep run phase");
  runner->run();
  logger->info("Device Found Done zel-physical-id=", zel_physical_id);
  const auto device = get_device(zel_physical_id);
  if (!device) {
    logger->error("device handle error");
    return false;
  }
  // A USB device moves 16 bytes per access, others 4; with no device information the 4-byte
  // register path is taken.
  const auto info = device->get_io()->get_device_info();
  access_width = info && info->interface_type == static_cast<int32_t>(kUsbInterface) ? kUsbAccessWidth
                                                                                     : kRegisterAccessWidth;
  watched = std::make_shared<zeldevice::WatchedZelIO>(device->get_io());
  // A failed access ends the exchange: what it read (0) is no answer.
  const auto exchange = [&](uint32_t value) {
    // The failure check sits between push and poll: without it a lost write would leave the tool
    // polling for an answer to a request that did not arrive. A failed push counts as one error.
    push_request(device, kStateRequestType, value);
    return access_failed("pushing the request") ? 1u : pop_response(device);
  };
  int32_t errors = 0;
  const uint32_t not_ready = check_ready(fresh_handle().get());
  // Looked at before `not_ready`, because a failed read yields 0 and `check_ready` would take that
  // for a chip that is not ready. A lost access therefore counts 1, a chip that answered but is
  // not ready 2.
  if (access_failed("checking the boot firmware")) {
    errors = 1;
  } else if (not_ready != 0) {
    errors = static_cast<int32_t>(not_ready + 1);
  } else if (mode == 0 && state != static_cast<int32_t>(kStateNotGiven)) {
    logger->info("Entering State ", state);
    // States are sent one higher than the option: state 0 goes out as 1, state 3 as 4.
    errors = static_cast<int32_t>(exchange(static_cast<uint32_t>(state + 1)));
  } else if (mode != 0 && state != static_cast<int32_t>(kStateNotGiven)) {
    // Reached after the readiness checks, so on a chip that is not ready the pair of options goes
    // unreported and the count is 2.
    logger->error("ERROR, mode and state not supporte together");
    exit_process(-1);
  } else if (mode == 2) {
    logger->info("Entering State Full PRD", 2);
    // The same value that `-s 1` sends; mode 3 below sends 1, the value of `-s 0`. Mode 1, or no
    // option at all, matches no branch, so the run passes on readiness alone.
    errors = static_cast<int32_t>(exchange(2));
  } else if (mode == 3) {
    logger->info("Entering State IDLE ", 1);
    errors = static_cast<int32_t>(exchange(1));
  }
  // Tested against 0, not for a positive count: a firmware status with its top bit set turns
  // negative in the cast to int32_t and still has to fail the run.
  if (errors != 0) {
    logger->info("[CTEST]: TEST FAILED Error Cnt : ", errors);
    return false;
  }
  logger->info("[CTEST]: TEST PASSED ");
  return true;
}

// Each handle is a new heap shared_ptr to the same `watched` object, so `access_failed` sees a
// failure through any of them. The unique_ptr owns it: the raw pointer in a call such as
// `f(fresh_handle().get())` is good until the end of that statement and must not be kept.
Handle Powerstep::fresh_handle() const { return Handle(new std::shared_ptr<zeldevice::IZelIO>(watched)); }

bool Powerstep::access_failed(const char* what) { return watched->failed(*logger, what); }

uint32_t Powerstep::check_ready(zelio_handle handle) {
  if (zelio_reg_read(handle, kBootStatusRegister) != kBootReadyWord) {
    logger->trace("[CTEST]: ERROR SBP not ready for Runtime command. Exiting...");
    return 1;
  }
  logger->info("[CTEST]: SBP Ready for Runtime Command\n");
  const uint32_t host = zelio_reg_read(handle, kHostStatusRegister);
  if ((host & kHostInterfaceSetUp) == 0) {
    logger->info("[CTEST]: HIF is not SETUP. Exiting...");
    return 1;
  }
  logger->info("[CTEST]: HIF is SETUP");
  if ((host & kHostAclSetUp) != 0) logger->info("[CTEST]: HOST ACL is SETUP");
  return 0;
}

// Returns nothing, so the caller must ask `access_failed` afterwards. The occupancy read at the
// end serves the log; nothing waits on it.
void Powerstep::push_request(const std::shared_ptr<Zel2Device>& device, uint32_t type, uint32_t value) {
  hif_req_t request;
  request.cmd_id = next_hif_cmd_id();
  request.type = static_cast<uint16_t>(type);
  request.qid = zeldevice::SBP_QID;
  request.no_rsp = 0;
  if (type == kStateRequestType) std::memcpy(request.body, &value, sizeof(value));
  sent_cmd_id = request.cmd_id;
  sent_qid = request.qid;
  uint32_t words[zeldevice::HIF_REQ_WORDS];
  std::memcpy(words, &request, sizeof(words));
  fifo_write(device, zeldevice::SBP_QID, access_width, zeldevice::HIF_REQ_SIZE, words);
  uint32_t occupancy = 0;
  hif_get_req_queue_occupancy(fresh_handle().get(), zeldevice::SBP_QID, &occupancy);
  logger->info("[CTEST]: Pushed HIF req Type : ", std::hex, request.type, request.cmd_id,
               static_cast<uint32_t>(request.qid));
  logger->info("[CTEST]: Pushed HIF req occ : ", occupancy);
}

// Polls until a whole answer is queued, reads it, checks that it belongs to the last request, then
// hands the body to the decoder for its type. A timeout, a failed access, a mismatch and an
// unknown type each count 1.
uint32_t Powerstep::pop_response(const std::shared_ptr<Zel2Device>& device) {
  // Bounded by the count and by the layer's wait ceiling, whichever ends first:
  // the count alone is about an hour of reads over USB.
  const zeldevice::io::ZelioDeadline deadline;
  uint32_t occupancy = 0;
  for (uint32_t polls = 1;; ++polls) {
    hif_get_rsp_queue_occupancy(fresh_handle().get(), zeldevice::SBP_QID, &occupancy);
    // Checked on every pass, so a lost device ends the wait at once instead of running to the
    // limit with an occupancy of 0.
    if (access_failed("reading the response queue")) return 1;
    // A partly filled queue is left alone until it holds a full record. More than one record also
    // passes, and the first one read may then be a stale answer, which the id check below rejects.
    if (occupancy >= kResponseOccupancy) break;
    if (polls >= hif_response_poll_limit || deadline.passed()) {
      logger->info("[CTEST]: No HIF response");
      logger->info("[CTEST]: Pushed HIF rsp occ : ", occupancy);
      return 1;
    }
  }
  uint32_t words[zeldevice::HIF_RSP_WORDS] = {};
  fifo_read(device, zeldevice::SBP_QID, access_width, zeldevice::HIF_RSP_SIZE, words);
  if (access_failed("reading the response")) return 1;
  hif_rsp_t response;
  std::memcpy(&response, words, sizeof(response));
  logger->info("[CTEST]: HIF response", 0);
  logger->info("[CTEST]: CMD_TYPE ", std::hex, response.type);
  logger->info("[CTEST]: CMD_ID   ", std::hex, response.cmd_id);
  logger->info("[CTEST]: QID_ID   ", std::hex, static_cast<uint32_t>(response.qid));
  // An answer to another request (a stale one left in the queue) says nothing about this one.
  if (response.cmd_id != sent_cmd_id || response.qid != sent_qid) {
    logger->error("[CTEST]: ERROR HIF response does not match the request: CMD_ID", response.cmd_id, "sent",
                  sent_cmd_id, "QID_ID", static_cast<uint32_t>(response.qid), "sent", static_cast<uint32_t>(sent_qid));
    return 1;
  }
  const uint32_t* body = words + zeldevice::HIF_BODY_OFFSET / sizeof(uint32_t);
  if (response.type == kStatusResponseType) return decode_status_response(body);
  if (response.type == kStateRequestType) return decode_state_response(body);
  logger->info("[CTEST]: ERROR Invalid Response Type");
  return 1;
}

// Feeds the record into one fixed port: the data offset advances, the address does not. For queue
// 1 the port is 0x10000000 + 16 * 1 = 0x10000010. `bytes` must be a multiple of `width`, or the
// last piece would run past the buffer. The register path copies 4 bytes a round, so it fits a
// `width` of 4.
void Powerstep::fifo_write(const std::shared_ptr<Zel2Device>& /*device*/, uint32_t qid, uint32_t width, uint32_t bytes,
                           const uint32_t* words) {
  logger->info(width);
  const uint32_t port = kRequestPortBase + 16 * qid;
  const auto* data = reinterpret_cast<const uint8_t*>(words);
  if (width == kUsbAccessWidth) {
    for (uint32_t offset = 0; offset < bytes; offset += width) watched->buf_write(port, data + offset, width, nullptr);
    return;
  }
  const auto handle = fresh_handle();
  for (uint32_t offset = 0; offset < bytes; offset += width) {
    uint32_t word = 0;
    std::memcpy(&word, data + offset, sizeof(word));
    zelio_reg_write(handle.get(), port, word);
  }
}

// Mirror of `fifo_write` on the response port. The caller must have seen a full record in the
// queue first, and must check `access_failed` before it uses `words`.
void Powerstep::fifo_read(const std::shared_ptr<Zel2Device>& /*device*/, uint32_t qid, uint32_t width, uint32_t bytes,
                          uint32_t* words) {
  logger->info(width);
  const uint32_t port = kResponsePortBase + 16 * qid;
  auto* data = reinterpret_cast<uint8_t*>(words);
  if (width == kUsbAccessWidth) {
    for (uint32_t offset = 0; offset < bytes; offset += width) watched->buf_read(port, data + offset, width, nullptr);
    return;
  }
  const auto handle = fresh_handle();
  for (uint32_t offset = 0; offset < bytes; offset += width) {
    const uint32_t word = zelio_reg_read(handle.get(), port);
    std::memcpy(data + offset, &word, sizeof(word));
  }
}

// Success here is a specific word, unlike in `decode_state_response`, where it is 0. A status of 5
// gives 5 errors. `body` must hold at least three words, since [1] and [2] are logged on success.
uint32_t Powerstep::decode_status_response(const uint32_t* body) {
  const uint32_t status = body[0];
  logger->info("[CTEST]: HIF PS Read Response");
  logger->info("[CTEST]: Status : ", std::hex, status);
  if (status != kStatusResponseSuccess) {
    logger->info("[CTEST]: ERROR PS Reponse:", std::hex, status);
    // The status is the error count, and a failed status of 0 must not read as none.
    return status != 0 ? status : 1;
  }
  logger->info("[CTEST]: PS Response Data Status : ", std::hex, status);
  logger->info("[CTEST]: PS Response Data Current Power State :", std::hex, body[1]);
  logger->info("[CTEST]: PS Response Data PVT_LOCK : ", std::hex, body[2]);
  return 0;
}

uint32_t Powerstep::decode_state_response(const uint32_t* body) {
  const uint32_t status = body[0];
  logger->info("[CTEST]: HIF PS Read Response");
  logger->info("[CTEST]: Status : ", std::hex, status);
  if (status != 0) {
    logger->info("[CTEST]: ERROR PS Reponse ", std::hex, status);
    return status;
  }
  logger->info("[CTEST]: PS Response Data Status : ", std::hex, 0);
  logger->info("[CTEST]: PS Response Data Current Power State : ", std::hex, body[1]);
  logger->info("[CTEST]: PS Response Data PVT_LOCK :", std::hex, body[2]);
  return 0;
}

std::optional<std::string> Powerstep::get_documentation() { return std::string(kDocumentation); }

namespace {

// Constructed during static initialization, with no call needed. make_shared fits the class:
// `shared_from_this` works on objects that a shared_ptr owns.
const common::app1::ToolRegistration registration(
    "powerstep", "asks the firmware of one Zel-2 device to enter a power state",
    [](std::shared_ptr<common::args::Args> args, int argc, char** argv) -> std::shared_ptr<common::app1::BaseWoxApp> {
      return std::make_shared<Powerstep>("info", std::move(args), argc, argv);
    });

}  // namespace

}  // namespace tvx::wox::utils::powerstep
