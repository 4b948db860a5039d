// The image reader and the debug dumps, on files the tests write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RomwriterFiles.hpp"
#include "TempDir.hpp"

namespace {

using namespace tvx::wox::utils::romwriter;
namespace fs = std::filesystem;

std::string write_file(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the path is handed to a reader.
  std::ofstream(path) << text;
  return path.string();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RomwriterImage, ReadsHexWordsSeparatedByAnyWhiteSpace) {
  zel::testing::TempDir dir;
  // Mixes both prefix spellings, both letter cases and a CR LF line end, whose CR counts as white
  // space too.
  const auto image = read_image(write_file(dir / "img.hex", "0x12345678 abcdef01\n\tFFFFFFFF\r\n0X1 0\n"));
  EXPECT_TRUE(image.error.empty()) << image.error;
  EXPECT_EQ(image.words, (std::vector<uint32_t>{0x12345678, 0xABCDEF01, 0xFFFFFFFF, 1, 0}));
  // This 0 is the stored fifth word, while the 0 for index 32798 below comes from lying beyond the
  // five-word list.
  EXPECT_EQ(word_at(image.words, 4), 0u);
  EXPECT_EQ(word_at(image.words, 0), 0x12345678u);
  EXPECT_EQ(word_at(image.words, 32798), 0u);
}

TEST(RomwriterImage, RefusesWhatCannotBeFlashedWhole) {
  zel::testing::TempDir dir;
  std::string full;
  // The <= is deliberate: it yields 262145 words, one more than a slot holds.
  for (size_t i = 0; i <= SLOT_WORDS; ++i) full += "1\n";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "holds no words"},
      {"blank", " \n\t\n", "holds no words"},
      {"bad token", "00000001 00000002 zz 00000003", "token 2 \"zz\""},
      {"wider than 32 bits", "100000000", "not a 32-bit hexadecimal number"},
      {"bare prefix", "0x", "not a 32-bit hexadecimal number"},
      {"trailing comma", "1234,", "not a 32-bit hexadecimal number"},
      {"oversized", full, "larger than an image slot"},
      // Read no further than the bound: a file without white space is never taken in whole.
      {"endless token", std::string(4 << 20, '0'), "is longer than a 32-bit hexadecimal number"},
  };
  // Each refusal must also drop the words gathered so far; in the "bad token" case 1 and 2 were
  // already stored. The endless token consists of zeros, whose value would fit in 32 bits, so only
  // the bound on token length can refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(dir / "img.hex", c.text);
    const auto image = read_image(path);
    EXPECT_TRUE(image.words.empty());
    EXPECT_NE(image.error.find(path), std::string::npos) << image.error;
    EXPECT_NE(image.error.find(c.reason), std::string::npos) << image.error;
  }
  const auto missing = read_image((dir / "none.hex").string());
  EXPECT_NE(missing.error.find("cannot be opened"), std::string::npos);
  // Exactly a slot is accepted; leading zeros do not count against the width.
  full.resize(full.size() - 2);
  // Cutting the last two characters removed one "1\n", leaving 262144 words. The reader tests for
  // a full list before storing, so the word that fills the slot still passes.
  EXPECT_EQ(read_image(write_file(dir / "img.hex", full)).words.size(), SLOT_WORDS);
  // Twelve digits, yet the value is 1: the width check looks at the value, not at the digit count.
  EXPECT_EQ(read_image(write_file(dir / "img.hex", "000000000001")).words, std::vector<uint32_t>{1});
}

TEST(RomwriterDumps, WritesEightDigitLinesWithMode0644) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  // With the mask at 0, write_file creates the dump file as 0666. The mode given to openat applies
  // only to a file it creates, so the 0644 expected at the end has to come from fchmod.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(make_dump_dir(".dbg"));
  ASSERT_TRUE(make_dump_dir(".dbg"));  // already there
  // Longer than the 27 bytes of the three dump lines, so without truncation a tail of x would
  // remain.
  write_file(dir / ".dbg" / "t0_header.hex", std::string(400, 'x'));
  ASSERT_TRUE(write_dump(".dbg", "t0_header.hex", {0x100, 0xFFFFFEFF, 0}));
  ::umask(old_mask);
  EXPECT_EQ(read_file(dir / ".dbg" / "t0_header.hex"), "00000100\nfffffeff\n00000000\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".dbg" / "t0_header.hex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RomwriterDumps, PlantedLinksAreRefusedTheirTargetsUntouched) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "victim", "keep");
  // A linked dump directory.
  fs::create_directory_symlink(dir / "elsewhere", dir / ".dbg");
  // mkdir reports EEXIST for the link, which make_dump_dir accepts; the open with O_NOFOLLOW that
  // follows is what refuses it.
  EXPECT_FALSE(make_dump_dir(".dbg"));
  // Names a file that exists behind the link, so following the link would overwrite "keep".
  EXPECT_FALSE(write_dump(".dbg", "victim", {1}));
  // Removes the link itself; the folder it points to and the file in it stay for the next step.
  fs::remove(dir / ".dbg");
  // A linked dump file inside a real directory.
  ASSERT_TRUE(make_dump_dir(".dbg"));
  fs::create_symlink(dir / "elsewhere" / "victim", dir / ".dbg" / "write_image.hex");
  EXPECT_FALSE(write_dump(".dbg", "write_image.hex", {1}));
  // Checked after both attempts, since each of them aimed at this same file.
  EXPECT_EQ(read_file(dir / "elsewhere" / "victim"), "keep");
  // A FIFO in its place neither blocks nor takes the dump.
  ASSERT_EQ(::mkfifo((dir / ".dbg" / "t1_header.hex").c_str(), 0644), 0);
  // The FIFO has no reader, so a blocking open for writing would hang here; with O_NONBLOCK it
  // fails at once.
  EXPECT_FALSE(write_dump(".dbg", "t1_header.hex", {1}));
}

}  // namespace
