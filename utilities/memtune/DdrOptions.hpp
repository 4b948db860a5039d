#pragma once
// The command-line options memtune and ramforge share: the device selector and
// the DDR engine's arguments.
#include "args/Args.hpp"

namespace tvx::wox::utils::memtune {

void add_ddr_options(common::args::Args& args);

}  // namespace tvx::wox::utils::memtune
