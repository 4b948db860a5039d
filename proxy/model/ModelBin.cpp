/*
 * Describes a model section to its users through one meta record that points at the bytes, whether
 * they lie in a vector, a payload or a mapped file. The pointer is raw, so each section also holds
 * shared ownership of the memory behind it. Size and pointer are worked out once, in the
 * constructor.
 */
#include "model/ModelBin.hpp"

#include <algorithm>
#include <utility>

namespace tvx::wox::proxy::model {

ModelBin::ModelBin(std::string name, uint32_t id, uint32_t tag, std::shared_ptr<std::vector<uint8_t>> data)
    : name_(std::move(name)), id_(id), tag_(tag), data_(std::move(data)) {
  if (!data_) data_ = std::make_shared<std::vector<uint8_t>>();
  meta_ = std::make_shared<proxy_model_bin_meta>();
  meta_->kind = kBinKindHost;
  meta_->size = data_->size();
  // Resizing the vector through get_data would leave this pointer and size stale.
  meta_->data = data_->data();
  meta_->offset = 0;
}

PayloadModelBin::PayloadModelBin(std::string name, uint32_t id, uint32_t tag,
                                 std::shared_ptr<const std::vector<uint8_t>> payload, uint64_t size, uint64_t offset)
    : name_(std::move(name)), id_(id), tag_(tag), payload_(std::move(payload)) {
  meta_ = std::make_shared<proxy_model_bin_meta>();
  meta_->kind = kBinKindHost;
  const uint64_t held = payload_ ? payload_->size() : 0;
  // With 100 bytes held, offset 90 and size 20 give start 90 and size 10; offset 150 gives start
  // 100, size 0 and a null pointer.
  const uint64_t start = std::min(offset, held);
  meta_->size = std::min(size, held - start);
  meta_->data = meta_->size > 0 ? payload_->data() + start : nullptr;
  meta_->offset = 0;
}

MMapModelBin::MMapModelBin(std::string name, uint32_t id, uint32_t tag, std::shared_ptr<utils::MemoryMappedFile> file,
                           uint64_t size, uint64_t offset)
    : name_(std::move(name)), id_(id), tag_(tag), file_(std::move(file)) {
  meta_ = std::make_shared<proxy_model_bin_meta>();
  meta_->kind = kBinKindMapped;
  meta_->mmap_handle = file_;
  const uint64_t mapped = file_ && file_->size() > 0 ? static_cast<uint64_t>(file_->size()) : 0;
  // The device writes `size` bytes from `data`: never let that reach past the mapping.
  const uint64_t start = std::min(offset, mapped);
  // Size 0 at offset 100 of a 1000-byte file first becomes 1000, then is cut to the 900 bytes
  // left.
  const uint64_t wanted = size == 0 ? mapped : size;
  meta_->size = std::min(wanted, mapped - start);
  meta_->data = file_ ? file_->data() + start : nullptr;
  meta_->offset = offset;
}

}  // namespace tvx::wox::proxy::model
