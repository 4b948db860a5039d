/*
 * Walks a directory of samples and hands out one sample's quantized input paths per call, and
 * finds golden files by sample name in a second directory. get_next_ip_file and count_input_sets
 * share a single listing position, so a count made between two fetches changes which sample comes
 * next. A sample that lacks a tensor file is passed over whole. Golden lookups leave the shared
 * position alone.
 */
#include "utils/InputSource.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::input_source {

namespace fs = std::filesystem;

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("DirectoryInputSource");
// The factory's own logger; it has nothing to report.
const std::shared_ptr<logger::LoggerFacade> FactoryL = logger::LoggerFactory::make("InputSourceFactory");

std::string where(const char* operation, int line) { return std::string(operation) + ":" + std::to_string(line); }
}  // namespace

DirectoryInputSource::DirectoryInputSource(std::shared_ptr<config::DirectoryStream> stream,
                                           std::vector<std::string> input_names,
                                           std::vector<std::string> output_names, bool run_once_and_for_all)
    : stream_(std::move(stream)),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)),
      run_once_and_for_all_(run_once_and_for_all) {
  // With an empty path the iterator stays default-constructed, which equals the end of a listing.
  if (!stream_->input_path.empty()) input_listing_ = fs::directory_iterator(stream_->input_path);
  // Only to report an unreadable golden directory now; each lookup lists it afresh.
  if (!stream_->golden_output_path.empty()) fs::directory_iterator golden(stream_->golden_output_path);
}

bool DirectoryInputSource::complete(const fs::path& sample) const {
  for (const auto& name : input_names_)
    if (!fs::exists(sample / "quantized" / name)) return false;
  return true;
}

std::vector<std::string> DirectoryInputSource::get_next_ip_file() {
  std::vector<std::string> result;
  if (stream_->input_path.empty()) return result;
  // Two restarts in one call mean a whole pass found no complete set.
  int restarts = 0;
  while (input_listing_ != fs::directory_iterator()) {
    // A copy, because the iterator moves on before the last log line of the loop names this entry.
    const fs::directory_entry entry = *input_listing_;
    if (entry.is_directory()) {
      for (const auto& name : input_names_) {
        const fs::path path = entry.path() / "quantized" / name;
        if (!fs::exists(path)) {
          L->error(where("get_next_ip_file", __LINE__), " file does not exist: file=", path.string());
          // Drops the paths gathered so far, since a partial list would no longer pair with
          // input_names_ by position.
          result.clear();
          break;
        }
        result.push_back(path.string());
      }
    } else {
      L->error(where("get_next_ip_file", __LINE__), "path=", entry.path().string(),
               " not a directory. reading next input");
    }
    ++input_listing_;
    // The restart comes as soon as the last entry is used up, even if that entry gave a result, so
    // the next call finds a fresh listing. A call that begins mid-listing has seen only the tail
    // at the first end: with A complete and B and C broken, a call starting at B reaches the end
    // once, restarts and returns A. With run_once_and_for_all_ the iterator stays at the end and
    // later calls return an empty list.
    if (input_listing_ == fs::directory_iterator()) {
      L->debug(where("get_next_ip_file", __LINE__), " reached end of input directory. looping over");
      if (!run_once_and_for_all_) {
        if (result.empty() && ++restarts == 2) return result;
        input_listing_ = fs::directory_iterator(stream_->input_path);
      }
    }
    if (!result.empty()) return result;
    L->error(where("get_next_ip_file", __LINE__), " empty input: file=", entry.path().string());
  }
  return result;
}

// Searches for a subdirectory with exactly this name. One missing output file empties the whole
// answer, so a returned list matches output_names_ in number and order.
std::vector<std::string> DirectoryInputSource::get_op_file(const std::string& sample_name) {
  std::vector<std::string> result;
  if (stream_->golden_output_path.empty()) return result;
  for (const auto& entry : fs::directory_iterator(stream_->golden_output_path)) {
    if (entry.path().filename() != sample_name || !entry.is_directory()) continue;
    for (const auto& name : output_names_) {
      const fs::path path = entry.path() / "quantized" / name;
      if (!fs::exists(path)) {
        L->error(where("get_op_file", __LINE__), " file does not exist. returning empty list: file=", path.string());
        return {};
      }
      result.push_back(path.string());
    }
    break;
  }
  if (result.empty())
    L->error(where("get_op_file", __LINE__), " file does not exist. returning empty list: file=", sample_name);
  return result;
}

// Uses up the shared listing and reopens it. With three complete samples of which one was already
// fetched, it gives 2, and the next fetch begins at the first entry again.
uint64_t DirectoryInputSource::count_input_sets() {
  if (stream_->input_path.empty()) return 0;
  uint64_t count = 0;
  for (; input_listing_ != fs::directory_iterator(); ++input_listing_)
    if (input_listing_->is_directory() && complete(input_listing_->path())) ++count;
  input_listing_ = fs::directory_iterator(stream_->input_path);
  return count;
}

std::shared_ptr<IInputSource> InputSourceFactory::create(const std::shared_ptr<config::InputStream>& stream,
                                                         const std::vector<std::string>& input_names,
                                                         const std::vector<std::string>& output_names,
                                                         bool run_once_and_for_all) {
  // Casting a null stream gives null, and the null test comes before stream_type is read. The type
  // number and the actual class must both fit.
  auto directory = std::dynamic_pointer_cast<config::DirectoryStream>(stream);
  if (!stream || stream->stream_type != config::DirectoryStream::kStreamType || !directory) return nullptr;
  return std::make_shared<DirectoryInputSource>(directory, input_names, output_names, run_once_and_for_all);
}

}  // namespace tvx::wox::modelrun::input_source
