#pragma once
// The process's keeper of inference buffer sets (raw, shared-memory and
// descriptor-passing forms) and of its only shared-memory area.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/ConnectionParameters.hpp"
#include "utils/Shmbuf.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::utils {

enum class BufferForm { raw, shm, sfd };

// No shared-memory file: raw buffers; sfd_connection "enable": descriptor
// passing; otherwise shared memory.
BufferForm buffer_form(const config::ConnectionParameters& connection);

class MemoryManager {
 public:
  // Room for the decimal text of a descriptor and its terminating zero.
  static constexpr size_t kFdTextSize = 20;

  explicit MemoryManager(std::string instance_name);
  ~MemoryManager();

  static MemoryManager* get_instance();

  // Creates the area on the first call; later calls change nothing. True
  // when the process has a mapped area.
  bool init_shm(const std::string& file_name, int32_t size_mib);
  int32_t get_fd() const;
  void* get_buf() const;
  int32_t get_size() const;
  // Shmbuf::kNotAllocated for an address that is no block of the area.
  int32_t offset_of_ptr(void* address);
  std::string get_instance_name() const;

  // New zeroed arrays, one entry per input and output; the output descriptor
  // texts only when `connection` asks for descriptor passing ("enable").
  void alloc_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs, void**& ip_buffers,
                     void**& op_buffers, char**& op_fd_texts, const config::ConnectionParameters& connection);
  // Each gives the number of outputs, or -1 after an error line when a block
  // of the area could not be had (the set is then freed as usual). A given
  // LLM size of 0 means the model's own sizes.
  int32_t fill_raw_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs, void** ip_buffers,
                           void** op_buffers, uint64_t llm_ip_size = 0, uint64_t llm_op_size = 0);
  int32_t fill_shm_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs, void** ip_buffers,
                           void** op_buffers, zt_shm_descriptor* shm, uint64_t llm_ip_size = 0,
                           uint64_t llm_op_size = 0);
  int32_t fill_sfd_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs, void** ip_fd_texts,
                           void** op_buffers, zt_shm_descriptor* shm, char** op_fd_texts, uint64_t llm_ip_size = 0,
                           uint64_t llm_op_size = 0);

  // Null for a size that is not positive or does not fit 32 bits, or when
  // the area is full.
  void* alloc_shm(int64_t size);
  bool free_shm(void* address);

  void free_raw_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs, void**& ip_buffers,
                        void**& op_buffers);
  void free_shm_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs, void**& ip_buffers,
                        void**& op_buffers);
  // Also closes the input descriptors that the loader opened into the texts
  // and that were not handed over and closed since (see adopt_input_fd).
  void free_sfd_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs, void**& ip_fd_texts,
                        void**& op_buffers, char**& op_fd_texts);

  // The input loader opened `fd` and wrote its number into `fd_text`. The set
  // keeps a private duplicate to recognise it later: the client library
  // closes submitted input descriptors when it frees their request, and the
  // number may be reused by then. A descriptor still open as opened is closed
  // when the text gets a new one or when the set is freed.
  bool adopt_input_fd(const char* fd_text, int fd);
  // Closes the adopted descriptor of the text if it is still the one opened.
  void release_input_fd(const char* fd_text);

  Shmbuf* shm() const { return shm_.get(); }

 private:
  bool shm_created_ = false;
  std::string instance_name_;
  std::mutex mutex_;
  std::shared_ptr<Shmbuf> shm_;
  struct AdoptedFd {
    int fd;
    int witness;
  };
  std::mutex fd_mutex_;
  std::map<const char*, AdoptedFd> adopted_fds_;
};

}  // namespace tvx::wox::modelrun::utils
