/*
 * Turns a finished BatchResult into a summary file, a text file, a golden-text verdict and a log
 * block. Both file names come from batch_name, so the two files of one batch share iteration,
 * batch and stem. OutputPaths steers the steps: without an output path the text is only logged and
 * without a golden path the comparison is skipped, while the summary is attempted either way. A
 * failed write or comparison ends in an error line and a plain return, so the caller gets no sign
 * of it.
 */
#include "llm/LLMOutputs.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

// std::quoted also puts a backslash before embedded quotes and backslashes, so the logged path
// stays unambiguous.
std::string quoted(const std::string& path) {
  std::ostringstream os;
  os << std::quoted(path);
  return os.str();
}

// Iteration 0, batch 0 and "/data/q1.txt" give "iter_0_batch_0_q1". The folder and extension are
// dropped, so q1.txt and q1.json of the same iteration and batch map to one name.
std::string batch_name(const BatchResult& result) {
  return "iter_" + std::to_string(result.iteration) + "_batch_" + std::to_string(result.batch) + "_" +
         output_stem(result.input_file);
}

// A missing path, an unreadable one and an empty one all count as other.
enum class Kind { file, directory, other };

// The error_code overload keeps a bad path from throwing. Symbolic links are followed, so a link
// to a folder is a directory here.
Kind kind_of(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return Kind::other;
  if (fs::is_regular_file(status)) return Kind::file;
  if (fs::is_directory(status)) return Kind::directory;
  return Kind::other;
}

}  // namespace

// Only the last extension goes: "q.tar.gz" gives "q.tar". The golden lookup uses the same stem, so
// a change here also changes which golden file is opened.
std::string output_stem(const std::string& input_file) {
  if (input_file.empty()) return "dynamic";
  return fs::path(input_file).filename().stem().string();
}

// With 50 tokens in 2000 ms the time per token is 40 ms and the rate is 25 tokens per second.
nlohmann::json summary_json(const BatchResult& r) {
  const double total = static_cast<double>(r.generated_tokens);
  nlohmann::json j;
  j["Average Acceptance"] = static_cast<double>(r.acceptance);
  j["Average Temperature"] = static_cast<double>(r.average_temperature);
  // Without this guard zero tokens would give a division by zero, and the summary would hold null
  // instead of 0.
  j["Average time per Token (ms)"] = r.generated_tokens == 0 ? 0.0 : r.token_ms / total;
  j["Batch"] = r.batch;
  j["Input File"] = output_stem(r.input_file);
  j["Input Prompt"] = r.prompt_text;
  j["Iteration"] = r.iteration;
  j["Max Temperature"] = static_cast<double>(r.max_temperature);
  j["Number of tokens in Prompt"] = r.prompt_tokens;
  // Not finite without token time: the writer gives null.
  j["Number of tokens per second"] = total / (r.token_ms / 1000.0);
  j["Output Response"] = r.output_text;
  j["Time taken for First Prompt (ms)"] = r.first_prompt_ms;
  j["Time taken to load model (ms)"] = r.model_load_ms;
  // A negative count is clamped first, because -1 cast to unsigned would be written as
  // 18446744073709551615.
  j["Total number of tokens generated"] = static_cast<uint64_t>(r.generated_tokens < 0 ? 0 : r.generated_tokens);
  return j;
}

std::string summary_text(const BatchResult& result) {
  return summary_json(result).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LlmOutputs::write_summary(const BatchResult& result) const {
  // The suffix is appended to the path itself, so "out/run" gives "out/run_summary", a sibling of
  // the output folder.
  const std::string dir = paths_.output_path.empty() ? std::string("outputs_summary") : paths_.output_path + "_summary";
  std::error_code ec;
  // A failure to create the folder is not checked here; it shows up as the failed write below.
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
  const std::string path = (fs::path(dir) / (batch_name(result) + "_summary.json")).string();
  // No partial file is left behind.
  if (const int error = misc_utils::write_whole_file_quietly(path, summary_text(result)); error != 0) {
    L->error("Failed to write output summary file: ", quoted(path), " error= ", std::strerror(error));
    return;
  }
  L->info("Dumped output summary to ", quoted(path));
}

// The text is logged before the path check, so it can be read in the log even when no file is
// written.
void LlmOutputs::dump_output(const std::string& text, const std::string& input_file, int32_t iteration,
                             int32_t batch) const {
  L->info("Output: \n", text);
  if (paths_.output_path.empty()) {
    L->info("Skipping output dump as no output path is provided.");
    return;
  }
  // Only the three fields that batch_name reads are filled in.
  BatchResult names;
  names.iteration = iteration;
  names.batch = batch;
  names.input_file = input_file;
  const std::string path = (fs::path(paths_.output_path) / (batch_name(names) + ".txt")).string();
  if (const int error = misc_utils::write_whole_file_quietly(path, text); error != 0) {
    L->error("Error writing output file: ", path, " error= ", std::strerror(error));
    return;
  }
  L->info("Saved output to file: ", path);
}

void LlmOutputs::compare_golden_output(const std::string& text, const std::string& input_file) const {
  const std::string& golden = paths_.golden_path;
  if (golden.empty()) {
    L->info("Skipping output comparison as no golden output path is provided.");
    return;
  }
  const std::string stem = output_stem(input_file);
  const Kind input_kind = kind_of(paths_.input_path);
  const Kind golden_kind = kind_of(golden);
  // The golden path must be of the same kind as the input path. An input path that is neither file
  // nor folder passes both checks, and the golden path may then be either.
  if (input_kind == Kind::file && golden_kind != Kind::file) {
    L->error("Golden output should be a file but is missing or is a folder: ", golden);
    return;
  }
  if (input_kind == Kind::directory && golden_kind != Kind::directory) {
    L->error("Golden output should be a folder but is missing or is a file: ", golden);
    return;
  }
  std::string golden_file;
  if (golden_kind == Kind::directory) {
    // Input "q1.json" is compared with "q1.txt" in the golden folder. Dumped files carry the iter
    // and batch prefix, so they need renaming before they can serve as golden files.
    golden_file = (fs::path(golden) / (stem + ".txt")).string();
  } else if (golden_kind == Kind::file) {
    golden_file = golden;
  } else {
    L->error("Golden output path is neither a valid file nor a directory: ", golden);
    return;
  }
  std::error_code ec;
  if (!fs::exists(golden_file, ec)) {
    L->error("Golden output file missing: ", golden_file);
    return;
  }
  std::ifstream in(golden_file, std::ios::binary);
  if (!in) {
    L->error("Error opening golden output file: ", golden_file);
    return;
  }
  // Binary mode and raw stream iterators keep line endings and blanks, so a single extra newline
  // at the end of the golden file is a mismatch.
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (expected == text) L->info("Output matches golden output for: ", golden_file);
  else L->error("Output mismatch for file: ", golden_file);
}

void print_report(const BatchResult& r) {
  const double total = static_cast<double>(r.generated_tokens);
  const double rate = r.token_ms == 0.0 ? 0.0 : total / (r.token_ms / 1000.0);
  const double per_token = r.generated_tokens == 0 ? 0.0 : r.token_ms / total;
  L->info("============================== REPORT =============================");
  L->info("|| Time taken to load model: ", r.model_load_ms, " ms");
  L->info("|| Number of tokens in Prompt: ", r.prompt_tokens);
  L->info("|| Time take for First Prompt: ", r.first_prompt_ms, " ms");
  L->info("|| Total number of tokens generated: ", r.generated_tokens);
  L->info("|| Number of tokens per second: ", rate);
  L->info("|| Average time per Token: ", per_token, " ms");
  L->info("|| Average acceptance: ", r.acceptance);
  L->info("|| Average Temprature: ", r.average_temperature);
  L->info("|| Max Temprature: ", r.max_temperature);
  L->info("===================================================================");
}

}  // namespace tvx::wox::modelrun::mode
