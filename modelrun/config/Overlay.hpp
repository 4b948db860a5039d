#pragma once
// How a command-line value counts: a text when not empty, a number when not
// 0, a flag only to switch it on (the command line never clears one).
#include <string>

namespace tvx::wox::modelrun::config {

inline void overlay_flag(bool& field, bool cmdline) { field = field || cmdline; }

inline void overlay_text(std::string& field, const std::string& cmdline) {
  if (!cmdline.empty()) field = cmdline;
}

template <typename T>
void overlay_number(T& field, T cmdline) {
  if (cmdline != 0) field = cmdline;
}

}  // namespace tvx::wox::modelrun::config
