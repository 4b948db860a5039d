/*
 * Stores an input path and a golden output path, moved in from the constructor's arguments, and
 * marks the object with kStreamType.
 */
#include "config/InputStream.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("directory_stream");
}

DirectoryStream::DirectoryStream(std::string input, std::string golden)
    : input_path(std::move(input)), golden_output_path(std::move(golden)) {
  stream_type = kStreamType;
}

}  // namespace tvx::wox::modelrun::config
