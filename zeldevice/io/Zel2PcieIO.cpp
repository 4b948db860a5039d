/*
 * Reaches the chip through three mapped BARs and, for larger transfers, through DMA into a shared
 * host buffer. init() opens the node, maps the BARs, programs the address windows and only then
 * reads chip details. Registers inside the register window go straight to their BAR; other
 * addresses go through transfer(), which splits them between bar_transfer() and dma_chunks().
 * Reads and writes hold separate locks, DMA channels and buffer halves, so one of each can run
 * together, but they share the movable memory window under window_mutex_.
 */
#include "io/Zel2PcieIO.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <utility>

#include "io/ZelioBridge.hpp"
#include "io/ZelioTiming.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/CarRegisters.hpp"
#include "sysapi/ChipRegisters.hpp"
#include "sysapi/Pcie.hpp"

namespace tvx::wox::zeldevice {

namespace pcie = sysapi::pcie;

namespace {

// The unit's logger, made while the program starts; each backend logs
// under a name of its own bus location.
const std::shared_ptr<logger::LoggerFacade> unit_logger = logger::LoggerFactory::make("pci_io", "pci_io");

// The DMA path's debug lines are formatted only when they are written: they
// sit on every transfer.
template <typename... Args>
void debug_line(const std::shared_ptr<logger::LoggerFacade>& log, fmt::format_string<Args...> form, Args&&... args) {
  // Formatting is skipped here, but the arguments themselves are still evaluated by the caller, so
  // they should stay cheap.
  if (log->get_log_level() <= spdlog::level::debug) log->debug(fmt::format(form, std::forward<Args>(args)...));
}

// Smallest BARs the backend's windows and channels fit in.
constexpr uint64_t CTRL_BAR_MIN = 0x900;
// Both ends of the window are inclusive, hence the 1: a window from 0x100 to 0x1FF would need
// 0x100 bytes.
constexpr uint64_t REG_BAR_MIN = Zel2PcieIO::REGISTER_WINDOW_LAST - Zel2PcieIO::REGISTER_WINDOW_FIRST + 1;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t CACHE_LINE = 64;

// Chip addresses moved as aligned 32-bit words only.
constexpr uint64_t WORD_REGION_FIRST = 0x14000000;
constexpr uint64_t WORD_REGION_LAST = 0x15FFFFFF;
bool in_word_region(uint64_t addr) { return addr >= WORD_REGION_FIRST && addr <= WORD_REGION_LAST; }

// The host caches around DMA, when the driver asks for it. Only aarch64 hosts
// need line maintenance; elsewhere the buffer is coherent and a full fence
// orders the copies against the channel registers.
void dcache_lines(const uint8_t* start, uint64_t size, bool invalidate) {
#if defined(__aarch64__)
  // The start is rounded down because maintenance works on whole lines. A buffer at 0x1010 of 0x40
  // bytes ends at 0x1050, so the loop covers the lines at 0x1000 and 0x1040.
  auto line = reinterpret_cast<uintptr_t>(start) & ~(CACHE_LINE - 1);
  const auto end = reinterpret_cast<uintptr_t>(start) + size;
  for (; line < end; line += CACHE_LINE) {
    if (invalidate) {
      asm volatile("dc civac, %0" : : "r"(line) : "memory");
    } else {
      asm volatile("dc cvac, %0" : : "r"(line) : "memory");
    }
  }
  // The barrier waits until the maintenance has completed; without it the channel could be
  // started, or the buffer copied, while lines are still on their way.
  asm volatile("dsb sy" : : : "memory");
#else
  (void)start;
  (void)size;
  (void)invalidate;
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Splits ".../0000:03:00.0/" into domain, bus and device (hexadecimal).
bool parse_location(const std::string& folder, uint32_t out[3]) {
  std::string location;
  std::stringstream parts(folder);
  for (std::string part; std::getline(parts, part, '/');) {
    // Later matches overwrite earlier ones, so the last folder with a colon wins. In a path such
    // as ".../0000:00:1c.0/0000:03:00.0/" this passes over the bridge and picks the device itself.
    if (part.find(':') != std::string::npos) location = part;
  }
  std::vector<std::string> numbers;
  std::stringstream fields(location);
  for (std::string field; std::getline(fields, field, ':');) {
    std::stringstream dotted(field);
    for (std::string piece; std::getline(dotted, piece, '.');) numbers.push_back(piece);
  }
  if (numbers.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    try {
      out[i] = static_cast<uint32_t>(std::stoul(numbers[i], nullptr, 16));
    } catch (const std::exception&) {
      // Text that is not hexadecimal makes stoul throw. Entries before it may already be written
      // to out, so callers use out only when the result is true.
      return false;
    }
  }
  return true;
}

// Hexadecimal text of a uio address node; empty when missing or unparsable.
std::optional<uint64_t> read_hex_node(const std::string& path, bool& exists) {
  std::ifstream in(path);
  // Tells a missing file apart from one whose content does not parse; both return an empty value.
  exists = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::string text;
  in >> text;
  try {
    size_t used = 0;
    // Base 16 accepts the digits with or without a leading "0x". Empty or non-hexadecimal text and
    // values beyond 64 bits throw, and the handler below turns that into an empty result.
    const uint64_t value = std::stoull(text, &used, 16);
    if (used == 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Zel2PcieIO::Zel2PcieIO(std::string name, std::string folder, std::filesystem::path second_path, bool host_windows_on,
                       bool dma_on, uint64_t channel_count, uint64_t chunk_size, bool continue_without_uiodma,
                       io::PcieSeams seams)
    : name_(std::move(name)),
      host_windows_on_(host_windows_on),
      dma_on_(dma_on),
      continue_without_uiodma_(continue_without_uiodma),
      channel_count_(channel_count),
      chunk_size_(chunk_size),
      folder_(std::move(folder)),
      second_path_(std::move(second_path)),
      seams_(std::move(seams)) {
  // This has to come before the logger is made, since the logger's name is built from the record
  // it fills. For the same reason fill_device_info() must not log.
  fill_device_info();
  logger_ = logger::LoggerFactory::make(
      fmt::format("pci_io_{:02x}:{:02x}.{:x}", info_->bus, info_->device, info_->function));
}

Zel2PcieIO::~Zel2PcieIO() = default;

namespace {

// Readers share the record while a re-initialisation refills it: a field is
// written only when its value changes.
template <typename T, typename V>
void update(T& field, const V& value) {
  if (field != static_cast<T>(value)) field = static_cast<T>(value);
}

}  // namespace

// Runs in the constructor and again during initialisation. The record is created once and then
// updated in place, so holders of the shared pointer keep seeing the current values. A folder
// without a readable location leaves the three location fields as they were.
void Zel2PcieIO::fill_device_info() {
  if (!info_) info_ = std::make_shared<dev_info>();
  update(info_->interface_type, INTERFACE_TYPE_PCIE);
  update(info_->path, folder_);
  uint32_t location[3] = {};
  if (parse_location(folder_, location)) {
    update(info_->bus, location[0]);
    update(info_->device, location[1]);
    update(info_->function, location[2]);
  }
}

void Zel2PcieIO::open_config() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  // Kept once open: other threads' configuration accesses use it.
  if (config_ && config_->is_open()) return;
  // The name is appended without a separator, so folder_ has to end in "/". Opening for both
  // reading and writing does not create the file; if it fails, the stream stays closed,
  // read_config() and write_config() return false, and the next call here tries again.
  config_ = std::make_shared<std::fstream>(folder_ + "config", std::ios::in | std::ios::out | std::ios::binary);
}

// Maps the three BARs once and then makes sure the device answers memory accesses and may master
// the bus. A repeated call keeps the existing mappings but checks the command register again.
// NO_RESOURCE means that the resource list could not be opened or a BAR is missing or too small.
zt_status_code Zel2PcieIO::setup_bars() {
  std::ifstream resource(folder_ + "resource");
  if (!resource) {
    logger_->warn("could not get resource0");
    return NO_RESOURCE;
  }
  uint64_t phy[3] = {};
  int found = 0;
  for (int line = 0; line < 7 && found < 3; ++line) {
    uint64_t start = 0, end = 0, flags = 0;
    if (!(resource >> std::hex >> start >> end >> flags)) break;
    // Unused entries are all zero and fail the comparison, so the array gets the first three
    // ranges in use. The addresses serve the log line only; the mappings below go by file name.
    if (start < end) phy[found++] = start;
  }
  logger_->info(fmt::format("instance name: {}, phy0={:#x} phy1={:#x} phy2={:#x}", name_, phy[0], phy[1], phy[2]));

  if (!bars_mapped()) {
    auto ctrl = seams_.map_region(folder_ + "resource0");
    auto reg = seams_.map_region(folder_ + "resource2");
    auto memory = seams_.map_region(folder_ + "resource4");
    // Every later step needs all three; a short BAR would put the windows'
    // accesses outside the mapping.
    const struct {
      const char* file;
      const std::unique_ptr<io::IMmioRegion>& bar;
      uint64_t min;
    } bars[] = {{"resource0", ctrl, CTRL_BAR_MIN}, {"resource2", reg, REG_BAR_MIN}, {"resource4", memory, PAGE}};
    for (const auto& b : bars) {
      // The memory BAR must also be a whole number of pages: bar_transfer() places its window at
      // multiples of the BAR's size, and this keeps those bases page aligned.
      const bool fits = b.bar && b.bar->size() >= b.min && (b.bar.get() != memory.get() || b.bar->size() % PAGE == 0);
      if (!fits) {
        logger_->error(fmt::format("instance name: {}, could not map {} of {} bytes at least", name_, b.file, b.min));
        return NO_RESOURCE;
      }
    }
    // The members are set only after all three BARs passed. On an earlier return the local owners
    // release what was mapped, and a later call starts afresh.
    ctrl_bar_ = std::move(ctrl);
    reg_bar_ = std::move(reg);
    memory_bar_ = std::move(memory);
    // Stored last and with release order, so that a thread which sees the flag through an acquire
    // load also sees the three pointers.
    bars_mapped_.store(true, std::memory_order_release);
  }
  debug_line(logger_, "instance name: {}, reg_bar->data() = {:#x}", name_,
                             reinterpret_cast<uintptr_t>(reg_bar_->address()));

  uint8_t command = 0;
  // Offset 4 is the PCI command register. Bit 1 (0x02) lets the device answer memory accesses,
  // without which the BARs do not respond, and bit 2 (0x04) lets it master the bus, without which
  // its DMA cannot reach host memory. A low byte of 0x02 gets only the second bit and is written
  // back as 0x06.
  read_config(4, &command, 1);
  bool changed = false;
  if ((command & 0x02) == 0) {
    logger_->warn(fmt::format("instance name: {}, PCIE mem access is not enabled. Enabling it", name_));
    command |= 0x02;
    changed = true;
  }
  if ((command & 0x04) == 0) {
    logger_->warn(fmt::format("instance name: {}, PCIE bus master is not enabled. Enabling it", name_));
    command |= 0x04;
    changed = true;
  }
  if (changed) write_config(4, &command, 1);
  debug_line(logger_, "reg_bar->data() = {:#x}", reinterpret_cast<uintptr_t>(reg_bar_->address()));
  return ZT_SUCCESS;
}

// A short start-up that needs no DMA node: it opens the configuration space, maps the BARs, makes
// sure the register window is programmed and reads the strap register. The order matters, because
// reg_read() depends on both the mapping and the window. It does not set initialised_.
zt_status_code Zel2PcieIO::init_read_strap_id_from_dev() {
  open_config();
  logger_->info(fmt::format("instance name: {}, zel2 pci device folder path: {:s}", name_, folder_));
  if (const auto rc = setup_bars(); rc != ZT_SUCCESS) return rc;
  const uint64_t reg_window = pcie::atu_region(pcie::REGISTER_WINDOW_INDEX, pcie::WINDOW_SET_CHIP);
  if (ctrl_read32(reg_window) != REGISTER_WINDOW_FIRST) {
    configure_atu(0, REGISTER_WINDOW_FIRST, pcie::REGISTER_WINDOW_CODE, pcie::REGISTER_WINDOW_INDEX,
                  pcie::WINDOW_SET_CHIP);
  }
  fill_device_info();
  const uint32_t strap = reg_read(sysapi::chip::STRAP, ContextPtr{});
  update(info_->strap_id, sysapi::chip::STRAP_ID.get(strap));
  return ZT_SUCCESS;
}

void Zel2PcieIO::query_cache_management() {
  int32_t value = 0;
  // When there is no node or the read fails, the stored mode keeps its earlier value.
  // setup_dma_buffer() uses the mode to choose the mapping offset and dma_chunk() to decide on
  // cache maintenance, so it has to be known before either runs.
  if (dma_node_ && dma_node_->read_word(value)) cache_management_.store(value);
  logger_->info("cache management", cache_management_.load());
}

void Zel2PcieIO::cache_command(int32_t command) {
  if (command != 1 && command != 2) {
    logger_->info("Invalid command");
    return;
  }
  // Mode 0 means the driver offers no cache management, so the command is dropped with a warning
  // and never reaches the node.
  if (cache_management_.load() == 0) {
    logger_->warn("Does not support invalidate");
    return;
  }
  if (dma_node_) dma_node_->write_word(command);
}

// Gives each host window its bus address from the driver and programs one translation for it.
// Window k uses index k - 1 and a source address k - 1 strides above the first, so window 2 has
// index 1 and starts one stride up. If an address is missing, the feature is switched off and the
// stored address list stays as it was, though windows programmed before that point remain.
void Zel2PcieIO::setup_host_windows() {
  std::vector<uint64_t> addresses;
  for (uint32_t k = 1; k <= pcie::NUM_HOST_WINDOWS; ++k) {
    bool exists = false;
    const auto address = read_hex_node(folder_ + "/uiodma_dmaaddr" + std::to_string(k), exists);
    if (!address) {
      logger_->warn(fmt::format("instance name: {}, no uiodma found for device: {}", name_, folder_));
      host_windows_on_ = false;
      return;
    }
    addresses.push_back(*address);
    configure_atu(pcie::HOST_WINDOW_SOURCE + (k - 1) * pcie::HOST_WINDOW_STRIDE, *address, pcie::HOST_WINDOW_CODE,
                  k - 1, pcie::WINDOW_SET_HOST);
  }
  host_window_addresses_ = addresses;
  // The buffers keep their first mappings.
  if (!host_window_buffers_.empty()) return;
  for (uint32_t k = 1; k <= pcie::NUM_HOST_WINDOWS; ++k) {
    auto node = seams_.open_dma_node(folder_ + "/uiodma" + std::to_string(k));
    // A node that cannot be opened still adds a null entry, so that position k - 1 always belongs
    // to window k. Users of the list have to check for null.
    host_window_buffers_.push_back(node ? node->map(addresses[k - 1], pcie::HOST_WINDOW_STRIDE) : nullptr);
  }
}

// Finds the DMA buffer's bus address, points the chip's window at it and maps the buffer into the
// process. Whatever step fails clears dma_on_, and transfers then use the BAR. init() calls this
// only while dma_on_ is set, so a later init() does not turn DMA back on by itself.
void Zel2PcieIO::setup_dma_buffer() {
  logger_->info("enabling pcie_ste_dma for device ");
  bool exists = false;
  const auto address = read_hex_node(folder_ + "/uiodma_dmaaddr", exists);
  if (address && dma_buffer_ && static_cast<int64_t>(*address) != dma_address_.load()) {
    // Transfers may be using the buffer mapped at the first set-up; one that
    // moved in the driver cannot be swapped under them.
    logger_->warn(fmt::format("instance name: {}, uiodma addr moved from {:#x} to {:#x}, dma stays off", name_,
                              dma_address_.load(), *address));
    dma_on_.store(false);
  } else if (address) {
    dma_address_.store(static_cast<int64_t>(*address));
    logger_->info(fmt::format("instance name: {}, uiodma addr is : {:#x}", name_, *address));
    configure_atu(pcie::HOST_WINDOW_SOURCE, *address, pcie::HOST_WINDOW_CODE, pcie::DMA_BUFFER_INDEX,
                  pcie::WINDOW_SET_HOST);
  } else {
    // An unreadable address is as good as none: DMA to a guessed bus address
    // would write anywhere in host memory.
    logger_->warn(fmt::format("instance name: {}, no uiodma found for device: {}", name_, folder_));
    dma_on_.store(false);
  }
  if (!dma_buffer_ && dma_node_) {
    const int64_t bus = dma_address_.load();
    // In mode 1 the buffer's bus address serves as the mapping offset; in the other modes, or
    // without a known address, the offset is 0.
    const uint64_t offset = cache_management_.load() == 1 && bus >= 0 ? static_cast<uint64_t>(bus) : 0;
    // The mapping holds two chunks: reads use the first half and writes the second, which lets
    // both directions run at once. A shorter mapping is rejected, since writes would run past its
    // end.
    auto mapped = dma_node_->map(offset, 2 * chunk_size_);
    if (mapped && mapped->size() >= 2 * chunk_size_) {
      dma_buffer_ = std::move(mapped);
      // dma_buffer_ owns the mapping, while the view is the atomic pointer that transfers look at.
      // It is published only once the owner is in place.
      dma_buffer_view_.store(dma_buffer_.get(), std::memory_order_release);
    }
  }
  if (!dma_buffer_) dma_on_.store(false);
  if (dma_on_.load()) {
    logger_->info("successfully enabled pcie_ste_dma for pcie device");
  } else {
    logger_->warn("could not enable pcie_ste_dma for pcie device");
  }
}

// Brings the device up and may be called again: an open node, the mapped BARs and the DMA buffer
// are kept, while windows and chip details are set anew. The register window must be programmed
// before the chip calls further down, and the memory window before any access outside the register
// range. Failures of the node or the BARs return early and leave initialised_ untouched.
zt_status_code Zel2PcieIO::init() {
  open_config();
  const std::string node_path = folder_ + "/uiodma";
  // An open node is kept: the MSI registration lives on its descriptor and
  // transfers use the buffer it mapped.
  const bool reopened = !dma_node_;
  if (!dma_node_) {
    if (!std::filesystem::exists(node_path)) {
      logger_->error("uiodma file path doesnt exist");
    } else {
      dma_node_ = seams_.open_dma_node(node_path);
      if (!dma_node_) logger_->warn("No uiodma loaded");
    }
  }
  if (dma_node_) {
    logger_->debug("uiodma loaded successfully");
    // The mode is asked for only when this call opened the node; a node kept from before has
    // already answered.
    if (reopened) query_cache_management();
  } else if (continue_without_uiodma_) {
    logger_->warn("uiodma is not loaded and continuing without dma");
  } else {
    logger_->error("uiodma is not loaded and can not continue without uiodma");
    return NO_UIODMA;
  }
  logger_->info(fmt::format("instance name: {}, zel2 pci device folder path: {:s}", name_, folder_));
  if (const auto rc = setup_bars(); rc != ZT_SUCCESS) return rc;
  configure_atu(0, REGISTER_WINDOW_FIRST, pcie::REGISTER_WINDOW_CODE, pcie::REGISTER_WINDOW_INDEX,
                pcie::WINDOW_SET_CHIP);
  if (host_windows_on_) setup_host_windows();
  if (dma_on_.load()) setup_dma_buffer();
  {
    // A transfer of another thread may have the window moved.
    std::unique_lock<std::shared_mutex> lock(window_mutex_);
    configure_atu(0, MEMORY_WINDOW_START, pcie::REGISTER_WINDOW_CODE, pcie::MEMORY_WINDOW_INDEX,
                  pcie::WINDOW_SET_CHIP);
    // The stored base must match what the hardware window points at, because bar_transfer() trusts
    // it when deciding whether to move the window. Both therefore change under the same exclusive
    // lock.
    window_base_.store(MEMORY_WINDOW_START);
  }

  uint16_t vendor = 0, product = 0;
  // The first four bytes of configuration space hold the vendor id and then the device id, 16 bits
  // each.
  read_config(0, &vendor, 2);
  read_config(2, &product, 2);
  logger_->info(fmt::format("instance name: {}, vendor={:#x} product={:#x}", name_, vendor, product));
  fill_device_info();

  // shared_from_this() needs an object already owned by a shared_ptr, so init() cannot be called
  // from the constructor. The handle is the address of this local pointer and is valid only until
  // init() returns.
  std::shared_ptr<IZelIO> self(shared_from_this());
  zelio_handle dev = &self;
  uint32_t chip_id = 0;
  sys_read_chip_id(dev, &chip_id);
  update(info_->chip_id, chip_id);
  update(info_->vendor_id, vendor);
  car_deassert_reset(dev, 45);
  uint32_t clock = 0;
  car_get_clock_freq(dev, sysapi::car::CLOCK_INDEX_CORE, &clock);
  update(info_->ep_core_clk, clock);
  car_get_clock_freq(dev, sysapi::car::CLOCK_INDEX_SBP, &clock);
  update(info_->ep_sbp_clk, clock);
  car_get_clock_freq(dev, sysapi::car::CLOCK_INDEX_NNP, &clock);
  update(info_->ep_nnp_clk, clock);
  car_get_clock_freq(dev, sysapi::car::CLOCK_INDEX_DDR, &clock);
  update(info_->ep_ddr_clk, clock);
  logger_->info("Calling pcie tl clock programming, removing pcie clock from bypass");
  pcie_tl_clk_program(dev);
  // Set as the last step, so the flag is never raised by a call that returned early.
  initialised_ = true;
  return ZT_SUCCESS;
}

std::optional<uint64_t> Zel2PcieIO::dma_address() const {
  // A negative value stands for no known bus address, which is why the member is signed and
  // callers get an optional.
  const int64_t bus = dma_address_.load();
  if (bus < 0) return std::nullopt;
  return static_cast<uint64_t>(bus);
}

// Configuration space and the controller BAR.

bool Zel2PcieIO::read_config(uint64_t offset, void* buf, uint64_t size, const ContextPtr&) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (!config_ || !config_->is_open()) return false;
  // A failed or short read leaves the stream's error bits set, and every later access would then
  // fail too. Clearing them first makes each access stand on its own. The lock covers the seek and
  // the read together, since the position is shared with write_config().
  config_->clear();
  config_->seekg(static_cast<std::streamoff>(offset));
  config_->read(static_cast<char*>(buf), static_cast<std::streamsize>(size));
  return static_cast<bool>(*config_);
}

bool Zel2PcieIO::write_config(uint64_t offset, const void* buf, uint64_t size, const ContextPtr&) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (!config_ || !config_->is_open()) return false;
  config_->clear();
  config_->seekp(static_cast<std::streamoff>(offset));
  config_->write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
  // Without the flush the bytes could stay in the stream's buffer and reach the device late, and
  // the result below would not yet tell whether the write went through.
  config_->flush();
  return static_cast<bool>(*config_);
}

uint32_t Zel2PcieIO::config_read32(uint64_t offset) {
  // If the read fails, the caller sees all ones, the same pattern a PCI read gives when no device
  // answers.
  uint32_t word = 0xFFFFFFFF;
  read_config(offset, &word, sizeof word);
  return word;
}

bool Zel2PcieIO::config_write32(uint64_t offset, uint32_t value) { return write_config(offset, &value, sizeof value); }

bool Zel2PcieIO::ctrl_read(uint64_t offset, void* buf, uint64_t size, const ContextPtr&) {
  if (!bars_mapped() || offset + size > ctrl_bar_->size()) return false;
  // An aligned word goes out as one 32-bit access, so a register is never seen half updated. Other
  // sizes and offsets are copied byte by byte.
  if (size == 4 && offset % 4 == 0) {
    const uint32_t word = ctrl_bar_->read32(offset);
    std::memcpy(buf, &word, 4);
  } else {
    ctrl_bar_->read_bytes(offset, static_cast<uint8_t*>(buf), size);
  }
  return true;
}

bool Zel2PcieIO::ctrl_write(uint64_t offset, uint32_t value, uint64_t size) {
  // The value holds four bytes, so larger sizes are refused. Sizes below four send the first bytes
  // of value as it lies in memory, which are the low ones on a little-endian host.
  if (!bars_mapped() || size > 4 || offset + size > ctrl_bar_->size()) return false;
  if (size == 4 && offset % 4 == 0) {
    ctrl_bar_->write32(offset, value);
  } else {
    ctrl_bar_->write_bytes(offset, reinterpret_cast<const uint8_t*>(&value), size);
  }
  return true;
}

uint32_t Zel2PcieIO::ctrl_read32(uint64_t offset) {
  uint32_t word = 0xFFFFFFFF;
  ctrl_read(offset, &word, sizeof word);
  return word;
}

int32_t Zel2PcieIO::ctrl_write32(uint64_t offset, uint32_t value) {
  ctrl_write(offset, value, sizeof value);
  return 0;
}

// Programs one address translation: accesses from src on are redirected to dst. The low 12 bits of
// src are cleared because the size code and the enable bit share that register, so 0x12345678
// contributes 0x12345000. The target is split into halves: 0x123456000 becomes 0x23456000 and 0x1.
// The closing read cannot overtake the posted writes, so once it returns the next access uses the
// new target. Callers that move the memory window hold window_mutex_.
void Zel2PcieIO::configure_atu(uint64_t src, uint64_t dst, uint32_t size_code, uint32_t index, uint32_t set) {
  debug_line(logger_, "configuring atu src={:#x} dest={:#x} size={:x} atuTindx={} atuNum={}", src, dst,
                             size_code, index, set);
  const uint32_t r = pcie::atu_region(index, set);
  ctrl_write32(r + pcie::ATU_BASE_LO,
               static_cast<uint32_t>(src & ~uint64_t{0xFFF}) | (size_code << 1) | pcie::ATU_ENABLE);
  ctrl_write32(r + pcie::ATU_BASE_HI, static_cast<uint32_t>(src >> 32));
  ctrl_write32(r + pcie::ATU_TARGET_LO, static_cast<uint32_t>(dst));
  ctrl_write32(r + pcie::ATU_TARGET_HI, static_cast<uint32_t>(dst >> 32));
  ctrl_read32(r + pcie::ATU_TARGET_HI);  // flushes the posted writes
}

// Registers.

zt_status_code Zel2PcieIO::reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) {
  // Registers are aligned words; an unaligned load from the BAR faults on
  // some hosts and is undefined on all.
  if (addr % 4 != 0) {
    logger_->error(fmt::format("register read at unaligned address {:#x} refused", addr));
    return ZT_INVALID_VALUE;
  }
  // The + 3 checks the word's last byte against the inclusive end of the window. Everything else,
  // including all registers while the BARs are unmapped, takes the buffer path below.
  if (addr >= REGISTER_WINDOW_FIRST && addr + 3 <= REGISTER_WINDOW_LAST && bars_mapped()) {
    value = reg_bar_->read32(addr - REGISTER_WINDOW_FIRST);
    return ZT_SUCCESS;
  }
  uint32_t word = 0;
  const auto rc = buf_read(addr, reinterpret_cast<uint8_t*>(&word), sizeof word, ContextPtr{});
  value = word;
  return rc;
}

zt_status_code Zel2PcieIO::reg_write(uint64_t addr, uint32_t value, const ContextPtr&) {
  if (addr % 4 != 0) {
    logger_->error(fmt::format("register write at unaligned address {:#x} refused", addr));
    return ZT_INVALID_VALUE;
  }
  // The direct path takes none of the transfer locks, because the register window has its own BAR
  // and does not move after set-up.
  if (addr >= REGISTER_WINDOW_FIRST && addr + 3 <= REGISTER_WINDOW_LAST && bars_mapped()) {
    reg_bar_->write32(addr - REGISTER_WINDOW_FIRST, value);
    return ZT_SUCCESS;
  }
  return buf_write(addr, reinterpret_cast<const uint8_t*>(&value), sizeof value, ContextPtr{});
}

// Transfers.

zt_status_code Zel2PcieIO::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  // Reads queue behind one another here and writes behind write_mutex_, so a long read does not
  // hold up a write.
  std::lock_guard<std::recursive_mutex> lock(read_mutex_);
  return transfer(addr, buf, size, ctx, Dir::read);
}

zt_status_code Zel2PcieIO::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) {
  std::lock_guard<std::recursive_mutex> lock(write_mutex_);
  // The write path only reads from the buffer.
  return transfer(addr, const_cast<uint8_t*>(buf), size, ctx, Dir::write);
}

// Moves a range in up to three parts: a head through the BAR up to the next DMA_ALIGN boundary, an
// aligned body by DMA and a tail through the BAR. If DMA_ALIGN were 64, 300 bytes at address 100
// would go as 28 bytes up to 128, then 256 by DMA, then 16. Without usable DMA everything goes
// through the BAR. Any failed part fails the whole call, although earlier parts may already have
// been moved.
zt_status_code Zel2PcieIO::transfer(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx, Dir dir) {
  const bool rd = dir == Dir::read;
  const zt_status_code failed = rd ? READ_FAILED : WRITE_FAILED;
  const auto buf_addr = reinterpret_cast<uintptr_t>(buf);
  if (size > 0 && in_word_region(addr) && (addr % 4 != 0 || size % 4 != 0)) {
    // This region takes whole aligned words only; a partial move would drop bytes silently.
    logger_->error(fmt::format("{} of {} bytes at {:#x} is not whole aligned words", rd ? "read" : "write", size, addr));
    return failed;
  }
  // The flag keeps the whole range on the BAR, even when DMA is available and the size would suit
  // it.
  if (ctx && ctx->has_flag(api_context::CONTEXT_FLAG_BAR_ONLY)) {
    if (bar_transfer(addr, buf, size, dir) != 0) {
      if (rd) {
        logger_->error("read via  ONLY bar failed, src_addr ", addr, "dest_addr", buf_addr, " size ", size);
      } else {
        logger_->error(" write via ONLY bar failed , src_addr ", buf_addr, " dest_addr ", addr, " size ", size);
      }
      return failed;
    }
    return ZT_SUCCESS;
  }
  // Exactly DMA_ALIGN bytes still go through the BAR; DMA needs more than that. The switch and the
  // buffer are read anew at each call, as set-up may change them.
  const auto dma_able = [this](uint64_t n) { return dma_on_.load() && dma_buffer() != nullptr && n > DMA_ALIGN; };
  uint64_t head = 0;
  bool body = true;
  if (addr % DMA_ALIGN != 0) {
    const uint64_t aligned = (addr / DMA_ALIGN + 1) * DMA_ALIGN;
    debug_line(logger_, "address: {:#x} is not {:#x} aligned, aligned address is : {:#x}", addr, DMA_ALIGN,
                               aligned);
    // The range ends at or before the next boundary, so no aligned part is left. This also covers
    // a size of 0, which bar_transfer() accepts as done.
    if (aligned >= addr + size) {
      if (bar_transfer(addr, buf, size, dir) != 0) {
        if (rd) {
          logger_->error("read via ONLY bar failed for unaligned address region, src_addr ", addr, "dest_addr",
                         buf_addr, " size ", size);
        } else {
          logger_->error(" write via ONLY bar failed for unaligned address region , src_addr ", buf_addr,
                         " dest_addr ", addr, "size", size);
        }
        return failed;
      }
      return ZT_SUCCESS;
    }
    head = aligned - addr;
    if (bar_transfer(addr, buf, head, dir) != 0) {
      if (rd) {
        logger_->error("read via bar failed for unaligned address region, src_addr ", addr, "dest_addr", buf_addr,
                       " size ", head);
      } else {
        logger_->error(" write via bar failed for unaligned address region, src_addr ", buf_addr, " dest_addr ", addr,
                       " bar_size ", head);
      }
      return failed;
    }
    addr = aligned;
    buf += head;
    size -= head;
    // Judged again on what remains after the head, which may now be too short for DMA; the rest
    // then goes through the BAR in one piece.
    body = dma_able(size);
  } else if (!dma_able(size)) {
    if (size == 0) return ZT_SUCCESS;
    body = false;
  }
  const char* tag = rd ? "[read] transfered:" : "[write] transfered:";
  if (body) {
    const uint64_t tail = size % DMA_ALIGN;
    const uint64_t moved = dma_chunks(addr, buf, size - tail, dir);
    // A DMA that stops early is reported as a failure and is not retried through the BAR.
    if (moved != size - tail) return failed;
    if (tail == 0) {
      logger_->debug(tag, head + moved, "bytes");
      return ZT_SUCCESS;
    }
    addr += moved;
    buf += moved;
    size = tail;
    logger_->debug(tag, head + moved, "bytes, remaining:", tail, "bytes, pushing remaining bytes through BAR");
  }
  if (bar_transfer(addr, buf, size, dir) != 0) {
    if (rd) {
      logger_->error("read via bar faiiled");
    } else {
      logger_->error(" write via bar failed for remaing chunk after dma , src_addr ", reinterpret_cast<uintptr_t>(buf),
                     " dest_addr ", addr, " size ", size);
    }
    return failed;
  }
  return ZT_SUCCESS;
}

uint64_t Zel2PcieIO::dma_chunks(uint64_t addr, uint8_t* buf, uint64_t size, Dir dir) {
  uint64_t moved = 0;
  while (moved < size) {
    // With a chunk size of 4096, 10240 bytes go as 4096, 4096 and 2048. The chunk size has to be
    // nonzero, or n would be 0 and the loop would not advance, and a multiple of DMA_ALIGN, so
    // that later chunks start aligned as well.
    const auto n = static_cast<uint32_t>(std::min(size - moved, chunk_size_));
    if (dma_chunk(addr + moved, buf + moved, n, dir) != static_cast<int64_t>(n)) break;
    moved += n;
  }
  return moved;
}

// The log texts of one direction's channel steps.
struct ChannelTexts {
  const char* cfg_failed;
  const char* cfg_done;
  const char* start_failed;
  const char* start_done;
  const char* wait_done;
};

namespace {

constexpr ChannelTexts READ_TEXTS{"Error in dma cfg pci->axi", "dma cfg, api_sts=", "Error in dma start pci->axi",
                                  "dma start, api_sts=", "dma wait, api_sts="};
constexpr ChannelTexts WRITE_TEXTS{"Error in pcie_cfg_dma_ch_local", "pcie_cfg_dma_ch_local, api_sts=",
                                   "Error in pcie_start_dma_ch_local", "pcie_start_dma_ch_local, api_sts=",
                                   "pcie_wait_dma_ch_done_local, api_sts="};

}  // namespace

// Configures, starts and waits for one channel: 0, or -1 after the failed step's line.
int32_t Zel2PcieIO::run_channel(const pcie_dma_cfg_t& cfg, const ChannelTexts& texts,
                                const std::function<void()>& wait_failed) {
  // The channel is shared state, so the caller holds its direction's DMA lock over all three
  // steps. The callback lets each direction log its own addresses when the wait fails.
  int32_t rc = pcie_cfg_dma(cfg);
  if (rc < 0) {
    logger_->error(texts.cfg_failed);
    return -1;
  }
  logger_->debug(texts.cfg_done, rc);
  rc = pcie_start_dma(cfg.channel);
  if (rc < 0) {
    logger_->error(texts.start_failed);
    return -1;
  }
  logger_->debug(texts.start_done, rc);
  // A count of -1 makes the wait end by deadline rather than after a number of polls.
  rc = pcie_wait_dma_done(cfg.channel, -1);
  if (rc < 0) {
    wait_failed();
    return -1;
  }
  logger_->debug(texts.wait_done, rc);
  return 0;
}

// Moves one chunk through the DMA buffer and returns its size, or -1. The size must not exceed
// chunk_size_, which dma_chunks() ensures, since each direction owns just one half of the buffer.
// A read runs the channel and then copies out; a write copies in and then runs the channel.
int64_t Zel2PcieIO::dma_chunk(uint64_t addr, uint8_t* buf, uint32_t size, Dir dir) {
  debug_line(logger_, "addr={:#x} data={:#x} size={}", addr, reinterpret_cast<uintptr_t>(buf), size);
  if (addr % DMA_ALIGN != 0) logger_->debug("address: ", addr, " is not ", DMA_ALIGN, " aligned");
  io::IDmaBuffer* const buffer = dma_buffer();
  const int64_t mapped_bus = dma_address_.load();
  if (mapped_bus < 0 || buffer == nullptr) return -1;
  const auto bus = static_cast<uint64_t>(mapped_bus);
  auto& clock = io::zelio_clock();
  if (dir == Dir::read) {
    // Held until the copy out is finished, because the next read would overwrite the same half of
    // the buffer.
    std::lock_guard<std::mutex> lock(dma_read_mutex_);
    debug_line(logger_, "data to be read from ddr, dst_addr={:#x} src_addr={:#x} size={}", bus, addr, size);
    const auto start = clock.now();
    const pcie_dma_cfg_t cfg{pcie::DMA_SIDE_HOST, pcie::DMA_SIDE_CHIP, addr, bus, size, 0};
    const auto wait_failed = [&] {
      logger_->error("Error in dma wait to done pci->axi, src device addr ", addr, " dest dma buffer addr ", bus,
                     " size ", size);
    };
    if (run_channel(cfg, READ_TEXTS, wait_failed) != 0) {
      return -1;
    }
    const auto dma_end = clock.now();
    // This has to stand between the end of the DMA and the copy: the processor may still hold old
    // lines for the buffer and would copy those in place of the chip's data.
    if (cache_management_.load() != 0) dcache_lines(buffer->data(), size, true);
    std::memcpy(buf, buffer->data(), size);
    const auto copy_end = clock.now();
    logger_->trace("read_dma_time  = ", seconds(dma_end - start), "read_memcpy_time  = ", seconds(copy_end - dma_end),
                   "size ", size);
    return size;
  }
  std::lock_guard<std::mutex> lock(dma_write_mutex_);
  const auto start = clock.now();
  // Writes use the second half, so the processor's pointer and the bus address given to the
  // channel both carry the same chunk_size_ offset.
  uint8_t* half = buffer->data() + chunk_size_;
  std::memcpy(half, buf, size);
  // The copied data may still sit in the cache, so it is written back before the channel starts;
  // otherwise the chip could fetch the buffer's old content.
  if (cache_management_.load() != 0) dcache_lines(half, size, false);
  const auto copy_end = clock.now();
  const pcie_dma_cfg_t cfg{pcie::DMA_SIDE_CHIP, pcie::DMA_SIDE_HOST, bus + chunk_size_, addr, size, 1};
  const auto wait_failed = [&] {
    logger_->error("Error in pcie_wait_dma_ch_done_local, src dma duffer address ", bus + chunk_size_,
                   " dest device addr ", addr, " size ", size);
  };
  if (run_channel(cfg, WRITE_TEXTS, wait_failed) != 0) {
    return -1;
  }
  const auto dma_end = clock.now();
  logger_->trace("write_dma = ", seconds(dma_end - copy_end), "write_memcpy = ", seconds(copy_end - start), "size ",
                 size);
  return size;
}

// Fills in the channel's registers without starting it. Both addresses are 64 bits wide and go out
// as a low and a high half. pcie_start_dma() must follow only after all of them are written, as
// the channel works from these values.
int32_t Zel2PcieIO::pcie_cfg_dma(const pcie_dma_cfg_t& cfg) {
  logger_->debug("[SYSAPI_PCIE] : pcie_cfg_dma:DMA cfg with DEV_PCIE");
  const uint32_t r = pcie::dma_channel(cfg.channel);
  ctrl_write32(r + pcie::DMA_SELECTOR_A, cfg.sel_a);
  ctrl_write32(r + pcie::DMA_SELECTOR_B, cfg.sel_b);
  ctrl_write32(r + pcie::DMA_FIRST_LO, static_cast<uint32_t>(cfg.src_addr));
  ctrl_write32(r + pcie::DMA_FIRST_HI, static_cast<uint32_t>(cfg.src_addr >> 32));
  ctrl_write32(r + pcie::DMA_SECOND_LO, static_cast<uint32_t>(cfg.dst_addr));
  ctrl_write32(r + pcie::DMA_SECOND_HI, static_cast<uint32_t>(cfg.dst_addr >> 32));
  ctrl_write32(r + pcie::DMA_LENGTH, cfg.size);
  return 0;
}

int32_t Zel2PcieIO::pcie_start_dma(uint32_t channel) {
  ctrl_write32(pcie::dma_channel(channel) + pcie::DMA_COMMAND, pcie::DMA_START);
  debug_line(logger_, "[SYSAPI_PCIE]: Pcie DMA  Start chno={}", channel);
  return 0;
}

// Polls the channel's status until it reports an error or completion. A negative count polls until
// the deadline, which starts on entry; otherwise count is the number of polls, and 0 times out
// without looking.
int32_t Zel2PcieIO::pcie_wait_dma_done(uint32_t channel, int32_t count) {
  const uint32_t status_reg = pcie::dma_channel(channel) + pcie::DMA_STATUS;
  // No count: bounded by the wait ceiling rather than 2^32 tight polls.
  const io::ZelioDeadline deadline;
  for (int64_t polls = 0; count < 0 ? !deadline.passed() : polls < count; ++polls) {
    const uint32_t status = ctrl_read32(status_reg);
    // The error bit is tested first, so a status that shows both error and done counts as failed.
    // An unreadable BAR gives all ones and therefore ends here at once instead of looking like
    // success.
    if (status & pcie::DMA_STATUS_ERROR) {
      logger_->error(fmt::format("[SYSAPI_PCIE]: pcie_wait_dma_done:DMA completed with error, rdata={:x}", status));
      return -1;
    }
    if (status & pcie::DMA_STATUS_DONE) {
      debug_line(logger_, "[SYSAPI_PCIE]: Pcie DMA  done chno={}", channel);
      return 0;
    }
  }
  logger_->error(fmt::format("[SYSAPI_PCIE]: pcie_wait_dma_done:Time Out count={}", count));
  return -1;
}

// Copies through the memory BAR, which shows one stretch of chip memory as long as the BAR, and
// moves that window whenever the address leaves it. Returns 0, or -1 when the BARs are unmapped or
// a word-region range is not made of whole aligned words.
int32_t Zel2PcieIO::bar_transfer(uint64_t addr, uint8_t* buf, uint64_t size, Dir dir) {
  if (size == 0) return 0;
  if (!bars_mapped()) return -1;
  const uint64_t w = memory_bar_->size();
  const bool words = in_word_region(addr);
  if (words && (addr % 4 != 0 || size % 4 != 0)) return -1;
  // Held exclusively for the whole copy: if another thread moved the window between two accesses,
  // the rest would land at the wrong chip address.
  std::unique_lock<std::shared_mutex> lock(window_mutex_);
  uint64_t remaining = size;
  while (remaining > 0) {
    const uint64_t g = addr % w;
    uint64_t base = window_base_.load();
    // The window is left in place when it already covers the address, which saves reprogramming
    // for neighbouring accesses. A new base is the address rounded down to a multiple of the BAR's
    // size.
    if (addr < base || addr >= base + w) {
      configure_atu(0, addr - g, pcie::REGISTER_WINDOW_CODE, pcie::MEMORY_WINDOW_INDEX, pcie::WINDOW_SET_CHIP);
      base = addr - g;
      window_base_.store(base);
    }
    // Each round stops at the end of the window. With a BAR of 0x1000 bytes, 0x20 bytes at 0x2FF0
    // go as 0x10 bytes in the window at 0x2000 and, after a move, 0x10 bytes at 0x3000.
    const uint64_t step = addr + remaining < base + w ? remaining : w - g;
    const uint64_t offset = addr - base;
    if (words) {
      for (uint64_t i = 0; i < step; i += 4) {
        if (dir == Dir::read) {
          const uint32_t word = memory_bar_->read32(offset + i);
          // The caller's buffer may have any alignment, so words pass through a local variable;
          // only the access on the device side has to be aligned.
          std::memcpy(buf + i, &word, 4);
        } else {
          uint32_t word;
          std::memcpy(&word, buf + i, 4);
          memory_bar_->write32(offset + i, word);
        }
      }
    } else if (dir == Dir::read) {
      memory_bar_->read_bytes(offset, buf, step);
    } else {
      memory_bar_->write_bytes(offset, buf, step);
    }
    buf += step;
    addr += step;
    remaining -= step;
  }
  return 0;
}

}  // namespace tvx::wox::zeldevice
