#pragma once
// Reader of compiled Zel-2 CNN models: a flatbuffers header with seven
// loadable sections, either sent in a request's payload or at the start of a
// mapped model file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "model/IModelParser.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::proxy::model {

class Zel2ModelParser final : public IModelParser {
 public:
  // The largest model buffer (the flatbuffers format describes no larger one).
  static constexpr uint64_t kMaxFileSize = (uint64_t{1} << 31) - 2;

  explicit Zel2ModelParser(std::string instance_name);

  std::string get_instance_name() override { return instance_name_; }
  // The record keeps the payload; every section copies its bytes.
  std::optional<std::shared_ptr<IModel>> parse_model(std::shared_ptr<std::vector<uint8_t>> payload) override;
  // Nothing is copied: every section points into the mapping and keeps it alive.
  std::optional<std::shared_ptr<IModel>> parse_mapped_model(std::shared_ptr<utils::MemoryMappedFile> file);
  // A copy still to be read: the header's words are read as the walk to the
  // large section bodies needs them, then everything but those bodies, and
  // the parse of that starts the background read of the whole file. The
  // sections point into the copy and wait for their bytes; the caller parses
  // the whole copy again once it is read, to see that it is the same model.
  std::optional<std::shared_ptr<IModel>> parse_streamed_model(std::shared_ptr<utils::StreamedFileCopy> copy);

 private:
  std::optional<std::shared_ptr<IModel>> parse(const std::shared_ptr<std::vector<uint8_t>>& payload,
                                               const std::shared_ptr<utils::MemoryMappedFile>& file);

  std::string instance_name_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::model
