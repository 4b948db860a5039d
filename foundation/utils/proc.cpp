#include "utils/proc.hpp"

#include <cstdio>
#include <stdexcept>

namespace tvx::wox::utils::proc {

std::string exec_and_get_output(const char* cmd) {
  if (cmd == nullptr) throw std::runtime_error("popen() failed!");
  // "e": the read end is not inherited by commands other threads start.
  FILE* pipe = popen(cmd, "re");
  if (pipe == nullptr) throw std::runtime_error("popen() failed!");
  std::string result;
  char buffer[128];
  size_t n = 0;
  // fread rather than line reads, so zero bytes in the output are kept.
  while ((n = std::fread(buffer, 1, sizeof(buffer) - 1, pipe)) > 0) result.append(buffer, n);
  pclose(pipe);
  return result;
}

}  // namespace tvx::wox::utils::proc
