// Queue-engine dumps over the emulated chip, against text written out by hand
// from the dump's format strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EmulatedDevice.hpp"
#include "TempDir.hpp"
#include "sysapi/Tse.hpp"
#include "sysapi/TseDump.hpp"
#include "sysapi/TseQueueAccess.hpp"

namespace {

using namespace tvx::wox::emulator;

// A file in memory whose text is read back after the dump.
class MemFile {
 public:
  // The stream stores its buffer address and length through these two pointers when it is flushed
  // or closed, so data_ and size_ are current only after one of those.
  MemFile() : file_(open_memstream(&data_, &size_)) {}
  // Closing comes first because it flushes and may still move the buffer. The buffer
  // open_memstream allocated belongs to the caller, so it is freed afterwards; free also accepts
  // the null left if opening failed.
  ~MemFile() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  FILE* get() { return file_; }
  std::string text() {
    // Without this flush data_ and size_ would not yet cover the text written last, and the string
    // would come back short or empty.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // This member and size_ are declared before file_ so that their initializers have run when the
  // constructor hands out their addresses.
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

using DumpFn = int32_t (*)(zelio_handle, FILE*);

// Runs one dump into a fresh memory file. A nonzero result is recorded as a failure, but the text
// is still returned, so the caller's comparison also shows how far the dump got.
std::string dump(EmulatedDevice& d, DumpFn fn) {
  MemFile f;
  EXPECT_EQ(fn(d.dev(), f.get()), 0);
  return f.text();
}

// Splits at newlines and keeps empty lines, which the row count per section depends on. The
// newline that ends the text adds no entry: "\nA\nB\n" gives "", "A" and "B".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The line that starts with the given text after the title line `title`.
std::string row_after(const std::string& text, const std::string& title, const std::string& start) {
  // The searches are chained: the title sets where the row search begins, so a row with the same
  // index in an earlier section is passed over.
  const size_t section = text.find(title);
  // A missing title or row comes back as text, so the caller's EXPECT_EQ fails and prints which of
  // the two was absent.
  if (section == std::string::npos) return "no section " + title;
  // The leading newline ties the match to the start of a line; otherwise a cell in another column
  // holding the same number could match.
  const size_t at = text.find("\n" + start, section);
  if (at == std::string::npos) return "no row " + start;
  // Here at is the newline before the row, and both newlines are left out: with newlines at 10 and
  // 25 the row is the 14 characters from 11 to 24.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// n rows "0x%08x" of the index followed by the same tail.
std::string indexed(uint32_t n, const std::string& tail) {
  std::string out;
  // The text needs 11 bytes: 0x, eight digits and the terminator.
  char head[16];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(head, sizeof head, "0x%08x", i);
    out += head + tail;
  }
  return out;
}

// "0x%-8x" of the index (the context dumps' first column) followed by the tail.
std::string indexed_ctx(uint32_t n, const std::string& tail) {
  std::string out;
  // Seven spaces after one digit fill the eight characters of %-8x. Decimal and hexadecimal agree
  // for indexes below ten, which covers the eight contexts asked for here.
  for (uint32_t i = 0; i < n; ++i) out += "0x" + std::to_string(i) + "       " + tail;
  return out;
}

// The number in the name is the padded width. Ten matches 0x with eight digits and eighteen
// matches 0x with sixteen, so NA cells line up with printed values.
const std::string NA10 = "NA        ";
const std::string NA15 = "NA             ";
const std::string NA18 = "NA                ";
const std::string NA20 = "NA                  ";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the complete text expected from a device with nothing enabled. In the queue sections a
// row with an ENABLE column shows a zero before its NA cells, and a row without one goes from the
// index straight to NA. The order of the pieces is the order in which the dump must write its
// sections.
std::string idle_dump() {
  const std::string c_na10 = ", " + NA10;
  const std::string c_na15 = ", " + NA15;
  const std::string c_na20 = ", " + NA20;
  std::string t;
  t += "\nPREFETCH_ENGINE_CONFIG_AND_STATUS\n";
  t += "ENGINE         , ENABLE         , MAX_BURST      , ACT_STATUS     , ACT_PKT_ID     , DONE_PKT_ID    \n";
  t += indexed(4, ", 0x00000000" + repeat(c_na15, 4) + "\n");
  t += "\nPREFETCH_QUEUE_CONFIG - ROW = 16B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n";
  t += "QUEUE     , ENABLE    , ROW_OFF   , ROW_COUNT , LO_THR    , HI_THR    \n";
  t += indexed(4, ", 0x00000000" + repeat(c_na10, 4) + "\n");
  t += "\nPREFETCH_QUEUE_STATUS - ROW = 16B | PTCL = 4B | OCC_CNT = PTCLS\n";
  t += "QUEUE     , OCC_CNT   , POP_CNT   , AFUL      , AMTY      \n";
  t += indexed(4, repeat(c_na10, 4) + "\n");

  t += "\nDESC_QUEUE_CONFIG - ROW = 96B | PTCL = 32B | LO_THR = PTCLS | HI_THR = PTCLS\n";
  t += "QUEUE     , ENABLE    , ROW_OFFSET, ROW_COUNT , LO_THR    , HI_THR    \n";
  t += indexed(64, ", 0x00000000" + repeat(c_na10, 4) + "\n");
  t += "\nDESC_QUEUE_STATUS - ROW = 96B | PTCL = 32B | OCC_COUNT = PTCLS\n";
  t += "QUEUE     , ENABLE    , OCC_COUNT , POP_COUNT , DONE_COUNT, AFUL      , AMTY      , POP_PKT_ID, POP_TYPE  \n";
  t += indexed(64, ", 0x00000000" + repeat(c_na10, 7) + "\n");
  t += "\nDESC_QUEUE_HEAD\n";
  t += "queue     , hvld      , htype     , hdscid    , hmap              \n";
  t += indexed(64, repeat(c_na10, 3) + ", " + NA18 + "\n");

  t += "\nROB_QUEUE_CONFIG - ROW = 16B | PTCLS = 16B\n";
  t += "QUEUE     , ROW_OFF   , ROW_COUNT , PUSH_THR  , POP_THR   \n";
  t += indexed(64, repeat(c_na10, 4) + "\n");
  t += "\nROB_QUEUE_STATUS - ROW = 16B | PTCLS = 16B\n";
  t += "QUEUE          , OCC_COUNT      , PKT_ID         , PKT_TYPE       , POP_PKT_ID     , POP_PKT_TYPE   \n";
  t += indexed(64, repeat(c_na15, 5) + "\n");

  t += "\nPROC_QUEUE_CONFIG - ROW = 40B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n";
  t += "QUEUE     , ENABLE    , ROW_OFF   , ROW_CNT   , LOW_THR   , HI_THR    \n";
  t += indexed(32, ", 0x00000000" + repeat(c_na10, 4) + "\n");
  t += "\nPROC_QUEUE_STATUS - ROW = 40B | PTCL = 4B | OCC_CNT = PTCLS\n";
  t += "QUEUE     , ENABLE    , CMD_PENDING_STATUS  , CMD_PENDING         , OCC_CNT   , AFUL      , AMTY      \n";
  t += indexed(32, ", 0x00000000" + repeat(c_na20, 2) + repeat(c_na10, 3) + "\n");

  t += "\nCTX_CONFIG_AND_STATUS\n";
  t += "CTX       , ENABLE    , MAX_BURST , CTX_ACT   , CTX_ACT_ID, SRC_ACT   , SRC_ACT_PKT_ID , DST_ACT   , "
       "DST_ACT_PKT_ID , SRC_DONE  , SRC_DONE_PKT_ID, DST_DONE  , DST_DONE_PKT_ID\n";
  // Context rows are padded with spaces instead of leading zeros, so a disabled context prints 0x0
  // and seven spaces. The NA widths alternate because the packet id columns take fifteen
  // characters and the flags ten.
  t += indexed_ctx(8, ", 0x0       " + repeat(c_na10, 4) + c_na15 + c_na10 + c_na15 + c_na10 + c_na15 + c_na10 +
                          c_na15 + "\n");
  t += "\nCTX_COUNTS\n";
  t += "CTX       , XPOS_CNT  , FREE_CNT  , WR_CNT    , DBG_RD_COUNT   , DBG_WR_CNT     , DBG_RC_CNT     , "
       "DBG_WC_CNT     , DBG_RCD_CNT    , DBG_WCD_CNT    , SRC_CNT_CNT[0]      , SRC_CNT_CNT[1]      , "
       "SRC_CNT_CNT[2]      , SRC_CNT_CNT[3]      , SRC_CNT_CNT_X[0]    , SRC_CNT_CNT_X[1]    , "
       "SRC_CNT_CNT_X[2]    , SRC_CNT_CNT_X[3]    , DST_CNT_CNT[0]      , DST_CNT_CNT[1]      , "
       "DST_CNT_CNT[2]      , DST_CNT_CNT[3]      \n";
  // This table pads 0xNA instead of NA: three cells of ten characters, six of fifteen and twelve
  // of twenty, which are the 21 columns after CTX in the header.
  t += indexed_ctx(8, repeat(", 0xNA      ", 3) + repeat(", 0xNA           ", 6) +
                          repeat(", 0xNA                ", 12) + "\n");

  t += "\nREG_DESC_CONFIG_AND_STATUS\n";
  t += "ENABLE    , REG_ACT_STATUS      , REG_ACT_PKT_ID      , REG_DONE_PKT_ID     \n";
  // The last section has a single row without an index, and it prints its registers even when the
  // enable is zero, so there are no NA cells.
  t += "0x00000000, 0x00000000, 0x00000000, 0x00000000\n";
  return t;
}

// The comparison is exact, so a changed space, title or row count fails it. The checks after it
// show that an idle dump leaves both selector registers as they were.
TEST(TseDump, EverythingIdleIsTitlesHeadersAndNaRows) {
  EmulatedDevice d;
  // Bit 13 is the low bit of the selector field and bit 2 lies outside it; starting from a nonzero
  // value makes a stray clear visible in the peek below.
  d.chip->poke(0x100316AC, 0x2004);  // head-word selector 1 among other control bits
  const std::string text = dump(d, sysapi_dump_queue_engines);
  EXPECT_EQ(text, idle_dump());

  // Rows per section, counted between titles (each title line follows an empty line).
  std::vector<size_t> rows;
  for (const std::string& line : lines_of(text)) {
    if (line.empty()) {
      rows.push_back(0);
    } else {
      // The dump begins with an empty line, so a counter already exists when the first title gets
      // here.
      ++rows.back();
    }
  }
  for (size_t& r : rows) r -= 2;  // the title and the header
  // Thirteen sections in dump order: three for prefetch, three for descriptor queues, two each for
  // reorder queues, processor queues and contexts, and one for the register descriptor.
  EXPECT_EQ(rows, (std::vector<size_t>{4, 4, 4, 64, 64, 64, 64, 64, 32, 32, 8, 8, 1}));

  EXPECT_EQ(d.chip->peek(0x100316AC), 0x2004u) << "no head was shown: the selector stays";
  EXPECT_EQ(d.chip->peek(0x1003283C), 0u) << "no context enabled: the counter window stays shut";
  // A write that put the same value back would pass the peek above, so the access log is checked
  // as well.
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x100316AC), 0u);
}

// The six section dumps run on one device in the order of the whole dump. Their joined text must
// equal it, so a section may neither print anything extra nor leave state behind that alters a
// later one.
TEST(TseDump, SectionsOneByOneMakeTheWholeDump) {
  EmulatedDevice d;
  std::string parts;
  for (DumpFn fn : {sysapi_dump_prefetch_engine, sysapi_dump_desc_queues, sysapi_dump_rob_queues,
                    sysapi_dump_proc_queues, sysapi_dump_contexts, sysapi_dump_reg_desc}) {
    parts += dump(d, fn);
  }
  EXPECT_EQ(parts, idle_dump());
}

TEST(TseDump, WritesIntoAFileOpenedAsTheDebugInformationDoes) {
  EmulatedDevice d;
  const zel::testing::TempDir dir;
  const std::string path = (dir / "Device_0_tse_debug.csv").string();
  FILE* file = std::fopen(path.c_str(), "w+");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(sysapi_dump_queue_engines(d.dev(), file), 0);
  // Closing writes out the buffered text; reading the path before this could find an incomplete
  // file.
  std::fclose(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), idle_dump());
}

TEST(TseDump, NullFileIsRefusedWithoutAccess) {
  EmulatedDevice d;
  // Drops whatever was logged during set-up, so that the empty log at the end speaks for the seven
  // calls alone.
  d.chip->clear_log();
  for (DumpFn fn : {sysapi_dump_queue_engines, sysapi_dump_prefetch_engine, sysapi_dump_desc_queues,
                    sysapi_dump_rob_queues, sysapi_dump_proc_queues, sysapi_dump_contexts, sysapi_dump_reg_desc}) {
    // The handle is valid, so the null file is what earns the -3.
    EXPECT_EQ(fn(d.dev(), nullptr), -3);
  }
  EXPECT_TRUE(d.chip->log().empty());
}

// Covers four states: disabled (7), enabled but empty (8), filled with a valid head (40) and
// filled without one (41). The first enable mask holds streams 32 to 63 and the second 0 to 31, so
// bits 8 and 9 of the first are streams 40 and 41.
TEST(TseDump, DescriptorQueuesShowCountsAndHeadsOfNonEmptyStreams) {
  EmulatedDevice d;
  // Streams 8, 40 and 41 enabled; 8 empty, 40 holds five, 41 one.
  ASSERT_EQ(tse_set_stream_enable_mask(d.dev(), (1u << 8) | (1u << 9), 1u << 8), 0);
  d.chip->poke(0x10030644 + 4 * 40, 0x55);   // ROW_OFFSET
  d.chip->poke(0x10030744 + 4 * 40, 0x20);   // ROW_COUNT
  d.chip->poke(0x10030844 + 4 * 40, 3);      // LO_THR
  d.chip->poke(0x10030944 + 4 * 40, 0x5D);   // HI_THR
  d.chip->poke(0x10030A44 + 4 * 40, 5);      // OCC_COUNT
  d.chip->poke(0x100321F4 + 4 * 40, 0x11);   // POP_COUNT
  d.chip->poke(0x100322F4 + 4 * 40, 0x10);   // DONE_COUNT
  // Flags are packed 32 streams to a word. This is the word for streams 32 to 63, so stream 40 is
  // bit 40 - 32 = 8.
  d.chip->poke(0x10030D50, 1u << 8);         // AFUL of stream 40
  d.chip->poke(0x100317A8 + 4 * 40, 0xCAFE);  // POP_PKT_ID
  d.chip->poke(0x100318A8 + 4 * 40, 2);      // POP_TYPE
  // A count of one makes stream 41 non-empty while its valid bit stays clear, which shows that
  // occupancy, not the valid bit, decides whether a head is shown.
  d.chip->poke(0x10030A44 + 4 * 41, 1);
  d.chip->poke(0x100327BC, 1u << 8);         // head valid: stream 40 only
  // The words are type, hdscid, low half of the map and high half. The dump prints the high half
  // first, which gives 0x0123456789abcdef.
  d.chip->tse().set_head(40, {10, 0x1234, 0x89ABCDEF, 0x01234567});
  // The map words are all ones so that a dump printing them for type 2 would stand out against the
  // expected NA.
  d.chip->tse().set_head(41, {2, 0x99, 0xFFFFFFFF, 0xFFFFFFFF});
  d.chip->poke(0x100316AC, 0x1);  // selector 0, another control bit set

  const std::string text = dump(d, sysapi_dump_desc_queues);
  const std::string config = "\nDESC_QUEUE_CONFIG";
  const std::string status = "\nDESC_QUEUE_STATUS";
  const std::string head = "\nDESC_QUEUE_HEAD";
  EXPECT_EQ(row_after(text, config, "0x00000028"),
            "0x00000028, 0x00000001, 0x00000055, 0x00000020, 0x00000003, 0x0000005d");
  EXPECT_EQ(row_after(text, config, "0x00000007"), "0x00000007, 0x00000000, " + NA10 + ", " + NA10 + ", " + NA10 +
                                                       ", " + NA10);
  EXPECT_EQ(row_after(text, status, "0x00000028"),
            "0x00000028, 0x00000001, 0x00000005, 0x00000011, 0x00000010, 0x00000001, 0x00000000, 0x0000cafe, "
            "0x00000002");
  // An enabled stream with nothing queued shows zeros here, not NA. Its head row below is NA,
  // because there is no entry to show.
  EXPECT_EQ(row_after(text, status, "0x00000008"),
            "0x00000008, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, "
            "0x00000000");
  // The map of a type-10 head in sixteen digits; a type-2 head has none.
  EXPECT_EQ(row_after(text, head, "0x00000028"),
            "0x00000028, 0x00000001, 0x0000000a, 0x00001234, 0x0123456789abcdef");
  EXPECT_EQ(row_after(text, head, "0x00000029"), "0x00000029, 0x00000000, 0x00000002, 0x00000099, " + NA18);
  EXPECT_EQ(row_after(text, head, "0x00000008"),
            "0x00000008, " + NA10 + ", " + NA10 + ", " + NA10 + ", " + NA18);
  EXPECT_EQ(lines_of(text).size(), 3 * (3 + 64u));  // empty line, title, header, rows

  // Four selections per shown head, ending at 3 with the other bits kept.
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, 0x100316AC), 8u);
  // Streams 40 and 41 with four words apiece give the eight writes above. The last selector, 3 in
  // bits 13..14, is 0x6000, and the 0x1 poked before the dump survives.
  EXPECT_EQ(d.chip->peek(0x100316AC), 0x6001u);
}

TEST(TseDump, PrefetchRobAndProcessorQueueRows) {
  EmulatedDevice d;
  // Enables are bit masks. Engine 2 and queue 1 are chosen with different indexes so that mixing
  // up the two enable registers would show.
  d.chip->poke(0x10031748, 0x4);            // engine 2
  d.chip->poke(0x100317A4, 0x2);            // queue 1
  d.chip->poke(0x10032734, 0xC);            // MAX_BURST
  d.chip->poke(0x100321E4, 0x4);            // engine 2 active
  d.chip->poke(0x10032760 + 4 * 2, 0xABC);  // ACT_PKT_ID
  d.chip->poke(0x10032774 + 4 * 2, 0xABB);  // DONE_PKT_ID
  // The parameters lie in separate arrays with one word per queue, so + 4 picks queue 1.
  d.chip->poke(0x1003174C + 4, 0x400);      // queue 1 ROW_OFF, ROW_COUNT, LO_THR, HI_THR
  d.chip->poke(0x1003175C + 4, 0x400);
  d.chip->poke(0x1003176C + 4, 24);
  d.chip->poke(0x1003177C + 4, 0xFE8);
  d.chip->poke(0x1003178C + 4, 7);          // OCC_CNT
  d.chip->poke(0x100323F4 + 4, 9);          // POP_CNT
  d.chip->poke(0x1003179C, 0x2);            // AMTY of queue 1

  const std::string pf = dump(d, sysapi_dump_prefetch_engine);
  // An enabled engine prints its index as a plain left-aligned 2, while a disabled one prints
  // 0x00000003, so the two lookups need different starts.
  EXPECT_EQ(row_after(pf, "PREFETCH_ENGINE", "2 "),
            "2              , 0x1            , 0xc            , 0x1            , 0xabc          , 0xabb          ");
  EXPECT_EQ(row_after(pf, "PREFETCH_ENGINE", "0x00000003"),
            "0x00000003, 0x00000000, " + NA15 + ", " + NA15 + ", " + NA15 + ", " + NA15);
  EXPECT_EQ(row_after(pf, "PREFETCH_QUEUE_CONFIG", "0x00000001"),
            "0x00000001, 0x00000001, 0x00000400, 0x00000400, 0x00000018, 0x00000fe8");
  EXPECT_EQ(row_after(pf, "PREFETCH_QUEUE_STATUS", "0x00000001"),
            "0x00000001, 0x00000007, 0x00000009, 0x00000000, 0x00000001");

  // ROB: stream 5 enabled, its occupancy in the high half of the shared word.
  ASSERT_EQ(tse_set_stream_enable_mask(d.dev(), 0, 1u << 5), 0);
  d.chip->poke(0x10030B44 + 4 * 5, 0x3F1);   // ROW_OFF, whole word
  d.chip->poke(0x10030C44 + 4 * 5, 0x7F2);   // ROW_COUNT, whole word
  d.chip->poke(0x10031744, 0x0810);          // POP_THR 8, PUSH_THR 16
  // Two streams share a word: stream 5 is in word 5 / 2 = 2, high half, which gives 6. The 4 in
  // the low half belongs to stream 4, which is disabled and must show NA.
  d.chip->poke(0x100316BC + 4 * 2, 0x00060004);
  d.chip->poke(0x10030FEC + 4 * 5, 0x12341234);
  d.chip->poke(0x100310EC + 4 * 5, 0xFFFF0102);  // the whole word is shown
  d.chip->poke(0x100319B0 + 4 * 5, 0x55);
  d.chip->poke(0x10031AB0 + 4 * 5, 0x3);
  const std::string rob = dump(d, sysapi_dump_rob_queues);
  EXPECT_EQ(row_after(rob, "ROB_QUEUE_CONFIG", "0x00000005"),
            "0x00000005, 0x000003f1, 0x000007f2, 0x00000010, 0x00000008");
  EXPECT_EQ(row_after(rob, "ROB_QUEUE_STATUS", "0x00000005"),
            "0x00000005, 0x00000006, 0x12341234, 0xffff0102, 0x00000055, 0x00000003");
  EXPECT_EQ(row_after(rob, "ROB_QUEUE_STATUS", "0x00000004"),
            "0x00000004, " + NA15 + ", " + NA15 + ", " + NA15 + ", " + NA15 + ", " + NA15);

  // Processor queue 3 enabled with a message waiting.
  d.chip->poke(0x100311FC, 1u << 3);
  // Row offset, row count, low threshold and occupancy of queue 3 follow. The high threshold is
  // not poked, so its column is zero in the expected row.
  d.chip->poke(0x10030D64 + 4 * 3, 3);
  d.chip->poke(0x10030DE4 + 4 * 3, 1);
  d.chip->poke(0x10030E64 + 4 * 3, 10);
  d.chip->poke(0x10030F64 + 4 * 3, 2);
  d.chip->poke(0x10031200 + 4 * 3, 0x77);
  d.chip->poke(0x100311F8, 1u << 3);
  // The queued message is what raises CMD_PENDING_STATUS to 1; the 0x77 under CMD_PENDING comes
  // from the separate register poked above.
  d.chip->tse().queue_message(3, 0x00010005, 0xBEEF, {0x1});
  const std::string pq = dump(d, sysapi_dump_proc_queues);
  EXPECT_EQ(row_after(pq, "PROC_QUEUE_CONFIG", "0x00000003"),
            "0x00000003, 0x00000001, 0x00000003, 0x00000001, 0x0000000a, 0x00000000");
  EXPECT_EQ(row_after(pq, "PROC_QUEUE_STATUS", "0x00000003"),
            "0x00000003, 0x00000001, 0x00000001, 0x00000077, 0x00000002, 0x00000001, 0x00000000");
  EXPECT_EQ(row_after(pq, "PROC_QUEUE_STATUS", "0x00000002"),
            "0x00000002, 0x00000000, " + NA20 + ", " + NA20 + ", " + NA10 + ", " + NA10 + ", " + NA10);
  uint32_t pending = 0;
  ASSERT_EQ(proc_queue_is_pending(d.dev(), 3, &pending), 0);
  EXPECT_EQ(pending, 1u) << "the dump pops nothing";

  d.chip->poke(0x100321E8, 1);
  // The status is printed as the whole word, so 2 stays 2 and is not reduced to a flag.
  d.chip->poke(0x100321F0, 2);
  // This word and the next follow directly on the four engine entries: 0x10032760 + 4 * 4 =
  // 0x10032770 and 0x10032774 + 4 * 4 = 0x10032784.
  d.chip->poke(0x10032770, 0x3000);
  d.chip->poke(0x10032784, 0x2FFF);
  EXPECT_EQ(dump(d, sysapi_dump_reg_desc),
            "\nREG_DESC_CONFIG_AND_STATUS\n"
            "ENABLE    , REG_ACT_STATUS      , REG_ACT_PKT_ID      , REG_DONE_PKT_ID     \n"
            "0x00000001, 0x00000002, 0x00003000, 0x00002fff\n");
}

TEST(TseDump, ContextsShowActivityAndTheCounterFieldsOfActiveOnes) {
  EmulatedDevice d;
  d.chip->poke(0x100319A8, (1u << 3) | (1u << 5));  // contexts 3 and 5
  d.chip->poke(0x10032858, 0xF7);                    // MAX_BURST 7 in the low bits
  // Context 5 gets no bit in this or the following registers, which leaves it enabled but
  // inactive.
  d.chip->poke(0x10032870, 1u << 3);                 // context 3: source active
  d.chip->poke(0x100327FC + 4 * 3, 0x31);
  d.chip->poke(0x10032878 + 4 * 3, 0x1000);
  d.chip->poke(0x10032898 + 4 * 3, 0x2000);
  d.chip->poke(0x10032D2C, 1u << 3);                 // destination done
  d.chip->poke(0x10032CE8 + 4 * 3, 0xFFF);
  d.chip->poke(0x10032D08 + 4 * 3, 0x1FFF);
  // Bit 0 lies outside the window fields. With the window bit 15 and context 5 from bit 16
  // upwards, the register must end as 0x1 + 0x8000 + 0x50000 = 0x58001.
  d.chip->poke(0x1003283C, 0x1);                     // an unrelated bit of the select register

  std::array<uint32_t, 12> words{};
  // The upper 15 bits of this word and the lower two of the next form one 17-bit count, 0x1FFFF;
  // reading a single word would lose part of it.
  words[0] = 0xFFFE0000;  // SRC_CNT_CNT[1], bits 17..33, all set across the word boundary
  words[1] = 0x00000003;
  // Twelve 17-bit counts are packed from bit 0, so the last starts at 11 * 17 = 187 = 5 * 32 + 27,
  // which is bit 27 of word 5.
  words[5] = 0x08000000;  // DST_CNT_CNT[3] = 1 (bit 187)
  words[10] = 0xF0ABCDE0;  // DBG_RD_COUNT 0xABCDE at 324..347; WR_CNT's low four bits at 348..351
  // From the low end, nine bits 0x1FF join the four from the previous word as 0x1FF << 4 | 0xF =
  // 0x1FFF. The next thirteen bits are 0x1234, and 3 starts at bit 22.
  words[11] = 0x00E469FF;  // WR_CNT 0x1FFF, FREE_CNT 0x1234, XPOS_CNT 3
  d.chip->tse().set_counters(3, words);
  // Context 5 gets the same nonzero counters, so its NA cells come from its inactivity and not
  // from missing data.
  d.chip->tse().set_counters(5, words);

  const std::string text = dump(d, sysapi_dump_contexts);
  EXPECT_EQ(row_after(text, "CTX_CONFIG", "0x3 "),
            "0x3       , 0x1       , 0x7       , 0x0       , 0x31      , 0x1       , 0x1000         , 0x0       , "
            "0x2000         , 0x0       , 0xfff          , 0x1       , 0x1fff         ");
  EXPECT_EQ(row_after(text, "CTX_CONFIG", "0x4 "),
            "0x4       , 0x0       , " + NA10 + ", " + NA10 + ", " + NA10 + ", " + NA10 + ", " + NA15 + ", " +
                NA10 + ", " + NA15 + ", " + NA10 + ", " + NA15 + ", " + NA10 + ", " + NA15);
  EXPECT_EQ(row_after(text, "CTX_COUNTS", "0x3 "),
            "0x3       , 0x3       , 0x1234    , 0x1fff    , 0xabcde        , 0x0            , 0x0            , "
            "0x0            , 0x0            , 0x0            , 0x0                 , 0x1ffff             , "
            "0x0                 , 0x0                 , 0x0                 , 0x0                 , "
            "0x0                 , 0x0                 , 0x0                 , 0x0                 , "
            "0x0                 , 0x1                 ");
  // Enabled without activity: its window is read but nothing is shown.
  EXPECT_EQ(row_after(text, "CTX_COUNTS", "0x5 "), "0x5       " + repeat(", 0xNA      ", 3) +
                                                       repeat(", 0xNA           ", 6) +
                                                       repeat(", 0xNA                ", 12));
  // The window ends on context 5, enabled, with the unrelated bit kept.
  EXPECT_EQ(d.chip->peek(0x1003283C), 0x1u | 1u << 15 | 5u << 16);
}

}  // namespace
