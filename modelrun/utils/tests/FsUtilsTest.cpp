/*
 * Small hand-built models, temporary folders and buffers drive FsUtils through loading input
 * files, comparing outputs with golden files and dumping outputs. Failures are checked twice: by
 * the returned value and by the text captured from stderr. CompareTest keeps its golden file and
 * dump folder in one temporary directory, so a test can look at the reports a comparison left
 * behind. ReadBackTest repeats one dump-and-compare sequence over raw, shared-memory and
 * descriptor buffers, which must be allocated, filled, used and freed in that order. The last test
 * joins the steps: a written sample tree is found by DirectoryInputSource, loaded, and compared
 * with its goldens.
 */
#include "utils/FsUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "FrameTestSupport.hpp"
#include "TempDir.hpp"
#include "TensorTrees.hpp"
#include "utils/InputSource.hpp"

namespace {

namespace fs = std::filesystem;
using frame_test::BufferSet;
using frame_test::HandModel;
using tvx::wox::modelrun::config::ConnectionParameters;
using tvx::wox::modelrun::utils::FsUtils;
using tvx::wox::modelrun::utils::MemoryManager;
using ::testing::HasSubstr;

ConnectionParameters raw_form() { return {}; }
// Both shared forms name the same area file, since the process has one area; `sfd` alone tells the
// descriptor form from the plain shared-memory form.
ConnectionParameters shm_form(const std::string& sfd = "") {
  ConnectionParameters c;
  c.shm_mem_file_path = frame_test::area_path();
  c.sfd_connection = sfd;
  return c;
}

// Copies the values' object representation, so the result has the bytes a float buffer holds in
// memory: two values give 8 bytes. Golden files and output buffers built this way share the
// machine's byte order.
std::string floats(std::initializer_list<float> values) {
  std::string bytes(values.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

// A folder that does not exist gives an empty list, because the directory iterator would throw on
// it. Subfolders are searched too, so a report written deeper down would still be counted.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  if (fs::exists(dir))
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) found.push_back(entry.path());
  return found;
}

TEST(FsUtilsTest, InputFilesMustHoldAtLeastTheInputsSize) {
  zel::testing::TempDir dir;
  // Two inputs of 16 and 8 bytes. Their sizes differ so that a check against the wrong input's
  // size would show up.
  HandModel model({16, 8}, {{4}});
  FsUtils files(model.get(), raw_form());
  // Buffers with room after each input: nothing may be written there.
  std::vector<char> a(32, '\x55'), b(24, '\x55');
  void* buffers[] = {a.data(), b.data()};
  frame_test::write_file(dir / "a", std::string(16, 'a'));
  frame_test::write_file(dir / "b", std::string(8, 'b'));
  frame_test::write_file(dir / "long", std::string(24, 'L'));
  frame_test::write_file(dir / "short", std::string(7, 's'));

  EXPECT_EQ(files.load_int8pp_raw_image({(dir / "a").string(), (dir / "b").string()}, buffers),
            std::make_pair(true, std::string("success")));
  // 17 bytes are compared: the 16 that were loaded and the first filler byte after them, which
  // must still be 0x55. The second buffer is checked the same way with 8 + 1 bytes.
  EXPECT_EQ(std::string(a.data(), 17), std::string(16, 'a') + '\x55');
  EXPECT_EQ(std::string(b.data(), 9), std::string(8, 'b') + '\x55');

  // A longer file: exactly the input's size is read.
  EXPECT_TRUE(files.load_int8pp_raw_image({(dir / "long").string(), (dir / "b").string()}, buffers).first);
  EXPECT_EQ(std::string(a.data(), 17), std::string(16, 'L') + '\x55');

  // The first input is valid in both cases, so the second one causes the failure. A missing file
  // is reported twice: once because it cannot be opened, then by the size check, which sees 0
  // bytes where 8 are needed.
  const struct {
    const char* second;
    std::vector<const char*> lines;
  } failures[] = {
      {"short", {"invalid input size : file=", "image_size= 7  model_input_size= 8"}},
      {"missing", {"failed to open file=", "invalid input size : file=", "image_size= 0 "}},
  };
  for (const auto& f : failures) {
    ::testing::internal::CaptureStderr();
    // On a bad file the returned message is empty and the reason goes to stderr; an empty file
    // list, checked below, does return a message.
    EXPECT_EQ(files.load_int8pp_raw_image({(dir / "a").string(), (dir / f.second).string()}, buffers),
              std::make_pair(false, std::string()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* line : f.lines) EXPECT_THAT(err, HasSubstr(line)) << f.second;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(files.load_int8pp_raw_image({}, buffers), std::make_pair(false, std::string("file list empty")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("empty file list passed to load_int8pp_raw_image"));
}

TEST(FsUtilsTest, UnopenableDescriptorInputEndsTheProcess) {
  // An input of 0 bytes passes the size check even without its file.
  HandModel model({0}, {{4}});
  FsUtils files(model.get(), shm_form("enable"));
  // In the descriptor form the entry in `buffers` points to room for a descriptor's text, not to
  // space for the input's bytes.
  char text[MemoryManager::kFdTextSize] = {};
  void* buffers[] = {text};
  zel::testing::TempDir dir;
  // The call ends the process with code 1, so it has to run inside EXPECT_EXIT, which executes it
  // in a child process and matches the child's stderr.
  EXPECT_EXIT(files.load_int8pp_raw_image({(dir / "missing").string()}, buffers), ::testing::ExitedWithCode(1),
              HasSubstr("fatal: failed to open lock file: "));
}

// With an output of 100, a golden 4 away matches and one 6 away does not. The negative rows show
// that the size of the output counts and not its sign: -100 accepts -104, which a negative
// tolerance would refuse. An output of 0 still accepts a tiny difference, 0.00005 but not 0.001,
// so the tolerance does not shrink to nothing there.
TEST(FsUtilsTest, FloatToleranceIsRelativeToTheOutputsMagnitude) {
  const struct {
    float output, golden;
    bool match;
  } cases[] = {
      {1.00004f, 1.0f, true},    {1.2f, 1.0f, false},     {100.0f, 104.0f, true}, {100.0f, 106.0f, false},
      {-1.0f, 5.0f, false},      {-100.0f, -104.0f, true}, {-100.0f, -94.0f, false},
      {0.0f, 0.00005f, true},    {0.0f, 0.001f, false},   {3.0f, 3.0f, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FsUtils::compare_float_vectors({c.output}, {c.golden}), c.match) << c.output << " vs " << c.golden;
  ::testing::internal::CaptureStderr();
  // Vectors of different length never match, even when the shared leading values are equal.
  EXPECT_FALSE(FsUtils::compare_float_vectors({1.0f}, {1.0f, 2.0f}));
  EXPECT_FALSE(FsUtils::compare_float_vectors({1.0f, 2.0f}, {1.0f, 9.0f}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("vector sizes are different returning false"));
  EXPECT_THAT(err, HasSubstr("Mismatch at index 1  actual: 2  expected: 9"));

  // Ten bytes hold two whole floats; the two bytes left over are dropped.
  const std::string ten(10, '\0');
  EXPECT_EQ(FsUtils::charptr_to_float_vector(ten.data(), ten.size()).size(), 2u);
  EXPECT_TRUE(FsUtils::compare_float_outputs(floats({1.0f, -2.0f}), floats({1.00001f, -2.05f})));
}

// Wraps one comparison of a single output. The golden file and the dump folder stay in `dir_`
// after compare() returns, so tests can inspect or remove them; the next call overwrites the
// golden file.
class CompareTest : public ::testing::Test {
 protected:
  // Compares `output` (raw buffer) with a golden file holding `golden`.
  bool compare(HandModel& model, const std::string& output, const std::string& golden) {
    frame_test::write_file(dir_ / "golden", golden);
    fs::create_directories(dir_ / "dump");
    // A local copy supplies the writable pointer that the buffer arrays need, and it lives until
    // the comparison has returned.
    std::string buffer = output;
    void* buffers[] = {buffer.data()};
    zt_blob blobs[] = {{buffer.data(), 0, buffer.size(), ZT_BLOB_TYPE_RAW_POINTER}};
    FsUtils files(model.get(), raw_form());
    return files.compare_outputs({(dir_ / "golden").string()}, buffers, blobs, (dir_ / "dump").string(), "run1",
                                 nullptr);
  }
  zel::testing::TempDir dir_;
};

TEST_F(CompareTest, ByteMismatchWritesOneReport) {
  HandModel model({4}, {{4}});
  EXPECT_TRUE(compare(model, "abcd", "abcd"));
  // A match leaves the dump folder empty, so the one report found further down must come from the
  // mismatch.
  EXPECT_TRUE(files_in(dir_ / "dump").empty());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(compare(model, "abcd", "abXd"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("output  " + (dir_ / "golden").string() + "  is not matching with inference output"));
  const auto reports = files_in(dir_ / "dump");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(error_run1_.*\.txt)")));
  // Traced for "abcd" against the golden "abXd": the bytes differ at offset 2, where the golden
  // has 'X' (0x58) and the output has 'c' (0x63). exp_data is thus the golden's byte and out_data
  // the buffer's.
  EXPECT_EQ(frame_test::read_file(reports[0]),
            "output size=4\nmismatch [1] address=0x2, exp_data=0x58, out_data=0x63\ntotal mismatched byte count=1\n");
  // A missing golden file fails too.
  fs::remove(dir_ / "golden");
  // The comparison is set up by hand here because compare() would write the golden file again
  // before comparing.
  HandModel other({4}, {{4}});
  FsUtils files(other.get(), raw_form());
  std::string buffer = "abcd";
  void* buffers[] = {buffer.data()};
  zt_blob blobs[] = {{buffer.data(), 0, 4, ZT_BLOB_TYPE_RAW_POINTER}};
  const std::string dump = (dir_ / "dump").string();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(files.compare_outputs({(dir_ / "golden").string()}, buffers, blobs, dump, "t", nullptr));
  EXPECT_FALSE(files.compare_outputs({}, buffers, blobs, dump, "t", nullptr));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("empty file list passed to compare_outputs"));
}

TEST_F(CompareTest, LaterOutputsReportAtTheirRunningOffset) {
  // A first output of 70 bytes is no multiple of 64, so the rounding in the second output's offset
  // becomes visible.
  HandModel model({4}, {{70}, {4}});
  std::string first(70, 'x'), second = "abcd";
  frame_test::write_file(dir_ / "g0", first);
  frame_test::write_file(dir_ / "g1", "abXd");
  void* buffers[] = {first.data(), second.data()};
  zt_blob blobs[] = {{first.data(), 0, 70, ZT_BLOB_TYPE_RAW_POINTER}, {second.data(), 0, 4, ZT_BLOB_TYPE_RAW_POINTER}};
  FsUtils files(model.get(), raw_form());
  fs::create_directories(dir_ / "dump");
  ::testing::internal::CaptureStderr();
  // The first output equals its golden, so the single report belongs to the second one.
  EXPECT_FALSE(files.compare_outputs({(dir_ / "g0").string(), (dir_ / "g1").string()}, buffers, blobs,
                                     (dir_ / "dump").string(), "t", nullptr));
  (void)::testing::internal::GetCapturedStderr();
  // The differing byte is the third of "abcd", offset 2 within its output: 128 + 2 = 130 = 0x82.
  const auto reports = files_in(dir_ / "dump");
  ASSERT_EQ(reports.size(), 1u);
  // 70 bytes round down to 64, plus 64: the second output starts at 128.
  EXPECT_THAT(frame_test::read_file(reports[0]), HasSubstr("address=0x82,"));
}

// Byte comparison would refuse the first pair, since 100 and 104 have different bits; it passes
// because a float output goes through the tolerance instead.
TEST_F(CompareTest, FloatOutputsUseTheTolerance) {
  HandModel model({4}, {{8, true}});
  EXPECT_TRUE(compare(model, floats({100.0f, -1.0f}), floats({104.0f, -1.00001f})));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(compare(model, floats({100.0f, -1.0f}), floats({100.0f, 5.0f})));
  // The index in this message is the output's, not the value's: the values that differ, -1 and 5,
  // are at position 1 of output 0.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("output comparison failed for index 0"));
  EXPECT_TRUE(files_in(dir_ / "dump").empty()) << "no byte report for float outputs";
}

TEST_F(CompareTest, RowListsAreCutAtTheEndMarkerAndSorted) {
  // Four rows of six bytes; the third is the end marker, the fourth is junk.
  HandModel model({4}, {{24, false, 4, true}});
  // Each string is one row of six bytes. The marker row is six 0xff bytes, which is -1 in every
  // signed byte.
  const std::string r1 = "\x05\x01\x01\x01\x01\x01", r2 = "\x80\x02\x02\x02\x02\x02", end(6, '\xff');
  // The two sides hold the same rows in a different order and different junk after the marker.
  // They match because both are cut and sorted before the bytes are compared.
  EXPECT_TRUE(compare(model, r1 + r2 + end + "junk!!", r2 + r1 + end + "other!"));
  // Bytes compare as signed values: 0x80 sorts first, the marker (-1) before 0x05.
  FsUtils files(model.get(), raw_form());
  std::string data = r1 + r2 + end + "junk!!";
  files.normalize_int8_rows(data, 0);
  // 18 of the 24 bytes remain: the marker row is kept and sorted along with the others, and the
  // junk row behind it is gone.
  EXPECT_EQ(data, r2 + end + r1);
  // Sorting must not hide a real difference: here the golden has r1 twice and lacks r2.
  EXPECT_FALSE(compare(model, r1 + r2 + end + "junk!!", r1 + r1 + end + "junk!!"));
  // Without a marker all rows stay.
  std::string no_marker = "bbbbbbaaaaaaddddddcccccc";
  files.normalize_int8_rows(no_marker, 0);
  EXPECT_EQ(no_marker, "aaaaaabbbbbbccccccdddddd");
}

TEST_F(CompareTest, FloatRowListsEndAtMinusOne) {
  HandModel model({4}, {{48, true, 3, true}});  // three rows of four floats
  FsUtils files(model.get(), raw_form());
  // The marker is the last row, so nothing is cut. Sorting then moves it to the front, because -1
  // is below 1 and 2.
  std::string data = floats({2, 0, 0, 0, 1, 9, 9, 9, -1, -1, -1, -1});
  files.normalize_float_rows(data, 0);
  EXPECT_EQ(data, floats({-1, -1, -1, -1, 1, 9, 9, 9, 2, 0, 0, 0}));
  // Here the marker is the second row, so the row of sevens behind it is dropped and 8 of the 12
  // floats remain.
  std::string cut = floats({3, 3, 3, 3, -1, -1, -1, -1, 7, 7, 7, 7});
  files.normalize_float_rows(cut, 0);
  EXPECT_EQ(cut, floats({-1, -1, -1, -1, 3, 3, 3, 3}));
}

TEST_F(CompareTest, RowListOfAnotherShapeIsComparedUnchanged) {
  HandModel model({4}, {{24, false, 4, true}});
  FsUtils files(model.get(), raw_form());
  // Five bytes cannot fill the 24 the model declares, so the data is neither cut nor sorted, and
  // the mismatch is only logged.
  std::string data = "short";
  ::testing::internal::CaptureStderr();
  files.normalize_int8_rows(data, 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Buffer size doesnot match output shape. buffer_size= 5 expected_bytes= 24"));
  EXPECT_EQ(data, "short");
}

// Outputs of one model read back from the three buffer forms.
class ReadBackTest : public ::testing::TestWithParam<std::string> {};

// The parameter picks the connection settings and the matching fill and free calls. Everything
// between filling and freeing is the same for the three forms, which shows that dumping and
// comparing hide where the bytes live.
TEST_P(ReadBackTest, DumpsAndComparesEveryForm) {
  HandModel model({8}, {{5}, {3000}});
  zel::testing::TempDir dir;
  auto* memory = frame_test::area();
  // The area must exist before this line, since its descriptor and size are read from the manager;
  // the call to area() above sees to that.
  zt_shm_descriptor shm{5, nullptr, memory->get_fd(), memory->get_size(), 0, 0};
  ConnectionParameters c = GetParam() == "raw" ? raw_form() : shm_form(GetParam() == "sfd" ? "enable" : "");
  BufferSet set;
  memory->alloc_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, set.op_fd_texts, c);
  if (GetParam() == "raw")
    memory->fill_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  else if (GetParam() == "shm")
    memory->fill_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm);
  else
    memory->fill_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers, &shm,
                             set.op_fd_texts);
  // What an inference would have written into the output buffers.
  const auto out0 = zel::testing::tensor_trees::pattern_tensor(5, 1);
  const auto out1 = zel::testing::tensor_trees::pattern_tensor(3000, 2);
  // In all three forms `op_buffers` can be written through directly; the descriptor form keeps its
  // texts apart in `op_fd_texts`.
  std::memcpy(set.op_buffers[0], out0.data(), out0.size());
  std::memcpy(set.op_buffers[1], out1.data(), out1.size());

  FsUtils files(model.get(), c);
  files.dump_output(dir.path().string(), "plain", {"o0", "o1"}, set.op_buffers, set.op_blobs, false);
  EXPECT_EQ(frame_test::read_file(dir / "plain" / "o0"), std::string(out0.begin(), out0.end()));
  EXPECT_EQ(frame_test::read_file(dir / "plain" / "o1"), std::string(out1.begin(), out1.end()));
  // The files just dumped serve as goldens for the same buffers, so a fault in writing, reading
  // back or file order would break the match.
  EXPECT_TRUE(files.compare_outputs({(dir / "plain" / "o0").string(), (dir / "plain" / "o1").string()},
                                    set.op_buffers, set.op_blobs, dir.path().string(), "t", nullptr));

  // With the last argument true, a time stamp is added to the folder's name. The test cannot know
  // it beforehand, so it looks for the prefix and then checks the date, time and three-digit
  // fraction by pattern.
  files.dump_output(dir.path().string(), "stamped", {"o0", "o1"}, set.op_buffers, set.op_blobs, true);
  std::vector<std::string> stamped;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind("stamped_", 0) == 0) stamped.push_back(entry.path().filename());
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_TRUE(std::regex_match(stamped[0], std::regex(R"(stamped_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{3})")));
  EXPECT_EQ(frame_test::read_file(dir / stamped[0] / "o1"), std::string(out1.begin(), out1.end()));

  if (GetParam() == "raw")
    memory->free_raw_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  else if (GetParam() == "shm")
    memory->free_shm_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers);
  else
    memory->free_sfd_buffers(model.get(), set.ip_blobs, set.op_blobs, set.ip_buffers, set.op_buffers,
                             set.op_fd_texts);
}

// Each name must be known to the branches in the test: a name other than "raw" or "shm" takes the
// descriptor calls.
INSTANTIATE_TEST_SUITE_P(Forms, ReadBackTest, ::testing::Values("raw", "shm", "sfd"));

}  // namespace

namespace {

TEST(FsUtilsTest, WrittenTreesLoadAndCompareThroughTheInputSource) {
  namespace tt = zel::testing::tensor_trees;
  HandModel model({48, 16}, {{64}, {8}});
  zel::testing::TempDir dir;
  // Writes the inputs and goldens of one sample, "cat", and returns their bytes, against which the
  // loaded buffers are checked below.
  const auto set = tt::write_sample_set(dir / "in", dir / "golden", "cat", *model.get(), 7);
  tvx::wox::modelrun::input_source::DirectoryInputSource source(
      std::make_shared<tvx::wox::modelrun::config::DirectoryStream>((dir / "in").string(), (dir / "golden").string()),
      tt::input_file_names(*model.get()), tt::golden_file_names(*model.get()), true);

  std::vector<uint8_t> in0(48), in1(16);
  void* inputs[] = {in0.data(), in1.data()};
  FsUtils files(model.get(), raw_form());
  // The source must list the files in the model's input order, because the loader pairs them with
  // `inputs` by position: 48 bytes first, then 16.
  ASSERT_TRUE(files.load_int8pp_raw_image(source.get_next_ip_file(), inputs).first);
  EXPECT_EQ(in0, set.inputs[0]);
  EXPECT_EQ(in1, set.inputs[1]);

  // Copies of the goldens stand in for inference results, so the comparison can fail only if files
  // are looked up or paired wrongly.
  std::vector<uint8_t> out0 = set.goldens[0], out1 = set.goldens[1];
  void* outputs[] = {out0.data(), out1.data()};
  zt_blob blobs[] = {{out0.data(), 0, 64, ZT_BLOB_TYPE_RAW_POINTER}, {out1.data(), 0, 8, ZT_BLOB_TYPE_RAW_POINTER}};
  EXPECT_TRUE(files.compare_outputs(source.get_op_file("cat"), outputs, blobs, dir.path().string(), "t", nullptr));
}

}  // namespace
