/*
 * Plays the engine behind the stream registers: words pushed at a port gather into descriptors,
 * which then copy memory, run a command stream or merely report a packet id. Control passes from
 * collect to run to finish, either at once or, for a copy and whatever queues behind it, during a
 * later read of the ROB packet id register. No time passes by itself, so without those reads a
 * delayed copy stays unfinished and its bytes unmoved. The head, counter, processor-queue,
 * indirect and log registers have handlers of their own, set up in the constructor.
 */
#include "TseModel.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace {

// The engine's own reading of a descriptor, kept apart from the host layer's.
constexpr uint64_t STREAM_PORTS = 0x10030000;
constexpr uint64_t SECOND_PORTS = 0x10030400;
constexpr uint64_t READY = 0x10030640;
constexpr uint64_t ROB_PKT_ID = 0x10030FEC;
constexpr uint64_t DQ_POP_COUNT = 0x100321F4;
constexpr uint64_t DQ_DONE_COUNT = 0x100322F4;
constexpr uint64_t DQ_POP_PKT_ID = 0x100317A8;
constexpr uint64_t HEAD_WORD = 0x100325AC;
constexpr uint64_t CTRL = 0x100316AC;
constexpr uint64_t COUNTER_SELECT = 0x1003283C;
constexpr uint64_t COUNTER_WINDOW = 0x100328B8;
constexpr uint64_t PROC_PORTS = 0x10030440;
constexpr uint64_t PROC_PENDING = 0x10032438;
constexpr uint64_t INDIRECT_CMD = 0x10032848;
constexpr uint64_t INDIRECT_DATA = 0x1003284C;
constexpr uint64_t INDIRECT_STATUS = 0x10032850;
constexpr uint64_t LOG_CONTROL = 0x10031690;
constexpr uint64_t LOG_STATUS = 0x10031694;
// Works out to 0x407F00; the log handler compares the whole control word with it, so a word
// differing in one bit counts as a start.
constexpr uint32_t LOG_STOP = 64u << 16 | 127u << 8;
constexpr uint32_t LOG_IDLE = 1u << 8;
constexpr uint32_t LOG_BUSY = 1u;
constexpr uint64_t LOCAL_MEMORY = map::memory::NNP_LOCAL;
constexpr uint64_t LOCAL_MEMORY_SIZE = map::memory::NNP_LOCAL_SIZE;
// A command-stream descriptor: address at 18, byte count at 26.
constexpr uint8_t COMMAND_STREAM = 20;
constexpr size_t FINAL_DESC = 32;
// The host names an inference's areas in the base registers (low word, then
// high word): input is base 3, output base 5.
constexpr uint64_t INPUT_BASE = 0x10031BC8;
constexpr uint64_t OUTPUT_BASE = 0x10031BD8;
// Larger transfers would only exhaust the host running the model.
constexpr uint64_t MAX_TRANSFER = 64ull << 20;

// Zero means the type has no size of its own here, and collect then falls back to 32 bytes. The
// sizes are multiples of 4, so a packet always ends on a word boundary.
uint32_t size_of(uint8_t type) {
  switch (type) {
    case 2:
    case 3:
    case 9:
    case 30:
      return 64;
    case 4:
    case 5:
      return 96;
    case 8:
    case 10:
    case 14:
    case 20:
      return 32;
    default:
      return 0;
  }
}

// Copies the bytes out because descriptor fields sit at unaligned offsets, such as the packet id
// at 5. The caller must keep offset plus the field's size within the descriptor; nothing is
// checked here.
template <typename T>
T field(const std::vector<uint8_t>& desc, size_t offset) {
  T value;
  std::memcpy(&value, desc.data() + offset, sizeof value);
  return value;
}

}  // namespace

// The handlers capture this, so the model must stay at the same address for as long as the chip
// can call them.
TseModel::TseModel(EmulatedChip& chip) : chip_(chip) {
  chip_.poke(READY, 1);
  chip_.on_read(ROB_PKT_ID, ROB_PKT_ID + 4 * 63, [this](uint64_t addr, uint32_t value) {
    return on_rob_read(static_cast<uint32_t>((addr - ROB_PKT_ID) / 4), value);
  });
  chip_.on_write(STREAM_PORTS, STREAM_PORTS + 64 * 16 - 1, [this](uint64_t addr, uint32_t, uint32_t value) {
    collect(static_cast<uint32_t>((addr - STREAM_PORTS) / 16), value);
  });
  chip_.on_write(SECOND_PORTS, SECOND_PORTS + 4 * 16 - 1, [this](uint64_t addr, uint32_t, uint32_t value) {
    collect(64 + static_cast<uint32_t>((addr - SECOND_PORTS) / 16), value);
  });
  chip_.on_write(INDIRECT_CMD, [this](uint64_t, uint32_t, uint32_t value) {
    indirect_address_ = value & 0xFFFFFF;
    // The data register is sampled when the command is written, so the host has to store the data
    // before the command.
    indirect_data_ = chip_.peek(INDIRECT_DATA);
    chip_.poke(INDIRECT_STATUS, indirect_stuck_ ? 0 : 1);
  });
  chip_.on_write(LOG_CONTROL, [this](uint64_t, uint32_t, uint32_t value) {
    log_running_ = value != LOG_STOP;
    update_log_status();
  });
  chip_.on_read(HEAD_WORD, HEAD_WORD + 4 * 63, [this](uint64_t addr, uint32_t) {
    // One control register selects the word for all 64 streams, so the host sets the selector
    // before it reads a head word.
    const uint32_t selector = (chip_.peek(CTRL) >> 13) & 3;
    return heads_[(addr - HEAD_WORD) / 4][selector];
  });
  chip_.on_read(COUNTER_WINDOW, COUNTER_WINDOW + 4 * 11, [this](uint64_t addr, uint32_t) {
    const uint32_t ctx = (chip_.peek(COUNTER_SELECT) >> 16) & 7;
    return counters_[ctx][(addr - COUNTER_WINDOW) / 4];
  });
  chip_.on_read(PROC_PORTS, PROC_PORTS + 32 * 16 - 1, [this](uint64_t addr, uint32_t value) {
    const uint32_t q = static_cast<uint32_t>((addr - PROC_PORTS) / 16);
    auto& words = messages_[q];
    // An empty queue leaves the stored register value as the answer. A message with two payload
    // words takes four reads, and the fourth clears the queue's pending bit, unless another
    // message was queued behind it.
    if (words.empty()) return value;
    value = words.front();
    words.pop_front();
    if (words.empty()) chip_.poke(PROC_PENDING, chip_.peek(PROC_PENDING) & ~(1u << q));
    return value;
  });
  chip_.on_write(PROC_PORTS, PROC_PORTS + 32 * 16 - 1, [this](uint64_t addr, uint32_t, uint32_t value) {
    acks_[(addr - PROC_PORTS) / 16].push_back(value);
  });
  update_log_status();
}

// Messages for one queue are appended back to back without a boundary mark, so the reader has to
// know from the words themselves where one ends. Queue numbers wrap at 32.
void TseModel::queue_message(uint32_t q, uint32_t header, uint32_t second, const std::vector<uint32_t>& payload) {
  std::lock_guard lock(chip_.mutex());
  auto& words = messages_[q & 31];
  words.push_back(header);
  words.push_back(second);
  words.insert(words.end(), payload.begin(), payload.end());
  chip_.poke(PROC_PENDING, chip_.peek(PROC_PENDING) | 1u << (q & 31));
}

std::vector<uint32_t> TseModel::acknowledgements(uint32_t q) const {
  std::lock_guard lock(chip_.mutex());
  return acks_[q & 31];
}

void TseModel::set_head(uint32_t stream, const std::array<uint32_t, 4>& words) {
  std::lock_guard lock(chip_.mutex());
  heads_[stream & 63] = words;
}

void TseModel::set_counters(uint32_t ctx, const std::array<uint32_t, 12>& words) {
  std::lock_guard lock(chip_.mutex());
  counters_[ctx & 7] = words;
}

// Called after each change of either flag, since the status register is stored rather than
// computed on reading. A stuck log reads busy even after the stop word.
void TseModel::update_log_status() { chip_.poke(LOG_STATUS, log_running_ || log_stuck_ ? LOG_BUSY : LOG_IDLE); }

// Any word within a port's 16 bytes joins the same buffer, so write order alone decides the
// layout. Each call adds 4 bytes and can complete at most one descriptor; a 64-byte one runs on
// its 16th word. The port only gathers bytes: the stream is taken from the descriptor's second
// byte.
void TseModel::collect(uint32_t port_index, uint32_t word) {
  auto& bytes = pending_[port_index];
  const auto* w = reinterpret_cast<const uint8_t*>(&word);
  bytes.insert(bytes.end(), w, w + 4);
  // Any other type byte is a 32-byte packet that only reports its packet id:
  // the start packet of a host-driven run carries the model's command id.
  const uint32_t size = size_of(bytes[0]) != 0 ? size_of(bytes[0]) : 32;
  if (bytes.size() < size) return;
  const std::vector<uint8_t> desc(bytes.begin(), bytes.begin() + size);
  bytes.erase(bytes.begin(), bytes.begin() + size);
  run(desc);
}

void TseModel::run(const std::vector<uint8_t>& desc) {
  ++run_;
  // A descriptor dropped here is counted but not queued, so clearing the knob later does not
  // revive it. With a stall count of 2 the third descriptor is the first one dropped, counting
  // from the model's construction.
  if (never_completes_ || (stall_after_ != 0 && run_ > stall_after_)) return;
  const uint32_t stream = desc[1] & 63u;
  const bool copy = desc[0] >= 2 && desc[0] <= 5;
  // A copy takes its time; whatever follows it in its stream waits behind it.
  if ((copy && copy_polls_ > 0) || !in_flight_[stream].empty()) {
    // Anything other than a copy gets no polls of its own, so it ends in the same read as the copy
    // ahead of it.
    in_flight_[stream].push_back({desc, copy ? copy_polls_ : 0});
    return;
  }
  finish(desc);
}

// With one poll per copy, the first read takes the count from 1 to 0 and returns the old id; the
// second finishes the copy and returns the new one. That read also finishes the entries behind it
// with no polls left, but stops at the next waiting copy without charging it, so each copy keeps
// its full number of unfinished reads.
uint32_t TseModel::on_rob_read(uint32_t stream, uint32_t value) {
  auto& queue = in_flight_[stream];
  bool ended = false;
  while (!queue.empty()) {
    if (queue.front().polls_left > 0) {
      if (!ended) --queue.front().polls_left;
      break;
    }
    const std::vector<uint8_t> desc = std::move(queue.front().desc);
    queue.pop_front();
    finish(desc);
    ended = true;
  }
  // Finishing has changed the register since value was fetched, so it is read again.
  return ended ? chip_.peek(ROB_PKT_ID + 4 * stream) : value;
}

void TseModel::set_stall_after(uint32_t count) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  stall_after_ = count;
}

void TseModel::set_copy_polls(uint32_t polls) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  copy_polls_ = polls;
}

// Includes descriptors that are not copies but wait behind one.
uint32_t TseModel::copies_in_flight() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  uint32_t n = 0;
  for (const auto& queue : in_flight_) n += static_cast<uint32_t>(queue.size());
  return n;
}

// The work comes before the packet id, so a host that sees the id finds the data in place. A
// copy's source is therefore read now, not when the descriptor was pushed.
void TseModel::finish(const std::vector<uint8_t>& desc) {
  if (desc[0] >= 2 && desc[0] <= 5) transfer(desc);
  if (desc[0] == COMMAND_STREAM) run_command_stream(desc);
  const uint32_t stream = desc[1] & 63u;
  uint32_t pkt_id = field<uint32_t>(desc, 5);
  if (wrong_pkt_id_) pkt_id = ~pkt_id;
  chip_.poke(ROB_PKT_ID + 4 * stream, pkt_id);
  chip_.poke(DQ_POP_PKT_ID + 4 * stream, pkt_id);
  chip_.poke(DQ_POP_COUNT + 4 * stream, chip_.peek(DQ_POP_COUNT + 4 * stream) + 1);
  chip_.poke(DQ_DONE_COUNT + 4 * stream, chip_.peek(DQ_DONE_COUNT + 4 * stream) + 1);
}

void TseModel::run_command_stream(const std::vector<uint8_t>& desc) {
  namespace mf = zel::testing::model_files;
  const auto addr = field<uint64_t>(desc, 18);
  const auto size = field<uint32_t>(desc, 26);
  // Only the work is skipped; finish still reports the command-stream descriptor's own packet id.
  if (size < FINAL_DESC || !EmulatedChip::is_memory(addr)) return;
  // The program's record sits just before the final descriptor, when the stream carries one.
  const size_t with_program = FINAL_DESC + mf::kEmulatorProgramBytes;
  // A stream too short for both the record and the final descriptor yields just the final 32
  // bytes, and no program is looked for.
  const size_t tail = size >= with_program ? with_program : FINAL_DESC;
  std::vector<uint8_t> bytes(tail);
  chip_.peek_memory(addr + size - tail, bytes.data(), bytes.size());
  const std::vector<uint8_t> last(bytes.end() - FINAL_DESC, bytes.end());
  if (tail > FINAL_DESC) {
    if (const auto program = mf::read_emulator_program(bytes.data())) compute(*program);
  }
  // The stream has run once its last descriptor has: that one's queue shows its packet id.
  uint32_t pkt_id = field<uint32_t>(last, 5);
  if (wrong_pkt_id_) pkt_id = ~pkt_id;
  chip_.poke(ROB_PKT_ID + 4 * (last[1] & 63u), pkt_id);
}

void TseModel::compute(const zel::testing::model_files::EmulatorProgram& program) {
  // Each base is a 64-bit address split over two registers, the low word at the lower address.
  const auto base = [this](uint64_t reg) { return uint64_t{chip_.peek(reg + 4)} << 32 | chip_.peek(reg); };
  const uint64_t input_addr = base(INPUT_BASE);
  const uint64_t output_addr = base(OUTPUT_BASE);
  if (program.input_length > MAX_TRANSFER || program.output_length > MAX_TRANSFER ||
      !EmulatedChip::is_memory(input_addr) || !EmulatedChip::is_memory(output_addr))
    return;
  std::vector<uint8_t> input(program.input_length);
  chip_.peek_memory(input_addr, input.data(), input.size());
  const auto output = zel::testing::model_files::emulator_reference_output(program, input.data(), input.size());
  chip_.poke_memory(output_addr, output.data(), output.size());
  ++computed_;
}

// Type 2 has one repeat level and type 5 has four. Unused levels get stride 0 and count 1, which
// lets the other helpers always walk four. Runs and counts are stored less one and widened before
// the addition, so 0xFFFF becomes 65536 instead of wrapping to 0.
TseModel::Geometry TseModel::side(const std::vector<uint8_t>& desc, bool source) {
  // Source fields come first in each pair of the layout; the destination's sit 8 or 6 bytes on.
  Geometry g{};
  g.base = field<uint64_t>(desc, source ? 20 : 28);
  g.run = uint32_t{field<uint16_t>(desc, source ? 36 : 44)} + 1;
  const size_t strides[4] = {38, 52, 64, 76};
  const size_t counts[4] = {42, 56, 68, 80};
  const size_t shift[4] = {8, 6, 6, 6};
  const uint32_t depth = desc[0] - 1u;
  for (uint32_t n = 0; n < 4; ++n) {
    g.stride[n] = 0;
    g.count[n] = 1;
    if (n >= depth) continue;
    g.stride[n] = field<int32_t>(desc, strides[n] + (source ? 0 : shift[n]));
    g.count[n] = uint32_t{field<uint16_t>(desc, counts[n] + (source ? 0 : shift[n]))} + 1;
  }
  return g;
}

// A run of 65536 bytes repeated 1024 times is exactly 64 MiB and passes; 1025 times does not.
// After an early stop the result is only known to exceed the limit, not to be the true size.
uint64_t TseModel::bytes_moved(const Geometry& g) {
  uint64_t total = g.run;
  for (uint32_t c : g.count) {
    total *= c;
    if (total > MAX_TRANSFER) break;  // stops before 64 bits could wrap
  }
  return total;
}

// Level 0 varies fastest. Base 0x1000 with strides 0x100 and 0x1000, each counted twice, gives
// 0x1000, 0x1100, 0x2000, 0x2100. Strides are signed, so runs may step backwards.
std::vector<uint64_t> TseModel::run_starts(const Geometry& g) {
  std::vector<uint64_t> starts;
  for (uint32_t d = 0; d < g.count[3]; ++d)
    for (uint32_t c = 0; c < g.count[2]; ++c)
      for (uint32_t b = 0; b < g.count[1]; ++b)
        for (uint32_t a = 0; a < g.count[0]; ++a)
          starts.push_back(g.base + static_cast<uint64_t>(a * g.stride[0] + b * g.stride[1] + c * g.stride[2] +
                                                          d * g.stride[3]));
  return starts;
}

void TseModel::transfer(const std::vector<uint8_t>& desc) {
  const Geometry src = side(desc, true);
  const Geometry dst = side(desc, false);
  // Must precede run_starts: a run holds at least one byte, so this limit also bounds the length
  // of the lists of starts.
  if (bytes_moved(src) > MAX_TRANSFER || bytes_moved(dst) > MAX_TRANSFER) {
    ++oversized_;
    return;
  }
  std::vector<uint8_t> data;
  // The whole source is gathered before anything is written, so overlapping source and destination
  // cannot disturb the copy.
  for (uint64_t start : run_starts(src)) {
    const size_t at = data.size();
    data.resize(at + src.run);
    chip_.peek_memory(start, data.data() + at, src.run);
  }
  if (corrupt_ && !data.empty()) data[data.size() / 2] ^= 0xFF;

  const uint8_t mask = desc[19];
  std::vector<uint64_t> targets;
  // Without a mask the destination base is a full address. With one it is an offset inside each
  // chosen local memory: mask 5 writes the same data to memories 0 and 2.
  if (mask == 0) {
    targets.push_back(0);
  } else {
    for (uint32_t k = 0; k < 8; ++k) {
      if ((mask >> k) & 1u) targets.push_back(LOCAL_MEMORY + k * LOCAL_MEMORY_SIZE);
    }
  }
  const std::vector<uint64_t> starts = run_starts(dst);
  for (uint64_t offset : targets) {
    // The stream fills the destination runs in order; a shorter side stops where the data ends.
    size_t at = 0;
    for (uint64_t start : starts) {
      if (at >= data.size()) break;
      // For 100 source bytes and destination runs of 64, the first run takes 64 and the second 36;
      // later runs stay untouched.
      const size_t n = std::min<size_t>(dst.run, data.size() - at);
      chip_.poke_memory(offset + start, data.data() + at, n);
      at += n;
    }
  }
}

void TseModel::set_never_completes(bool on) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  never_completes_ = on;
}

void TseModel::set_wrong_pkt_id(bool on) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  wrong_pkt_id_ = on;
}

void TseModel::set_corrupt_byte(bool on) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  corrupt_ = on;
}

void TseModel::set_indirect_stuck(bool on) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  indirect_stuck_ = on;
}

void TseModel::set_log_stuck(bool on) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  log_stuck_ = on;
  update_log_status();
}

uint32_t TseModel::descriptors_run() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return run_;
}

uint32_t TseModel::programs_computed() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return computed_;
}

uint32_t TseModel::transfers_oversized() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return oversized_;
}

uint32_t TseModel::last_indirect_address() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return indirect_address_;
}

uint32_t TseModel::last_indirect_data() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return indirect_data_;
}

}  // namespace tvx::wox::emulator
