/*
 * Turns the binary messages of one firmware ring into text lines in a file. execute() loads the
 * commit and the lines table, opens the output, drains what the ring already holds and then polls
 * for more. Each round reads the context for the write position, works out a slot address and
 * passes it to emit(), which decodes through process_msg() and writes. The drain and the polling
 * share one running message count, which process_msg() advances, so polling resumes where the
 * drain ended.
 */
#include "fw_log/FwLogReadRequest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fw_log/SafeFiles.hpp"
#include "io/ZelioTiming.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::runner {

using namespace fw_log;

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("FwLogReadRequest");

constexpr unsigned kLogFileMode = 0644;

// The pause of a poll that found nothing: 100 microseconds after a message,
// doubled with every further empty poll up to 10 milliseconds. An idle ring
// then costs a few polls a second instead of ten thousand (two idle readers
// took an eighth of a core), and a ring that fills again is followed at the
// short pause from its next message on.
class IdleBackoff {
 public:
  static constexpr long kFirstNs = 100'000;
  static constexpr long kLongestNs = 10'000'000;

  // Sleeps the current pause and doubles it for the next call: 0.1, 0.2, 0.4 ms and so on to 6.4,
  // then 10 ms. A signal does not cut the pause short, as the loop sleeps on for the time that
  // remains.
  void sleep() {
    timespec request{0, next_ns_};
    timespec remain{};
    while (zeldevice::io::zelio_clock().nanosleep(&request, &remain) != 0 && errno == EINTR) request = remain;
    next_ns_ = std::min(next_ns_ * 2, kLongestNs);
  }
  void reset() { next_ns_ = kFirstNs; }

 private:
  long next_ns_ = kFirstNs;
};

// The ring's slot 0: the next write slot is message number count.
uint32_t ring_start(uint32_t base, uint32_t count, uint32_t limit) { return base - kMsgSize * (count % limit); }

// Maps a running message number to its slot: in a ring of 16, message 35 is in slot 3, 0xC0 bytes
// past start. The limit must not be zero, which execute() checks first.
uint32_t slot_address(uint32_t start, uint32_t message, uint32_t limit) {
  return start + kMsgSize * (message % limit);
}

struct Ring {
  uint32_t base, count, limit;
};

Ring select(const LogCtx& c, bool ddr) {
  return ddr ? Ring{c.ddr_base, c.ddr_cnt, c.ddr_limit} : Ring{c.l2_base, c.l2_cnt, c.l2_limit};
}

}  // namespace

FwLogReadRequest::FwLogReadRequest(std::shared_ptr<zeldevice::IZelIO> io, uint32_t proc_id, std::string info_dir,
                                   bool ddr, std::string out_dir)
    : io_(std::move(io)), proc_id_(proc_id), ddr_(ddr), info_dir_(std::move(info_dir)), out_dir_(std::move(out_dir)) {}

std::string FwLogReadRequest::output_name(uint32_t id) {
  static const char* const names[kProcCount] = {"mcp0_log", "mcp1_log", "nnp0_log", "nnp1_log", "nnp2_log",
                                                "nnp3_log", "nnp4_log", "nnp5_log", "nnp6_log", "nnp7_log",
                                                "vpu0_log", "vpu1_log", "rwcp_log", "sbp_log"};
  return id < kProcCount ? names[id] : "";
}

// Ids 2 to 9 share one table, as do 10 and 11. The empty result is what makes execute() refuse an
// id.
std::string FwLogReadRequest::lines_file(uint32_t id) {
  if (id == 0) return "/mcp0_lines.txt";
  if (id == 1) return "/mcp1_lines.txt";
  if (id >= 2 && id <= 9) return "/nnp0_lines.txt";
  if (id == 10 || id == 11) return "/vpu0_lines.txt";
  if (id == 12) return "/rwcp_lines.txt";
  if (id == 13) return "/sbp_lines.txt";
  return "";
}

// out_dir_ is used as a plain prefix, so it must end in a slash: "./fw_log/D/" with id 3 and DDR
// gives "./fw_log/D/nnp1_log_ddr.txt".
std::string FwLogReadRequest::output_path() const {
  return (out_dir_.empty() ? std::string("fw_log/") : out_dir_) + output_name(proc_id_) + (ddr_ ? "_ddr.txt" : ".txt");
}

// Expects one word and then a hex number: "commit 1a2b" gives 0x1a2b. A number wider than 64 bits
// fails to parse and gives 0.
uint64_t FwLogReadRequest::read_commit(const std::string& path, bool& opened) {
  std::ifstream in(path);
  opened = static_cast<bool>(in);
  std::string word;
  uint64_t commit = 0;
  if (!(in >> word >> std::hex >> commit)) commit = 0;  // unreadable: commit 0
  return commit;
}

std::vector<FwLogReadRequest::LineEntry> FwLogReadRequest::read_lines(const std::string& path, bool& opened) {
  std::vector<LineEntry> lines;
  std::ifstream in(path);
  opened = static_cast<bool>(in);
  for (std::string text; std::getline(in, text);) {
    std::istringstream row(text);
    unsigned long long file_index = 0;
    long long line_index = 0;
    // A blank or malformed row ends the table; the rows before it are kept.
    if (!(row >> std::hex >> file_index)) break;
    if (!(row >> std::dec >> line_index)) break;
    // The rest of the row is the format, with its leading space: "1f 42 text" gives 0x1f, 42 and "
    // text". tellg() is -1 when the row ends right after the number, and the format is then empty.
    const auto at = row.tellg();
    std::string format = at < 0 ? std::string() : text.substr(static_cast<size_t>(at));
    lines.push_back({static_cast<uint32_t>(file_index), static_cast<uint32_t>(line_index), std::move(format)});
  }
  return lines;
}

// The last four placeholders belong to values[0..3], which are rendered to text here. With eight
// placeholders, the first four keep their own specs and take byte0, git_commit, word16 and word8
// in that order.
std::string FwLogReadRequest::decode(const std::string& format, const FwLogMsg& msg) {
  auto raw = [&] {
    return fmt::format("{} {:#x} {:#x} {:#x} {:#x}", format, msg.values[0], msg.values[1], msg.values[2],
                       msg.values[3]);
  };
  // Placeholders: from a '{' to the next '}', with no '{' inside.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '}') return raw();  // a '}' outside a placeholder
    if (format[i] != '{') continue;
    const size_t close = format.find('}', i + 1);
    // An escaped "{{" also ends here, since its second brace comes before any closing one.
    if (close == std::string::npos || format.find('{', i + 1) < close) return raw();
    spans.emplace_back(i, close);
    i = close;
  }
  const size_t n = spans.size();
  if (n < 4) return raw();

  std::string rebuilt;
  std::string rendered[4];
  size_t from = 0;
  for (size_t p = 0; p < n; ++p) {
    const auto [open, close] = spans[p];
    rebuilt.append(format, from, open - from);
    if (p < n - 4) {
      rebuilt.append(format, open, close - open + 1);
    } else {
      // The value is already text by the time it is inserted, so its numeric spec has to go; fmt
      // would reject it for a string.
      rebuilt += "{}";
      const size_t k = p - (n - 4);
      const std::string spec = format.substr(open, close - open + 1);
      // An 'f' in the spec means that the low 32 bits hold a float: 0x3F800000 prints as 1.0000.
      // Other values print in hex, 255 as 0xff.
      if (spec.find('f') != std::string::npos) {
        float f;
        const uint32_t low = static_cast<uint32_t>(msg.values[k]);
        std::memcpy(&f, &low, sizeof(f));
        rendered[k] = fmt::format("{:.4f}", f);
      } else {
        rendered[k] = fmt::format("{:#x}", msg.values[k]);
      }
    }
    from = close + 1;
  }
  rebuilt.append(format, from, std::string::npos);
  // The format comes from a file, so fmt checks it only at run time. More than eight placeholders,
  // for instance, run out of arguments and give the raw text.
  try {
    return fmt::format(fmt::runtime(rebuilt), static_cast<unsigned>(msg.byte0), msg.git_commit, msg.word16, msg.word8,
                       rendered[0], rendered[1], rendered[2], rendered[3]);
  } catch (const fmt::format_error&) {
    return raw();
  }
}

std::string FwLogReadRequest::process_msg(uint32_t address) {
  uint8_t raw[kMsgSize] = {};
  io_->buf_read(address, raw, kMsgSize, nullptr);
  const FwLogMsg msg = FwLogMsg::parse(raw);
  const LineEntry* match = nullptr;
  // File and line numbers mean something only within one firmware build, so the table is used only
  // when the commits agree.
  if (msg.git_commit == git_commit_file_) {
    // The search does not stop at a match, so the last of several equal entries wins.
    for (const auto& entry : lines_) {
      if (entry.file_index == msg.file_index && entry.line_index == msg.line_index) match = &entry;
    }
  }
  std::string text =
      match ? decode(match->format, msg)
            : fmt::format("ERROR message not matched \n input version file/ firmware may be out of sync \n file index "
                          "read= {:#x} \n line index ={:#x} git_commit_file={:#x} git_commit={:#x}",
                          msg.file_index, msg.line_index, git_commit_file_, msg.git_commit);
  // execute() relies on this count to move to the next slot. It moves for unmatched messages too,
  // or the reader would stay on one forever.
  ++l2_cnt_read_;
  if (ddr_) ++ddr_cnt_read_;
  return text;
}

bool FwLogReadRequest::read_ctx(LogCtx& ctx) {
  uint8_t raw[kCtxReadSize] = {};
  if (io_->buf_read(ctx_address(proc_id_), raw, kCtxReadSize, nullptr) != ZT_SUCCESS) return false;
  ctx = LogCtx::parse(raw);
  return true;
}

bool FwLogReadRequest::emit(int fd, uint32_t address) {
  std::string line = process_msg(address);
  line += '\n';
  return write_all(fd, line.data(), line.size());
}

zt_status_code FwLogReadRequest::execute(const std::function<bool()>& keep_going) {
  L->info("online mode");
  const std::string lines_name = lines_file(proc_id_);
  // This check comes before any use of the id in an address. The signed cast shows an id made from
  // -1 as -1.
  if (lines_name.empty()) {
    L->error(fmt::format("Invalid Proc_id {}", static_cast<int32_t>(proc_id_)));
    return ZT_INVALID_VALUE;
  }
  const std::string lines_path = info_dir_ + lines_name;
  L->info("File:", "\"" + lines_path + "\"");

  bool opened = false;
  const std::string commit_path = info_dir_ + "/GIT_COMMIT";
  git_commit_file_ = read_commit(commit_path, opened);
  if (!opened) L->error("Error opening file for reading! ", commit_path);
  // Missing input files do not end the run; with an empty table, messages come out as the "not
  // matched" text.
  lines_ = read_lines(lines_path, opened);
  if (!opened) L->error("Error opening file for reading! ", lines_path);

  L->info("Proc id is 0x%x", proc_id_);
  const std::string out_path = output_path();
  L->info("File:", out_path);
  const UniqueFd out = open_for_append(out_path, kLogFileMode);
  if (!out) {
    L->error("Error opening file for writing! ", out_path);
    return ZT_OPERATION_NOT_PERMITTED;
  }

  // A reference, not a copy: process_msg() advances this same counter inside emit().
  uint32_t& consumed = ddr_ ? ddr_cnt_read_ : l2_cnt_read_;
  LogCtx ctx;
  // If this read fails, the drain is skipped and the polling loop below starts from message 0,
  // catching up by its own overrun check.
  if (read_ctx(ctx)) {
    L->info(fmt::format("Ctx read ctx addr {:#x} base {:#x} cnt {}  limit {} proc_id {}", ctx_address(proc_id_),
                        ctx.l2_base, ctx.l2_cnt, ctx.l2_limit, ctx.proc_id));
    const Ring ring = select(ctx, ddr_);
    if (ddr_) L->info("ddr limit ", ring.limit);
    // Drain what the ring holds; a ring without a limit is empty until it has one.
    if (ring.limit != 0) {
      uint32_t outstanding = ring.count;
      // With count 20 and limit 16, messages 0 to 3 are already overwritten: consumed becomes 4
      // and 16 messages are left to read.
      if (ring.count > ring.limit) {
        consumed = ring.count - ring.limit;
        outstanding = ring.limit;
        L->info("LogBuffer OverFlowed ", ring.limit);
      } else {
        L->info("LogBuffer NOT OverFlowed ", ring.count);
      }
      // Slot 0 is worked back from the next write slot: with count 20 and limit 16 that is slot 4,
      // so start is base - 0x100.
      const uint32_t start = ring_start(ring.base, ring.count, ring.limit);
      L->info(fmt::format("Outstanding Stats {}_cnt_read {} outstanding_msg {} Base_adr {:#x}", ddr_ ? "ddr" : "l2",
                          consumed, outstanding, slot_address(start, consumed, ring.limit)));
      // A stop is honoured between messages: a full DDR ring holds 65536 of them.
      for (uint32_t i = 0; i < outstanding && running_.load() && (!keep_going || keep_going()); ++i) {
        const uint32_t address = slot_address(start, consumed, ring.limit);
        if (!emit(out.get(), address)) break;
        // emit() has already moved consumed on, so this reports that the next message is back in
        // slot 0.
        if (consumed % ring.limit == 0) {
          L->info(fmt::format("Flushing {}_read {} limit {} roll_over {} new_base {:#x} ", ddr_ ? "ddr" : "L2",
                              consumed, ring.limit, 0, slot_address(start, consumed, ring.limit)));
        }
      }
    }
  }

  // Go on from what was consumed: messages written during the drain follow.
  IdleBackoff idle;
  while (running_.load() && (!keep_going || keep_going())) {
    if (!read_ctx(ctx)) {
      idle.sleep();
      continue;
    }
    const Ring ring = select(ctx, ddr_);
    if (ring.limit == 0 || consumed >= ring.count) {
      idle.sleep();
      continue;
    }
    // With count 40, limit 16 and consumed 10, 30 messages are pending but only 16 still exist, so
    // reading jumps to message 24.
    if (ring.count - consumed > ring.limit) consumed = ring.count - ring.limit;  // overtaken: oldest kept
    const uint32_t start = ring_start(ring.base, ring.count, ring.limit);
    // A message whose write failed is already counted and is not tried again; the pause keeps a
    // failing output from spinning the loop.
    if (emit(out.get(), slot_address(start, consumed, ring.limit)))
      idle.reset();
    else
      idle.sleep();
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::runner
