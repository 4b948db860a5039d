/*
 * Builds small sample trees on disk and checks which file lists DirectoryInputSource hands out for
 * them. A sample is a folder whose files lie in its "quantized" subfolder, and it counts only when
 * every expected input file is there. get_next_ip_file() walks the samples, either once or
 * starting over, and an empty list means there is nothing to give. get_op_file() finds the golden
 * files by sample name, apart from that walk. The fixture takes its file names from a hand-built
 * model, so the tree writer and the source agree on them.
 */
#include "utils/InputSource.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "FrameTestSupport.hpp"
#include "TempDir.hpp"
#include "TensorTrees.hpp"

namespace {

namespace fs = std::filesystem;
namespace tt = zel::testing::tensor_trees;
using tvx::wox::modelrun::config::DirectoryStream;
using tvx::wox::modelrun::config::InputStream;
using tvx::wox::modelrun::input_source::DirectoryInputSource;
using tvx::wox::modelrun::input_source::InputSourceFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InputSourceTest : public ::testing::Test {
 protected:
  // The names are derived from `model_`, which is declared before the two lists and so is ready
  // when this body runs.
  InputSourceTest() : model_({4, 4}, {{4}, {4}}) {
    inputs_ = tt::input_file_names(*model_.get());
    outputs_ = tt::golden_file_names(*model_.get());
  }

  // A sample with every input (and golden) file, or with input `missing` left out.
  void sample(const std::string& name, std::optional<size_t> missing = {}) {
    // An entry without a tensor stands for a file that is not written. `missing` is optional so
    // that index 0 can be left out too: `if (missing)` asks whether an index was given, not
    // whether it is nonzero.
    std::vector<std::optional<tt::Tensor>> tensors(inputs_.size(), tt::Tensor(4, 1));
    if (missing) tensors[*missing].reset();
    tt::write_sample(in(), name, inputs_, tensors);
    tt::write_sample(golden(), name, outputs_, {tt::Tensor(4, 2), tt::Tensor(4, 3)});
  }
  fs::path in() const { return dir_ / "in"; }
  fs::path golden() const { return dir_ / "golden"; }
  // The list expected from the source for a complete sample, in the model's input order.
  std::vector<std::string> files_of(const std::string& name) const {
    std::vector<std::string> files;
    for (const auto& n : inputs_) files.push_back((in() / name / "quantized" / n).string());
    return files;
  }
  // The folders are created first because the source's constructor throws when its input folder
  // does not exist.
  DirectoryInputSource source(bool once) {
    fs::create_directories(in());
    fs::create_directories(golden());
    return DirectoryInputSource(std::make_shared<DirectoryStream>(in().string(), golden().string()), inputs_,
                                outputs_, once);
  }

  zel::testing::TempDir dir_;
  frame_test::HandModel model_;
  std::vector<std::string> inputs_, outputs_;
};

TEST_F(InputSourceTest, TreeWriterNamesFilesFromTheBlobDescriptions) {
  // The parts are layer id, blob name and blob id for inputs, and parent name, parent id, blob
  // name and blob id for outputs. HandModel numbers output parents from 20 and output blobs from
  // 10, so output 1 becomes "fc-21-out-11".
  EXPECT_THAT(inputs_, ElementsAre("layer0-in-0_input_zt.dat", "layer1-in-1_input_zt.dat"));
  EXPECT_THAT(outputs_, ElementsAre("fc-20-out-10", "fc-21-out-11"));
}

TEST_F(InputSourceTest, IncompleteSamplesAreSkippedAndTheListingStartsOver) {
  sample("a");
  sample("b", 1);
  auto src = source(false);
  ::testing::internal::CaptureStderr();
  // Sample "b" lacks its second input. Getting "a" three times takes at least two restarts, so "b"
  // is passed over whatever order the directory lists them in.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(src.get_next_ip_file(), files_of("a")) << i;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("get_next_ip_file:"));
  // An incomplete sample is logged twice: the file that is missing, then the sample folder that
  // gave no input.
  EXPECT_THAT(err, HasSubstr(" file does not exist: file= " + (in() / "b" / "quantized" / inputs_[1]).string()));
  EXPECT_THAT(err, HasSubstr(" empty input: file= " + (in() / "b").string()));
}

TEST_F(InputSourceTest, RegularFilesAmongSamplesAreSkipped) {
  sample("a");
  frame_test::write_file(in() / "notes.txt", "x");
  auto src = source(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(src.get_next_ip_file(), files_of("a"));
  // Directory order is unspecified, so the text file may come before or after "a". By the time
  // this call ends the listing, it has been met either way, and its message can be checked.
  EXPECT_TRUE(src.get_next_ip_file().empty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("path= " + (in() / "notes.txt").string() + "  not a directory. reading next input"));
}

TEST_F(InputSourceTest, OnceOnlyEndsAfterTheLastCompleteSet) {
  sample("a");
  sample("b");
  sample("c", 0);
  auto src = source(true);
  // "c" lacks input 0 and is not counted, which leaves 2 of the 3 folders.
  EXPECT_EQ(src.count_input_sets(), 2u);
  // Counting restarted the listing: both sets follow, then nothing, for good.
  std::vector<std::vector<std::string>> seen;
  for (int i = 0; i < 2; ++i) seen.push_back(src.get_next_ip_file());
  // The sets are compared without regard to order, since the directory listing promises none.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(files_of("a"), files_of("b")));
  EXPECT_TRUE(src.get_next_ip_file().empty());
  EXPECT_TRUE(src.get_next_ip_file().empty());
}

TEST_F(InputSourceTest, NoCompleteSetAnswersEmptyInsteadOfCycling) {
  sample("a", 0);
  sample("b", 1);
  frame_test::write_file(in() / "file", "x");
  // The source may start over here, yet no entry is usable. It has to give up after a fruitless
  // pass, or the calls below would loop forever.
  auto src = source(false);
  EXPECT_EQ(src.count_input_sets(), 0u);
  EXPECT_TRUE(src.get_next_ip_file().empty());
  EXPECT_TRUE(src.get_next_ip_file().empty());
}

TEST_F(InputSourceTest, NoInputsOrEmptyDirectoryEndAtOnce) {
  sample("a");
  // Without expected input names there is nothing to load, so even the complete sample "a" gives
  // an empty list.
  DirectoryInputSource no_inputs(std::make_shared<DirectoryStream>(in().string(), ""), {}, {}, false);
  EXPECT_TRUE(no_inputs.get_next_ip_file().empty());
  fs::create_directories(dir_ / "empty");
  // An existing folder without entries also ends at once, although this source is allowed to start
  // over.
  DirectoryInputSource empty(std::make_shared<DirectoryStream>((dir_ / "empty").string(), ""), inputs_, {}, false);
  EXPECT_TRUE(empty.get_next_ip_file().empty());
  DirectoryInputSource unset(std::make_shared<DirectoryStream>("", ""), inputs_, outputs_, false);
  EXPECT_TRUE(unset.get_next_ip_file().empty());
  EXPECT_TRUE(unset.get_op_file("a").empty());
  EXPECT_EQ(unset.count_input_sets(), 0u);
}

TEST_F(InputSourceTest, GoldenFilesInOutputOrder) {
  sample("a");
  frame_test::write_file(golden() / "plain", "x");
  auto src = source(false);
  EXPECT_THAT(src.get_op_file("a"), ElementsAre((golden() / "a" / "quantized" / outputs_[0]).string(),
                                                (golden() / "a" / "quantized" / outputs_[1]).string()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(src.get_op_file("plain").empty()) << "a regular file is no sample";
  EXPECT_TRUE(src.get_op_file("missing").empty());
  // One missing golden empties the whole list: a shorter list would pair the remaining files with
  // the wrong outputs.
  fs::remove(golden() / "a" / "quantized" / outputs_[1]);
  EXPECT_TRUE(src.get_op_file("a").empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("get_op_file:"));
  // When the sample itself is not a folder the message carries its bare name; when a file inside
  // it is missing, the full path.
  EXPECT_THAT(err, HasSubstr(" file does not exist. returning empty list: file= plain"));
  EXPECT_THAT(err, HasSubstr(" file does not exist. returning empty list: file= " +
                             (golden() / "a" / "quantized" / outputs_[1]).string()));
}

TEST_F(InputSourceTest, FactoryAndListingErrors) {
  sample("a");
  auto stream = std::make_shared<DirectoryStream>(in().string(), golden().string());
  auto src = InputSourceFactory::create(stream, inputs_, outputs_, true);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->get_next_ip_file(), files_of("a"));
  auto other = std::make_shared<InputStream>();
  other->stream_type = 1;
  EXPECT_EQ(InputSourceFactory::create(other, inputs_, outputs_, true), nullptr);
  // The object is still a DirectoryStream, but its changed `stream_type` makes the factory refuse
  // it, so the type field counts and not just the class. This comes after `src` has been used,
  // because `stream` is shared with it.
  stream->stream_type = 1;
  EXPECT_EQ(InputSourceFactory::create(stream, inputs_, outputs_, true), nullptr);
  EXPECT_EQ(InputSourceFactory::create(nullptr, inputs_, outputs_, true), nullptr);

  // The missing folder is noticed during construction, not at the first request for files, so
  // whoever creates a source must be ready for the exception.
  EXPECT_THROW(DirectoryInputSource(std::make_shared<DirectoryStream>((dir_ / "gone").string(), ""), inputs_,
                                    outputs_, false),
               fs::filesystem_error);
}

}  // namespace
