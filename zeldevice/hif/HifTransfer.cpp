#include "hif/HifTransfer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "logger/Logger.hpp"
#include "sysapi/Hif.hpp"
#include "sysapi/HifRegisters.hpp"

namespace tvx::wox::zeldevice {

namespace {

namespace regs = sysapi::hif;

constexpr uint32_t BLOCK = 16;  // bytes of one USB port write or read
constexpr int64_t RECORD_UNITS = HIF_REQ_SIZE / BLOCK;
// Pauses between room checks: short at first (a queue usually has room
// again within microseconds), then at most one millisecond.
constexpr std::chrono::nanoseconds ROOM_PAUSE_FIRST = std::chrono::microseconds(10);
constexpr std::chrono::nanoseconds ROOM_PAUSE_LAST = std::chrono::milliseconds(1);

const std::shared_ptr<logger::LoggerFacade>& log() {
  static const auto instance = logger::LoggerFactory::make("hif_transfer");
  return instance;
}

const ContextPtr no_context;

// The backend's interface type, or 0 when it has no device information.
int32_t interface_type(IZelIO& io) {
  const auto info = io.get_device_info();
  return info ? info->interface_type : INTERFACE_TYPE_UNSET;
}

bool supported(int32_t type) { return type == INTERFACE_TYPE_PCIE || type == INTERFACE_TYPE_USB; }

// Signed, so that a queue smaller than one record never has room.
bool has_room(zelio_handle dev, uint32_t qid) {
  uint32_t occupancy = 0;
  uint32_t size = 0;
  hif_get_req_queue_occupancy(dev, qid, &occupancy);
  hif_get_req_queue_size(dev, qid, &size);
  return int64_t{occupancy} <= (int64_t{size} - RECORD_UNITS) * static_cast<int64_t>(regs::WORDS_PER_UNIT);
}

}  // namespace

zt_status_code hif_write_req(zelio_handle dev, uint32_t qid, const hif_req_t& req, std::chrono::microseconds timeout) {
  if (qid > regs::MAX_QID) return ZT_INVALID_VALUE;
  const std::shared_ptr<IZelIO> io = *dev;
  const int32_t type = interface_type(*io);
  if (!supported(type)) return ZT_OPERATION_NOT_SUPPORTED;

  auto& clock = io::zelio_clock();
  const auto end = clock.now() + timeout;
  // The firmware drains a queue at its own pace: the checks pause, a little
  // longer each time, instead of keeping a core and the bus busy while the
  // caller holds the push lock.
  auto pause = ROOM_PAUSE_FIRST;
  while (!has_room(dev, qid)) {
    const auto now = clock.now();
    if (now >= end) {
      log()->debug("not getting sufficient space in hif req queue within defined time, exiting the wait loop");
      return ZT_HIF_TIMEOUT;
    }
    const auto nap = std::min<std::chrono::nanoseconds>(pause, end - now);
    timespec request{static_cast<time_t>(nap.count() / 1000000000), static_cast<long>(nap.count() % 1000000000)};
    timespec remain{};
    while (clock.nanosleep(&request, &remain) != 0 && errno == EINTR) request = remain;
    pause = std::min(pause * 2, ROOM_PAUSE_LAST);
  }

  const uint32_t port = regs::req_port(qid);
  if (type == INTERFACE_TYPE_PCIE) {
    for (uint32_t word : hif_words(req)) {
      if (const auto status = io->reg_write(port, word, no_context); status != ZT_SUCCESS) return status;
    }
    return ZT_SUCCESS;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&req);
  for (uint32_t offset = 0; offset < HIF_REQ_SIZE; offset += BLOCK) {
    if (const auto status = io->buf_write(port, bytes + offset, BLOCK, no_context); status != ZT_SUCCESS) return status;
  }
  return ZT_SUCCESS;
}

zt_status_code hif_read_rsp(zelio_handle dev, uint32_t qid, hif_rsp_t& rsp) {
  if (qid > regs::MAX_QID) return ZT_INVALID_VALUE;
  const std::shared_ptr<IZelIO> io = *dev;
  const int32_t type = interface_type(*io);
  if (!supported(type)) return ZT_OPERATION_NOT_SUPPORTED;
  if (hif_rsp_queue_has(dev, qid, HIF_RSP_WORDS) != 1) return ZT_HIF_POP_FAILED;

  const uint32_t port = regs::rsp_port(qid);
  uint8_t bytes[HIF_RSP_SIZE];
  if (type == INTERFACE_TYPE_PCIE) {
    for (size_t i = 0; i < HIF_RSP_WORDS; ++i) {
      uint32_t word = 0;
      if (const auto status = io->reg_read(port, word, no_context); status != ZT_SUCCESS) return status;
      std::memcpy(bytes + 4 * i, &word, sizeof word);
    }
  } else {
    for (uint32_t offset = 0; offset < HIF_RSP_SIZE; offset += BLOCK) {
      if (const auto status = io->buf_read(port, bytes + offset, BLOCK, no_context); status != ZT_SUCCESS) return status;
    }
  }
  std::memcpy(static_cast<void*>(&rsp), bytes, sizeof bytes);
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::zeldevice
