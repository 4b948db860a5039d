/*
 * Loads raw input files into a model's inference buffers and reads the outputs back to dump them
 * or compare them with golden files. The buffer form fixed at construction selects the path: plain
 * memory, a descriptor number passed as text, or one shared descriptor held by MemoryManager.
 * Dumps and comparisons both fetch outputs through read_output, so the later steps work on private
 * byte strings whatever the form. A comparison first sorts outputs marked as row lists, then
 * checks floats with a tolerance and other data byte by byte. The first failed dump sets a flag
 * that makes later dumps of the same object return at once.
 */
#include "utils/FsUtils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::utils {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("FsUtils");

// Reads up to `size` bytes at `offset`; what is not read stays as it is.
void read_at(int fd, char* destination, uint64_t size, uint64_t offset) {
  uint64_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's own file position alone, so reads through one shared
    // descriptor do not disturb each other. A short read just continues behind the bytes already
    // there.
    const ssize_t n = ::pread(fd, destination + done, size - done, static_cast<off_t>(offset + done));
    // The end of the file and an error both stop here, and the rest of the destination keeps the
    // caller's fill.
    if (n <= 0) return;
    done += static_cast<uint64_t>(n);
  }
}

// The file's bytes in one read; empty when it cannot be opened.
std::string read_whole_file(const std::string& path) {
  // Opening at the end makes tellg give the size, so the string is allocated once.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  std::string data(static_cast<size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Cuts the string to what was really read, in case the file has become shorter since its size
  // was taken.
  data.resize(static_cast<size_t>(file.gcount()));
  return data;
}

// Sorts the first `rows` rows of `width` elements of T stably, after keeping
// those up to the end-marker row.
template <typename T>
void keep_and_sort_rows(std::string& data, uint64_t rows, uint64_t width, T marker) {
  if (rows == 0) {
    data.clear();
    return;
  }
  const uint64_t row_bytes = width * sizeof(T);
  uint64_t kept = rows;
  // Rows without elements hold no bytes, so one empty row stands for all of them and the data ends
  // up empty.
  if (width == 0) {
    kept = 1;
  } else {
    // The first row made up entirely of markers ends the list and is itself kept. With marker -1,
    // the rows (5,1) (2,3) (-1,-1) (9,9) keep three and come out as (-1,-1) (2,3) (5,1).
    for (uint64_t r = 0; r < rows; ++r) {
      bool all_marker = true;
      for (uint64_t c = 0; c < width && all_marker; ++c) {
        T value;
        // Copied rather than cast, because the bytes of a string need not be aligned for T.
        std::memcpy(&value, data.data() + r * row_bytes + c * sizeof(T), sizeof(T));
        all_marker = value == marker;
      }
      if (all_marker) {
        kept = r + 1;
        break;
      }
    }
  }
  // Whatever follows the marker row is dropped, so stale values there cannot cause a mismatch.
  data.resize(kept * row_bytes);
  std::vector<std::vector<T>> table(kept, std::vector<T>(width));
  for (uint64_t r = 0; r < kept; ++r)
    if (width != 0) std::memcpy(table[r].data(), data.data() + r * row_bytes, row_bytes);
  // Vectors compare element by element from the left, which gives both sides of a comparison the
  // same row order.
  std::stable_sort(table.begin(), table.end());
  for (uint64_t r = 0; r < kept; ++r)
    if (width != 0) std::memcpy(data.data() + r * row_bytes, table[r].data(), row_bytes);
}
}  // namespace

// A null model leaves the counts at 0 and valid_ false. Otherwise the object keeps pointers into
// the model and copies none of its parameters, so the model must outlive it.
FsUtils::FsUtils(const zt_model* model, const config::ConnectionParameters& connection)
    : form_(buffer_form(connection)) {
  if (model == nullptr) return;
  model_ = model;
  inputs_ = model->ip_params;
  outputs_ = model->op_params;
  input_count_ = model->num_inputs;
  output_count_ = model->num_outputs;
  valid_ = true;
  // One flag per output, in output order, since later code indexes this list with the output
  // number.
  for (int32_t i = 0; i < output_count_; ++i)
    output_is_float_.push_back(outputs_ != nullptr && outputs_[i].format != nullptr &&
                               outputs_[i].format->is_output_float != 0);
}

uint64_t FsUtils::get_file_size(const std::string& path) {
  L->trace("FsUtils::get_file_size");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    L->error("failed to open file=", path);
    // An empty file gives 0 too, so only the log line tells the two cases apart.
    return 0;
  }
  file.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(file.tellg());
  file.seekg(0, std::ios::beg);
  return size;
}

bool FsUtils::load_image_from_file(const std::string& path, void* destination, uint64_t capacity) {
  L->trace("FsUtils::load_image_from_file");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    L->error("failed to open file=", path);
    return false;
  }
  // A file longer than the buffer is cut at capacity, so the read cannot run past the destination.
  const uint64_t size = std::min(get_file_size(path), capacity);
  file.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
  L->debug("loading image successful");
  return true;
}

std::pair<bool, std::string> FsUtils::load_int8pp_raw_image(const std::vector<std::string>& files,
                                                            void** input_buffers) {
  L->trace("FsUtils::load_int8pp_raw_image");
  if (files.empty()) {
    L->error("empty file list passed to load_int8pp_raw_image");
    return {false, "file list empty"};
  }
  // Inputs are handled in order and the first failure ends the load, so the buffers before it are
  // already filled by then.
  for (int32_t i = 0; i < input_count_; ++i) {
    if (static_cast<size_t>(i) >= files.size()) {
      L->error("no input file for input=", i);
      return {false, ""};
    }
    // A set whose buffers could not be made has nothing to load into.
    if (input_buffers == nullptr || input_buffers[i] == nullptr) {
      L->error("no input buffer for input=", i);
      return {false, ""};
    }
    const std::string& path = files[i];
    const uint64_t model_size = inputs_ != nullptr ? inputs_[i].size : 0;
    const uint64_t size = get_file_size(path);
    // A file may be longer than the model's input, in which case only its leading part is loaded,
    // but a shorter one would leave the input incomplete.
    if (size < model_size) {
      L->error("invalid input size : file=", path, " image_size=", size, " model_input_size=", model_size);
      return {false, ""};
    }
    // The file's content is not read in this form: the buffer receives the descriptor's number as
    // text.
    if (form_ == BufferForm::sfd) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        L->error("fatal: failed to open lock file: ", path);
        // Unlike the other failures, this one ends the process instead of returning false.
        std::exit(1);
      }
      auto* text = static_cast<char*>(input_buffers[i]);
      std::snprintf(text, MemoryManager::kFdTextSize, "%d", fd);
      // The descriptor has to stay open because the text refers to it, so it is handed to
      // MemoryManager together with the text and not closed here.
      MemoryManager::get_instance()->adopt_input_fd(text, fd);
    } else if (!load_image_from_file(path, input_buffers[i], model_size)) {
      L->error("unable to load input image: file=", path);
      return {false, ""};
    }
  }
  return {true, "success"};
}

std::string FsUtils::read_output(int32_t index, void** output_buffers, const zt_blob* output_blobs) {
  const zt_blob& blob = output_blobs[index];
  std::string data(blob.size, '\0');
  switch (form_) {
    case BufferForm::raw:
      // A null buffer leaves the zero fill in place.
      if (output_buffers[index] != nullptr) std::memcpy(data.data(), output_buffers[index], blob.size);
      break;
    case BufferForm::sfd:
      // The blob's data is the descriptor number in decimal text; std::stoi throws if it does not
      // start with a number.
      read_at(std::stoi(static_cast<const char*>(blob.data)), data.data(), blob.size, blob.offset);
      break;
    case BufferForm::shm:
      // All outputs lie behind one descriptor, and the blob's offset tells them apart.
      read_at(MemoryManager::get_instance()->get_fd(), data.data(), blob.size, blob.offset);
      break;
  }
  return data;
}

bool FsUtils::dump_output(const std::string& dump_dir, const std::string& sub_dir,
                          const std::vector<std::string>& file_names, void** output_buffers,
                          const zt_blob* output_blobs, bool dump_with_timestamp) {
  L->trace("FsUtils::dump_output");
  std::string directory = dump_dir + "/" + sub_dir;
  if (dump_with_timestamp) directory += "_" + misc_utils::get_timestamp();
  // Tested before anything is created, so dumps after a failure neither touch the disk nor log
  // again.
  if (dumps_failed_.load()) return false;
  std::error_code ec;
  // The result is true only if the folder did not exist before, which later decides whether it may
  // be removed.
  const bool made = std::filesystem::create_directories(directory, ec);
  if (ec) {
    // The exchange lets a single task see the old false, so dumps failing at the same time produce
    // one line.
    if (!dumps_failed_.exchange(true))
      L->error("could not make the dump folder=", directory, " error=", ec.message());
    return false;
  }
  // Names this dump made; a file the user had there before is never removed.
  std::vector<std::string> made_names;
  for (int32_t i = 0; i < output_count_ && static_cast<size_t>(i) < file_names.size(); ++i) {
    const std::string path = directory + "/" + file_names[i];
    const std::string data = read_output(i, output_buffers, output_blobs);
    struct stat st {};
    // Must be asked before writing, as the file exists afterwards. lstat does not follow links, so
    // even a dangling link counts as the user's own entry.
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    if (misc_utils::write_whole_file(path, data)) {
      if (!existed) made_names.push_back(path);
      continue;
    }
    dumps_failed_.store(true);
    // What this dump wrote before is no complete set of outputs either.
    for (const auto& name : made_names) std::filesystem::remove(name, ec);
    // remove deletes a directory only when it is empty, and errors go into ec, so a folder holding
    // other files stays.
    if (made) std::filesystem::remove(directory, ec);
    return false;
  }
  return true;
}

bool FsUtils::compare_outputs(const std::vector<std::string>& golden_files, void** output_buffers,
                              const zt_blob* output_blobs, const std::string& dump_dir, const std::string& tag,
                              const zt_infer_request* request) {
  L->trace("FsUtils::compare_outputs");
  if (golden_files.empty()) {
    L->error("empty file list passed to compare_outputs");
    return false;
  }
  uint64_t running_offset = 0;
  for (int32_t i = 0; i < output_count_; ++i) {
    // An output without a golden name gets an empty path, which reads as an empty golden and fails
    // the comparison if the output has bytes.
    const std::string golden_path = static_cast<size_t>(i) < golden_files.size() ? golden_files[i] : "";
    std::string output = read_output(i, output_buffers, output_blobs);
    std::string golden = read_whole_file(golden_path);
    // Both strings are local copies, so sorting them leaves the inference buffers as they were.
    if (is_row_list(i)) normalize_output_rows(output, golden, i);
    if (output_is_float_[i]) {
      // A warning: the caller's one error line per mismatch is what the
      // error limit counts.
      if (!compare_float_outputs(output, golden)) {
        L->warn("output comparison failed for index", i);
        L->warn("output ", golden_path, " is not matching with inference output");
        return false;
      }
    } else if (output != golden) {
      L->warn("output ", golden_path, " is not matching with inference output");
      L->debug("offset=", output_blobs[i].offset, " for output=", i);
      misc_utils::dump_error_file(golden, output, dump_dir, tag, request, running_offset);
      return false;
    }
    // Moves on to the next multiple of 64 above the size, adding a full 64 when the size already
    // is one: 100 gives 128, and 64 gives 128 too.
    running_offset += output_blobs[i].size / 64 * 64 + 64;
  }
  return true;
}

// The length is in bytes, and an incomplete last value is left out: 10 bytes give two floats. The
// copy avoids reading floats from an unaligned address.
std::vector<float> FsUtils::charptr_to_float_vector(const char* data, size_t length) {
  assert(data != nullptr && "data != nullptr");
  std::vector<float> values(length / 4);
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(float));
  return values;
}

bool FsUtils::compare_float_outputs(const std::string& output, const std::string& golden) {
  return compare_float_vectors(charptr_to_float_vector(output.data(), output.size()),
                               charptr_to_float_vector(golden.data(), golden.size()));
}

bool FsUtils::compare_float_vectors(const std::vector<float>& output, const std::vector<float>& golden) {
  if (output.size() != golden.size()) {
    L->warn("vector sizes are different returning false");
    return false;
  }
  for (size_t i = 0; i < output.size(); ++i) {
    // A mismatch needs a difference above 0.0001 that is also more than 5% of the output. For an
    // output of 2.0, a golden 2.05 passes with 2.5% and 2.2 fails with 10%. An output of zero is
    // judged by the absolute limit alone, which avoids dividing by it.
    const float d = std::fabs(output[i] - golden[i]);
    // Relative to the output's magnitude, so that negative outputs count too.
    const bool mismatch = output[i] == 0.0f ? d > 0.0001f : d > 0.0001f && d / std::fabs(output[i]) > 0.05f;
    if (mismatch) {
      L->warn("Mismatch at index", i, " actual:", output[i], " expected:", golden[i]);
      return false;
    }
  }
  return true;
}

// The null test also protects shape_of, which reads outputs_ unchecked and is reached from
// compare_outputs only when this returns true.
bool FsUtils::is_row_list(int32_t index) const { return outputs_ != nullptr && outputs_[index].aux_param == 1; }

// In the general case d1 is the number of rows and d2 the elements per row. A float output of 2400
// bytes with num_classes 100 gives 2400 / 400 = 6 elements. Negative counts and sizes are taken as
// 0.
FsUtils::Shape FsUtils::shape_of(int32_t index) const {
  const zt_output_param& out = outputs_[index];
  const uint64_t d1 = out.num_classes > 0 ? static_cast<uint64_t>(out.num_classes) : 0;
  const uint64_t size = out.size > 0 ? static_cast<uint64_t>(out.size) : 0;
  const bool is_float = output_is_float_[index];
  if (d1 == 1) return {is_float ? size / 4 : size, 1, 1};
  // Returning early avoids a division by zero; the expected size becomes 0, so the callers report
  // any data that is not empty.
  if (d1 == 0) return {1, 0, 0};
  return {1, d1, is_float ? size / (d1 * 4) : size / d1};
}

// Both sides go through the same steps, so neither the row order nor what follows the marker row
// affects the result.
void FsUtils::normalize_output_rows(std::string& output, std::string& golden, int32_t index) {
  if (output_is_float_[index]) {
    normalize_float_rows(output, index);
    normalize_float_rows(golden, index);
  } else {
    normalize_int8_rows(output, index);
    normalize_int8_rows(golden, index);
  }
}

void FsUtils::normalize_int8_rows(std::string& data, int32_t index) {
  const Shape s = shape_of(index);
  L->trace("D0 = ", s.d0, " D1 = ", s.d1, " D2 = ", s.d2, " is_float = ", output_is_float_[index]);
  const uint64_t expected = s.d1 * s.d2 * s.d0;
  // Data of another size is reported and left unsorted, because the row copies would otherwise run
  // past its end or split rows wrongly. This also catches a size that num_classes does not divide
  // evenly, since d2 was rounded down.
  if (data.size() != expected) {
    L->error("Buffer size doesnot match output shape. buffer_size=", data.size(), "expected_bytes=", expected);
    return;
  }
  keep_and_sort_rows<int8_t>(data, s.d1, s.d2, static_cast<int8_t>(-1));
}

void FsUtils::normalize_float_rows(std::string& data, int32_t index) {
  const Shape s = shape_of(index);
  L->trace("D0 = ", s.d0, " D1 = ", s.d1, " D2 = ", s.d2, " is_float = ", output_is_float_[index]);
  // The shape counts elements while the string counts bytes, hence the factor of 4.
  const uint64_t expected = s.d1 * s.d2 * 4 * s.d0;
  if (data.size() != expected) {
    L->error("Buffer size doesnot match output shape. buffer_size=", data.size(), "expected_bytes=", expected);
    return;
  }
  // Rows are ordered by their float values, not their bytes, and the marker test is an exact
  // comparison with -1.0.
  keep_and_sort_rows<float>(data, s.d1, s.d2, -1.0f);
}

}  // namespace tvx::wox::modelrun::utils
