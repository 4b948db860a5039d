#pragma once
// The interface of the three model-file readers.
#include <memory>
#include <string>

#include "common/zt_status_code.h"
#include "zel_model/ModelNode.hpp"
#include "zel_model_records.h"

namespace tvx::wox::client_lib::model {

class IModelParser {
 public:
  // A copy of the reader's instance name.
  virtual std::string get_instance_name() = 0;
  // Fills the zeroed `node` from `blob`. What the blob holds depends on the
  // reader: Zel-1 and Zel-2 the model bytes, LLM the path of the model file.
  // On failure the Zel readers have already released the record's arrays.
  virtual zt_status_code parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) = 0;
  // Releases what the reader allocated inside `node` and clears those
  // pointers; a released record is left alone.
  virtual void free_mem_model_param(modelNode& node) = 0;

  virtual ~IModelParser() = default;
};

}  // namespace tvx::wox::client_lib::model
