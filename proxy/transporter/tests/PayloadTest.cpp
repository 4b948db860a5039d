/*
 * Checks how request payloads are turned into lists of buffer records, first for raw bytes and
 * then for passed descriptors. Both payload classes get a request header, their data and a
 * RecordingClient, whose model_inputs table says how many leading records of a model are inputs;
 * the rest are outputs. The same client notes in pins which buffers were pinned, so the tests can
 * also see what a refused request left untouched. Refusals are read from refusal_status rather
 * than caught as exceptions.
 */
#include <cstring>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "TransReceiverHarness.hpp"
#include "transporter/ZelRawPayload.hpp"
#include "transporter/ZelSfdPayload.hpp"

namespace tgtest {
namespace {

using transporter::FdAttributeList;
using transporter::ZelRawPayload;
using transporter::ZelSfdPayload;

// The model id is what the payload looks up in RecordingClient::model_inputs. The default 0 serves
// requests where no input count matters.
std::shared_ptr<proxy_req> request(uint16_t type, uint32_t model_id = 0) {
  auto r = std::make_shared<proxy_req>(make_request(1, type));
  r->args.model.model_id = model_id;
  return r;
}

// Copies the words in host byte order, four bytes each, so three words make the twelve bytes of
// one shared-memory record: buffer id, offset, size.
std::shared_ptr<std::vector<uint8_t>> words(const std::vector<uint32_t>& w) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(w.size() * 4);
  std::memcpy(bytes->data(), w.data(), bytes->size());
  return bytes;
}

// Reduces records to their fd values in list order, so a whole list can be compared in one
// expectation. The list pointer must not be null.
std::vector<int32_t> ids(const FdAttributeList& list) {
  std::vector<int32_t> out;
  for (const auto& r : *list) out.push_back(r->fd);
  return out;
}

TEST(PayloadTest, SharedMemoryRecordsSplitIntoInputsAndOutputsAndPinEachBufferOnce) {
  struct Case {
    const char* name;
    uint32_t inputs;
    std::vector<uint32_t> words;
    std::vector<int32_t> input_ids, output_ids;
    // Expected pin count by buffer id, compared as a whole map, so a pin on an unlisted buffer
    // fails the case too.
    std::map<uint32_t, int> pins;
  };
  // In the first case twelve words give four records with ids 5, 5, 7 and 9. Two inputs put 5, 5
  // first and leave 7, 9 as outputs, and buffer 5 is pinned once although two records name it. In
  // the third, seven words hold two whole records and the trailing word 6 is dropped.
  const std::vector<Case> cases = {
      {"two inputs, buffers 5 5 7 9", 2, {5, 0, 16, 5, 16, 16, 7, 0, 32, 9, 0, 8}, {5, 5}, {7, 9},
       {{5, 1}, {7, 1}, {9, 1}}},
      {"empty payload", 0, {}, {}, {}, {}},
      {"seven words make two records", 1, {3, 0, 1, 4, 0, 2, 6}, {3}, {4}, {{3, 1}, {4, 1}}},
      {"a model without inputs", 0, {1, 0, 4, 2, 0, 4}, {}, {1, 2}, {{1, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t code : {PROXY_REQ_INFER_SHM, PROXY_REQ_LLM_V2_TOKEN_GEN_SHM, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM,
                          PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM}) {
      // A fresh client for each request code, because pins add up on the client and would
      // otherwise carry over from the code before.
      auto client = std::make_shared<RecordingClient>();
      client->model_inputs[77] = c.inputs;
      auto payload = std::make_shared<ZelRawPayload>(request(code, 77), c.words.empty() ? nullptr : words(c.words),
                                                     client);
      ASSERT_EQ(payload->refusal_status(), static_cast<uint32_t>(ZT_SUCCESS));
      EXPECT_EQ(ids(payload->get_input_fd_attributes()), c.input_ids);
      EXPECT_EQ(ids(payload->get_output_fd_attributes()), c.output_ids);
      // The full list must be the inputs followed by the outputs, which is the order the records
      // had in the payload.
      auto all = c.input_ids;
      all.insert(all.end(), c.output_ids.begin(), c.output_ids.end());
      EXPECT_EQ(ids(payload->get_all_fd_attributes()), all);
      EXPECT_FALSE(payload->get_payload_bytes()) << "shared-memory requests hand out no payload bytes";
      EXPECT_EQ(client->pins, c.pins);
    }
  }
}

TEST(PayloadTest, SharedMemoryRecordKeepsOffsetAndSize) {
  auto client = std::make_shared<RecordingClient>();
  client->model_inputs[1] = 1;
  ZelRawPayload payload(request(PROXY_REQ_INFER_SHM, 1), words({4, 4096, 512}), client);
  // The single record is an input because model 1 takes one; its three words must land in fd,
  // offset and size in that order.
  const auto& r = *(*payload.get_input_fd_attributes())[0];
  EXPECT_EQ(r.fd, 4);
  EXPECT_EQ(r.offset, 4096u);
  EXPECT_EQ(r.size, 512u);
}

TEST(PayloadTest, SharedMemoryRequestsThatCannotBeServedPinNothing) {
  auto client = std::make_shared<RecordingClient>();
  // Only model 1 is known, and it takes three inputs. The request for model 2 has enough records
  // but no such model; the one for model 1 brings two records where three are needed. Pins are
  // checked after both, so neither refusal may pin a buffer.
  client->model_inputs[1] = 3;
  ZelRawPayload unknown(request(PROXY_REQ_INFER_SHM, 2), words({1, 0, 4, 2, 0, 4, 3, 0, 4}), client);
  EXPECT_EQ(unknown.refusal_status(), static_cast<uint32_t>(ZT_INFER_MODEL_NOT_FOUND));
  ZelRawPayload too_few(request(PROXY_REQ_INFER_SHM, 1), words({1, 0, 4, 2, 0, 4}), client);
  EXPECT_EQ(too_few.refusal_status(), static_cast<uint32_t>(ZT_INFER_INVALID_INPUT));
  EXPECT_TRUE(client->pins.empty());
}

TEST(PayloadTest, PlainRequestKeepsItsBytesAndHasNoRecords) {
  auto client = std::make_shared<RecordingClient>();
  auto bytes = std::make_shared<std::vector<uint8_t>>(pattern(10));
  ZelRawPayload payload(request(PROXY_REQ_INFER), bytes, client);
  EXPECT_EQ(payload.get_payload_type(), transporter::kRawPayloadType);
  EXPECT_EQ(payload.get_payload_bytes(), bytes) << "held by reference, not copied";
  EXPECT_FALSE(payload.get_all_fd_attributes());
  EXPECT_FALSE(payload.get_input_fd_attributes());
  EXPECT_FALSE(payload.get_output_fd_attributes());
  EXPECT_TRUE(payload.get_buffer_addresses()->empty());
  // With no buffers the only valid offset index is 0, the end of an empty list; index 1 already
  // throws.
  EXPECT_EQ(payload.get_buffer_offset(0), 0u);
  EXPECT_THROW(payload.get_buffer_offset(1), std::out_of_range);
  EXPECT_EQ(payload.refusal_status(), static_cast<uint32_t>(ZT_SUCCESS));
}

TEST(PayloadTest, DescriptorPayloadListsRecordsAndOffsets) {
  // Builds the three parallel lists of a descriptor payload. There are as many zero offsets as
  // descriptors, while sizes are taken as given so that a case can make them uneven.
  auto lists = [](std::vector<int32_t> fds, std::vector<uint64_t> sizes) {
    std::vector<uint64_t> offsets(fds.size(), 0);
    return std::make_tuple(std::make_shared<std::vector<int32_t>>(fds),
                           std::make_shared<std::vector<uint64_t>>(offsets),
                           std::make_shared<std::vector<uint64_t>>(sizes));
  };
  auto client = std::make_shared<RecordingClient>();

  auto [fds1, off1, sizes1] = lists({11}, {64});
  ZelSfdPayload regshm(request(PROXY_REQ_CLIENT_REGSHM), fds1, off1, sizes1, client);
  EXPECT_EQ(regshm.get_payload_type(), transporter::kSfdPayloadType);
  EXPECT_EQ(regshm.get_num_inputs(), 0);
  EXPECT_TRUE(regshm.get_input_fd_attributes()->empty());
  EXPECT_EQ(ids(regshm.get_output_fd_attributes()), std::vector<int32_t>{11});
  EXPECT_EQ(ids(regshm.get_all_fd_attributes()), std::vector<int32_t>{11});
  EXPECT_FALSE(regshm.get_payload_bytes());

  auto [fds3, off3, sizes3] = lists({1, 2, 3}, {100, 200, 300});
  ZelSfdPayload three(request(PROXY_REQ_CLIENT_REGSHM), fds3, off3, sizes3, client);
  // Buffer offsets are running sums of the sizes: 100, 200 and 300 give 0, 100, 300 and 600. Index
  // 3, one past the last buffer, yields the total, and index 4 throws.
  EXPECT_EQ(three.get_buffer_offset(0), 0u);
  EXPECT_EQ(three.get_buffer_offset(2), 300u);
  EXPECT_EQ(three.get_buffer_offset(3), 600u);
  EXPECT_THROW(three.get_buffer_offset(4), std::out_of_range);

  client->model_inputs[8] = 2;
  ZelSfdPayload infer(request(PROXY_REQ_INFER_SFD, 8), fds3, off3, sizes3, client);
  EXPECT_EQ(ids(infer.get_input_fd_attributes()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(ids(infer.get_output_fd_attributes()), std::vector<int32_t>{3});

  // Two descriptors but one size: the constructor accepts them, and the mismatch shows only when
  // the records are asked for.
  auto [fds_short, off_short, sizes_short] = lists({1, 2}, {100});
  ZelSfdPayload uneven(request(PROXY_REQ_CLIENT_REGSHM), fds_short, off_short, sizes_short, client);
  EXPECT_THROW(uneven.get_all_fd_attributes(), std::out_of_range);
}

TEST(PayloadTest, DescriptorInferenceThatCannotBeServedIsMarked) {
  auto client = std::make_shared<RecordingClient>();
  client->model_inputs[8] = 2;
  auto fds = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1});
  auto zeros = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{0});
  EXPECT_EQ(ZelSfdPayload(request(PROXY_REQ_INFER_SFD, 9), fds, zeros, zeros, client).refusal_status(),
            static_cast<uint32_t>(ZT_INFER_MODEL_NOT_FOUND));
  // Model 8 takes two inputs but one descriptor came, so the request is refused while its lists
  // stay readable.
  ZelSfdPayload too_few(request(PROXY_REQ_INFER_SFD, 8), fds, zeros, zeros, client);
  EXPECT_EQ(too_few.refusal_status(), static_cast<uint32_t>(ZT_INFER_INVALID_INPUT));
  EXPECT_NO_THROW(too_few.get_input_fd_attributes()) << "the input range never reaches past the descriptors";
}

}  // namespace
}  // namespace tgtest
