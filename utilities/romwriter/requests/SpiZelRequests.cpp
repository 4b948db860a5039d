/*
 * Moves 32-bit words between host vectors and the flash through its address window, as requests
 * whose execute() does the whole job. Both kinds first select direct mode, turn the flash offset
 * into a window address and then transfer; a failed read is logged and becomes status 1. A write
 * starts only after the optional erase check has passed, and its verdict comes from reading the
 * region back and comparing it with the source. Results stay in the request, so a caller has to
 * look at the response before using the data.
 */
#include "requests/SpiZelRequests.hpp"

#include <fmt/format.h>

#include <ios>

#include "Zel2Device.hpp"
#include "chip/SlpXspi.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::runner {

namespace {

// Erased NOR flash reads as all ones and programming can only clear bits, so a single 0 bit
// already means the word is not blank.
constexpr uint32_t ERASED = 0xFFFFFFFF;

uint32_t window_address(uint32_t offset) { return SLP_XSPI_FLASH_BASE + offset; }

// The work mode belongs to the controller, not to a request, so each execute() selects it again
// before its first window access.
void direct_mode(zeldevice::zel2device::Zel2Device& device) {
  // The handle holds a reference to the backend for the call only.
  std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> handle(device.new_sysapi_handle());
  slp_xspi_set_ctrl_work_mode(handle.get(), SLP_XSPI_MODE_DIRECT);
}

// False when the transfer failed: the words then hold nothing read from the flash.
bool read_words(zeldevice::zel2device::Zel2Device& device, uint32_t address, std::vector<uint32_t>& words,
                const std::shared_ptr<logger::LoggerFacade>& logger) {
  // An empty list has no bytes to fetch and counts as read, without a device call.
  if (words.empty()) return true;
  const auto rc =
      device.buf_read(address, reinterpret_cast<uint8_t*>(words.data()), static_cast<uint32_t>(words.size() * 4), {});
  if (rc == 0) return true;
  logger->error(fmt::format("flash read of {} bytes at {:#x} failed: status {}", words.size() * 4, address,
                            static_cast<int>(rc)));
  return false;
}

}  // namespace

// Read.

std::shared_ptr<SpiZelReadRequest> SpiZelReadRequest::create(uint64_t request_id,
                                                             std::shared_ptr<zeldevice::zel2device::Zel2Device> device,
                                                             uint32_t offset, uint32_t byte_count) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<SpiZelReadRequest>(new SpiZelReadRequest(request_id, std::move(device), offset, byte_count));
}

SpiZelReadRequest::SpiZelReadRequest(uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device,
                                     uint32_t offset, uint32_t byte_count)
    : BaseHostRequest(request_id, std::move(device)),
      read_logger(logger::LoggerFactory::make("SpiZelReadRequest")),
      offset(offset),
      byte_count(byte_count) {}

SpiZelReadRequest::~SpiZelReadRequest() = default;

void SpiZelReadRequest::execute() {
  auto device = target_as<zeldevice::zel2device::Zel2Device>();
  direct_mode(*device);
  // Only whole words are read: 92 bytes give 23 words, and 94 would give 23 as well.
  data.assign(byte_count / 4, 0);
  response.status = read_words(*device, window_address(offset), data, read_logger) ? 0 : 1;
}

// Write.

std::shared_ptr<SpiZelWritePartialRequest> SpiZelWritePartialRequest::create(
    uint64_t request_id, std::shared_ptr<zeldevice::zel2device::Zel2Device> device, uint32_t offset,
    const std::vector<uint32_t>& source, uint32_t check_erase) {
  return std::shared_ptr<SpiZelWritePartialRequest>(
      new SpiZelWritePartialRequest(request_id, std::move(device), offset, source, check_erase));
}

SpiZelWritePartialRequest::SpiZelWritePartialRequest(uint64_t request_id,
                                                     std::shared_ptr<zeldevice::zel2device::Zel2Device> device, uint32_t offset,
                                                     const std::vector<uint32_t>& source, uint32_t check_erase)
    : BaseHostRequest(request_id, std::move(device)),
      write_logger(logger::LoggerFactory::make("SpiZelWritePartialRequest")),
      offset(offset),
      check_erase(check_erase),
      source(source) {}

SpiZelWritePartialRequest::~SpiZelWritePartialRequest() = default;

// Reports only through response.status: it sets 1 on a failed read or a word that stays unerased,
// and otherwise leaves the 0 that execute() stored beforehand.
void SpiZelWritePartialRequest::check_erased(uint32_t address) {
  auto device = target_as<zeldevice::zel2device::Zel2Device>();
  erase_check.assign(source.size(), 0);
  if (!read_words(*device, address, erase_check, write_logger)) {
    response.status = 1;
    return;
  }
  not_erased.clear();
  for (uint32_t i = 0; i < erase_check.size(); ++i) {
    if (erase_check[i] != ERASED) not_erased.push_back(i);
  }
  // A word that read wrong gets up to ERASE_REREADS more chances, so the region is read four times
  // at most. If words 2 and 5 fail at first and only 5 fails again, the list shrinks to {5}; word
  // 2 is settled and no later pass looks at it. An empty list ends the loop early.
  for (int pass = 0; pass < ERASE_REREADS && !not_erased.empty(); ++pass) {
    if (!read_words(*device, address, erase_check, write_logger)) {
      response.status = 1;
      return;
    }
    std::vector<uint32_t> still;
    for (uint32_t i : not_erased) {
      if (erase_check[i] != ERASED) still.push_back(i);
    }
    not_erased.swap(still);
  }
  // Writing over words that are not erased would only AND into them.
  for (uint32_t i : not_erased) {
    // erase_check holds the latest read, so the logged value is the one that kept this word on the
    // list.
    write_logger->error("flash is not erased idx=", i, std::hex, " rd=", erase_check[i]);
  }
  if (!not_erased.empty()) response.status = 1;
}

void SpiZelWritePartialRequest::execute() {
  auto device = target_as<zeldevice::zel2device::Zel2Device>();
  const uint32_t address = window_address(offset);
  direct_mode(*device);
  response.status = 0;
  if (check_erase != 0) {
    check_erased(address);
  } else {
    write_logger->info("READ BACK AFTER ERASE SKIPPED");
  }
  // Covers both outcomes of the check, unerased words and a read that failed, so neither leads to
  // programming.
  if (response.status == 1) return;
  write_logger->debug("Writing Image to flash");
  if (!source.empty()) {
    device->buf_write(address, reinterpret_cast<const uint8_t*>(source.data()),
                      static_cast<uint32_t>(source.size() * 4), {});
  }
  read_back.assign(source.size(), 0);
  if (!read_words(*device, address, read_back, write_logger)) {
    response.status = 1;
    return;
  }
  write_logger->debug("READING BACK IMAGE");
  // Carries on after a mismatch so that each differing word gets its own log line; one is enough
  // for status 1.
  for (uint32_t i = 0; i < source.size(); ++i) {
    if (read_back[i] != source[i]) {
      write_logger->error("flash is not written properly idx=", i, " wr=", std::hex, source[i], " rd=", read_back[i]);
      response.status = 1;
    }
  }
  write_logger->debug("COMPARING IMAGE DONE");
}

}  // namespace tvx::wox::runner
