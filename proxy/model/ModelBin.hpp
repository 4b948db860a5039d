#pragma once
// The kinds of model section: bytes copied into host memory, bytes left in
// place inside a request's payload, and bytes left in place inside a mapped
// model file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/IModelBin.hpp"

namespace tvx::wox::proxy::model {

class ModelBin final : public IModelBin {
 public:
  ModelBin(std::string name, uint32_t id, uint32_t tag, std::shared_ptr<std::vector<uint8_t>> data);

  std::string get_name() override { return name_; }
  uint32_t get_id() override { return id_; }
  uint32_t get_tag() override { return tag_; }
  std::shared_ptr<std::vector<uint8_t>> get_data() override { return data_; }
  std::shared_ptr<proxy_model_bin_meta> get_bin_meta() override { return meta_; }

 private:
  std::string name_;
  uint32_t id_;
  uint32_t tag_;
  std::shared_ptr<std::vector<uint8_t>> data_;
  std::shared_ptr<proxy_model_bin_meta> meta_;
};

// A section inside a model that came as a request's payload: a view that
// keeps the payload alive, so a large model is never copied on the host.
class PayloadModelBin final : public IModelBin {
 public:
  // The range is kept inside the payload whatever the arguments say.
  PayloadModelBin(std::string name, uint32_t id, uint32_t tag, std::shared_ptr<const std::vector<uint8_t>> payload,
                  uint64_t size, uint64_t offset);

  std::string get_name() override { return name_; }
  uint32_t get_id() override { return id_; }
  uint32_t get_tag() override { return tag_; }
  // No copy of its own: the bytes are those of the meta record.
  std::shared_ptr<std::vector<uint8_t>> get_data() override { return {}; }
  std::shared_ptr<proxy_model_bin_meta> get_bin_meta() override { return meta_; }

 private:
  std::string name_;
  uint32_t id_;
  uint32_t tag_;
  std::shared_ptr<const std::vector<uint8_t>> payload_;
  std::shared_ptr<proxy_model_bin_meta> meta_;
};

class MMapModelBin final : public IModelBin {
 public:
  // `size` 0 stands for the whole mapped file. The range is kept inside the
  // mapping whatever the arguments say.
  MMapModelBin(std::string name, uint32_t id, uint32_t tag, std::shared_ptr<utils::MemoryMappedFile> file,
               uint64_t size, uint64_t offset);

  std::string get_name() override { return name_; }
  uint32_t get_id() override { return id_; }
  uint32_t get_tag() override { return tag_; }
  std::shared_ptr<std::vector<uint8_t>> get_data() override { return {}; }
  std::shared_ptr<proxy_model_bin_meta> get_bin_meta() override { return meta_; }
  // Lets go of the file copy once the chip holds the section and no later
  // request reads it (a model no other load shares): the section keeps its
  // size, no data. By the load that parsed it, before anyone else sees it.
  void let_go_of_host_copy() {
    meta_->data = nullptr;
    meta_->mmap_handle.reset();
    file_.reset();
  }

 private:
  std::string name_;
  uint32_t id_;
  uint32_t tag_;
  std::shared_ptr<proxy_model_bin_meta> meta_;
  std::shared_ptr<utils::MemoryMappedFile> file_;
};

}  // namespace tvx::wox::proxy::model
