/*
 * Prints the streaming engine's queue, context and register-descriptor state as titled,
 * comma-separated tables. The dump functions share one course: reject a null file, read the enable
 * masks or device-wide values, then walk the units by index and print one row for a unit, with
 * "NA" in place of registers that are not read for a disabled one. The register getters are
 * reached mostly through value_of, and the text goes through Row, which handles separators and
 * line ends. Registers are read while the tables are being written, so a dump of a running engine
 * is not a single-instant snapshot.
 */
#include "sysapi/TseDump.hpp"

#include <array>
#include <cinttypes>
#include <initializer_list>

#include "sysapi/Tse.hpp"
#include "sysapi/TseQueueAccess.hpp"
#include "sysapi/TseQueueRegisters.hpp"
#include "sysapi/TseQueues.hpp"

namespace regs = tvx::wox::zeldevice::sysapi::tse_queue;

namespace {

constexpr uint32_t NUM_ENGINES = 4;
// Matches the 64 bits that stream_enable_mask assembles, so a stream number is directly a bit
// index.
constexpr uint32_t NUM_STREAMS = 64;
// Matches the 32-bit enable and pending masks of the processor queues.
constexpr uint32_t NUM_PROC_QUEUES = 32;
constexpr uint32_t NUM_CTX = 8;
constexpr const char* NA = "NA";

// One line of comma-separated columns, each printed as the dump's formats give it.
class Row {
 public:
  // Borrows the file: the row writes to it and leaves closing to the caller, so the file must
  // outlive the row.
  explicit Row(FILE* file) : file_(file) {}
  // A copy would have its own destructor and so end the same line twice.
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  // Ends the line. A temporary row is destroyed at the end of its full statement, so a chained
  // statement is one complete line; a named row stays open until its scope closes.
  ~Row() { std::fputc('\n', file_); }

  // Gives a fixed 10 characters, "0x" plus eight zero-padded digits, which fills a header column
  // of width 10.
  Row& hex8(uint32_t v) { return put("0x%08x", v); }
  // The width counts the digits without the "0x" prefix, so callers pass two less than the
  // header's width: 8 under 10, 13 under 15, 18 under 20. Padding goes on the right, and a longer
  // value is not cut.
  Row& hex(uint32_t v, int width) { return put_w("0x%-*x", width, v); }
  // The cast matches the %d conversion; the value is expected to fit a signed int, as the engine
  // numbers do.
  Row& dec(uint32_t v, int width) { return put_w("%-*d", width, static_cast<int>(v)); }
  // Prints 18 characters, "0x" and 16 digits. It formats on its own because a 64-bit value needs
  // the PRIx64 conversion, not the 32-bit one used by the other columns.
  Row& map(uint64_t v) {
    sep();
    std::fprintf(file_, "0x%016" PRIx64, v);
    return *this;
  }
  Row& text(const char* s, int width) { return put_w("%-*s", width, s); }
  Row& text_right(const char* s, int width) { return put_w("%*s", width, s); }
  // Fills several equal columns in one call, so a disabled unit's row keeps as many columns as an
  // enabled one.
  Row& na(int width, int times = 1) {
    for (int i = 0; i < times; ++i) text(NA, width);
    return *this;
  }
  // "NA" after a literal 0x, where a value would have been printed.
  Row& na_hex(int width) { return put_w("0x%-*s", width, NA); }
  Row& headers(std::initializer_list<const char*> names, int width) {
    for (const char* n : names) text(n, width);
    return *this;
  }

 private:
  // Runs before a column is written, so separators fall between columns and none trails at the
  // line's end. Column code that bypasses put and put_w, such as map, has to call it itself.
  void sep() {
    if (!first_) std::fputs(", ", file_);
    first_ = false;
  }
  // The type of v must agree with the conversion in the format, since the format arrives as a
  // plain pointer and goes straight to fprintf.
  template <typename T>
  Row& put(const char* format, T v) {
    sep();
    std::fprintf(file_, format, v);
    return *this;
  }
  // The '*' in the format takes width as an int argument ahead of the value, hence the argument
  // order here.
  template <typename T>
  Row& put_w(const char* format, int width, T v) {
    sep();
    std::fprintf(file_, format, width, v);
    return *this;
  }

  FILE* file_;
  bool first_ = true;
};

// fputs adds no newline, so the title carries its own; the leading one leaves a blank line after
// the previous table.
void title(FILE* file, const char* text) { std::fputs(text, file); }

// The index must stay below 64. A 32-bit mask is widened with zeros, so one helper serves both
// mask sizes.
bool bit(uint64_t mask, uint32_t index) { return (mask >> index) & 1; }

// Joins the two halves with stream 0 in bit 0: high = 1 and low = 0 means that just stream 32 is
// enabled. The high half is widened before the shift, as shifting a 32-bit value by 32 is
// undefined. The call's status is not used, and halves it leaves unwritten count as zero.
uint64_t stream_enable_mask(zelio_handle dev) {
  uint32_t high = 0;
  uint32_t low = 0;
  tse_get_stream_enable_mask(dev, &high, &low);
  return uint64_t{high} << 32 | low;
}

// Turns a getter with an output pointer into an expression that can sit inside a row chain. The
// getter's status is dropped, and a getter that stores nothing yields 0.
template <typename Get>
uint32_t value_of(Get&& get) {
  uint32_t v = 0;
  get(&v);
  return v;
}

// The context counter vector: 384 bits, word 0 holding bits 0..31.
struct CounterField {
  uint32_t first_bit;
  // At most 32, because counter_value collects the bits in a 32-bit word.
  uint32_t width;
};
// In the order of the counts header.
constexpr std::array<CounterField, 21> COUNTER_FIELDS = {{
    {374, 2},   {361, 13},  {348, 13},  {324, 24},  {300, 24},  {276, 24},  {252, 24},
    {228, 24},  {204, 24},  {0, 17},    {17, 17},   {34, 17},   {51, 17},   {68, 17},
    {85, 17},   {102, 17},  {119, 17},  {136, 17},  {153, 17},  {170, 17},  {187, 17},
}};
// Columns of the counts row: the first three after the context are 8 wide, six 13, twelve 18.
constexpr int counter_width(size_t field) { return field < 3 ? 8 : field < 9 ? 13 : 18; }

// Gathers the field bit by bit, so it may cross a word boundary. For {17, 17}, bits 17..31 of word
// 0 become result bits 0..14, and bits 0..1 of word 1 become result bits 15..16. The field must
// end within the vector.
uint32_t counter_value(const std::array<uint32_t, regs::CTX_COUNTER_WORDS>& words, CounterField f) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < f.width; ++i) {
    const uint32_t b = f.first_bit + i;
    v |= ((words[b / 32] >> (b % 32)) & 1u) << i;
  }
  return v;
}

}  // namespace

int32_t sysapi_dump_prefetch_engine(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  const uint32_t engines = value_of([&](uint32_t* v) { return prefetch_engine_get_enable(dev, v); });
  const uint32_t queues = value_of([&](uint32_t* v) { return prefetch_queue_get_enable(dev, v); });
  // The burst limit is one value for the whole prefetch engine block, read once and repeated in
  // the rows of enabled engines.
  const uint32_t max_burst = value_of([&](uint32_t* v) { return prefetch_engine_get_max_burst(dev, v); });

  title(file, "\nPREFETCH_ENGINE_CONFIG_AND_STATUS\n");
  Row(file).headers({"ENGINE", "ENABLE", "MAX_BURST", "ACT_STATUS", "ACT_PKT_ID", "DONE_PKT_ID"}, 15);
  for (uint32_t e = 0; e < NUM_ENGINES; ++e) {
    if (!bit(engines, e)) {
      Row(file).hex8(e).hex8(0).na(15, 4);
      continue;
    }
    const uint32_t act = value_of([&](uint32_t* v) { return prefetch_engine_get_act_status(dev, e, v); });
    const uint32_t act_id = value_of([&](uint32_t* v) { return prefetch_engine_get_act_pkt_id(dev, e, v); });
    const uint32_t done_id = value_of([&](uint32_t* v) { return prefetch_engine_get_done_pkt_id(dev, e, v); });
    Row(file).dec(e, 15).hex(1, 13).hex(max_burst, 13).hex(act, 13).hex(act_id, 13).hex(done_id, 13);
  }

  title(file, "\nPREFETCH_QUEUE_CONFIG - ROW = 16B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n");
  Row(file).headers({"QUEUE", "ENABLE", "ROW_OFF", "ROW_COUNT", "LO_THR", "HI_THR"}, 10);
  for (uint32_t q = 0; q < regs::PREFETCH_QUEUES; ++q) {
    if (!bit(queues, q)) {
      Row(file).hex8(q).hex8(0).na(10, 4);
      continue;
    }
    Row(file)
        .hex8(q)
        .hex8(1)
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_row_off(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_row_count(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_lo_thr(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_hi_thr(dev, q, v); }));
  }

  title(file, "\nPREFETCH_QUEUE_STATUS - ROW = 16B | PTCL = 4B | OCC_CNT = PTCLS\n");
  Row(file).headers({"QUEUE", "OCC_CNT", "POP_CNT", "AFUL", "AMTY"}, 10);
  for (uint32_t q = 0; q < regs::PREFETCH_QUEUES; ++q) {
    if (!bit(queues, q)) {
      Row(file).hex8(q).na(10, 4);
      continue;
    }
    Row(file)
        .hex8(q)
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_occ_cnt(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_pop_cnt(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_aful(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return prefetch_queue_get_amty(dev, q, v); }));
  }
  return SYSAPI_OK;
}

int32_t sysapi_dump_desc_queues(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  const uint64_t enabled = stream_enable_mask(dev);

  title(file, "\nDESC_QUEUE_CONFIG - ROW = 96B | PTCL = 32B | LO_THR = PTCLS | HI_THR = PTCLS\n");
  Row(file).headers({"QUEUE", "ENABLE", "ROW_OFFSET", "ROW_COUNT", "LO_THR", "HI_THR"}, 10);
  for (uint32_t s = 0; s < NUM_STREAMS; ++s) {
    if (!bit(enabled, s)) {
      Row(file).hex8(s).hex8(0).na(10, 4);
      continue;
    }
    Row(file)
        .hex8(s)
        .hex8(1)
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_row_offset(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_row_count(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_lo_thr(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_hi_thr(dev, s, v); }));
  }

  title(file, "\nDESC_QUEUE_STATUS - ROW = 96B | PTCL = 32B | OCC_COUNT = PTCLS\n");
  Row(file).headers(
      {"QUEUE", "ENABLE", "OCC_COUNT", "POP_COUNT", "DONE_COUNT", "AFUL", "AMTY", "POP_PKT_ID", "POP_TYPE"}, 10);
  // Collected by the status loop and used by the head loop below, so the status table has to be
  // produced first. Disabled streams never set a bit here.
  uint64_t non_empty = 0;
  for (uint32_t s = 0; s < NUM_STREAMS; ++s) {
    if (!bit(enabled, s)) {
      Row(file).hex8(s).hex8(0).na(10, 7);
      continue;
    }
    const uint32_t occ = value_of([&](uint32_t* v) { return desc_queue_get_occ_count(dev, s, v); });
    // The one is 64 bits wide because s runs to 63; shifting a plain int that far would be
    // undefined.
    if (occ != 0) non_empty |= uint64_t{1} << s;
    Row(file)
        .hex8(s)
        .hex8(1)
        .hex8(occ)
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_pop_count(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_done_count(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_aful(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_amty(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_pop_pkt_id(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return desc_queue_get_pop_type(dev, s, v); }));
  }

  title(file, "\nDESC_QUEUE_HEAD\n");
  Row(file).headers({"queue", "hvld", "htype", "hdscid"}, 10).text("hmap", 18);
  const uint64_t head_valid =
      uint64_t{zelio_reg_read(dev, regs::DQ_HEAD_VALID.high)} << 32 | zelio_reg_read(dev, regs::DQ_HEAD_VALID.low);
  for (uint32_t s = 0; s < NUM_STREAMS; ++s) {
    // Decides by the occupancy seen in the status table, without reading it again. Disabled and
    // empty queues both end up as NA.
    if (!bit(non_empty, s)) {
      Row(file).hex8(s).na(10, 3).na(18);
      continue;
    }
    std::array<uint32_t, 4> words{};
    for (uint32_t w = 0; w < words.size(); ++w) {
      // The head word getter takes no word index, so the selection must come before each read.
      desc_queue_select_head_word(dev, w);
      desc_queue_get_head_word(dev, s, &words[w]);
    }
    // Named so that the line stays open while the branch below picks its last column.
    Row row(file);
    row.hex8(s).hex8(bit(head_valid, s)).hex8(words[0]).hex8(words[1]);
    // Only the map descriptors carry a map in words 2 and 3.
    if (words[0] == 8 || words[0] == 10) {
      // Word 3 is the upper half: word 3 = 1 and word 2 = 2 print as 0x0000000100000002.
      row.map(uint64_t{words[3]} << 32 | words[2]);
    } else {
      row.na(18);
    }
  }
  return SYSAPI_OK;
}

int32_t sysapi_dump_rob_queues(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  const uint64_t enabled = stream_enable_mask(dev);
  // Both thresholds are read without a stream number, so the enabled rows show the same pair.
  const uint32_t push_thr = value_of([&](uint32_t* v) { return rob_queue_get_push_thr(dev, v); });
  const uint32_t pop_thr = value_of([&](uint32_t* v) { return rob_queue_get_pop_thr(dev, v); });

  title(file, "\nROB_QUEUE_CONFIG - ROW = 16B | PTCLS = 16B\n");
  Row(file).headers({"QUEUE", "ROW_OFF", "ROW_COUNT", "PUSH_THR", "POP_THR"}, 10);
  for (uint32_t s = 0; s < NUM_STREAMS; ++s) {
    if (!bit(enabled, s)) {
      // This table has no ENABLE column, so the NA entries are what marks a disabled stream.
      Row(file).hex8(s).na(10, 4);
      continue;
    }
    Row(file)
        .hex8(s)
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_row_off(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_row_count(dev, s, v); }))
        .hex8(push_thr)
        .hex8(pop_thr);
  }

  title(file, "\nROB_QUEUE_STATUS - ROW = 16B | PTCLS = 16B\n");
  Row(file).headers({"QUEUE", "OCC_COUNT", "PKT_ID", "PKT_TYPE", "POP_PKT_ID", "POP_PKT_TYPE"}, 15);
  for (uint32_t s = 0; s < NUM_STREAMS; ++s) {
    if (!bit(enabled, s)) {
      Row(file).hex8(s).na(15, 5);
      continue;
    }
    Row(file)
        .hex8(s)
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_occ_count(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_pkt_id(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_pkt_type(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_pop_pkt_id(dev, s, v); }))
        .hex8(value_of([&](uint32_t* v) { return rob_queue_get_pop_pkt_type(dev, s, v); }));
  }
  return SYSAPI_OK;
}

int32_t sysapi_dump_proc_queues(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  const uint32_t enabled = value_of([&](uint32_t* v) { return proc_queue_get_enable(dev, v); });

  title(file, "\nPROC_QUEUE_CONFIG - ROW = 40B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n");
  Row(file).headers({"QUEUE", "ENABLE", "ROW_OFF", "ROW_CNT", "LOW_THR", "HI_THR"}, 10);
  for (uint32_t q = 0; q < NUM_PROC_QUEUES; ++q) {
    if (!bit(enabled, q)) {
      Row(file).hex8(q).hex8(0).na(10, 4);
      continue;
    }
    Row(file)
        .hex8(q)
        .hex8(1)
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_row_off(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_row_cnt(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_low_thr(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_hi_thr(dev, q, v); }));
  }

  // One mask gives the CMD_PENDING_STATUS bit of every queue, while CMD_PENDING is read queue by
  // queue in the loop.
  const uint32_t pending = value_of([&](uint32_t* v) { return proc_queue_get_pending_status(dev, v); });
  title(file, "\nPROC_QUEUE_STATUS - ROW = 40B | PTCL = 4B | OCC_CNT = PTCLS\n");
  Row(file)
      .headers({"QUEUE", "ENABLE"}, 10)
      .headers({"CMD_PENDING_STATUS", "CMD_PENDING"}, 20)
      .headers({"OCC_CNT", "AFUL", "AMTY"}, 10);
  for (uint32_t q = 0; q < NUM_PROC_QUEUES; ++q) {
    if (!bit(enabled, q)) {
      Row(file).hex8(q).hex8(0).na(20, 2).na(10, 3);
      continue;
    }
    Row(file)
        .hex8(q)
        .hex8(1)
        .hex8(bit(pending, q))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_pending(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_occ_cnt(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_aful(dev, q, v); }))
        .hex8(value_of([&](uint32_t* v) { return proc_queue_get_amty(dev, q, v); }));
  }
  return SYSAPI_OK;
}

int32_t sysapi_dump_contexts(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  title(file, "\nCTX_CONFIG_AND_STATUS\n");
  Row(file)
      .headers({"CTX", "ENABLE", "MAX_BURST", "CTX_ACT", "CTX_ACT_ID", "SRC_ACT"}, 10)
      .text("SRC_ACT_PKT_ID", 15)
      .text("DST_ACT", 10)
      .text("DST_ACT_PKT_ID", 15)
      .text("SRC_DONE", 10)
      .text_right("SRC_DONE_PKT_ID", 15)
      .text("DST_DONE", 10)
      .text("DST_DONE_PKT_ID", 15);

  const uint32_t enabled = value_of([&](uint32_t* v) { return tse_get_ctx_enable_mask(dev, v); });
  const uint32_t max_burst = value_of([&](uint32_t* v) { return tse_ctx_get_max_burst(dev, v); });
  const uint32_t ctx_act = value_of([&](uint32_t* v) { return tse_ctx_get_act(dev, v); });
  const uint32_t src_act = value_of([&](uint32_t* v) { return tse_ctx_get_src_act(dev, v); });
  const uint32_t dst_act = value_of([&](uint32_t* v) { return tse_ctx_get_dst_act(dev, v); });
  // Carries the activity found in the first table over to the counts table. Entries start false,
  // so a disabled context counts as inactive.
  std::array<bool, NUM_CTX> active{};
  for (uint32_t c = 0; c < NUM_CTX; ++c) {
    if (!bit(enabled, c)) {
      // The two values and the NA runs add up to the 13 header columns and follow their widths of
      // 10 and 15; a new column needs an entry here too.
      Row(file).hex(c, 8).hex(0, 8).na(10, 4).na(15).na(10).na(15).na(10).na(15).na(10).na(15);
      continue;
    }
    const uint32_t ca = bit(ctx_act, c);
    const uint32_t sa = bit(src_act, c);
    const uint32_t da = bit(dst_act, c);
    // Activity on any of the three masks is enough: a context with just its destination side busy
    // still gets its counters printed.
    active[c] = ca || sa || da;
    Row(file)
        .hex(c, 8)
        .hex(1, 8)
        .hex(max_burst, 8)
        .hex(ca, 8)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_act_id(dev, c, v); }), 8)
        .hex(sa, 8)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_src_act_pkt_id(dev, c, v); }), 13)
        .hex(da, 8)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_dst_act_pkt_id(dev, c, v); }), 13)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_src_done(dev, c, v); }), 8)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_src_done_pkt_id(dev, c, v); }), 13)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_dst_done(dev, c, v); }), 8)
        .hex(value_of([&](uint32_t* v) { return tse_ctx_get_dst_done_pkt_id(dev, c, v); }), 13);
  }

  title(file, "\nCTX_COUNTS\n");
  Row(file)
      .headers({"CTX", "XPOS_CNT", "FREE_CNT", "WR_CNT"}, 10)
      .headers({"DBG_RD_COUNT", "DBG_WR_CNT", "DBG_RC_CNT", "DBG_WC_CNT", "DBG_RCD_CNT", "DBG_WCD_CNT"}, 15)
      .headers({"SRC_CNT_CNT[0]", "SRC_CNT_CNT[1]", "SRC_CNT_CNT[2]", "SRC_CNT_CNT[3]", "SRC_CNT_CNT_X[0]",
                "SRC_CNT_CNT_X[1]", "SRC_CNT_CNT_X[2]", "SRC_CNT_CNT_X[3]", "DST_CNT_CNT[0]", "DST_CNT_CNT[1]",
                "DST_CNT_CNT[2]", "DST_CNT_CNT[3]"},
               20);
  for (uint32_t c = 0; c < NUM_CTX; ++c) {
    std::array<uint32_t, regs::CTX_COUNTER_WORDS> words{};
    if (bit(enabled, c)) {
      // The counter word getter takes no context, so the context must be selected before its words
      // are read.
      tse_ctx_select_counters(dev, c);
      for (uint32_t j = 0; j < words.size(); ++j) tse_ctx_get_counter_word(dev, j, &words[j]);
    }
    Row row(file);
    row.hex(c, 8);
    for (size_t f = 0; f < COUNTER_FIELDS.size(); ++f) {
      // The words are read for enabled contexts but printed for active ones, so an enabled, idle
      // context shows "0xNA" in all 21 columns.
      if (active[c]) {
        row.hex(counter_value(words, COUNTER_FIELDS[f]), counter_width(f));
      } else {
        row.na_hex(counter_width(f));
      }
    }
  }
  return SYSAPI_OK;
}

int32_t sysapi_dump_reg_desc(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  title(file, "\nREG_DESC_CONFIG_AND_STATUS\n");
  const uint32_t enable = value_of([&](uint32_t* v) { return reg_desc_get_enable(dev, v); });
  const uint32_t act = value_of([&](uint32_t* v) { return reg_desc_get_act_status(dev, v); });
  const uint32_t act_id = value_of([&](uint32_t* v) { return reg_desc_get_act_pkt_id(dev, v); });
  const uint32_t done_id = value_of([&](uint32_t* v) { return reg_desc_get_done_pkt_id(dev, v); });
  Row(file).text("ENABLE", 10).headers({"REG_ACT_STATUS", "REG_ACT_PKT_ID", "REG_DONE_PKT_ID"}, 20);
  Row(file).hex8(enable).hex8(act).hex8(act_id).hex8(done_id);
  return SYSAPI_OK;
}

// Runs the six dumps in a fixed order into one file. Their results can be ignored because a null
// file, the one case they reject, is already turned away here.
int32_t sysapi_dump_queue_engines(zelio_handle dev, FILE* file) {
  if (file == nullptr) return SYSAPI_BAD_ARG;
  for (auto* dump : {sysapi_dump_prefetch_engine, sysapi_dump_desc_queues, sysapi_dump_rob_queues,
                     sysapi_dump_proc_queues, sysapi_dump_contexts, sysapi_dump_reg_desc}) {
    dump(dev, file);
  }
  return SYSAPI_OK;
}
