/*
 * Builds, fills and frees the buffer sets of a model in three forms: heap blocks, shared-memory
 * blocks, and descriptor numbers written as text. A set goes through alloc_buffers, then the fill
 * method of its form, then the free method of the same form, with the same model throughout
 * because the counts are read from it again. The two shared forms take output blocks, and in one
 * case input blocks, from an area that init_shm must have created. Input descriptors are tracked
 * separately, by the address of their text.
 */
#include "utils/MemoryManager.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::utils {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("MemoryManager");

// Before main, after this unit's logger.
MemoryManager instance("MemoryManager");

uint64_t input_size(const zt_model* model, int32_t i) {
  return model->ip_params != nullptr ? model->ip_params[i].size : 0;
}

// A size that is not positive counts as 0, because casting a negative one would give a huge value:
// -1 would become 18446744073709551615.
uint64_t output_size(const zt_model* model, int32_t i) {
  return model->op_params != nullptr && model->op_params[i].size > 0 ? static_cast<uint64_t>(model->op_params[i].size)
                                                                      : 0;
}

// A null model or a negative count becomes 0, so the fill and free loops do not run and new[] gets
// no negative length.
int32_t inputs_of(const zt_model* model) { return model != nullptr && model->num_inputs > 0 ? model->num_inputs : 0; }
int32_t outputs_of(const zt_model* model) {
  return model != nullptr && model->num_outputs > 0 ? model->num_outputs : 0;
}

// True while `fd` still names the open file that `witness` duplicates.
bool same_open_file(int fd, int witness) {
  // The call gives 0 when both numbers refer to the same open file description; a second open of
  // the same file does not match. For a closed fd it gives -1, which counts as a mismatch.
  const pid_t pid = ::getpid();
  return ::syscall(SYS_kcmp, pid, pid, KCMP_FILE, fd, witness) == 0;
}

// Takes the pointer by reference and nulls it, so freeing a set twice finds null and does nothing.
template <typename T>
void delete_array(T*& array) {
  delete[] array;
  array = nullptr;
}
}  // namespace

// The path is tested first, so "enable" without a path still gives raw. The comparison is exact:
// other text, even "Enable", gives shm.
BufferForm buffer_form(const config::ConnectionParameters& connection) {
  if (connection.shm_mem_file_path.empty()) return BufferForm::raw;
  return connection.sfd_connection == "enable" ? BufferForm::sfd : BufferForm::shm;
}

MemoryManager::MemoryManager(std::string instance_name) : instance_name_(std::move(instance_name)) {}

MemoryManager::~MemoryManager() {
  // Closes only the private duplicates still on record; the loaders' own descriptors are left as
  // they are.
  for (auto& [text, adopted] : adopted_fds_) {
    (void)text;
    ::close(adopted.witness);
  }
}

MemoryManager* MemoryManager::get_instance() { return &instance; }

bool MemoryManager::init_shm(const std::string& file_name, int32_t size_mib) {
  L->trace("MemoryManager::init_shm");
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is set even when the new area has no mapped buffer, so such a failure is not retried
  // and later calls return false too. If the constructor throws, the flag stays false and the next
  // call tries again.
  if (!shm_created_) {
    shm_ = std::make_shared<Shmbuf>(file_name, size_mib);
    shm_created_ = true;
  }
  return shm_->get_buf() != nullptr;
}

// Before init_shm there is no area: this gives -1, get_buf null and get_size 0.
int32_t MemoryManager::get_fd() const {
  L->trace("MemoryManager::get_fd");
  return shm_ ? shm_->get_fd() : -1;
}

void* MemoryManager::get_buf() const {
  L->trace("MemoryManager::get_buf");
  return shm_ ? shm_->get_buf() : nullptr;
}

int32_t MemoryManager::get_size() const {
  L->trace("MemoryManager::get_size");
  return shm_ ? shm_->get_size() : 0;
}

int32_t MemoryManager::offset_of_ptr(void* address) {
  L->trace("MemoryManager::offset_of_ptr");
  return shm_ && address != nullptr ? shm_->get_offset_of_ptr(address) : Shmbuf::kNotAllocated;
}

std::string MemoryManager::get_instance_name() const {
  L->trace("MemoryManager::get_instance_name");
  return instance_name_;
}

void MemoryManager::alloc_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs, void**& ip_buffers,
                                  void**& op_buffers, char**& op_fd_texts,
                                  const config::ConnectionParameters& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t inputs = inputs_of(model);
  const int32_t outputs = outputs_of(model);
  // The trailing parentheses zero the arrays, and the free methods rely on null entries to
  // recognise what was not filled. On bad_alloc the arrays made so far stay, and the remaining
  // pointers keep the caller's values. op_fd_texts is likewise untouched without "enable", so
  // callers should pass in null pointers.
  try {
    ip_blobs = new zt_blob[inputs]();
    op_blobs = new zt_blob[outputs]();
    ip_buffers = new void*[inputs]();
    op_buffers = new void*[outputs]();
    if (connection.sfd_connection == "enable") op_fd_texts = new char*[outputs]();
  } catch (const std::bad_alloc& e) {
    L->error("Allocation failed=", e.what());
  }
}

int32_t MemoryManager::fill_raw_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs,
                                        void** ip_buffers, void** op_buffers, uint64_t llm_ip_size,
                                        uint64_t llm_op_size) {
  L->trace("MemoryManager::fill_raw_buffers");
  for (int32_t i = 0; i < inputs_of(model); ++i) {
    // A nonzero LLM size replaces the size of every input, not just one: 4096 with three inputs
    // makes three blocks of 4096 bytes.
    const uint64_t size = llm_ip_size != 0 ? llm_ip_size : input_size(model, i);
    L->debug(llm_ip_size != 0 ? "allocating ip buffers for llm: " : "allocating ip buffers for cnn: ", size);
    ip_buffers[i] = new uint8_t[size]();
    // The blob borrows the block; ip_buffers owns it and is what free_raw_buffers deletes from.
    ip_blobs[i] = zt_blob{ip_buffers[i], 0, size, ZT_BLOB_TYPE_RAW_POINTER};
  }
  for (int32_t i = 0; i < outputs_of(model); ++i) {
    const uint64_t size = llm_op_size != 0 ? llm_op_size : output_size(model, i);
    L->debug(llm_op_size != 0 ? "allocating op buffers for llm: " : "allocating op buffers for cnn: ", size);
    op_buffers[i] = new uint8_t[size]();
    op_blobs[i] = zt_blob{op_buffers[i], 0, size, ZT_BLOB_TYPE_RAW_POINTER};
  }
  return outputs_of(model);
}

int32_t MemoryManager::fill_shm_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs,
                                        void** ip_buffers, void** op_buffers, zt_shm_descriptor* shm,
                                        uint64_t llm_ip_size, uint64_t llm_op_size) {
  L->trace("MemoryManager::fill_shm_buffers");
  // A block that cannot be had fails the set: a null block has no offset.
  auto place = [&](zt_blob& blob, void*& buffer, uint64_t size, const char* what, int32_t index) {
    // All blobs point at the same descriptor and differ by offset and size, while buffer receives
    // the address this process uses to reach the block.
    blob.data = shm;
    blob.size = size;
    blob.blob_type = ZT_BLOB_TYPE_SHM_DESCRIPTOR;
    // A size of 0 fails here, unlike in the raw form, since alloc_shm refuses it. After a failure
    // the later entries are still null, so free_shm_buffers gives back just the blocks obtained.
    buffer = alloc_shm(static_cast<int64_t>(size));
    if (buffer == nullptr) {
      L->error("no shared memory for the buffer set:", what, index, "size=", size);
      return false;
    }
    blob.offset = static_cast<uint64_t>(offset_of_ptr(buffer));
    return true;
  };
  for (int32_t i = 0; i < inputs_of(model); ++i) {
    L->debug("shm handle: ", shm != nullptr ? static_cast<int64_t>(shm->buf_id) : -1);
    const uint64_t size = llm_ip_size != 0 ? llm_ip_size : input_size(model, i);
    L->debug(llm_ip_size != 0 ? "allocating ip shm buffers for llm: " : "allocating ip shm buffers for cnn: ", size);
    if (!place(ip_blobs[i], ip_buffers[i], size, "input", i)) return -1;
  }
  for (int32_t i = 0; i < outputs_of(model); ++i) {
    const uint64_t size = llm_op_size != 0 ? llm_op_size : output_size(model, i);
    L->debug(llm_op_size != 0 ? "allocating op shm buffers for llm: " : "allocating op shm buffers for cnn: ", size);
    if (!place(op_blobs[i], op_buffers[i], size, "output", i)) return -1;
  }
  return outputs_of(model);
}

int32_t MemoryManager::fill_sfd_buffers(const zt_model* model, zt_blob* ip_blobs, zt_blob* op_blobs,
                                        void** ip_fd_texts, void** op_buffers, zt_shm_descriptor* shm,
                                        char** op_fd_texts, uint64_t llm_ip_size, uint64_t llm_op_size) {
  L->trace("MemoryManager::fill_sfd_buffers");
  for (int32_t i = 0; i < inputs_of(model); ++i) {
    // Starts as an empty text for the input loader to write a descriptor number into. The blob
    // points at this same buffer, so it sees the number without being changed.
    char* text = new char[kFdTextSize]();
    ip_fd_texts[i] = text;
    uint64_t size = llm_ip_size;
    if (size == 0) {
      size = input_size(model, i);
      L->debug("size of ip: ", size);
    }
    ip_blobs[i] = zt_blob{text, 0, size, ZT_BLOB_TYPE_FD};
  }
  // All outputs carry the number of one descriptor and are told apart by their offsets. Without a
  // descriptor from the caller, the area's own is used.
  const int fd = shm != nullptr ? shm->fd : get_fd();
  for (int32_t i = 0; i < outputs_of(model); ++i) {
    char* text = new char[kFdTextSize]();
    // Twenty bytes are ample: the longest int, -2147483648, takes 11 characters and a zero.
    std::snprintf(text, kFdTextSize, "%d", fd);
    // Stored before the block is requested, so the text is freed even if the request fails.
    op_fd_texts[i] = text;
    const uint64_t size = llm_op_size != 0 ? llm_op_size : output_size(model, i);
    L->debug("size of op: ", size);
    op_blobs[i] = zt_blob{text, 0, size, ZT_BLOB_TYPE_FD};
    op_buffers[i] = alloc_shm(static_cast<int64_t>(size));
    if (op_buffers[i] == nullptr) {
      L->error("no shared memory for the buffer set:", "output", i, "size=", size);
      return -1;
    }
    op_blobs[i].offset = static_cast<uint64_t>(offset_of_ptr(op_buffers[i]));
  }
  return outputs_of(model);
}

void* MemoryManager::alloc_shm(int64_t size) {
  L->trace("MemoryManager::alloc_shm");
  get_instance_name();
  L->debug("allocating buffer: size=", size);
  // Checked before the cast to 32 bits: 3221225472 bytes would otherwise turn into -1073741824.
  // Sizes above INT64_MAX arrive here negative and are refused as well.
  if (size <= 0 || size > INT32_MAX) {
    L->error(" unable to allocate memory: size=", size);
    return nullptr;
  }
  // The mutex is not recursive, so a caller must not hold mutex_; the fill methods take no lock of
  // their own.
  std::lock_guard<std::mutex> lock(mutex_);
  void* address = shm_ ? shm_->alloc(static_cast<int32_t>(size)) : nullptr;
  if (address != nullptr)
    L->debug("allocated memory: size=", size);
  else
    L->error("unable to allocate memory: size=", size, " out of shared memory");
  return address;
}

// Gives false for null, without an area, or when the area refuses the address. The methods that
// free a set ignore the result and go on.
bool MemoryManager::free_shm(void* address) {
  L->trace("MemoryManager::free_shm");
  get_instance_name();
  if (address == nullptr || !shm_) return false;
  L->debug("freeing buffer");
  if (!shm_->dealloc(address)) {
    L->debug("failed to free the buffer");
    return false;
  }
  return true;
}

void MemoryManager::free_raw_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs,
                                     void**& ip_buffers, void**& op_buffers) {
  delete_array(ip_blobs);
  // The blocks were made as uint8_t arrays and must be deleted as such, because delete[] through
  // void* is undefined.
  if (ip_buffers != nullptr)
    for (int32_t i = 0; i < inputs_of(model); ++i) delete[] static_cast<uint8_t*>(ip_buffers[i]);
  delete_array(ip_buffers);
  delete_array(op_blobs);
  if (op_buffers != nullptr)
    for (int32_t i = 0; i < outputs_of(model); ++i) delete[] static_cast<uint8_t*>(op_buffers[i]);
  delete_array(op_buffers);
}

void MemoryManager::free_shm_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs,
                                     void**& ip_buffers, void**& op_buffers) {
  L->trace("MemoryManager::free_shm_buffers");
  delete_array(ip_blobs);
  if (ip_buffers != nullptr)
    for (int32_t i = 0; i < inputs_of(model); ++i)
      if (ip_buffers[i] != nullptr) free_shm(ip_buffers[i]);
  delete_array(ip_buffers);
  delete_array(op_blobs);
  if (op_buffers != nullptr)
    for (int32_t i = 0; i < outputs_of(model); ++i)
      if (op_buffers[i] != nullptr) free_shm(op_buffers[i]);
  delete_array(op_buffers);
}

void MemoryManager::free_sfd_buffers(const zt_model* model, zt_blob*& ip_blobs, zt_blob*& op_blobs,
                                     void**& ip_fd_texts, void**& op_buffers, char**& op_fd_texts) {
  L->trace("MemoryManager::free_sfd_buffers");
  delete_array(ip_blobs);
  if (ip_fd_texts != nullptr)
    for (int32_t i = 0; i < inputs_of(model); ++i) {
      auto* text = static_cast<char*>(ip_fd_texts[i]);
      if (text == nullptr) continue;
      // Must come before the delete: the record is keyed by the text's address, which a later
      // allocation may receive again.
      release_input_fd(text);
      delete[] text;
    }
  delete_array(ip_fd_texts);
  delete_array(op_blobs);
  // Frees only the texts; the descriptor they name belongs to the area and stays open.
  if (op_fd_texts != nullptr)
    for (int32_t i = 0; i < outputs_of(model); ++i) delete[] op_fd_texts[i];
  delete_array(op_fd_texts);
  if (op_buffers != nullptr)
    for (int32_t i = 0; i < outputs_of(model); ++i)
      if (op_buffers[i] != nullptr) free_shm(op_buffers[i]);
  delete_array(op_buffers);
}

bool MemoryManager::adopt_input_fd(const char* fd_text, int fd) {
  // A reused set may still have a descriptor on record for this text. Overwriting the number in
  // the buffer does not alter that record, as the map compares addresses, not characters.
  release_input_fd(fd_text);
  // The duplicate keeps the open file description alive for later comparison and is closed on
  // exec. If it cannot be made, nothing is recorded and fd stays with the caller.
  const int witness = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (witness < 0) return false;
  std::lock_guard<std::mutex> lock(fd_mutex_);
  adopted_fds_[fd_text] = AdoptedFd{fd, witness};
  return true;
}

void MemoryManager::release_input_fd(const char* fd_text) {
  AdoptedFd adopted{};
  {
    // Taking the record out under the lock lets only one of two simultaneous callers close it. A
    // text without a record is simply ignored.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    auto found = adopted_fds_.find(fd_text);
    if (found == adopted_fds_.end()) return;
    adopted = found->second;
    adopted_fds_.erase(found);
  }
  // Say fd 9 was adopted with witness 10. If 9 was closed meanwhile and the number given to
  // another file, the two no longer match, and only 10 is closed.
  if (same_open_file(adopted.fd, adopted.witness)) ::close(adopted.fd);
  ::close(adopted.witness);
}

}  // namespace tvx::wox::modelrun::utils
