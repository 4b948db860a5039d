#include "utils/fs.hpp"

#include <filesystem>

#include "logger/Logger.hpp"

namespace tvx::wox::utils::fs {

namespace {
std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("glb", "fs");
}

std::string canonical_path(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) {
    L->info("unable to access current exe's realpath");
    return "";
  }
  return p.string();
}

std::string get_current_exe_realpath(const char*) { return canonical_path("/proc/self/exe"); }

}  // namespace tvx::wox::utils::fs
