// The drafts reference file of the LLM runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

// Function names in the trace calls tell this code's log lines apart, since token sampling creates
// its logger under the same name.
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseApp");

// An unreadable file or a document that is no array reads as an empty one.
nlohmann::json read_drafts(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nlohmann::json::array();
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Iterators on the stream buffer leave the stream's flags alone, so this check catches a failed
  // open.
  if (!in && !in.eof()) return nlohmann::json::array();
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an empty array.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return nlohmann::json::array();
  return doc;
}

bool is_entry_for(const nlohmann::json& entry, const std::string& prompt) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("prompt");
  // The string test must come first: get_ref throws on any other type.
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == prompt;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<int32_t> BaseApp::load_draft_tokens(const std::string& path, const std::string& prompt) {
  L->trace("BaseApp::load_draft_tokens");
  const nlohmann::json doc = read_drafts(path);
  for (const auto& entry : doc) {
    if (!is_entry_for(entry, prompt)) continue;
    std::vector<int32_t> tokens;
    const auto output = entry.find("output");
    // The first entry for the prompt decides: without an output array the answer is empty, even if
    // a later entry has the same prompt.
    if (output == entry.end() || !output->is_array()) return tokens;
    for (const auto& token : *output)
      if (token.is_number_integer()) tokens.push_back(token.get<int32_t>());
    return tokens;
  }
  return {};
}

bool BaseApp::store_draft_tokens(const std::string& path, const std::string& prompt,
                                 const std::vector<int32_t>& tokens) {
  L->trace("BaseApp::store_draft_tokens");
  nlohmann::json doc = read_drafts(path);
  bool found = false;
  for (auto& entry : doc) {
    if (!is_entry_for(entry, prompt)) continue;
    if (!entry.contains("output") || !entry["output"].is_array()) entry["output"] = nlohmann::json::array();
    // Stored [5, 6] and new tokens [7] become [5, 6, 7].
    for (int32_t token : tokens) entry["output"].push_back(token);
    found = true;
    break;
  }
  if (!found) doc.push_back({{"prompt", prompt}, {"output", tokens}});
  // The replace handler writes U+FFFD for invalid UTF-8 in a prompt; the default handler would
  // throw.
  const std::string text = doc.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);

  // The temporary file lies beside the target, so the rename stays on one
  // file system and replaces the file in one step.
  const std::filesystem::path target(path);
  // For a/d.json the template is a/.d.json.XXXXXX. mkstemp overwrites the six X in place, so name
  // must be writable and afterwards holds the real path for the rename.
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    L->error("could not create a temporary drafts file beside", path, ":", std::strerror(errno));
    return false;
  }
  // mkstemp makes the file private; keep the mode the file had.
  struct stat existing {};
  ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 0777) : 0644);
  const bool written = write_all(fd, text);
  // Closing can report a delayed write error, so its result counts before the old file is given
  // up.
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a full write and a clean close; on any failure before it the target
  // keeps its old content.
  if (!written || !closed || std::rename(name.c_str(), path.c_str()) != 0) {
    L->error("could not write the drafts file", path, ":", std::strerror(errno));
    ::unlink(name.c_str());
    return false;
  }
  return true;
}

}  // namespace tvx::wox::modelrun::mode
