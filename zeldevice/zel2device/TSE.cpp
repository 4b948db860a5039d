/*
 * Brings the streaming engine out of reset and builds the descriptors that commands travel in.
 * init releases the resets, waits until the engine reports ready and only then goes on to the base
 * addresses and the parameter. The hand-over calls pass a descriptor's fields on to the tse_
 * functions.
 */
#include "TSE.hpp"

#include <cstring>

#include "TseCommands.hpp"
#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Tse.hpp"

namespace tvx::wox::zeldevice::zel2device::tse {

namespace {

// Made while the program starts, as every unit's logger is, so that a
// per-logger level in the configuration finds it.
const std::shared_ptr<logger::LoggerFacade> unit_logger = logger::LoggerFactory::make("dmodel::zel2::TSE");

// The engine's reset bits, released in this order.
constexpr uint32_t RESETS[] = {32, 33, 24, 35, 36};

}  // namespace

// On a little-endian host cmdid 1 and qid 2 give 0x00000201 as the first word.
std::array<uint32_t, DESC_WORDS> desc_words(const tse_desc& desc) {
  std::array<uint32_t, DESC_WORDS> words{};
  std::memcpy(words.data(), &desc, sizeof desc);
  return words;
}

TSE::TSE(std::shared_ptr<IZelIO> io) : io_(std::move(io)) {}

bool TSE::init() {
  for (uint32_t bit : RESETS) car_set_reset(&io_, bit, 0);
  if (!wait_ready()) {
    logger::LoggerFactory::make("TSE")->error("failed to initialize tse");
    return false;
  }
  tse_set_base_address(&io_, 0, 0);
  tse_set_param(&io_, 1);
  tse_set_base_address(&io_, 0xFFFFFFFF, 0xFFFFFFFF);
  return true;
}

// A failed init is still logged, but the caller does not learn of it.
bool TSE::init_unchecked() {
  init();
  return true;
}

bool TSE::wait_ready() { return tse_wait_ready(&io_, static_cast<int32_t>(READY_POLLS)) == 0; }

tse_desc TSE::make_desc(uint8_t cmdid, uint8_t qid, uint32_t pkid, uint64_t addr, uint32_t size) {
  tse_desc desc;
  desc.cmdid = cmdid;
  desc.qid = qid;
  desc.pkid = pkid;
  desc.addr = addr;
  desc.size = size;
  return desc;
}

void TSE::config_queue(uint32_t queue, const tse_desc& desc) {
  tse_config_queue(&io_, queue, reinterpret_cast<const uint8_t*>(&desc), desc.qid);
}

// The result carries no status; infer learns of completion by polling the packet id register.
int32_t TSE::submit(const tse_desc& desc) {
  tse_submit(&io_, desc.qid, desc.pkid, desc.cmdid, -1);
  return -1;
}

}  // namespace tvx::wox::zeldevice::zel2device::tse
