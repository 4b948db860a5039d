// The run records: counters, copies, time stamps and the stored handle.
#include "utils/RunRecords.hpp"

#include <gtest/gtest.h>

namespace {

using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::utils::ModelAttributes;
using tvx::wox::modelrun::utils::ProxyRequest;

// The endpoint and model are made-up addresses that the tests only compare. Code that followed
// them would crash, so the record must do no more than store them.
ModelAttributes record() {
  ModelParameters params;
  params.name = "net";
  params.batch_size = 6;
  return ModelAttributes(reinterpret_cast<zt_endpoint*>(0x10), reinterpret_cast<zt_model*>(0x20), {"in"},
                         {"out0", "out1"}, nullptr, params, nullptr);
}

// Submissions and completions are counted apart, 3 and 2 here, and the finished flag is set by its
// own call, not derived from the counts.
TEST(ModelAttributes, StartsEmptyAndCounts) {
  ModelAttributes a = record();
  EXPECT_FALSE(a.is_finished());
  EXPECT_EQ(a.get_submit_counter(), 0u);
  EXPECT_EQ(a.get_completed_count(), 0u);
  // Zero means that no time has been stamped yet.
  EXPECT_EQ(a.get_start_time(), 0);
  EXPECT_EQ(a.get_end_time(), 0);
  EXPECT_EQ(a.get_batch_size(), 6);
  EXPECT_EQ(a.get_endpoint(), reinterpret_cast<zt_endpoint*>(0x10));
  EXPECT_EQ(a.get_model(), reinterpret_cast<zt_model*>(0x20));
  for (int i = 0; i < 3; ++i) a.count_submission();
  for (int i = 0; i < 2; ++i) a.count_completion();
  EXPECT_EQ(a.get_submit_counter(), 3u);
  EXPECT_EQ(a.get_completed_count(), 2u);
  a.set_finished();
  EXPECT_TRUE(a.is_finished());
  a.set_throughput(12.5f);
  EXPECT_EQ(a.get_throughput(), 12.5f);
}

// Both stamps may fall on the same clock tick, so the end is allowed to equal the start.
TEST(ModelAttributes, KeepsBothTimeStampsInOrder) {
  ModelAttributes a = record();
  a.stamp_start_time();
  a.stamp_end_time();
  EXPECT_GT(a.get_start_time(), 0);
  EXPECT_GE(a.get_end_time(), a.get_start_time());
}

// Changing a returned list or parameter set must leave the record as it was: after the push the
// caller has three names, the record still two.
TEST(ModelAttributes, AccessorsGiveCopies) {
  ModelAttributes a = record();
  auto names = a.get_output_names();
  names.push_back("extra");
  EXPECT_EQ(a.get_output_names().size(), 2u);
  auto params = a.get_model_parameters();
  params.name = "changed";
  EXPECT_EQ(a.get_model_parameters().name, "net");
  // One call adds to two lists: {1, 2} goes to the first entries and {3, 4} to the second.
  a.add_entry_pair({1, 2}, {3, 4});
  auto first = a.get_first_entries();
  first.clear();
  ASSERT_EQ(a.get_first_entries().size(), 1u);
  EXPECT_EQ(a.get_second_entries().front(), (std::pair<uint64_t, uint64_t>{3, 4}));
}

// The arrays are locals of this test, so the record may only keep their addresses and must not
// free them. It stores the pointers unchanged, while the file names come back as a copy.
TEST(ProxyRequest, StoresWhatInitGets) {
  ProxyRequest r;
  zt_blob inputs[1]{};
  zt_blob outputs[2]{};
  void* in_buffers[1]{};
  void* out_buffers[2]{};
  auto* handle = reinterpret_cast<zt_infer_request*>(0x40);
  r.init({"a/b.bin"}, inputs, outputs, in_buffers, out_buffers, handle);
  EXPECT_EQ(r.get_request(), handle);
  EXPECT_EQ(r.get_input_blobs(), inputs);
  EXPECT_EQ(r.get_output_blobs(), outputs);
  EXPECT_EQ(r.get_input_buffers(), in_buffers);
  EXPECT_EQ(r.get_output_buffers(), out_buffers);
  auto names = r.get_file_names();
  names.clear();
  EXPECT_EQ(r.get_file_names().size(), 1u);
}

}  // namespace
