// The "llm" mode as users run it: modelrun as a child process against the
// daemon's emulated build (its firmware answers LLM requests with the
// fixtures' reference function) and the tokenizer stand-in on a real port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "LlmEmulatedFile.hpp"
#include "TempDir.hpp"
#include "TokenizerStandIn.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
using ::testing::HasSubstr;
using ::testing::Not;

// The search goes on one character after each hit, so overlapping matches count as well.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Error lines of the mode itself, but for the refused unload: this daemon
// build has no unload flow yet.
size_t app_errors(const std::string& err) {
  size_t n = 0;
  std::istringstream in(err);
  // A line counts when it starts with the error letter and carries this mode's tag, so errors
  // logged under other tags do not fail a test.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("E:", 0) == 0 && line.find("[LLMApp]") != std::string::npos &&
        line.find("model unload failed") == std::string::npos)
      ++n;
  return n;
}

class LlmProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, daemon_dir_.path());
    daemon_->mock_client = false;
    daemon_->extra_args = {"--chips", "1"};
    // A fatal failure in SetUp skips the test body, so a daemon that does not start shows its own
    // log instead of a row of later failures.
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    const auto bytes = mf::runnable_llm_v2_file();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a child process opens it.
    std::ofstream(dir_ / "llm.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::create_directory(dir_ / "prompts");
    std::ofstream(dir_ / "prompts" / "q1.txt") << "Hi";
  }

  // The configuration of one text model; `extra` adds model keys.
  void configure(const std::string& input_path, const std::string& extra = {}) {
    // The text is indented by hand. As `extra` is put at the very end, it must bring its twelve
    // spaces and its line feed to land among the keys of model 0. There is no connection section,
    // since run() gives the connection on the command line. The output path "out" is relative and
    // so lies in the child's working directory.
    std::ofstream(dir_ / "config.yaml")
        << "modelrun:\n"
           "  log: {tag: run}\n"
           "  mode:\n"
           "    type: infer\n"
           "    infer:\n"
           "      type: llm\n"
           "      llm:\n"
           "        models:\n"
           "          0:\n"
           "            name: llama\n"
           "            path: \"\"\n"
           "            ep_list: [0]\n"
           "            iterations: 1\n"
           "            batch_size: 1\n"
           "            llm_model_path: " << (dir_ / "llm.bin").string() << "\n"
        << "            llm_input_path: \"" << input_path << "\"\n"
        << "            llm_output_path: out\n"
           "            tokenizer_ip: " << tokenizer_.address() << "\n"
        << "            max_token_number: 64\n"
           "            eos_token_id: 1000\n"
           "            bos_token_id: 1001\n"
           "            prompt_pre_on_mcp: true\n"
           "            token_pre_on_mcp: true\n"
        << extra;
    // Does not fail on an existing directory, which matters to the test that calls configure()
    // once per case.
    fs::create_directories(dir_ / "out");
  }

  zel::testing::ChildResult run(const std::string& stdin_text = {}) const {
    // The text is the format of the shell's printf, inside single quotes: a backslash and an n
    // become a line feed, and a percent sign or a quote would not arrive as written. An empty text
    // gives an immediate end of input. A pipeline's status is that of its last command, and exec
    // puts modelrun in that place, so the result carries modelrun's status.
    const std::string command = "printf '" + stdin_text + "' | exec '" MODELRUN_BINARY "' connection -t unix -s '" +
                                daemon_->socket_path() + "'";
    return zel::testing::run_child("/bin/sh", {"sh", "-c", command}, dir_.path());
  }

  // Members are destroyed in reverse order, so the daemon object goes before the directory it
  // works in.
  zel::testing::TempDir daemon_dir_;
  zel::testing::TempDir dir_;
  std::unique_ptr<tgtest::DaemonProcess> daemon_;
  zel::testing::TokenizerStandIn tokenizer_;
};

TEST_F(LlmProcessTest, APromptFileGivesItsTextSummaryAndReport) {
  configure((dir_ / "prompts").string(), "            dump_summary: true\n");
  const auto r = run();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(app_errors(r.err), 0u) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "iter_0_batch_0_q1.txt")) << r.err;
  // The summary goes to a sibling of the output directory, named after it with "_summary" added.
  // The file names carry the iteration, the batch and the prompt file's name without its
  // extension.
  const std::string summary = zel::testing::read_whole_file(dir_ / "out_summary" / "iter_0_batch_0_q1_summary.json");
  // A quote, a colon and a space end a JSON key, so this counts the 14 entries without parsing the
  // file.
  EXPECT_EQ(count(summary, "\": "), 14u) << summary;
  EXPECT_THAT(summary, HasSubstr("\"Input File\": \"q1\","));
  EXPECT_THAT(summary, HasSubstr("\"Input Prompt\": \"Hi\","));
  EXPECT_THAT(r.err, HasSubstr("============================== REPORT ============================="));
  EXPECT_THAT(r.err, HasSubstr("|| Number of tokens in Prompt:  2"));
  EXPECT_THAT(r.err, HasSubstr("Reached context limit in token_gen, moving to next prompt."));
  // The device holds the model and the buffers it runs with: no failed check.
  EXPECT_THAT(r.err, Not(HasSubstr("stats comparision failed")));
}

TEST_F(LlmProcessTest, ThreeInputFilesOverFiveIterations) {
  std::ofstream(dir_ / "prompts" / "q2.txt") << "Ho";
  std::ofstream(dir_ / "prompts" / "q3.txt") << "Ha";
  configure((dir_ / "prompts").string());
  std::string config = zel::testing::read_whole_file(dir_ / "config.yaml");
  // 13 is the length of "iterations: 1". The file is read whole before the next statement
  // truncates and rewrites it.
  config.replace(config.find("iterations: 1"), 13, "iterations: 5");
  std::ofstream(dir_ / "config.yaml") << config;
  const auto r = run();
  EXPECT_EQ(app_errors(r.err), 0u) << r.err;
  // The files are taken in order of name and start over when they run out: iteration 3 is file 3
  // mod 3 = 0, q1 again, and iteration 4 is q2.
  const std::string order[] = {"q1", "q2", "q3", "q1", "q2"};
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(fs::exists(dir_ / "out" / ("iter_" + std::to_string(i) + "_batch_0_" + order[i] + ".txt"))) << i;
}

TEST_F(LlmProcessTest, PromptsFromStandardInput) {
  // An empty input path makes the mode read its prompts from standard input.
  configure("");
  std::string config = zel::testing::read_whole_file(dir_ / "config.yaml");
  config.replace(config.find("iterations: 1"), 13, "iterations: 3");
  std::ofstream(dir_ / "config.yaml") << config;
  // An empty line, a prompt, then the end of input.
  const auto r = run("\\nWhy\\n");
  EXPECT_EQ(app_errors(r.err), 0u) << r.err;
  // Three iterations meet three kinds of input. The empty line gives the built-in story prompt,
  // the second line gives "Why", and at the end of input the last prompt is used again, hence one
  // story and two times "Why". Such runs are named "dynamic" in the output files.
  EXPECT_EQ(count(r.err, "Input prompt is:\n Tell me a story"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Input prompt is:\n Why"), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "iter_2_batch_0_dynamic.txt"));
}

TEST_F(LlmProcessTest, InputsThatCannotRun) {
  struct Case {
    const char* what;
    std::string input_path;
    std::string extra;
    const char* line;
  };
  fs::create_directory(dir_ / "empty");
  // In this test `extra` replaces the tokenizer line instead of being appended, so that the key
  // does not stand twice in the file.
  const Case cases[] = {
      {"missing input file", (dir_ / "gone.txt").string(), "", "Could not open input file:  "},
      {"directory without prompts", (dir_ / "empty").string(), "", "no input files found in directory:  "},
      {"unreachable tokenizer", (dir_ / "prompts").string(), "            tokenizer_ip: 127.0.0.1:1\n",
       "the tokenizer service at 127.0.0.1:1 failed:"},
  };
  for (const Case& c : cases) {
    // Writes the file afresh, which also undoes the replacement made for an earlier case.
    configure(c.input_path);
    if (!c.extra.empty()) {
      std::string config = zel::testing::read_whole_file(dir_ / "config.yaml");
      // The replaced range runs from the indentation up to and including the line feed, which is
      // what the + 1 is for; the new line brings its own.
      config.replace(config.find("            tokenizer_ip: "), config.find("\n", config.find("tokenizer_ip: ")) -
                                                                   config.find("            tokenizer_ip: ") + 1,
                     c.extra);
      std::ofstream(dir_ / "config.yaml") << config;
    }
    const auto r = run();
    EXPECT_TRUE(r.exited) << c.what;
    // These failures end the run with status 1 and before a report is printed, unlike a prompt
    // that reaches the context limit, which is a normal end.
    EXPECT_EQ(r.status, 1) << c.what << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.what;
    EXPECT_THAT(r.err, Not(HasSubstr("REPORT"))) << c.what;
  }
}

}  // namespace
