// The host-interface records: layout on the wire, the request table and the
// way each kind of answer is judged.
#include <gtest/gtest.h>

#include <cstring>

#include "hif/HifRecords.hpp"

namespace {

using namespace tvx::wox::zeldevice;

// Pins the wire format in both directions: a request is filled by field and read back as bytes and
// words, and a response is built from words and read back by field. Word n covers byte offset 4 n,
// so offset 16 is word 4 and offset 48 is word 12.
TEST(HifRecords, FieldsLandAtTheirWireOffsetsLittleEndian) {
  hif_req_t req;
  req.cmd_id = 0x11223344;
  req.type = INFER;
  req.qid = 0;
  hif_put<hif_req_field::MODEL_IDX, uint32_t>(req, 7);
  hif_put<hif_req_field::IOS_IDX, uint32_t>(req, 3);
  hif_put<hif_req_field::NUM_LOOPS, uint32_t>(req, INFER_NUM_LOOPS);
  uint8_t bytes[128];
  std::memcpy(bytes, &req, sizeof bytes);
  // INFER is 258, or 0x0102, so its low byte 0x02 comes first; the last two bytes are qid and
  // no_rsp.
  const uint8_t head[] = {0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);
  EXPECT_EQ(bytes[16], 7);
  EXPECT_EQ(bytes[20], 3);
  EXPECT_EQ(bytes[24], 1);
  // Bytes that no field was written to must be zero, including 28, the first one after the loop
  // count at 24 to 27.
  for (size_t i : {8u, 15u, 28u, 44u, 127u}) EXPECT_EQ(bytes[i], 0) << i;

  const auto words = hif_words(req);
  EXPECT_EQ(words[0], 0x11223344u);
  EXPECT_EQ(words[1], 0x00000102u) << "type 258 in the low half, qid and no_rsp above";
  EXPECT_EQ(words[4], 7u);

  std::array<uint32_t, HIF_RSP_WORDS> rsp_words{};
  rsp_words[0] = 0xABCD0001;
  rsp_words[1] = 0x0A060102;  // type 258, qid 6, status byte 10
  rsp_words[12] = HIF_RSP_POSITIVE;  // offset 48
  const hif_rsp_t rsp = hif_rsp_from_words(rsp_words);
  EXPECT_EQ(rsp.cmd_id, 0xABCD0001u);
  EXPECT_EQ(rsp.type, 258);
  EXPECT_EQ(rsp.qid, 6);
  EXPECT_EQ(rsp.status, 10);
  EXPECT_EQ((hif_get<hif_rsp_field::INFER_STATUS, uint32_t>(rsp)), HIF_RSP_POSITIVE);
}

// The queue a request is posted on and the qid in its header are separate values: type 257 goes to
// queue 6 with a header qid of 0. Command ids are shared between types, so they do not identify
// one.
TEST(HifRecords, TableHoldsQueueHeaderQidAndCommandIdOfEachType) {
  const struct {
    uint16_t type;
    uint8_t queue;
    uint8_t header_qid;
    uint32_t cmd_id;
  } cases[] = {
      {0, 6, 6, 0xABCA0000},   {256, 6, 6, 0xAAAA0000}, {257, 6, 0, 0xABCD0000}, {258, 6, 0, 0xABCD0000},
      {272, 6, 0, 0xABCD0000}, {273, 6, 0, 0xABCD0000}, {274, 6, 0, 0xABCD1000}, {275, 6, 0, 0xABCD2000},
      {276, 6, 0, 0xABCA0000}, {288, 6, 6, 9},          {290, 6, 6, 10},         {305, 6, 0, 0x51000000},
      {529, 1, 1, 1},          {531, 1, 0, 0xABCA0000}, {534, 1, 1, 9},          {535, 1, 1, 9},
      {544, 1, 1, 1},
  };
  // With equal sizes and distinct types listed here, a new table entry fails the test until it is
  // added to this list.
  ASSERT_EQ(std::size(cases), HIF_REQ_KINDS.size());
  for (const auto& c : cases) {
    const auto* kind = hif_req_kind_of(c.type);
    ASSERT_NE(kind, nullptr) << c.type;
    EXPECT_EQ(kind->queue, c.queue) << c.type;
    EXPECT_EQ(kind->header_qid, c.header_qid) << c.type;
    EXPECT_EQ(kind->cmd_id, c.cmd_id) << c.type;
  }
  // Unknown types give a null pointer rather than a default entry, so callers have to check before
  // using it.
  EXPECT_EQ(hif_req_kind_of(1), nullptr);
  EXPECT_EQ(hif_req_kind_of(0xFFFF), nullptr);
}

TEST(HifRecords, StatusWordPositionByRequestType) {
  const struct {
    uint16_t type;
    int offset;  // -1: no status word
  } cases[] = {{PING_MCP_REQ, -1}, {MODEL_LOAD, 40},        {LLM_MODEL_LOAD, 40},      {MODEL_UNLOAD, 40},
               {INFER, 48},        {LLM_INFER, 48},         {LLM_INFER_TOKEN, 48},     {LLM_CONFIG_UPDATE, 16},
               {SBP_SOFT_RESET, 16}, {SBP_ENTER_POWER_STATE, 16}, {MCP_DYN_PWR_STATE, 16}};
  for (const auto& c : cases) {
    hif_rsp_t rsp;
    // A distinct word at every offset: the word read names its offset.
    for (uint32_t off = 16; off < 64; off += 4) std::memcpy(reinterpret_cast<uint8_t*>(&rsp) + off, &off, 4);
    // The value returned is the offset it was read from: INFER must give 48, and a wrong position
    // would show up as its own number.
    const auto word = hif_rsp_status_word(rsp, c.type);
    if (c.offset < 0) {
      EXPECT_FALSE(word.has_value()) << c.type;
    } else {
      ASSERT_TRUE(word.has_value()) << c.type;
      EXPECT_EQ(*word, static_cast<uint32_t>(c.offset)) << c.type;
    }
  }
}

// The word and the header byte count differently by type. A ping goes by the header alone, a soft
// reset needs both header 10 and a positive word, and entering a power state succeeds on word 0
// and fails on the positive value. Already loaded is accepted for the load types but is negative
// for INFER.
TEST(HifRecords, OutcomeByStatusWordAndHeaderByte) {
  const struct {
    uint16_t type;
    uint8_t header_status;
    uint32_t word;
    hif_outcome expected;
  } cases[] = {
      {MODEL_LOAD, 0, HIF_RSP_POSITIVE, hif_outcome::positive},
      {MODEL_LOAD, 0, HIF_RSP_ALREADY_LOADED, hif_outcome::already_loaded},
      {LLM_MODEL_LOAD, 0, HIF_RSP_ALREADY_LOADED, hif_outcome::already_loaded},
      {MODEL_LOAD, 0, 0, hif_outcome::negative},
      {INFER, 0, HIF_RSP_ALREADY_LOADED, hif_outcome::negative},
      {PING_MCP_REQ, 10, 0, hif_outcome::positive},
      {PING_MCP_REQ, 9, HIF_RSP_POSITIVE, hif_outcome::negative},
      {SBP_SOFT_RESET, 10, HIF_RSP_POSITIVE, hif_outcome::positive},
      {SBP_SOFT_RESET, 10, 0, hif_outcome::negative},
      {SBP_SOFT_RESET, 0, HIF_RSP_POSITIVE, hif_outcome::negative},
      {SBP_ENTER_POWER_STATE, 0, 0, hif_outcome::positive},
      {SBP_ENTER_POWER_STATE, 0, HIF_RSP_POSITIVE, hif_outcome::negative},
      {MCP_DYN_PWR_STATE, 0, HIF_RSP_POSITIVE, hif_outcome::positive},
      {1, 10, HIF_RSP_POSITIVE, hif_outcome::negative},
  };
  for (const auto& c : cases) {
    hif_rsp_t rsp;
    rsp.status = c.header_status;
    const auto* kind = hif_req_kind_of(c.type);
    // Type 1 has no table entry and a ping has a negative offset, so for these the case's word is
    // not stored. The offset comes from the table under test; the previous test is the one that
    // pins it.
    if (kind != nullptr && kind->status_offset >= 0) {
      std::memcpy(reinterpret_cast<uint8_t*>(&rsp) + kind->status_offset, &c.word, 4);
    }
    EXPECT_EQ(hif_rsp_outcome(rsp, c.type), c.expected) << c.type << " " << std::hex << c.word;
  }
}

}  // namespace
