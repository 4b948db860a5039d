/*
 * Turns the frame's answers into firmware log messages in device memory, and writes out the text
 * those messages refer to. install() hooks into a FirmwareFrame: the log-context request goes to
 * configure(), which builds a processor's two rings, and each answer made goes to answered(),
 * which picks the processor, level and line. Both end in write(), which drops the message of a
 * processor with no rings yet, so a context has to be set first. The per-processor rings are
 * shared between threads and guarded by mutex_.
 */
#include "FirmwareLog.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace tvx::wox::emulator {

namespace {

constexpr uint64_t kCtxBase = FwLogWriter::kCtxBase;
constexpr uint32_t kSbp = 13;
constexpr uint32_t kMcp0 = 0;
constexpr uint32_t kNnp0 = 2;
// The SBP's answer to a log context it cannot set.
constexpr uint32_t kRefused = 0xBAD00531;
// Where the host's 44-byte record sits in the request.
constexpr size_t kRecord = 16;
constexpr size_t kRecordSize = 44;

// The lines of this build that log, with the lines file of their processor kind.
struct Line {
  const char* lines_file;
  uint32_t file_index;
  uint16_t line;
  const char* format;
};
// Header: level, build commit, message number, processor id; then four values.
constexpr Line kAnswered{"sbp_lines.txt", 0x51, 88,
                         " [{}][{:x}][#{}][p{}] sbp: answered request type {} cmd_id {} on queue {} status {}"};
constexpr Line kContextSet{"sbp_lines.txt", 0x51, 131,
                           " [{}][{:x}][#{}][p{}] sbp: log context of processor {} set, ddr ring {} of {} messages, "
                           "level {}"};
constexpr Line kMcpAnswered{"mcp0_lines.txt", 0x11, 214,
                            " [{}][{:x}][#{}][p{}] mcp0: answered request type {} cmd_id {} on queue {} status {}"};
constexpr Line kNnpRan{"nnp0_lines.txt", 0x31, 57,
                       " [{}][{:x}][#{}][p{}] nnp0: ran inference cmd_id {} of model slot {} buffer set {} loops {}"};
// The lines files are generated from this table, so a line missing here can be logged but gets no
// text on the host.
constexpr Line kLines[] = {kAnswered, kContextSet, kMcpAnswered, kNnpRan};
// Every processor kind's lines file, also those whose processors log nothing here.
constexpr const char* kLinesFiles[] = {"mcp0_lines.txt", "mcp1_lines.txt", "nnp0_lines.txt",
                                       "vpu0_lines.txt", "rwcp_lines.txt", "sbp_lines.txt"};

// A negative status_offset marks a type whose answer carries its result in the header status byte
// alone; otherwise the word at that offset is compared with the type's own positive value.
bool positive(const FwRequest& req, const FwResponse& rsp) {
  const auto* route = fw::route_of(req.type);
  if (route == nullptr) return false;
  if (route->status_offset < 0) return rsp.status == fw::HEADER_POSITIVE;
  return rsp.get<uint32_t>(static_cast<size_t>(route->status_offset)) == route->positive;
}

uint32_t status_of(const FwRequest& req, const FwResponse& rsp) {
  const auto* route = fw::route_of(req.type);
  if (route == nullptr || route->status_offset < 0) return rsp.status;
  return rsp.get<uint32_t>(static_cast<size_t>(route->status_offset));
}

}  // namespace

FirmwareLog::FirmwareLog(std::shared_ptr<Zel2Chip> chip) : chip_(std::move(chip)) {}

// Both callbacks keep a bare `this`, so the log must outlive the frame's use of them. The observer
// sees an answer before a knob acts, so a dropped one is logged too.
void FirmwareLog::install(FirmwareFrame& frame) {
  frame.set_handler(fw::SBP_SET_LOG_CFG, [this](Zel2Chip&, uint32_t, const FwRequest& req, FwResponse& rsp) {
    return configure(req, rsp);
  });
  frame.set_observer([this](uint32_t qid, const FwRequest& req, const FwResponse& rsp) { answered(qid, req, rsp); });
}

uint32_t FirmwareLog::written(uint32_t proc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proc < kProcessors ? rings_[proc].written : 0;
}

bool FirmwareLog::configure(const FwRequest& req, FwResponse& rsp) {
  const uint32_t proc = req.get<uint32_t>(kRecord + 40);
  const uint64_t ddr_base = req.get<uint64_t>(kRecord + 8);
  const uint32_t ddr_limit = req.get<uint32_t>(kRecord + 28);
  const uint32_t level = req.get<uint32_t>(kRecord + 36);
  // The ring writer takes a 32-bit start address, hence the bound on the base. Returning true
  // still sends the answer, now with the refusing status.
  if (proc >= kProcessors || ddr_limit == 0 || ddr_base > 0xFFFFFFFFull) {
    rsp.put<uint32_t>(fw::rsp::COMMAND_STATUS, kRefused);
    return true;
  }
  // The context takes the host's record; the rings start empty.
  uint8_t record[kRecordSize];
  std::memcpy(record, reinterpret_cast<const uint8_t*>(&req) + kRecord, sizeof record);
  // Must come before the writers are built: each one reads the context back and changes only its
  // own fields, so the level at offset 36 survives from this record.
  chip_->poke_memory(kCtxBase + 64ull * proc, record, sizeof record);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Rings& rings = rings_[proc];
    // Processor 13, for example, gets 0x127F0000 + 13 * 0x1000 = 0x127FD000.
    rings.l2 = std::make_unique<FwLogWriter>(*chip_, proc, false, FwLogWriter::kL2Base + kL2PerProc * proc, kL2Limit);
    rings.ddr = std::make_unique<FwLogWriter>(*chip_, proc, true, static_cast<uint32_t>(ddr_base), ddr_limit);
    rings.ddr_level = level;
    rings.written = 0;
  }
  // Outside the block above because write() takes mutex_ itself and the mutex is not recursive.
  // The message goes to the SBP's rings, whichever processor was configured; when that is the SBP
  // itself, it is message 0 of the new rings.
  write(kSbp, kInfo, kContextSet.file_index, kContextSet.line, {proc, ddr_base, ddr_limit, level});
  return true;
}

void FirmwareLog::answered(uint32_t qid, const FwRequest& req, const FwResponse& rsp) {
  if (req.type == fw::SBP_SET_LOG_CFG) return;  // logged as the context it set
  const uint8_t level = positive(req, rsp) ? kInfo : kError;
  const std::array<uint64_t, 4> values{req.type, req.cmd_id, qid, status_of(req, rsp)};
  if (qid == fw::SBP_QUEUE) write(kSbp, level, kAnswered.file_index, kAnswered.line, values);
  if (qid == fw::MCP_QUEUE) write(kMcp0, level, kMcpAnswered.file_index, kMcpAnswered.line, values);
  if (req.type == fw::INFER)
    write(kNnp0, level, kNnpRan.file_index, kNnpRan.line,
          {req.cmd_id, req.get<uint32_t>(fw::req::MODEL_IDX), req.get<uint32_t>(fw::req::IOS_IDX),
           req.get<uint32_t>(fw::req::NUM_LOOPS)});
}

void FirmwareLog::write(uint32_t proc, uint8_t level, uint32_t file_index, uint16_t line,
                        const std::array<uint64_t, 4>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  Rings& rings = rings_[proc];
  if (!rings.l2) return;  // its context is not set: the processor does not log yet
  FwLogMessage m;
  m.byte0 = level;
  m.file_index = file_index;
  m.line_index = line;
  // Numbers count what the processor logged, not what reached DDR, so the DDR ring shows gaps
  // where messages were filtered out.
  m.word16 = rings.written++;
  m.word8 = proc;
  m.git_commit = kBuildCommit;
  m.values = values;
  rings.l2->write(m);
  // With a configured level of 3, an error (3) reaches the DDR ring while an info (5) stays in L2
  // only.
  if (level <= rings.ddr_level) rings.ddr->write(m);
}

void FirmwareLog::write_log_information(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream commit(dir / "GIT_COMMIT");
  commit << fmt::format("commit {:x}\n", kBuildCommit);
  if (!commit.flush()) throw std::runtime_error("cannot write " + (dir / "GIT_COMMIT").string());
  for (const char* name : kLinesFiles) {
    std::ofstream out(dir / name);
    // Gives, for instance, "51 88 [{}]...": file index in hex, line in decimal, then the format,
    // whose leading space is the separator. The format is passed as an argument, so its braces
    // stay literal.
    for (const auto& l : kLines)
      if (std::string_view(l.lines_file) == name) out << fmt::format("{:x} {}{}\n", l.file_index, l.line, l.format);
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!out.flush()) throw std::runtime_error("cannot write " + (dir / name).string());
  }
}

}  // namespace tvx::wox::emulator
