// The emulated chip's own numbers, each held against the literal the chip's
// documentation gives: record layouts, field offsets, type codes, queue
// routing, answer markers and register addresses.
#include <gtest/gtest.h>

#include <cstddef>

#include "ChipMap.hpp"
#include "FwRecords.hpp"

namespace {

using namespace tvx::wox::emulator;

// A request is 128 bytes, which is 32 bus words, and an answer 64 bytes, which is 16. In both
// records the body starts at byte 16, behind a header that also holds the answer's status byte at
// 7.
TEST(ChipMap, RecordLayouts) {
  EXPECT_EQ(sizeof(FwRequest), 128u);
  EXPECT_EQ(sizeof(FwResponse), 64u);
  EXPECT_EQ(offsetof(FwRequest, cmd_id), 0u);
  EXPECT_EQ(offsetof(FwRequest, type), 4u);
  EXPECT_EQ(offsetof(FwRequest, qid), 6u);
  EXPECT_EQ(offsetof(FwRequest, no_rsp), 7u);
  EXPECT_EQ(offsetof(FwRequest, body), 16u);
  EXPECT_EQ(offsetof(FwResponse, status), 7u);
  EXPECT_EQ(offsetof(FwResponse, body), 16u);
  // Little-endian words where the documentation puts them.
  FwRequest req;
  // put counts the offset from the start of the record, not of the body. IOS_IDX is 20, so the low
  // byte 0x01 lands at byte 20 and the high byte 0x04 at 23; counted from the body they would sit
  // 16 bytes further on.
  req.put<uint32_t>(fw::req::IOS_IDX, 0x04030201);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&req)[20], 1u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&req)[23], 4u);
}

// Offsets count from the start of the record, so none is below 16. Several names share one offset,
// such as MODEL_META_ADDR, ZTM_ADDR, UNLOAD_ADDR and IOS_IDX at 20: the same body bytes are named
// differently per request, and a repeated number here is no mistake.
TEST(ChipMap, BodyFieldOffsets) {
  const struct {
    size_t got, want;
  } fields[] = {
      {fw::req::MODEL_ID, 16},     {fw::req::MODEL_META_ADDR, 20}, {fw::req::ZTM_ADDR, 20},
      {fw::req::LLM_LOAD_WORD_40, 40}, {fw::req::LLM_LOAD_WORD_44, 44}, {fw::req::UNLOAD_ADDR, 20},
      {fw::req::MODEL_IDX, 16},    {fw::req::IOS_IDX, 20},         {fw::req::NUM_LOOPS, 24},
      {fw::req::DUMMY_EN, 44},     {fw::req::TOKEN_IDX, 28},       {fw::req::TOKEN_CNT, 64},
      {fw::req::LLM_CONFIG, 16},   {fw::req::LLM_CONFIG_CP_IDX, 64},
      {fw::rsp::MODEL_ID, 16},     {fw::rsp::MODEL_STATUS, 40},    {fw::rsp::INFER_MODEL_IDX, 16},
      {fw::rsp::HW_TOTAL_CYCLES, 28}, {fw::rsp::TOKEN_CNT, 36},    {fw::rsp::REPLAY_TOTAL, 40},
      {fw::rsp::REPLAY_CURRENT, 44}, {fw::rsp::INFER_STATUS, 48},  {fw::rsp::POSITION_2, 52},
      {fw::rsp::COMMAND_STATUS, 16}, {fw::rsp::COMMAND_DATA, 20},
  };
  // A failure prints the two numbers but not the field's name, so the row has to be found by its
  // values.
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want);
  EXPECT_EQ(fw::MODEL_META_ADDR, 0x8e000000u);
  EXPECT_EQ(fw::LLM_UNLOAD_ADDR, 0x90000000u);
  EXPECT_EQ(fw::LLM_LOAD_WORD_40_VALUE, 1860u);
  EXPECT_EQ(fw::LLM_LOAD_WORD_44_VALUE, 140u);
  EXPECT_EQ(fw::POSITIVE, 0xfab0fab0u);
  // Differs from POSITIVE in the lowest bit alone, so a status has to be compared as a whole word.
  EXPECT_EQ(fw::ALREADY_LOADED, 0xfab0fab1u);
  // This one belongs in the header's status byte, not in a 32-bit body word.
  EXPECT_EQ(fw::HEADER_POSITIVE, 10u);
}

// Type code, the queue it travels on, where its answer carries the status
// word and what a positive one holds.
TEST(ChipMap, TypeCodesAndTheirRoutes) {
  const struct {
    uint16_t type;
    uint32_t queue;
    // -1 marks an answer without a status word, as for type 0, which reports through the header
    // byte alone.
    int32_t offset;
    // Type 529 counts 0 as positive, so the value to compare with comes from the route and is not
    // fw::POSITIVE for all types.
    uint32_t positive;
    // True for type 0, which has only the header byte, and for 544, which sets both the byte and
    // the word.
    bool header;
  } routes[] = {
      {0, 6, -1, 0, true},            {256, 6, 40, 0xfab0fab0, false}, {257, 6, 40, 0xfab0fab0, false},
      {258, 6, 48, 0xfab0fab0, false}, {272, 6, 40, 0xfab0fab0, false}, {273, 6, 40, 0xfab0fab0, false},
      {274, 6, 48, 0xfab0fab0, false}, {275, 6, 48, 0xfab0fab0, false}, {276, 6, 16, 0xfab0fab0, false},
      {288, 6, 16, 0xfab0fab0, false}, {290, 6, 16, 0xfab0fab0, false}, {305, 6, 16, 0xfab0fab0, false},
      {529, 1, 16, 0, false},          {531, 1, 16, 0xfab0fab0, false}, {534, 1, 16, 0xfab0fab0, false},
      {535, 1, 16, 0xfab0fab0, false}, {544, 1, 16, 0xfab0fab0, true},
  };
  // A route added to the table without a row here fails on the count, which the lookups below
  // could not notice.
  EXPECT_EQ(fw::ROUTES.size(), std::size(routes));
  for (const auto& r : routes) {
    const auto* route = fw::route_of(r.type);
    // Stops the test here, because the checks below read through the pointer.
    ASSERT_NE(route, nullptr) << r.type;
    EXPECT_EQ(route->queue, r.queue) << r.type;
    EXPECT_EQ(route->status_offset, r.offset) << r.type;
    EXPECT_EQ(route->positive, r.positive) << r.type;
    EXPECT_EQ(route->header_status, r.header) << r.type;
  }
  // 999 lies beyond the known codes and 289 between the two valid ones 288 and 290, so the lookup
  // has to match exactly and not settle for a neighbour.
  EXPECT_EQ(fw::route_of(999), nullptr);
  EXPECT_EQ(fw::route_of(289), nullptr);
}

TEST(ChipMap, HostInterfaceRegisters) {
  // Each queue's port is 16 bytes after the last: 6 * 16 = 0x60 for requests, and the same step
  // from 0x10000400 for answers. Queue 63 ends up at 0x7F0, just below READY at 0x800.
  EXPECT_EQ(map::hif::req_port(6), 0x10000060u);
  EXPECT_EQ(map::hif::rsp_port(6), 0x10000460u);
  EXPECT_EQ(map::hif::rsp_port(63), 0x100007F0u);
  EXPECT_EQ(map::hif::READY, 0x10000800u);
  EXPECT_EQ(map::hif::per_queue(map::hif::REQ_SIZE, 1), 0x10000A08u);
  EXPECT_EQ(map::hif::per_queue(map::hif::RSP_SIZE, 6), 0x10000B1Cu);
  EXPECT_EQ(map::hif::per_queue(map::hif::REQ_OCCUPANCY, 6), 0x1000101Cu);
  EXPECT_EQ(map::hif::per_queue(map::hif::RSP_OCCUPANCY, 6), 0x1000111Cu);
  // Occupancy is 14 bits wide and size 12. A full FIFO reports 4 times its size, and even the
  // largest size fits: 4 * 0xFFF = 0x3FFC.
  EXPECT_EQ(map::hif::OCCUPANCY_FIELD.mask(), 0x3FFFu);
  EXPECT_EQ(map::hif::SIZE_FIELD.mask(), 0xFFFu);
}

TEST(ChipMap, InterruptMailboxAndProcessorRegisters) {
  // One word per index: status(24) is 12 * 4 = 0x30 bytes after status(12), and enable(28) is 16 *
  // 4 = 0x40 after enable(12).
  EXPECT_EQ(map::intr::status(12), 0x1000737Cu);
  EXPECT_EQ(map::intr::enable(12), 0x100073F0u);
  EXPECT_EQ(map::intr::enable(28), 0x10007430u);
  EXPECT_EQ(map::intr::status(24), 0x100073ACu);
  // The first index steps by 128 bytes and the second by 4, so (1, 2) is 136 bytes in.
  EXPECT_EQ(map::intr::sem_request(1, 2), 0x10007AC8u + 128 + 8);
  EXPECT_EQ(map::intr::sem_release(0, 0), 0x10007CC8u);
  EXPECT_EQ(map::ipcu::reg(map::ipcu::DEPTH, 5), 0x100070E0u);
  EXPECT_EQ(map::ipcu::reg(map::ipcu::DATA, 16), 0x1000730Cu);
  EXPECT_EQ(map::ipcu::reg(map::ipcu::COUNT, 0), 0x1000724Cu);
  EXPECT_EQ(map::proc::PROCS[0].control, 0x10007020u);
  EXPECT_EQ(map::proc::PROCS[0].start_address, 0x10007A80u);
  EXPECT_EQ(map::proc::PROCS[5].control, 0x10007034u);  // nnp3
  EXPECT_EQ(map::proc::PROCS[3].control, 0x1000702Cu);  // nnp1
  EXPECT_EQ(map::proc::PROCS[5].reset_bits[1], 11u);
  EXPECT_EQ(map::proc::PROCS[5].domain, 6);
  // Entries 0, 3 and 5 sit 4 bytes per index from 0x10007020, but 10 and 12 are in other places,
  // so a control address must be taken from the table and not worked out from the index.
  EXPECT_EQ(map::proc::PROCS[10].control, 0x10007A78u);
  EXPECT_EQ(map::proc::PROCS[11].start_address, 0x10007A98u);
  EXPECT_EQ(map::proc::PROCS[12].control, 0x10032788u);
  EXPECT_EQ(map::proc::PROCS[12].reset_bits[0], 64u);
  EXPECT_EQ(map::proc::START_LOAD_BIT, 0u);
  EXPECT_EQ(map::proc::RUN_STALL_BIT, 1u);
}

// The ids the chip's USB function is listed with: the maker's vendor id and
// product id 2, which discovery and the USB backend match.
TEST(ChipMap, UsbIds) {
  EXPECT_EQ(map::usb::VENDOR_ID, 0x1E50u);
  EXPECT_EQ(map::usb::PRODUCT_ID, 2u);
}

TEST(ChipMap, ClockResetIdentityPcieAndDdrRegisters) {
  EXPECT_EQ(map::car::PLL[2].config, 0x1000603Cu);
  EXPECT_EQ(map::car::PLL[3].control, 0x10006048u);
  EXPECT_EQ(map::car::RESET[2], 0x10006058u);
  EXPECT_EQ(map::car::CLOCK_ENABLE[2], 0x10006054u);
  EXPECT_EQ(map::car::PLL_LOCK, 0x1000602Cu);
  EXPECT_EQ(map::car::DOMAIN_READY, 0x10006078u);
  // Nine bits, 6 to 14; the fourth leg divider below takes four bits, 27 to 30.
  EXPECT_EQ(map::car::PLL_FB_DIV.mask(), 0x7FC0u);
  EXPECT_EQ(map::car::PLL_LEG_DIV[3].mask(), 0x78000000u);
  EXPECT_EQ(map::car::DDR_RESETS_WORD1, 0x007F4000u);
  EXPECT_EQ(map::chip::BOOT_STATUS, 0x10006088u);
  EXPECT_EQ(map::chip::FIRMWARE_VERSION, 0x10006090u);
  EXPECT_EQ(map::chip::THERMAL, 0x1000608Cu);
  EXPECT_EQ(map::chip::CHIP_ID, 0x1000A000u);
  EXPECT_EQ(map::chip::VOLTAGE, 0x1000A028u);
  EXPECT_EQ(map::chip::SCRATCH, 0x10005114u);
  EXPECT_EQ(map::pcie::dma_channel(1) + map::pcie::DMA_COMMAND, 0x1001C45Cu);
  EXPECT_EQ(map::pcie::dma_channel(0) + map::pcie::DMA_STATUS, 0x1001C420u);
  EXPECT_EQ(map::pcie::region(2, 0), 0x1001C640u);
  EXPECT_EQ(map::pcie::region(4, 0) + map::pcie::REGION_TARGET_LO, 0x1001C688u);
  EXPECT_EQ(map::pcie::region(3, 2), 0x1001C860u);
  EXPECT_EQ(map::pcie::TL_CLOCK, 0x10021284u);
  EXPECT_EQ(map::pcie::TIMER_HI, 0x1002E02Cu);
  // The three DDR blocks are indexed by word, not by byte: 350 * 4 = 0x578 from 0x10010000, 91 * 4
  // = 0x16C from 0x10012000, and 2627 * 4 = 0x290C from 0x10014000.
  EXPECT_EQ(map::ddr::ctl(350), 0x10010578u);
  EXPECT_EQ(map::ddr::pi(91), 0x1001216Cu);
  EXPECT_EQ(map::ddr::phy(2627), 0x1001690Cu);
  EXPECT_EQ(map::ddr::WRAP_INIT, 0x10018088u);
  EXPECT_EQ(map::memory::NNP_STAGING, 0x12200000u);
  // The same address as fw::MODEL_META_ADDR, so the two constants have to change together.
  EXPECT_EQ(map::memory::MODEL_CONTEXT, 0x8e000000u);
}

}  // namespace
