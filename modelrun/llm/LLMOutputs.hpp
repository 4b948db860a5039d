#pragma once
// What a finished LLM batch leaves behind: the text file, the verdict
// against a golden text, the JSON summary and the REPORT block.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tvx::wox::modelrun::mode {

// The measurements and texts of one finished batch.
struct BatchResult {
  double model_load_ms = 0.0;
  double first_prompt_ms = 0.0;
  double token_ms = 0.0;  // accumulated token-generation time only
  float acceptance = 0.0f;
  float average_temperature = 0.0f;
  float max_temperature = 0.0f;
  int32_t iteration = 0;  // zero-based
  int32_t batch = 0;      // zero-based
  std::string input_file;  // empty for a prompt read from standard input
  int32_t prompt_tokens = 0;
  int64_t generated_tokens = 0;
  std::string prompt_text;
  std::string output_text;
};

// The file name without its last extension; "dynamic" for no input file.
std::string output_stem(const std::string& input_file);

// The fourteen members of the summary, sorted by key.
nlohmann::json summary_json(const BatchResult& result);
// Four blanks per level; text that is not valid UTF-8 (a token cut in the
// middle of a character) is written with replacement characters.
std::string summary_text(const BatchResult& result);

// The settings the output steps read.
struct OutputPaths {
  std::string input_path;   // llm_input_path
  std::string output_path;  // llm_output_path
  std::string golden_path;  // llm_golden_output_path
};

class LlmOutputs {
 public:
  explicit LlmOutputs(OutputPaths paths) : paths_(std::move(paths)) {}

  // <output>_summary/iter_<i>_batch_<b>_<stem>_summary.json ("outputs_summary"
  // without an output path); the directory is made when missing.
  void write_summary(const BatchResult& result) const;
  // <output>/iter_<i>_batch_<b>_<stem>.txt; the directory is not made.
  void dump_output(const std::string& text, const std::string& input_file, int32_t iteration, int32_t batch) const;
  // Byte-for-byte comparison with the golden file of the input file.
  void compare_golden_output(const std::string& text, const std::string& input_file) const;

  const OutputPaths& paths() const { return paths_; }

 private:
  OutputPaths paths_;
};

// The REPORT block, one info line each. The token rate is 0 when no token
// time was measured.
void print_report(const BatchResult& result);

}  // namespace tvx::wox::modelrun::mode
