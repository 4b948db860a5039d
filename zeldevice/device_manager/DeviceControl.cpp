// The firmware control commands: one request written straight into queue 1
// (SBP) or 6 (MCP) and its one answer read back, plus the dynamic-feature
// registers.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/printers.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "io/IZelIO.hpp"
#include "utils/pvt.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;
namespace req_field = zeldevice::hif_req_field;
namespace rsp_field = zeldevice::hif_rsp_field;

// The default-constructed context given to each register and buffer access in this file.
const zeldevice::ContextPtr no_context;
using utils::pvt::pvt_decode;
using utils::pvt::pvt_encode;

constexpr uint64_t kSbpFeatureReg = 0x1000A010;
constexpr uint64_t kMcpFeatureReg = 0x1000A014;
// Bits 0, 2 and 5; a bit's number is its index in kSbpBits. The register is written whole, so bits
// left out of this value are cleared.
constexpr uint32_t kSbpFeatures = 0x25;  // SOFT_RESET, THERM_THROT_EN, NEG_THROT_HALF_EN
// Bits 0 and 1, which are also the two bits that reset_mcp_dynamic_features lets survive.
constexpr uint32_t kMcpFeatures = 0x3;   // MCP_REPLAY_EN, MCP_THROT_EN
// Log records lie 64 bytes apart from here, one per processor, so the last of the 14 starts at
// 0x127FFA40.
constexpr uint64_t kLogContextBase = 0x127FF700;
constexpr uint64_t kLogDdrBase = 0x80000000;
// In bytes. It is both the limit given to each processor and the distance between their DDR areas,
// so the areas touch without overlapping; the last one starts at 0x83400000.
constexpr uint32_t kLogLimit = 0x400000;
constexpr uint32_t kLogProcCount = 14;
// Reported by a refused idle-time request; it has no name of its own.
constexpr auto kIdleTimeRefused = static_cast<zt_status_code>(506);

// The qid set here is only the field inside the request. The queue actually used is the one given
// to exchange_direct, and the two can differ: the log and idle-time requests carry 0 here.
hif_req_t command(uint32_t cmd_id, uint16_t type, uint8_t qid) {
  hif_req_t req;
  req.cmd_id = cmd_id;
  req.type = type;
  req.qid = qid;
  return req;
}

// The command's own result word, which is separate from the rsp.status header field that ping_mcp
// checks.
uint32_t status_word(const hif_rsp_t& rsp) { return zeldevice::hif_get<rsp_field::COMMAND_STATUS, uint32_t>(rsp); }

// Offset counts bytes, so neighbouring 32-bit words are 4 apart.
template <size_t Offset>
uint32_t reply_word(const hif_rsp_t& rsp) {
  return zeldevice::hif_get<Offset, uint32_t>(rsp);
}

// Matching is exact and case-sensitive. Anything unlisted, including an empty string or "info" in
// lower case, gives 2, a code that none of the listed names uses.
uint32_t log_level_code(const std::string& level) {
  if (level == "FATAL") return 1;
  if (level == "ERROR") return 3;
  if (level == "WARNING") return 4;
  if (level == "INFO") return 5;
  if (level == "DEBUG") return 6;
  return 2;
}

}  // namespace

// One command's exchange; the messages name the failed half.
#define ZEL_COMMAND_EXCHANGE(target, qid, req, rsp, push_message, pop_message) \
  do {                                                                        \
    bool written_ = false;                                                    \
    const auto status_ = exchange_direct(target, qid, req, rsp, true, written_); \
    if (status_ != ZT_SUCCESS) {                                              \
      logger->error(written_ ? (pop_message) : (push_message), to_cstring(status_)); \
      return status_;                                                         \
    }                                                                         \
  } while (0)

// The answer itself only says whether the command was accepted. The thresholds are fetched
// afterwards from the address named in the request, and record stays untouched when the exchange
// fails or the SBP refuses.
zt_status_code Device::sbp_get_thermal_thres(ZelIOPtr target, sbp_thermal_thresholds& record) {
  auto req = command(zeldevice::CMD_ID_THROT_SET, zeldevice::SBP_GET_THERM_THRES, zeldevice::SBP_QID);
  zeldevice::hif_put<req_field::COMMAND_ARG, uint64_t>(req, zeldevice::THERM_THRES_ADDR);
  hif_rsp_t rsp;
  // The macro returns from this function when the exchange fails, so the lines below run only with
  // an answer in rsp.
  ZEL_COMMAND_EXCHANGE(target, zeldevice::SBP_QID, req, rsp, "HIF Push not successful for SBP_GET_THERM_THRES req, status:",
                       "HIF Pop not successful, no resp for SBP_GET_THERM_THRES, status:");
  // A refusal becomes 1, while a failed exchange keeps the status that exchange_direct gave.
  if (status_word(rsp) != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("SBP ERROR response for SBP_GET_THERM_THRES, status:", status_word(rsp));
    return static_cast<zt_status_code>(1);
  }
  logger->info("SBP_GET_THERM_THRES success");
  // Must follow the positive answer: sbp_set_thermal_thres writes to this same address, so an
  // earlier read could return what a previous set left there.
  target->buf_read(zeldevice::THERM_THRES_ADDR, reinterpret_cast<uint8_t*>(&record), sizeof record, no_context);
  logger->debug("SBP Thermal Data Starts :");
  logger->debug(" skip_pvt", record.skip_pvt);
  logger->debug(" avg_en", record.avg_en);
  logger->debug(" num_avg_samples", record.num_avg_samples);
  logger->debug(" therm_throt_en", record.therm_throt_en);
  // Temperatures are held in encoded form. They are decoded for the log only, and the caller
  // receives the raw values and must encode whatever it changes.
  logger->debug(" temp_half_prd", pvt_decode(record.temp_half_prd));
  logger->debug(" temp_fail_safe", pvt_decode(record.temp_fail_safe));
  logger->debug(" temp_full_prd_ret", pvt_decode(record.temp_full_prd_ret));
  logger->debug(" temp_half_prd_ret", pvt_decode(record.temp_half_prd_ret));
  logger->debug(" neg_half_prd", pvt_decode(record.neg_half_prd));
  logger->debug(" neg_bypass_prd", pvt_decode(record.neg_bypass_prd));
  logger->debug(" neg_full_prd_ret", pvt_decode(record.neg_full_prd_ret));
  logger->debug(" neg_half_prd_ret", pvt_decode(record.neg_half_prd_ret));
  logger->debug(" neg_half_en", record.neg_half_en);
  logger->debug(" neg_bypass_en", record.neg_bypass_en);
  logger->debug(" fake_pvt", record.fake_pvt);
  logger->debug(" no_recov", record.no_recov);
  logger->debug(" volt_per_upd", record.volt_per_upd);
  logger->debug("SBP Thermal Data ends :");
  return ZT_SUCCESS;
}

zt_status_code Device::sbp_set_thermal_thres(ZelIOPtr target, const sbp_thermal_thresholds& record) {
  // The record has to be in place before the request goes out, because the request carries only
  // its address. The whole structure is sent, so the caller must have filled every field.
  target->buf_write(zeldevice::THERM_THRES_ADDR, reinterpret_cast<const uint8_t*>(&record), sizeof record, no_context);
  auto req = command(zeldevice::CMD_ID_THROT_SET, zeldevice::SBP_SET_THERM_THRES, zeldevice::SBP_QID);
  zeldevice::hif_put<req_field::COMMAND_ARG, uint64_t>(req, zeldevice::THERM_THRES_ADDR);
  hif_rsp_t rsp;
  ZEL_COMMAND_EXCHANGE(target, zeldevice::SBP_QID, req, rsp, "HIF Push not successful for SBP_SET_THERM_THRES req, status:",
                       "HIF Pop not successful, no resp for SBP_SET_THERM_THRES status:");
  if (status_word(rsp) != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("SBP ERROR response for SBP_SET_THERM_THRES, status:", status_word(rsp));
    return static_cast<zt_status_code>(1);
  }
  logger->info("SBP_SET_THERM_THRES success");
  return ZT_SUCCESS;
}

// Works as read, modify, write and read again, always through io. Any failing step is logged with
// its own status and returned as 1, so callers cannot tell a refusal from a failed exchange.
zt_status_code Device::set_thermal_thresholds() {
  const auto option = configuration().thermal_threshold;
  logger->debug("thermal threshold option selected from config: ", static_cast<uint32_t>(option));
  sbp_thermal_thresholds record;
  // Read first so that fields not set below, such as skip_pvt, num_avg_samples and volt_per_upd,
  // go back with the values the SBP reported.
  if (const auto status = sbp_get_thermal_thres(io, record); status != ZT_SUCCESS) {
    logger->error("cannot get SBP Thermal Data, status:", to_cstring(status));
    return static_cast<zt_status_code>(1);
  }
  // Any other option ends here with success, but only after the read above, so an SBP that does
  // not answer is reported even when nothing was to be changed.
  if (option != conf_mgmnt::proxy::THERMAL_THRESHOLD_COMMERCIAL &&
      option != conf_mgmnt::proxy::THERMAL_THRESHOLD_INDUSTRIAL) {
    logger->debug("thermal throttling thresholds in SBP are unchanged.");
    return ZT_SUCCESS;
  }
  // Commercial values, replaced below for industrial. In both sets the full_ret value lies under
  // the half value, 73 against 85 and 95 against 105, which leaves a gap so that a temperature
  // hovering at one limit does not meet both.
  float half = 85, fail_safe = 90, full_ret = 73;
  if (option == conf_mgmnt::proxy::THERMAL_THRESHOLD_INDUSTRIAL) {
    logger->debug("industrial mode");
    half = 105;
    fail_safe = 120;
    full_ret = 95;
  }
  record.temp_half_prd = pvt_encode(half);
  record.temp_fail_safe = pvt_encode(fail_safe);
  record.temp_full_prd_ret = pvt_encode(full_ret);
  record.temp_half_prd_ret = pvt_encode(half);
  // The cold-side values are the same for both options. Each return value lies above its
  // counterpart: 5 against 0 and -20 against -40. The neg_half_en and neg_bypass_en switches are
  // not changed and keep what was read.
  record.neg_half_prd = pvt_encode(0);
  record.neg_bypass_prd = pvt_encode(-40);
  record.neg_full_prd_ret = pvt_encode(5);
  record.neg_half_prd_ret = pvt_encode(-20);
  if (const auto status = sbp_set_thermal_thres(io, record); status != ZT_SUCCESS) {
    logger->error("cannot set SBP Thermal Data, status:", to_cstring(status));
    return static_cast<zt_status_code>(1);
  }
  // Asks the SBP again so that the debug log shows the thresholds after the change. A failure here
  // fails the call even though the set was already accepted.
  if (const auto status = sbp_get_thermal_thres(io, record); status != ZT_SUCCESS) {
    logger->error("cannot get SBP Thermal Data, status:", to_cstring(status));
    return static_cast<zt_status_code>(1);
  }
  return ZT_SUCCESS;
}

// A status word other than 0 is reported to the caller as 1: a chip that
// refused the active state is not "done".
zt_status_code Device::enter_power_state(ZelIOPtr target) {
  // Clocks read before or during the change are not kept.
  struct EpochBump {
    std::atomic<uint64_t>& epoch;
    // The epoch moves once on entry and once on exit, for example from 4 to 5 while the command
    // runs and to 6 afterwards, so a value noted before or during the change no longer matches
    // when it is over.
    explicit EpochBump(std::atomic<uint64_t>& e) : epoch(e) { epoch.fetch_add(1); }
    // Being a destructor, this also runs on the early returns, including those hidden in
    // ZEL_COMMAND_EXCHANGE.
    ~EpochBump() { epoch.fetch_add(1); }
  } bump(power_epoch);
  auto req = command(zeldevice::CMD_ID_SBP, zeldevice::SBP_ENTER_POWER_STATE, zeldevice::SBP_QID);
  zeldevice::hif_put<req_field::COMMAND_ARG, uint32_t>(req, zeldevice::SBP_POWER_STATE_ACTIVE);
  hif_rsp_t rsp;
  ZEL_COMMAND_EXCHANGE(target, zeldevice::SBP_QID, req, rsp,
                       "HIF Push not successful for SBP_ENTER_POWER_STATE req, status:",
                       "HIF Pop not successful, no resp for SBP_ENTER_POWER_STATE, status:");
  if (status_word(rsp) != 0) {
    logger->error("could not set chip to full PRD, status:", status_word(rsp));
    return static_cast<zt_status_code>(1);
  }
  logger->trace("power_state:", reply_word<rsp_field::COMMAND_DATA>(rsp));
  logger->info(name, "Chip in active high power state");
  return ZT_SUCCESS;
}

// Tells a refusal from a failed exchange. If processor 3 is refused, 4 to 13 are still configured
// and the call then fails; if the exchange for 3 fails, the loop stops and 4 to 13 are not tried.
// Both end as ZT_INVALID_VALUE, and processors already configured are not rolled back.
zt_status_code Device::set_log_contexts() {
  logger->info("ddr limit in log_ctx:", kLogLimit);
  bool negative = false;
  for (uint32_t proc = 0; proc < kLogProcCount; ++proc) {
    const auto status = set_log_context(proc, kLogLimit);
    if (status == static_cast<zt_status_code>(1)) {
      // Refused by the SBP: the other processors are still configured.
      negative = true;
      continue;
    }
    if (status != ZT_SUCCESS) {
      logger->info(" Setting log_ctx failed");
      return ZT_INVALID_VALUE;
    }
  }
  if (negative) {
    logger->info(" Setting log_ctx failed");
    return ZT_INVALID_VALUE;
  }
  return ZT_SUCCESS;
}

// 1 for a negative answer, which set_log_contexts passes over.
zt_status_code Device::set_log_context(uint32_t proc_id, uint32_t limit) {
  // The spacing is kLogLimit and not the limit argument, so a limit above kLogLimit would reach
  // into the next processor's area. For proc_id 2 the base is 0x80800000.
  const uint64_t base = kLogDdrBase + static_cast<uint64_t>(proc_id) * kLogLimit;
  // For proc_id 2 this gives 0x127FF780, two records past the base.
  const uint64_t address = kLogContextBase + 64ull * proc_id;
  logger->info("In set log context phase for proc:", proc_id);
  logger->info("ddr log limit:", limit);
  logger->info("proc_id:", proc_id, ", ddr_base address:", fmt::format("0x{:x}", base));
  logger->info("ctx address:", fmt::format("0x{:x}", address));

  // LOG_CFG_SIZE must be at least 44, since the last field patched below ends at byte 44.
  uint8_t record[req_field::LOG_CFG_SIZE] = {};
  // Starts from the record on the device so that the bytes not patched below, such as 0 to 7 and
  // 16 to 19, are sent as they were found.
  io->buf_read(address, record, sizeof record, no_context);
  const uint32_t zero = 0;
  // The limit is sent in units of 64 bytes: 0x400000 becomes 0x10000. A limit that is not a
  // multiple of 64 is rounded down.
  const uint32_t units = limit / 64;
  const uint32_t level = log_level_code(configuration().fw_live_logging.ddr_log_level);
  // The fields are copied bytewise to fixed offsets, which avoids unaligned stores into the byte
  // array. The offsets are part of the layout sent to the firmware and must not shift.
  std::memcpy(record + 8, &base, 8);
  std::memcpy(record + 20, &zero, 4);
  std::memcpy(record + 28, &units, 4);
  std::memcpy(record + 36, &level, 4);
  std::memcpy(record + 40, &proc_id, 4);

  // Adding proc_id gives each processor's request its own command id, from CMD_ID_PING up to
  // CMD_ID_PING + 13. The qid field is 0, although the request is sent on the SBP queue.
  auto req = command(zeldevice::CMD_ID_PING + proc_id, zeldevice::SBP_SET_LOG_CFG, 0);
  // The patched record travels inside the request itself; this function does not write it back to
  // the address it was read from.
  std::memcpy(reinterpret_cast<uint8_t*>(&req) + req_field::LOG_CFG, record, sizeof record);
  hif_rsp_t rsp;
  ZEL_COMMAND_EXCHANGE(io, zeldevice::SBP_QID, req, rsp, "HIF Push not successful for SBP_SET_LOG_CFG req, status:",
                       "HIF Pop not successful, no resp for SBP_SET_LOG_CFG, status:");
  if (status_word(rsp) == zeldevice::HIF_RSP_POSITIVE) {
    logger->info("[HIF_RSP] Received positive response for log context request");
    return ZT_SUCCESS;
  }
  logger->error("[HIF_RSP] Received negative response for log context request:", status_word(rsp));
  return static_cast<zt_status_code>(1);
}

// Unlike the SBP thresholds, these values come back inside the answer, so no buffer read follows.
// The record is filled only after a positive status.
zt_status_code Device::get_mcp_throttle(ZelIOPtr target, mcp_throttle_record& record) {
  const auto req = command(zeldevice::CMD_ID_THROT_GET, zeldevice::MCP_INFER_GET_THROT, zeldevice::MCP0_INF_QID);
  hif_rsp_t rsp;
  ZEL_COMMAND_EXCHANGE(target, zeldevice::MCP0_INF_QID, req, rsp,
                       "HIF Push not successful for MCP_INFER_GET_THROT req, status:",
                       "HIF Pop not successful,No resp for MCP_INFER_GET_THROT status:");
  if (status_word(rsp) != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("MCP ERROR response for MCP_INFER_GET_THROT, status:", status_word(rsp));
    return static_cast<zt_status_code>(1);
  }
  logger->info("MCP_INFER_GET_THROT success");
  record.status = status_word(rsp);
  // The words from 20 to 40 have the same order as those set_mcp_throttle sends from 16 to 36,
  // each 4 bytes further on. A change to one layout needs a matching look at the other.
  record.enable = reply_word<20>(rsp);
  record.delay = reply_word<24>(rsp);
  record.temp = reply_word<28>(rsp);
  record.temp_ret = reply_word<32>(rsp);
  record.temp_low = reply_word<36>(rsp);
  record.temp_low_ret = reply_word<40>(rsp);
  logger->debug("MCP Thermal Data Starts :");
  logger->debug(" status", record.status);
  logger->debug(" enable", record.enable);
  logger->debug(" delay", record.delay);
  logger->debug(" temp", pvt_decode(record.temp));
  logger->debug(" temp_ret", pvt_decode(record.temp_ret));
  logger->debug(" temp_low", pvt_decode(record.temp_low));
  logger->debug(" temp_low_ret", pvt_decode(record.temp_low_ret));
  logger->debug("MCP Thermal Data ends :");
  return ZT_SUCCESS;
}

// Sends the mcp_throt_* members as they are at the time of the call, so they must be set
// beforehand.
zt_status_code Device::set_mcp_throttle(ZelIOPtr target) {
  logger->trace("entry to set_mcp_throttle function");
  logger->debug("mcp_throt_temp", mcp_throt_temp, "mcp_throt_ret_temp", mcp_throt_ret_temp, "mcp_throt_low_temp",
                mcp_throt_low_temp, "mcp_throt_low_ret_temp", mcp_throt_low_ret_temp, "mcp_throt_delay",
                mcp_throt_delay, "mcp_throt_enable", mcp_throt_enable);
  auto req = command(zeldevice::CMD_ID_THROT_SET, zeldevice::MCP_INFER_SET_THROT, zeldevice::MCP0_INF_QID);
  zeldevice::hif_put<16, uint32_t>(req, mcp_throt_enable);
  zeldevice::hif_put<20, uint32_t>(req, mcp_throt_delay);
  // The four temperatures are encoded here, whereas enable and delay go out as plain numbers.
  zeldevice::hif_put<24, uint32_t>(req, pvt_encode(mcp_throt_temp));
  zeldevice::hif_put<28, uint32_t>(req, pvt_encode(mcp_throt_ret_temp));
  zeldevice::hif_put<32, uint32_t>(req, pvt_encode(mcp_throt_low_temp));
  zeldevice::hif_put<36, uint32_t>(req, pvt_encode(mcp_throt_low_ret_temp));
  hif_rsp_t rsp;
  ZEL_COMMAND_EXCHANGE(target, zeldevice::MCP0_INF_QID, req, rsp,
                       "HIF Push not successful for MCP_INFER_SET_THROT req, status:",
                       "mcp didn't Respond for MCP_INFER_SET_THROT, status:");
  // A refusal is returned as ZT_HIF_POP_FAILED, not as the 1 used by most commands here, so the
  // caller cannot tell it from an exchange that returned that same status.
  if (status_word(rsp) != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("received negative response for MCP_INFER_SET_THROT:", status_word(rsp));
    return ZT_HIF_POP_FAILED;
  }
  logger->debug("received positive response for MCP_INFER_SET_THROT");
  return ZT_SUCCESS;
}

// The on/off switch goes in the first argument and the idle time in the second. The idle time is
// sent even when feature_on is false.
zt_status_code Device::set_chip_idle_time(ZelIOPtr target, uint32_t idle_time, bool feature_on) {
  logger->info("push_req_queue cmd_id", fmt::format("0x{:x}", zeldevice::CMD_ID_DYN_PWR_STATE));
  auto req = command(zeldevice::CMD_ID_DYN_PWR_STATE, zeldevice::MCP_DYN_PWR_STATE, 0);
  zeldevice::hif_put<req_field::COMMAND_ARG, uint32_t>(req, feature_on ? 1u : 0u);
  zeldevice::hif_put<req_field::COMMAND_ARG2, uint32_t>(req, idle_time);
  hif_rsp_t rsp;
  // The exchange is spelled out instead of using the macro, because the answer's command id is
  // logged between the push check and the pop check.
  bool written = false;
  const auto status = exchange_direct(target, zeldevice::MCP0_INF_QID, req, rsp, true, written);
  // written separates the two halves: false means the request never reached the queue, so there is
  // no answer to look at.
  if (!written) {
    logger->error("HIF Push not successful for MCP_DYN_PWR_STATE req, status:", to_cstring(status));
    return status;
  }
  logger->info("pop_rsp_queue cmd_id: ", fmt::format("0x{:x}", rsp.cmd_id));
  if (status != ZT_SUCCESS) {
    logger->error("HIF Pop not successful, no resp for MCP0_INF_QID, status:", to_cstring(status));
    return status;
  }
  // A refusal has its own code, so callers can tell it from the 1 that other commands return.
  if (status_word(rsp) != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("could not set chip idle time, status:", status_word(rsp));
    return kIdleTimeRefused;
  }
  logger->info("chip set to idle time: ", idle_time);
  return ZT_SUCCESS;
}

// The ping travels as the fault injection sends it: without waiting, its
// answer is left to whoever drains queue 6. A negative answer is 1.
zt_status_code Device::ping_mcp(ZelIOPtr target, bool wait_for_reply) {
  const auto req = command(zeldevice::CMD_ID_PING, zeldevice::PING_MCP_REQ, zeldevice::MCP0_INF_QID);
  hif_rsp_t rsp;
  bool written = false;
  const auto status = exchange_direct(std::move(target), zeldevice::MCP0_INF_QID, req, rsp, wait_for_reply, written);
  if (!written) return status;
  // Without waiting, success means only that the ping was written to the queue; it says nothing
  // about whether the MCP is alive.
  if (!wait_for_reply) return ZT_SUCCESS;
  if (status != ZT_SUCCESS) {
    logger->error("mcp didn't Respond for PING, status:", to_cstring(status));
    return status;
  }
  // The ping is judged by the header status, not by the command status word that the other
  // commands read through status_word.
  if (rsp.status == zeldevice::HIF_RSP_HEADER_POSITIVE) {
    logger->info("[HIF_RSP] Received positive response for PING_MCP_REQ");
    return ZT_SUCCESS;
  }
  logger->error("[HIF_RSP] Received negative response for PING_MCP_REQ:", fmt::format("{:x}", rsp.status));
  return static_cast<zt_status_code>(1);
}

// Reads through io, while the functions that change these registers use the target they are given.
void Device::print_dynamic_features() {
  uint32_t sbp = 0;
  uint32_t mcp = 0;
  io->reg_read(kSbpFeatureReg, sbp, no_context);
  io->reg_read(kMcpFeatureReg, mcp, no_context);
  // The index in the table is the bit number, so entries must stay in bit order. With 0x25 in the
  // register, entries 0, 2 and 5 print 1 and the rest print 0.
  static constexpr const char* kSbpBits[] = {"SOFT_RESET Enabled :",     "AUTO_RST_EN Enabled :",
                                             "THERM_THROT_EN Enabled :", "AUTH_EN Enabled :",
                                             "FAKE_PVT_EN Enabled :",    "NEG_THROT_HALF_EN Enabled :",
                                             "NEG_THROT_BYP_EN Enabled :"};
  static constexpr const char* kMcpBits[] = {"MCP_REPLAY_EN Enabled :", "MCP_THROT_EN Enabled :",
                                             "MCP_DDR_DFS_EN Enabled :", "MCP_DYN_PWR_STATE_EN Enabled :"};
  logger->debug("Dynamic Features Starts ");
  logger->debug("SBP : ");
  for (uint32_t bit = 0; bit < std::size(kSbpBits); ++bit) logger->debug(kSbpBits[bit], (sbp >> bit) & 1);
  logger->debug("MCP : ");
  for (uint32_t bit = 0; bit < std::size(kMcpBits); ++bit) logger->debug(kMcpBits[bit], (mcp >> bit) & 1);
  logger->debug("Dynamic Features Ends  ");
}

// Overwrites both registers without merging the old contents, so a feature enabled earlier but
// absent from the constants, such as AUTH_EN or MCP_DDR_DFS_EN, is switched off. The log shows the
// state before and after.
zt_status_code Device::set_dynamic_features(ZelIOPtr target) {
  print_dynamic_features();
  logger->info("Setting up dynamic Features SBP:", fmt::format("0x{:x}", kSbpFeatures), ", MCP: ",
               fmt::format("0x{:x}", kMcpFeatures));
  target->reg_write(kSbpFeatureReg, kSbpFeatures, no_context);
  target->reg_write(kMcpFeatureReg, kMcpFeatures, no_context);
  print_dynamic_features();
  return ZT_SUCCESS;
}

zt_status_code Device::reset_mcp_dynamic_features(ZelIOPtr target) {
  uint32_t value = 0;
  if (const auto status = target->reg_read(kMcpFeatureReg, value, no_context); status != ZT_SUCCESS) {
    logger->error("read from MCP register failed with: ", to_cstring(status));
    return status;
  }
  // This is the value before masking; the result appears in the print_dynamic_features output
  // below.
  logger->info("reset dynamic Features MCP: ", fmt::format("0x{:x}", value));
  // Only clears bits and never sets any: 0xF becomes 0x3, dropping MCP_DDR_DFS_EN and
  // MCP_DYN_PWR_STATE_EN, while 0x1 stays 0x1. Writing kMcpFeatures instead would turn on features
  // that were off.
  if (const auto status = target->reg_write(kMcpFeatureReg, value & 3u, no_context); status != ZT_SUCCESS) {
    logger->error("write to MCP register failed with: ", to_cstring(status));
    return status;
  }
  print_dynamic_features();
  return ZT_SUCCESS;
}

#undef ZEL_COMMAND_EXCHANGE

}  // namespace tvx::wox::proxy::device_manager
