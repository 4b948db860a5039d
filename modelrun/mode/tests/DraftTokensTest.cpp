// The drafts reference file on a real directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TempDir.hpp"
#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::modelrun::mode::BaseApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Binary mode returns the bytes as they are on disk, which the exact text comparison below relies
// on. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DraftTokens, StoreAppendsToThePromptsEntryAndLoadFindsIt) {
  zel::testing::TempDir dir;
  const std::string path = (dir / "drafts.json").string();
  // Loading before the file exists is a normal case and gives an empty list.
  EXPECT_THAT(BaseApp::load_draft_tokens(path, "a"), IsEmpty());
  ASSERT_TRUE(BaseApp::store_draft_tokens(path, "a", {1, 2}));
  ASSERT_TRUE(BaseApp::store_draft_tokens(path, "b", {7}));
  // The second store for "a" extends 1, 2 to 1, 2, 3, and the entry keeps its place ahead of "b".
  ASSERT_TRUE(BaseApp::store_draft_tokens(path, "a", {3}));
  EXPECT_THAT(BaseApp::load_draft_tokens(path, "a"), ElementsAre(1, 2, 3));
  EXPECT_THAT(BaseApp::load_draft_tokens(path, "b"), ElementsAre(7));
  EXPECT_THAT(BaseApp::load_draft_tokens(path, "c"), IsEmpty());
  EXPECT_EQ(read_file(path),
            "[\n"
            "    {\n"
            "        \"output\": [\n"
            "            1,\n"
            "            2,\n"
            "            3\n"
            "        ],\n"
            "        \"prompt\": \"a\"\n"
            "    },\n"
            "    {\n"
            "        \"output\": [\n"
            "            7\n"
            "        ],\n"
            "        \"prompt\": \"b\"\n"
            "    }\n"
            "]");
  // Only the file itself is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DraftTokens, AFileThatIsNoArrayReadsAsEmptyAndIsReplaced) {
  zel::testing::TempDir dir;
  const fs::path path = dir / "drafts.json";
  // A valid object instead of an array, text that is no JSON, and an array whose elements are not
  // usable entries.
  for (const char* content : {"{\"prompt\": \"a\", \"output\": [1]}", "not json", "[{\"prompt\": 5}, 3]"}) {
    // The unnamed stream is closed at the end of the statement, so the content is on disk before
    // the load.
    std::ofstream(path) << content;
    EXPECT_THAT(BaseApp::load_draft_tokens(path.string(), "a"), IsEmpty()) << content;
  }
  // The file still holds the last content of the loop, so the store has to cope with the unusable
  // array.
  ASSERT_TRUE(BaseApp::store_draft_tokens(path.string(), "a", {4}));
  EXPECT_THAT(BaseApp::load_draft_tokens(path.string(), "a"), ElementsAre(4));
}

TEST(DraftTokens, AFailedReplaceIsAnErrorAndLeavesNoTemporaryFile) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  zel::testing::TempDir dir;
  // A directory with an entry where the file should be: the rename fails.
  const fs::path path = dir / "drafts.json";
  fs::create_directory(path);
  std::ofstream(path / "keep") << "x";
  EXPECT_FALSE(BaseApp::store_draft_tokens(path.string(), "a", {2}));
  EXPECT_TRUE(fs::exists(path / "keep"));
  // The iterator does not descend, so "keep" is not counted: 1 is the directory itself, and a
  // leftover temporary file beside it would make 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
