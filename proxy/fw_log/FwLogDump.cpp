/*
 * Copies three fixed regions of device memory, one after another, into one binary file. dump()
 * names and opens the file, then hands each region to copy_region(), which reads in chunks and
 * writes zeros where a read fails, so that later data keeps its offset.
 */
#include "fw_log/FwLogDump.hpp"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "fw_log/FwLogLayout.hpp"
#include "fw_log/SafeFiles.hpp"

namespace tvx::wox::proxy::FwLogDump {

namespace {
constexpr unsigned kDumpFileMode = 0640;
// The DDR region is 56 MiB: copied through a bounded buffer.
constexpr uint32_t kChunk = 1u << 20;
}  // namespace

FwLogDump::FwLogDump(std::shared_ptr<zeldevice::IZelIO> io, uint32_t device_id, uint64_t flow_id, Clock clock)
    : logger_(logger::LoggerFactory::make("FwLogDump")),
      io_(std::move(io)),
      device_id_(device_id),
      flow_id_(flow_id),
      clock_(std::move(clock)) {
  logger_->info("Firmware logger instance created");
}

// tm_year counts from 1900 and tm_mon from 0. Device 1 and flow 2 at the epoch give
// "fw_log_dev_id_1_flow_id_2_1970-1-1_0-0-0.bin".
std::string FwLogDump::file_name(uint32_t device_id, uint64_t flow_id, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("fw_log_dev_id_{}_flow_id_{}_{}-{}-{}_{}-{}-{}.bin", device_id, flow_id, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool FwLogDump::copy_region(int fd, const char* what, uint32_t address, uint32_t length) {
  logger_->debug(what, length);
  std::vector<uint8_t> buf(std::min(length, kChunk));
  bool reported = false;
  for (uint32_t done = 0; done < length;) {
    // The last round takes what is left: the L2 region fits in one round, the DDR region takes 56.
    const uint32_t n = std::min(kChunk, length - done);
    // Without an io object each chunk counts as a failed read and is written as zeros.
    const zt_status_code status = io_ ? io_->buf_read(address + done, buf.data(), n, nullptr) : ZT_INTERNAL_ERROR;
    if (status != ZT_SUCCESS) {
      // Zeros keep the file's layout; nothing of an earlier chunk or the heap leaks in.
      std::fill(buf.begin(), buf.begin() + n, uint8_t{0});
      // One report per region; a dead device would otherwise log 56 times for DDR alone.
      if (!reported) {
        logger_->error(fmt::format("firmware log read failed at {:#x}, size {}, status {}", address + done, n,
                                   static_cast<uint32_t>(status)));
        reported = true;
      }
    }
    if (!fw_log::write_all(fd, buf.data(), n)) return false;
    done += n;
  }
  return true;
}

bool FwLogDump::dump() {
  const std::string name = file_name(device_id_, flow_id_, clock_());
  const auto fd = fw_log::open_for_append(name, kDumpFileMode);
  if (!fd) return false;
  using namespace fw_log;
  // The order fixes the layout of a fresh file: contexts at 0, L2 rings at 0x380, DDR rings at
  // 0xE380. The first failed write skips the regions after it.
  const bool written = copy_region(fd.get(), "size of l2_ctx_area ", kCtxBase, kCtxAreaSize) &&
                       copy_region(fd.get(), "size of l2_log_data ", kL2LogBase, kL2LogSize) &&
                       copy_region(fd.get(), "ddr_log_data_buf", kDdrLogBase, kDdrLogSize);
  if (!written) logger_->error("writing the firmware log dump failed:", name);
  return true;
}

}  // namespace tvx::wox::proxy::FwLogDump
