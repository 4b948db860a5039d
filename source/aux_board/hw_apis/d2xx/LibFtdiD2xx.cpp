/*
 * Carries the D2XX-style calls onto libftdi1 and libusb. create_device_info_list scans the bus
 * into a list with one entry per interface; open_ex picks an entry and turns it into a Channel,
 * whose address is the handle that the other calls look up. Received bytes pass through a buffer
 * in the channel, filled by get_queue_status and drained by read. Data and the latency timer go
 * through the channel's link, the other settings straight to its libftdi context. A listed entry
 * holds a reference on its USB device until the list is rebuilt or the layer is destroyed.
 */
#include "LibFtdiD2xx.hpp"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "LibFtdiDescriptors.hpp"

namespace tvx::wox::aux::d2xx {

namespace {

constexpr uint32_t FTDI_VENDOR = 0x0403;
// A bridge write may not take longer than this unless set otherwise.
constexpr int WRITE_TIMEOUT_MS = 5000;
// The bridge sends what it holds, or its status alone, once per latency
// period: a poll waits that long and a little more, so that it never ends in
// a time-out, which libftdi reports as an error with the bytes already read
// dropped.
constexpr int POLL_MARGIN_MS = 4;
constexpr uint8_t DEFAULT_LATENCY_MS = 16;

// The channel's data path through libftdi.
class LibFtdiLink final : public IFtdiLink {
 public:
  // Borrows the context. Closing and freeing it is left to LibFtdiD2xx, so the link must not be
  // used after that.
  explicit LibFtdiLink(ftdi_context* ctx) : ctx_(ctx) {}
  int read_data(uint8_t* buffer, int size, int timeout_ms) override {
    // libftdi takes its read time-out from the context, so it is set anew before each read.
    ctx_->usb_read_timeout = timeout_ms;
    return ftdi_read_data(ctx_, buffer, size);
  }
  int write_data(const uint8_t* buffer, int size) override { return ftdi_write_data(ctx_, buffer, size); }
  int set_latency_timer(uint8_t ms) override { return ftdi_set_latency_timer(ctx_, ms); }
  int get_latency_timer(uint8_t* ms) override {
    // A failed query stores 0 in *ms as well, so callers have to look at the returned code first.
    unsigned char value = 0;
    const int rc = ftdi_get_latency_timer(ctx_, &value);
    *ms = value;
    return rc;
  }

 private:
  ftdi_context* ctx_;
};

// Cuts the text to fit and always ends it with a NUL: a 16-byte serial field takes at most 15
// characters. A null `out` is skipped, which lets callers pass optional pointers straight through.
// `size` must be at least 1, or size - 1 wraps round.
void copy_text(char* out, size_t size, const std::string& text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// State of one open handle. It has no destructor that releases `ctx`: close and the layer's
// destructor do that before the Channel goes.
struct LibFtdiD2xx::Channel {
  ftdi_context* ctx = nullptr;
  std::unique_ptr<IFtdiLink> link;
  // A copy of the list entry that takes no USB reference of its own. After opening, its location,
  // type, id and texts are used, but not its device pointer, which may outlive the list's
  // reference.
  Entry entry;
  std::vector<uint8_t> received;  // filled by polls, drained by read
  int read_timeout_ms = 0;
  uint8_t latency_ms = DEFAULT_LATENCY_MS;
  // No shorter than the bridge's latency period.
  int poll_timeout_ms() const { return std::max(read_timeout_ms, latency_ms + POLL_MARGIN_MS); }
};

LibFtdiD2xx::LibFtdiD2xx() = default;

// Order matters: the channels were opened on devices found through the enumeration context, and
// the entries still refer to those devices. Freeing that context also ends its libusb session, so
// it comes last.
LibFtdiD2xx::~LibFtdiD2xx() {
  for (auto& ch : channels_) {
    ftdi_usb_close(ch->ctx);
    ftdi_free(ch->ctx);
  }
  drop_entries();
  if (enumeration_ != nullptr) ftdi_free(enumeration_);
}

// Gives back the one reference that each entry took when it was listed.
void LibFtdiD2xx::drop_entries() {
  for (auto& e : entries_) libusb_unref_device(e.device);
  entries_.clear();
}

// Compares addresses without following the handle, so a null, closed or foreign one gives nullptr,
// which callers turn into D2XX_INVALID_HANDLE.
LibFtdiD2xx::Channel* LibFtdiD2xx::channel(D2xxHandle handle) const {
  for (const auto& ch : channels_) {
    if (ch.get() == handle) return ch.get();
  }
  return nullptr;
}

// Pairs accumulate and take effect at the next scan. A repeated pair does no harm, because the
// scan drops duplicate devices.
D2xxStatus LibFtdiD2xx::set_vid_pid(uint32_t vendor, uint32_t product) {
  extra_ids_.emplace_back(vendor, product);
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::create_device_info_list(uint32_t* count) {
  if (count == nullptr) return 6;  // invalid parameter
  *count = 0;
  if (enumeration_ == nullptr) {
    enumeration_ = ftdi_new();
    if (enumeration_ == nullptr) return D2XX_IO_ERROR;
  }
  // The old list goes before the scan. If the scan then fails the list is empty, and open_ex will
  // try a new one.
  drop_entries();
  std::vector<libusb_device*> devices;
  // Adds the devices of one id pair, skipping those already found, since an extra pair may overlap
  // the default ids. The reference taken here keeps a device alive once libftdi's own list is
  // freed.
  auto collect = [&](int vendor, int product) {
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(enumeration_, &list, vendor, product) < 0) return false;
    for (ftdi_device_list* p = list; p != nullptr; p = p->next) {
      if (std::find(devices.begin(), devices.end(), p->dev) == devices.end()) {
        libusb_ref_device(p->dev);
        devices.push_back(p->dev);
      }
    }
    ftdi_list_free(&list);
    return true;
  };
  if (!collect(0, 0)) return D2XX_IO_ERROR;  // every default bridge id
  // A failed search for an extra pair is not reported; the list simply lacks its devices, while a
  // failed default search above ends the call.
  for (const auto& [vendor, product] : extra_ids_) collect(static_cast<int>(vendor), static_cast<int>(product));

  for (libusb_device* dev : devices) {
    libusb_device_descriptor desc{};
    // A device whose descriptor cannot be read is left out, and the reference from collect has to
    // be given back before moving on.
    if (libusb_get_device_descriptor(dev, &desc) != 0) {
      libusb_unref_device(dev);
      continue;
    }
    // Stays 0 when the configuration cannot be read; interface_count is given this number along
    // with the type.
    uint8_t configured = 0;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) == 0) {
      configured = config->bNumInterfaces;
      libusb_free_config_descriptor(config);
    }
    // The product text is read into two bytes less than its buffer, so at most 61 characters
    // arrive and two more can be added before a node's 64-byte field would cut it.
    char product[D2XX_DESCRIPTION_SIZE] = {};
    char serial[D2XX_SERIAL_SIZE] = {};
    // Without access rights the strings stay empty; the interface is still listed.
    ftdi_usb_get_strings(enumeration_, dev, nullptr, 0, product, sizeof product - 2, serial, sizeof serial);
    uint8_t ports[7] = {};
    // libusb reports a failure as a negative number. It becomes depth 0, and the location id is
    // then formed without any port numbers.
    const int depth = std::max(0, libusb_get_port_numbers(dev, ports, 7));
    const uint32_t type = type_for_release(desc.bcdDevice);
    const int interfaces = interface_count(type, configured);
    for (int i = 0; i < interfaces; ++i) {
      Entry e;
      // Each interface's entry takes its own reference, so that drop_entries can release them one
      // by one.
      e.device = libusb_ref_device(dev);
      e.interface = i;
      e.type = type;
      // Vendor in the upper half, product in the lower: 0x0403 and 0x6011 give 0x04036011.
      e.id = (static_cast<uint32_t>(desc.idVendor) << 16) | desc.idProduct;
      e.location_id = location_id(libusb_get_bus_number(dev), ports, depth, i);
      e.serial = serial;
      e.description = interface_description(product, i, interfaces);
      entries_.push_back(std::move(e));
    }
    // Ends the reference from collect; from here on the entries alone keep the device.
    libusb_unref_device(dev);
  }
  *count = static_cast<uint32_t>(entries_.size());
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::get_device_info_list(D2xxNode* nodes, uint32_t* count) {
  if (nodes == nullptr || count == nullptr) return 6;
  // Gives the smaller of the caller's room and the list's length, and leaves nodes beyond that
  // untouched.
  const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(entries_.size()));
  for (uint32_t i = 0; i < n; ++i) {
    D2xxNode& node = nodes[i];
    // Zeroing first makes "closed, no handle" the default, and the loop over the channels fills
    // both in for an open interface.
    std::memset(&node, 0, sizeof node);
    const Entry& e = entries_[i];
    node.type = e.type;
    node.id = e.id;
    node.location_id = e.location_id;
    copy_text(node.serial, sizeof node.serial, e.serial);
    copy_text(node.description, sizeof node.description, e.description);
    for (const auto& ch : channels_) {
      // Matched by location, not by device pointer, so that a channel opened before the list was
      // rebuilt is still recognised.
      if (ch->entry.location_id == e.location_id) {
        node.flags = D2XX_FLAG_OPENED;
        node.handle = ch.get();
      }
    }
  }
  *count = n;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::get_device_info_detail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                               uint32_t* location, char* serial, char* description,
                                               D2xxHandle* handle) {
  // Also the answer for any index before the first scan, when the list is empty.
  if (index >= entries_.size()) return D2XX_DEVICE_NOT_FOUND;
  const Entry& e = entries_[index];
  D2xxHandle open = nullptr;
  for (const auto& ch : channels_) {
    if (ch->entry.location_id == e.location_id) open = ch.get();
  }
  if (flags != nullptr) *flags = open != nullptr ? D2XX_FLAG_OPENED : 0;
  if (type != nullptr) *type = e.type;
  if (id != nullptr) *id = e.id;
  if (location != nullptr) *location = e.location_id;
  copy_text(serial, D2XX_SERIAL_SIZE, e.serial);
  copy_text(description, D2XX_DESCRIPTION_SIZE, e.description);
  if (handle != nullptr) *handle = open;
  return D2XX_OK;
}

// The channel joins channels_ only after the device is open. On the failure paths the context is
// freed by hand and the unique_ptr drops the rest, so no half-open handle is left.
D2xxStatus LibFtdiD2xx::open_entry(const Entry& entry, D2xxHandle* handle) {
  auto ch = std::make_unique<Channel>();
  ch->entry = entry;
  ch->ctx = ftdi_new();
  if (ch->ctx == nullptr) return D2XX_INSUFFICIENT_RESOURCES;
  // libftdi wants the interface chosen before the device is opened. Its INTERFACE_A is 1, so entry
  // 0 selects 1 and entry 3 selects 4, channel D.
  if (ftdi_set_interface(ch->ctx, static_cast<ftdi_interface>(INTERFACE_A + entry.interface)) < 0 ||
      ftdi_usb_open_dev(ch->ctx, entry.device) < 0) {
    ftdi_free(ch->ctx);
    return D2XX_DEVICE_NOT_OPENED;
  }
  ch->ctx->usb_write_timeout = WRITE_TIMEOUT_MS;
  ch->link = std::make_unique<LibFtdiLink>(ch->ctx);
  *handle = ch.get();
  // The vector holds pointers, so the Channel keeps its address, and with it the handle, when the
  // vector grows or another channel is erased.
  channels_.push_back(std::move(ch));
  return D2XX_OK;
}

// Makes a channel over a link supplied by the caller, which it owns from here on. Polls, writes
// and the latency timer work through that link, and close treats the channel like an opened one.
D2xxStatus LibFtdiD2xx::attach(std::unique_ptr<IFtdiLink> link, D2xxHandle* handle) {
  if (link == nullptr || handle == nullptr) return 6;  // invalid parameter
  auto ch = std::make_unique<Channel>();
  // A context without a device: every other call reports it unavailable.
  ch->ctx = ftdi_new();
  if (ch->ctx == nullptr) return D2XX_INSUFFICIENT_RESOURCES;
  ch->link = std::move(link);
  *handle = ch.get();
  channels_.push_back(std::move(ch));
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::open_ex(const void* arg, uint32_t how, D2xxHandle* handle) {
  if (handle == nullptr) return 6;
  *handle = nullptr;
  // Scans only when there is no list yet. A bridge plugged in after that is not found until
  // create_device_info_list is called again.
  if (entries_.empty()) {
    uint32_t count = 0;
    if (const D2xxStatus st = create_device_info_list(&count); st != D2XX_OK) return st;
  }
  for (const Entry& e : entries_) {
    // A location travels as the pointer value itself and is cut to 32 bits. Any `how` other than
    // the two known ones matches nothing and ends in D2XX_DEVICE_NOT_FOUND.
    const bool match = how == D2XX_OPEN_BY_LOCATION
                           ? e.location_id == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
                           : how == D2XX_OPEN_BY_DESCRIPTION && arg != nullptr &&
                                 e.description == static_cast<const char*>(arg);
    if (match) return open_entry(e, handle);
  }
  return D2XX_DEVICE_NOT_FOUND;
}

D2xxStatus LibFtdiD2xx::close(D2xxHandle handle) {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->get() == handle) {
      // The context is closed and freed before the erase, because destroying the Channel would not
      // do it. A second close of the same handle finds nothing and gets D2XX_INVALID_HANDLE.
      ftdi_usb_close((*it)->ctx);
      ftdi_free((*it)->ctx);
      channels_.erase(it);
      return D2XX_OK;
    }
  }
  return D2XX_INVALID_HANDLE;
}

D2xxStatus LibFtdiD2xx::reset_device(D2xxHandle handle) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // Bytes already polled belong to the time before the reset, so they are dropped even if the USB
  // request then fails.
  ch->received.clear();
  return ftdi_usb_reset(ch->ctx) < 0 ? D2XX_IO_ERROR : D2XX_OK;
}

// Makes one poll of up to 4096 bytes, which can last as long as poll_timeout_ms, and then counts
// everything buffered: 3 bytes left over and 5 new ones give 8. On an error the buffered bytes
// stay for a later read.
D2xxStatus LibFtdiD2xx::get_queue_status(D2xxHandle handle, uint32_t* count) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  uint8_t chunk[4096];
  const int got = ch->link->read_data(chunk, sizeof chunk, ch->poll_timeout_ms());
  // A time-out is an idle bridge (nothing waiting), not a failure.
  if (got < 0 && got != LIBUSB_ERROR_TIMEOUT) return D2XX_IO_ERROR;
  if (got > 0) ch->received.insert(ch->received.end(), chunk, chunk + got);
  *count = static_cast<uint32_t>(ch->received.size());
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::read(D2xxHandle handle, void* buffer, uint32_t count, uint32_t* done) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // Polls once at most, and only if the buffer holds too little. With 10 wanted, 4 buffered and 3
  // arriving, the caller gets 7 and D2XX_OK, so it has to look at *done.
  if (ch->received.size() < count) {
    uint32_t waiting = 0;
    if (const D2xxStatus st = get_queue_status(handle, &waiting); st != D2XX_OK) return st;
  }
  const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(ch->received.size()));
  std::memcpy(buffer, ch->received.data(), n);
  ch->received.erase(ch->received.begin(), ch->received.begin() + n);
  *done = n;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::write(D2xxHandle handle, const void* buffer, uint32_t count, uint32_t* done) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // The number written can be read from *done on success only; a failed write leaves it unset.
  const int n = ch->link->write_data(static_cast<const uint8_t*>(buffer), static_cast<int>(count));
  if (n < 0) return D2XX_IO_ERROR;
  *done = static_cast<uint32_t>(n);
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_usb_parameters(D2xxHandle handle, uint32_t in_size, uint32_t out_size) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  if (ftdi_read_data_set_chunksize(ch->ctx, in_size) < 0 || ftdi_write_data_set_chunksize(ch->ctx, out_size) < 0)
    return D2XX_IO_ERROR;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_chars(D2xxHandle handle, uint8_t event, uint8_t event_on, uint8_t error,
                                  uint8_t error_on) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  if (ftdi_set_event_char(ch->ctx, event, event_on) < 0 || ftdi_set_error_char(ch->ctx, error, error_on) < 0)
    return D2XX_IO_ERROR;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_timeouts(D2xxHandle handle, uint32_t read_ms, uint32_t write_ms) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // A read time-out of 0 means "what is there": a poll of one latency period.
  ch->read_timeout_ms = static_cast<int>(std::min<uint32_t>(read_ms, INT32_MAX));
  // Larger values are cut to INT32_MAX, so that 0xFFFFFFFF does not turn negative. The write limit
  // takes effect in the context at once, the read limit with the next poll.
  ch->ctx->usb_write_timeout = static_cast<int>(std::min<uint32_t>(write_ms, INT32_MAX));
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_latency_timer(D2xxHandle handle, uint8_t ms) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  if (ch->link->set_latency_timer(ms) < 0) return D2XX_IO_ERROR;
  // Stored only once the link has accepted it, because poll_timeout_ms is derived from it: 50 ms
  // here makes polls last at least 54.
  ch->latency_ms = ms;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::get_latency_timer(D2xxHandle handle, uint8_t* ms) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  uint8_t value = 0;
  if (ch->link->get_latency_timer(&value) < 0) return D2XX_IO_ERROR;
  *ms = value;
  // Takes over the value the bridge reports, so that later polls wait by its real period.
  ch->latency_ms = value;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_bit_mode(D2xxHandle handle, uint8_t mask, uint8_t mode) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  return ftdi_set_bitmode(ch->ctx, mask, mode) < 0 ? D2XX_IO_ERROR : D2XX_OK;
}

D2xxStatus LibFtdiD2xx::get_bit_mode(D2xxHandle handle, uint8_t* levels) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  unsigned char pins = 0;
  if (ftdi_read_pins(ch->ctx, &pins) < 0) return D2XX_IO_ERROR;
  *levels = pins;
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::get_device_info(D2xxHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                        char* description) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // Answered from the entry copied when the channel was opened, without any USB traffic.
  if (type != nullptr) *type = ch->entry.type;
  if (id != nullptr) *id = ch->entry.id;
  copy_text(serial, D2XX_SERIAL_SIZE, ch->entry.serial);
  copy_text(description, D2XX_DESCRIPTION_SIZE, ch->entry.description);
  return D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_baud_rate(D2xxHandle handle, uint32_t baud) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  return ftdi_set_baudrate(ch->ctx, static_cast<int>(baud)) < 0 ? D2XX_IO_ERROR : D2XX_OK;
}

// The two characters for software flow control are accepted but not used.
D2xxStatus LibFtdiD2xx::set_flow_control(D2xxHandle handle, uint16_t mode, uint8_t, uint8_t) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // The flow-control codes are the bridge's own request values.
  return ftdi_setflowctrl(ch->ctx, mode) < 0 ? D2XX_IO_ERROR : D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_data_characteristics(D2xxHandle handle, uint8_t word_length, uint8_t stop_bits,
                                                 uint8_t parity) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  // Any word length but 7 counts as 8 bits, and any stop value but 2 as one stop bit.
  const auto bits = word_length == 7 ? BITS_7 : BITS_8;
  const auto stop = stop_bits == 2 ? STOP_BIT_2 : STOP_BIT_1;
  // SPACE is the last of libftdi's parity values, so this check keeps the cast below within the
  // enumeration; 5 is refused with status 6.
  if (parity > SPACE) return 6;
  return ftdi_set_line_property(ch->ctx, bits, stop, static_cast<ftdi_parity_type>(parity)) < 0 ? D2XX_IO_ERROR
                                                                                                 : D2XX_OK;
}

D2xxStatus LibFtdiD2xx::set_rts(D2xxHandle handle) {
  Channel* ch = channel(handle);
  if (ch == nullptr) return D2XX_INVALID_HANDLE;
  return ftdi_setrts(ch->ctx, 1) < 0 ? D2XX_IO_ERROR : D2XX_OK;
}

}  // namespace tvx::wox::aux::d2xx
