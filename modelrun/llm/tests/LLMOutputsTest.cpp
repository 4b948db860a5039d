// The outputs of a finished LLM batch on real files: names, the summary
// document, the golden comparison rules and the REPORT block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CerrCapture.hpp"
#include "TempDir.hpp"
#include "llm/LLMOutputs.hpp"

#include <unistd.h>

#include "FullFileSystem.hpp"
#include "logger/Logger.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::modelrun::mode::BatchResult;
using tvx::wox::modelrun::mode::LlmOutputs;
using tvx::wox::modelrun::mode::output_stem;
using tvx::wox::modelrun::mode::print_report;
using tvx::wox::modelrun::mode::summary_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns an empty string when the file cannot be opened, so a comparison with expected text
// fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the text is in the file before the code under test reads it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A finished batch with easy figures: 500 ms for 10 tokens is 50 ms per token and 20 tokens per
// second. The prompt holds quotes and a newline to exercise JSON escaping, the output a two-byte
// UTF-8 character that must come through as it is.
BatchResult sample_batch() {
  BatchResult r;
  r.model_load_ms = 12.5;
  r.first_prompt_ms = 3.25;
  r.token_ms = 500.0;
  r.acceptance = 2.0f;
  r.average_temperature = 41.5f;
  r.max_temperature = 43.0f;
  r.iteration = 0;
  r.batch = 0;
  r.input_file = "prompts/q1.txt";
  r.prompt_tokens = 7;
  r.generated_tokens = 10;
  r.prompt_text = "Hi \"you\"\n";
  r.output_text = "caf\xc3\xa9";
  return r;
}

class LlmOutputsTest : public ::testing::Test {
 protected:
  LlmOutputsTest() { LoggerFactory::get_instance()->set_max_error_count(-1); }
  // A fresh directory for each test, so files of one cannot satisfy the checks of another.
  zel::testing::TempDir dir_;
};

// Only the last extension goes, so "a.b.txt" gives "a.b". An empty name stands for input that came
// from no file and gives "dynamic".
TEST(OutputStem, LastExtensionOffAndDynamicWithoutFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"prompts/q1.txt", "q1"}, {"a.b.txt", "a.b"}, {"/x/noext", "noext"}, {"", "dynamic"}, {"talk.wav", "talk"}};
  for (const auto& [file, stem] : cases) EXPECT_EQ(output_stem(file), stem) << file;
}

// Compares the whole document, so key order, indentation and the form of the numbers are fixed
// too: whole floating-point values keep their ".0" while counts have none. The input file appears
// as its stem, "q1".
TEST(SummaryText, FourteenSortedMembersFourBlanksAndUtf8AsIs) {
  const std::string expected =
      "{\n"
      "    \"Average Acceptance\": 2.0,\n"
      "    \"Average Temperature\": 41.5,\n"
      "    \"Average time per Token (ms)\": 50.0,\n"
      "    \"Batch\": 0,\n"
      "    \"Input File\": \"q1\",\n"
      "    \"Input Prompt\": \"Hi \\\"you\\\"\\n\",\n"
      "    \"Iteration\": 0,\n"
      "    \"Max Temperature\": 43.0,\n"
      "    \"Number of tokens in Prompt\": 7,\n"
      "    \"Number of tokens per second\": 20.0,\n"
      "    \"Output Response\": \"caf\xc3\xa9\",\n"
      "    \"Time taken for First Prompt (ms)\": 3.25,\n"
      "    \"Time taken to load model (ms)\": 12.5,\n"
      "    \"Total number of tokens generated\": 10\n"
      "}";
  EXPECT_EQ(summary_text(sample_batch()), expected);
}

TEST(SummaryText, NoTokenTimeGivesNullRateAndAPartialCharacterIsReplaced) {
  BatchResult r = sample_batch();
  // Zero time and zero tokens would make both quotients undefined. The rate becomes null, and the
  // time per token becomes 0.0.
  r.token_ms = 0.0;
  r.generated_tokens = 0;
  r.output_text = "ab\xe6\x97";  // a three-byte character cut after two bytes
  const std::string text = summary_text(r);
  EXPECT_THAT(text, HasSubstr("\"Number of tokens per second\": null,"));
  EXPECT_THAT(text, HasSubstr("\"Average time per Token (ms)\": 0.0,"));
  // The bytes EF BF BD are U+FFFD, the Unicode replacement character, which keeps the document
  // valid UTF-8.
  EXPECT_THAT(text, HasSubstr("\"Output Response\": \"ab\xef\xbf\xbd"));
}

TEST_F(LlmOutputsTest, TextAndSummaryGoWhereTheirNamesSay) {
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  // The three paths are input, output and golden, in that order.
  LlmOutputs outputs({"", out.string(), ""});
  BatchResult r = sample_batch();
  // Iteration and batch differ from each other and from 0, so exchanging them in a file name would
  // be noticed.
  r.iteration = 2;
  r.batch = 1;
  zel::testing::CerrCapture err;
  outputs.write_summary(r);
  outputs.dump_output(r.output_text, r.input_file, r.iteration, r.batch);
  EXPECT_EQ(read_file(out / "iter_2_batch_1_q1.txt"), "caf\xc3\xa9");
  // The summary goes to a sibling of the output directory, named by adding "_summary" to its path.
  // The test creates only "out", so the sibling is made by write_summary.
  const fs::path summary = dir_ / "out_summary" / "iter_2_batch_1_q1_summary.json";
  EXPECT_EQ(read_file(summary), summary_text(r));
  EXPECT_THAT(err.text(), HasSubstr("Saved output to file:  " + (out / "iter_2_batch_1_q1.txt").string()));
  // The quotes come from streaming a filesystem path, whereas the output file's name above is
  // logged as a plain string.
  EXPECT_THAT(err.text(), HasSubstr("Dumped output summary to  \"" + summary.string() + "\""));
}

TEST_F(LlmOutputsTest, WithoutOutputPathTheTextIsSkippedAndTheSummaryGoesToOutputsSummary) {
  // Without an output path the summary folder is relative to the working directory, so the test
  // moves into its own directory to keep the files there.
  zel::testing::ScopedCwd cwd(dir_.path());
  LlmOutputs outputs({"", "", ""});
  BatchResult r = sample_batch();
  r.input_file.clear();
  zel::testing::CerrCapture err;
  outputs.write_summary(r);
  outputs.dump_output(r.output_text, r.input_file, 0, 0);
  EXPECT_TRUE(fs::exists(dir_ / "outputs_summary" / "iter_0_batch_0_dynamic_summary.json"));
  EXPECT_THAT(err.text(), HasSubstr("Skipping output dump as no output path is provided."));
  // A single entry in the directory means that the summary folder is all that was made and no text
  // file was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(LlmOutputsTest, AMissingOutputDirectoryIsAnErrorForTheTextOnly) {
  LlmOutputs outputs({"", (dir_ / "nowhere").string(), ""});
  zel::testing::CerrCapture err;
  outputs.dump_output("x", "q.txt", 0, 0);
  EXPECT_THAT(err.text(), HasSubstr("Error writing output file:  " + (dir_ / "nowhere" / "iter_0_batch_0_q.txt").string()));
  // dump_output does not create the missing directory. It logs the full name of the file that it
  // could not write.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// A full output folder: each file has one line naming it and the reason,
// and neither is left behind empty.
TEST_F(LlmOutputsTest, AFullFolderNamesEachFileAndLeavesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a full tmpfs needs root";
  zel::testing::FullFileSystem full(dir_ / "full");
  // Even root may be unable to mount, for example in a container, so the test is skipped with the
  // reason given.
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  fs::create_directory(full.path() / "out");
  LlmOutputs outputs({"", (full.path() / "out").string(), ""});
  const BatchResult r = sample_batch();
  zel::testing::CerrCapture err;
  outputs.write_summary(r);
  outputs.dump_output(r.output_text, r.input_file, 0, 0);
  const fs::path text = full.path() / "out" / "iter_0_batch_0_q1.txt";
  const fs::path summary = full.path() / "out_summary" / "iter_0_batch_0_q1_summary.json";
  // The system's own reason has to be in the line, so that a full disk can be told from a missing
  // directory.
  EXPECT_THAT(err.text(), HasSubstr("Error writing output file:  " + text.string() + "  error=  No space left on device"));
  EXPECT_THAT(err.text(), HasSubstr("Failed to write output summary file:  \"" + summary.string() +
                                    "\"  error=  No space left on device"));
  EXPECT_FALSE(fs::exists(text));
  EXPECT_FALSE(fs::exists(summary));
}

// The golden path has to be of the same kind as the input: a file for a file, a folder for a
// folder. In a folder the golden file is found by the input's name, and by dynamic.txt when there
// is no input file. The comparison is exact, so a trailing newline on either side is a mismatch.
TEST_F(LlmOutputsTest, GoldenRules) {
  const fs::path input_file = dir_ / "q1.txt";
  const fs::path input_dir = dir_ / "prompts";
  const fs::path golden_file = dir_ / "golden.txt";
  const fs::path golden_dir = dir_ / "golden";
  write_file(input_file, "prompt");
  fs::create_directory(input_dir);
  fs::create_directory(golden_dir);
  write_file(golden_file, "answer");
  write_file(golden_dir / "q1.txt", "answer");
  // The extra newline makes the "dynamic" case a mismatch, which also proves that this file was
  // the one opened.
  write_file(golden_dir / "dynamic.txt", "answer\n");
  struct Case {
    fs::path input;
    fs::path golden;
    std::string input_file;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {input_file, golden_file, input_file.string(), "answer", "Output matches golden output for:  " + golden_file.string()},
      {input_dir, golden_dir, (input_dir / "q1.txt").string(), "answer",
       "Output matches golden output for:  " + (golden_dir / "q1.txt").string()},
      {input_file, golden_dir, input_file.string(), "answer",
       "Golden output should be a file but is missing or is a folder:  " + golden_dir.string()},
      {input_dir, golden_file, (input_dir / "q1.txt").string(), "answer",
       "Golden output should be a folder but is missing or is a file:  " + golden_file.string()},
      {"", dir_ / "none", "", "answer",
       "Golden output path is neither a valid file nor a directory:  " + (dir_ / "none").string()},
      {"", golden_dir, "", "answer", "Output mismatch for file:  " + (golden_dir / "dynamic.txt").string()},
      {input_dir, golden_dir, (input_dir / "q2.txt").string(), "answer",
       "Golden output file missing:  " + (golden_dir / "q2.txt").string()},
      {input_file, golden_file, input_file.string(), "answer\n", "Output mismatch for file:  " + golden_file.string()},
  };
  for (const Case& c : cases) {
    LlmOutputs outputs({c.input.string(), "", c.golden.string()});
    // A new capture for each case, so a line logged by an earlier one cannot satisfy the check.
    zel::testing::CerrCapture err;
    outputs.compare_golden_output(c.text, c.input_file);
    EXPECT_THAT(err.text(), HasSubstr(c.line)) << c.golden;
  }
  zel::testing::CerrCapture err;
  // With no golden path the comparison is skipped with a log line, whatever the text is.
  LlmOutputs({input_file.string(), "", ""}).compare_golden_output("x", input_file.string());
  EXPECT_THAT(err.text(), HasSubstr("Skipping output comparison as no golden output path is provided."));
}

TEST(Report, ElevenLinesAndARateOfZeroWithoutTokenTime) {
  BatchResult r = sample_batch();
  // One token in zero time would give an infinite rate. The report prints 0 here, where the
  // summary document has null.
  r.token_ms = 0.0;
  r.generated_tokens = 1;
  r.acceptance = 1.0f;
  zel::testing::CerrCapture err;
  print_report(r);
  const std::string text = err.text();
  const char* lines[] = {"============================== REPORT =============================",
                         "|| Time taken to load model:  12.5  ms",
                         "|| Number of tokens in Prompt:  7",
                         "|| Time take for First Prompt:  3.25  ms",
                         "|| Total number of tokens generated:  1",
                         "|| Number of tokens per second:  0\n",
                         "|| Average time per Token:  0  ms",
                         "|| Average acceptance:  1\n",
                         "|| Average Temprature:  41.5",
                         "|| Max Temprature:  43",
                         "==================================================================="};
  size_t at = 0;
  // Each search starts where the previous line was found, so the lines must appear in this order.
  // That also makes the closing rule a match after the temperatures and not within the heading.
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  // A division by zero in floating point would print as "inf", so its absence covers the other
  // figures of the block as well.
  EXPECT_THAT(text, Not(HasSubstr("inf")));
}

// The sample's 10 tokens in 500 ms give 20 per second and 50 ms each. The newline after 20 keeps a
// value such as 20.5 from passing.
TEST(Report, RateAndTimePerToken) {
  zel::testing::CerrCapture err;
  print_report(sample_batch());
  EXPECT_THAT(err.text(), HasSubstr("|| Number of tokens per second:  20\n"));
  EXPECT_THAT(err.text(), HasSubstr("|| Average time per Token:  50  ms"));
}

}  // namespace
