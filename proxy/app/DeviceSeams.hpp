#pragma once
// Where the daemon's device manager finds its devices. Each build links one
// definition: tensorgate the platform's (PlatformDeviceSeams.cpp: sysfs,
// libusb, the chips' own backends), tensorgate_emulated emulated chips
// behind the same backends (emulated/).
#include <string>

#include "args/Args.hpp"
#include "device_manager/DeviceManagerSeams.hpp"

namespace tvx::wox::proxy {

// Declares this build's own command-line options, if it has any.
void add_device_seam_arguments(common::args::Args& args);

// The device manager's seams, once the command line has been parsed and the
// process has detached; false, with the reason, when the options cannot be used.
bool make_device_seams(const common::args::Args& args, device_manager::DeviceManagerSeams& seams,
                       std::string& error);

}  // namespace tvx::wox::proxy
