/*
 * Builds a sysfs tree with one PCI function per emulated chip and routes the files that the PCIe
 * backend opens to the chip whose folder holds them. The constructor makes the tree first, then
 * each chip with its models, and stores the folder that the tree returns for its function. The
 * callbacks from seams() look that folder up through owner() on each call. They hold a bare
 * pointer to this object, so it has to outlive them.
 */
#include "EmulatedPcieChips.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tvx::wox::emulator {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTreePrefix = "tensorgate_emulated_sysfs.";

// A temporary tree is named after its daemon's pid, so that a start removes
// the trees of this user's daemons that ended without their clean-up (killed):
// those whose pid no process has any more, and one of this pid, which cannot
// be this process's yet.
fs::path temporary_tree() {
  const fs::path parent = fs::temp_directory_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, fs::directory_options::skip_permission_denied, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kTreePrefix, 0) != 0) continue;
    const std::string digits = name.substr(std::strlen(kTreePrefix));
    // Nine digits at most keep std::stol and the cast in range: 999999999 still fits a 32-bit
    // pid_t.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is no directory here
    // and stays.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Signal 0 only probes. ESRCH alone proves the pid free; EPERM means another user's process
    // has it, so the tree stays.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  return parent / (kTreePrefix + std::to_string(::getpid()));
}

}  // namespace

EmulatedPcieChips::Chip::Chip(const Zel2Identity& identity)
    : chip(std::make_shared<Zel2Chip>(identity)),
      pcie(*chip),
      sys(*chip),
      model_firmware(chip),
      firmware(chip),
      boot(chip, firmware) {
  // Runs in the body because both members must exist before the handlers are set.
  model_firmware.install(firmware);
  pcie.deliver_msi_for(chip->interrupts());
}

EmulatedPcieChips::EmulatedPcieChips(size_t count, const std::string& vendor, const std::filesystem::path& root,
                                     const Zel2Identity& identity)
    : sysfs_(root.empty() ? std::make_unique<testing_support::FakeSysfs>(temporary_tree(), true)
                          : std::make_unique<testing_support::FakeSysfs>(root)) {
  for (size_t i = 0; i < count; ++i) {
    auto chip = std::make_unique<Chip>(identity);
    testing_support::FakePciFunction function;
    // The bus number is hexadecimal and starts at 1, so i = 9 gives 0000:0a:00.0.
    function.location = fmt::format("0000:{:02x}:00.0", i + 1);
    function.vendor = vendor;
    chip->folder = sysfs_->add(function);
    chips_.push_back(std::move(chip));
  }
}

EmulatedPcieChips::Chip* EmulatedPcieChips::owner(const std::filesystem::path& file) {
  // The backend joins its folder and a file name with one more "/".
  const auto folder = file.lexically_normal().parent_path() / "";
  // Both sides are normalised and end in a slash, since path equality tells "a/b/" from "a/b".
  for (const auto& chip : chips_)
    if (std::filesystem::path(chip->folder).lexically_normal() == folder) return chip.get();
  return nullptr;
}

zeldevice::io::PcieSeams EmulatedPcieChips::seams() {
  zeldevice::io::PcieSeams seams;
  seams.map_region = [this](const std::filesystem::path& path) -> std::unique_ptr<zeldevice::io::IMmioRegion> {
    Chip* chip = owner(path);
    return chip != nullptr ? chip->pcie.seams().map_region(path) : nullptr;
  };
  seams.open_dma_node = [this](const std::filesystem::path& path) -> std::unique_ptr<zeldevice::io::IDmaNode> {
    Chip* chip = owner(path);
    return chip != nullptr ? chip->pcie.seams().open_dma_node(path) : nullptr;
  };
  return seams;
}

}  // namespace tvx::wox::emulator
