#pragma once
// Shared by the tests of the shared-memory area, buffer sets, input sources,
// tensor files and the proxy connection.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "OrphanReaper.hpp"
#include "utils/MemoryManager.hpp"
#include "zelclient.h"

namespace frame_test {

// This process's folder in /dev/shm, made on first use and removed however
// the process ends: a test killed while an area exists would leave it there.
// Shared by every test of the process; released at its exit.
class ShmFolder {
 public:
  ShmFolder() : path_("/dev/shm/modelrun_test_" + std::to_string(::getpid())) {
    std::error_code ignored;
    std::filesystem::create_directories(path_, ignored);
    reaper_.arm(0, path_);
  }
  ~ShmFolder() {
    // Not in a forked child that ends through exit(): the folder is its parent's.
    if (::getpid() != owner_) return;
    // Removed before the watcher lets go: a kill between the two leaves nothing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    reaper_.disarm();
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  pid_t owner_ = ::getpid();
  std::string path_;
  zel::testing::OrphanReaper reaper_;
};

inline const std::string& shm_folder() {
  static const ShmFolder folder;
  return folder.path();
}

// A /dev/shm name of this process that no other test uses.
inline std::string unique_shm_path(const std::string& what) {
  static std::atomic<int> counter{0};
  return shm_folder() + "/" + what + "_" + std::to_string(counter++) + ".shm";
}

// The process's one area (4 MiB), made by the first test that needs it.
inline std::string area_path() {
  static const std::string path = shm_folder() + "/area.shm";
  return path;
}
inline tvx::wox::modelrun::utils::MemoryManager* area() {
  auto* memory = tvx::wox::modelrun::utils::MemoryManager::get_instance();
  memory->init_shm(area_path(), 4);
  return memory;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A model record built by hand, for the shapes the model files cannot carry
// (row-list outputs).
struct OutputShape {
  int32_t size;
  bool is_float = false;
  int32_t num_classes = 0;
  bool row_list = false;
};

class HandModel {
 public:
  HandModel(std::vector<uint32_t> input_sizes, std::vector<OutputShape> outputs)
      : inputs_(input_sizes.size()), outputs_(outputs.size()), formats_(outputs.size()) {
    std::memset(&model_, 0, sizeof model_);
    for (size_t i = 0; i < input_sizes.size(); ++i) {
      std::memset(&inputs_[i], 0, sizeof(zt_input_param));
      inputs_[i].size = input_sizes[i];
      inputs_[i].layer_id = static_cast<int32_t>(i);
      inputs_[i].blob_id = static_cast<int32_t>(i);
      inputs_[i].blob_name = const_cast<char*>("in");
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      std::memset(&outputs_[i], 0, sizeof(zt_output_param));
      std::memset(&formats_[i], 0, sizeof(zt_output_format));
      formats_[i].is_output_float = outputs[i].is_float ? 1 : 0;
      outputs_[i].format = &formats_[i];
      outputs_[i].size = outputs[i].size;
      outputs_[i].num_classes = outputs[i].num_classes;
      outputs_[i].aux_param = outputs[i].row_list ? 1 : 0;
      outputs_[i].blob_id = static_cast<int32_t>(10 + i);
      outputs_[i].fused_parent_id = static_cast<int32_t>(20 + i);
      outputs_[i].blob_name = const_cast<char*>("out");
      outputs_[i].fused_parent_name = const_cast<char*>("fc");
    }
    model_.num_inputs = static_cast<int32_t>(inputs_.size());
    model_.num_outputs = static_cast<int32_t>(outputs_.size());
    model_.ip_params = inputs_.empty() ? nullptr : inputs_.data();
    model_.op_params = outputs_.empty() ? nullptr : outputs_.data();
  }
  HandModel(const HandModel&) = delete;
  HandModel& operator=(const HandModel&) = delete;

  zt_model* get() { return &model_; }

 private:
  zt_model model_;
  std::vector<zt_input_param> inputs_;
  std::vector<zt_output_param> outputs_;
  std::vector<zt_output_format> formats_;
};

// One buffer set as the applications hold it, freed by the form it was filled in.
struct BufferSet {
  zt_blob* ip_blobs = nullptr;
  zt_blob* op_blobs = nullptr;
  void** ip_buffers = nullptr;
  void** op_buffers = nullptr;
  char** op_fd_texts = nullptr;
};

}  // namespace frame_test
