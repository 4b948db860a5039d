/*
 * Answers the bridge layer's calls from state in memory. add_bridge makes the interfaces,
 * create_device_info_list fixes how many of them the listing calls show, and open_ex hands out an
 * interface's address as its handle. In MPSSE mode write feeds the engine and queues its answers
 * for read; in the two bit-bang modes it sets the pins instead. Calls that take a handle return
 * status 1 unless it belongs to an open interface.
 */
#include "EmulatedFtdi.hpp"

#include <algorithm>
#include <cstring>

namespace tvx::wox::emulator {

namespace d2 = aux::d2xx;

namespace {

// The bridge's own codes, kept apart from the layer under test.
constexpr uint32_t TYPE_FT2232C = 4;
constexpr uint32_t TYPE_FT2232H = 6;
constexpr uint32_t TYPE_FT4232H = 7;
constexpr uint32_t OPEN_BY_DESCRIPTION = 2;
constexpr uint32_t OPEN_BY_LOCATION = 4;
constexpr uint8_t MODE_MPSSE = 2;
constexpr uint8_t MODE_ASYNC_BITBANG = 1;
constexpr uint8_t MODE_SYNC_BITBANG = 4;

// Cuts the text to size - 1 characters so the terminator fits; size must be at least 1. A null
// target is skipped, which lets callers leave out fields they don't want.
void copy_text(char* out, size_t size, const std::string& text) {
  if (out == nullptr) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

std::vector<uint8_t> EmulatedFtdi::Interface::written() const {
  std::vector<uint8_t> all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

EmulatedFtdi::EmulatedFtdi() = default;
EmulatedFtdi::~EmulatedFtdi() = default;

size_t EmulatedFtdi::add_bridge(BridgeKind kind, const std::string& product, BridgeKnobs knobs) {
  // The knobs get their own allocation so that the pointers kept by the interfaces stay valid as
  // more bridges are added. Changes made later through knobs() take effect on the next call,
  // except location_zero, which is used only while the bridge is being added.
  knobs_.push_back(std::make_unique<BridgeKnobs>(knobs));
  const size_t bridge = knobs_.size();
  const size_t first = interfaces_.size();
  const int count = kind == BridgeKind::ft4232h ? 4 : 2;
  const uint32_t type = kind == BridgeKind::ft4232h ? TYPE_FT4232H
                        : kind == BridgeKind::ft2232h ? TYPE_FT2232H
                                                      : TYPE_FT2232C;
  for (int i = 0; i < count; ++i) {
    auto itf = std::make_unique<Interface>();
    itf->description = product + " " + static_cast<char>('A' + i);
    itf->type = type;
    // The bridge number counts from 1 because its knobs are already stored: the third interface of
    // the second bridge gets 0x2000 + 0x10 + 2 + 1 = 0x2013.
    itf->location_id = knobs.location_zero ? 0 : static_cast<uint32_t>(0x1000 * bridge + 0x10 + i + 1);
    itf->knobs = knobs_.back().get();
    itf->engine = std::make_unique<MpsseEngine>(kind != BridgeKind::ft2232c);
    // The engine is given the address of the chain, which add_tap fills later. The interface lives
    // on the heap, so that address holds when interfaces_ grows.
    itf->engine->attach(&itf->chain);
    interfaces_.push_back(std::move(itf));
  }
  return first;
}

JtagTap& EmulatedFtdi::add_tap(size_t index, std::unique_ptr<JtagTap> tap) {
  Interface& itf = interface(index);
  itf.chain.push_back(std::move(tap));
  return *itf.chain.back();
}

// Works on a closed interface too, but open_ex empties the queue, so stale bytes meant for a
// session must be injected after the open.
void EmulatedFtdi::inject(size_t index, const std::vector<uint8_t>& bytes) {
  Interface& itf = interface(index);
  itf.answers.insert(itf.answers.end(), bytes.begin(), bytes.end());
}

EmulatedFtdi::Interface* EmulatedFtdi::open_interface(d2::D2xxHandle handle) const {
  for (const auto& itf : interfaces_) {
    // The handle is compared and not dereferenced, so an unknown or closed one simply finds
    // nothing.
    if (itf.get() == handle && itf->open) return itf.get();
  }
  return nullptr;
}

d2::D2xxStatus EmulatedFtdi::set_vid_pid(uint32_t, uint32_t) { return 0; }

d2::D2xxStatus EmulatedFtdi::create_device_info_list(uint32_t* count) {
  ++list_calls_;
  // Interfaces added after this call stay out of the listing calls until it is made again, though
  // open_ex already finds them.
  listed_ = interfaces_.size();
  *count = static_cast<uint32_t>(listed_);
  return 0;
}

d2::D2xxStatus EmulatedFtdi::get_device_info_list(d2::D2xxNode* nodes, uint32_t* count) {
  // On entry count is the room in nodes; on return it is the number filled in.
  const size_t n = std::min<size_t>(*count, listed_);
  for (size_t i = 0; i < n; ++i) {
    std::memset(&nodes[i], 0, sizeof nodes[i]);
    get_device_info_detail(static_cast<uint32_t>(i), &nodes[i].flags, &nodes[i].type, &nodes[i].id,
                           &nodes[i].location_id, nodes[i].serial, nodes[i].description, &nodes[i].handle);
  }
  *count = static_cast<uint32_t>(n);
  return 0;
}

d2::D2xxStatus EmulatedFtdi::get_device_info_detail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                                    uint32_t* location_id, char* serial, char* description,
                                                    d2::D2xxHandle* handle) {
  if (index >= listed_) return 2;
  const Interface& itf = *interfaces_[index];
  if (flags != nullptr) *flags = itf.open ? 1 : 0;
  if (type != nullptr) *type = itf.type;
  if (id != nullptr) *id = 0x04036011;
  if (location_id != nullptr) *location_id = itf.location_id;
  copy_text(serial, 16, "EMU" + std::to_string(index));
  copy_text(description, 64, itf.description);
  if (handle != nullptr) *handle = itf.open ? interfaces_[index].get() : nullptr;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::open_ex(const void* arg, uint32_t how, d2::D2xxHandle* handle) {
  *handle = nullptr;
  for (auto& itf : interfaces_) {
    // The argument's meaning depends on how: a location id carried in the pointer value itself, or
    // a pointer to a description string. Any other way of opening matches nothing and ends in
    // status 2.
    const bool match = how == OPEN_BY_LOCATION
                           ? itf->location_id == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
                           : how == OPEN_BY_DESCRIPTION && itf->description == static_cast<const char*>(arg);
    if (!match) continue;
    // The first match decides. If several interfaces share location id 0 and the first is already
    // open, the call fails without trying the next.
    if (itf->knobs->failing_open || itf->open) return 3;
    itf->open = true;
    // A new session starts with no mode, no pending answers and a reset engine. The pins, latency,
    // output mask and recorded writes carry over from the previous one.
    itf->bit_mode = 0;
    itf->garbage_sent = false;
    itf->answers.clear();
    itf->engine->reset();
    *handle = itf.get();
    return 0;
  }
  return 2;
}

d2::D2xxStatus EmulatedFtdi::close(d2::D2xxHandle handle) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  itf->open = false;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::reset_device(d2::D2xxHandle handle) {
  // Checks the handle only; queue, mode and engine stay as they are.
  return open_interface(handle) == nullptr ? 1 : 0;
}

d2::D2xxStatus EmulatedFtdi::get_queue_status(d2::D2xxHandle handle, uint32_t* count) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  *count = static_cast<uint32_t>(itf->answers.size());
  return 0;
}

d2::D2xxStatus EmulatedFtdi::read(d2::D2xxHandle handle, void* buffer, uint32_t count, uint32_t* done) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  // Hands over what is queued and returns at once, even with fewer bytes than asked or none. The
  // time-outs from set_timeouts are stored but not waited for.
  const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(itf->answers.size()));
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = itf->answers.front();
    itf->answers.pop_front();
  }
  // Empty polls are left out of the counts.
  if (n > 0) {
    ++itf->read_calls;
    itf->read_bytes += n;
  }
  *done = n;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::write(d2::D2xxHandle handle, const void* buffer, uint32_t count, uint32_t* done) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  uint32_t n = count;
  // A short write still returns status 0: with a limit of 4, a 10-byte write reports 4 in done,
  // and the caller must send the rest. A negative limit means none.
  if (itf->knobs->write_limit >= 0) n = std::min<uint32_t>(n, static_cast<uint32_t>(itf->knobs->write_limit));
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Recorded in every mode and cut to the accepted bytes, so a limit of 0 leaves an empty entry.
  itf->writes.emplace_back(in, in + n);
  if (itf->bit_mode == MODE_MPSSE) {
    std::deque<uint8_t> answers;
    itf->engine->feed(in, n, answers);
    // The stale bytes go out once per open, ahead of the first write that yields an answer;
    // setting the mode again does not bring them back.
    if (!answers.empty() && !itf->garbage_sent) {
      itf->garbage_sent = true;
      answers.insert(answers.begin(), itf->knobs->garbage.begin(), itf->knobs->garbage.end());
    }
    // A silent bridge still runs the commands, so the chain sees them; only the answers are
    // dropped.
    if (!itf->knobs->silent) itf->answers.insert(itf->answers.end(), answers.begin(), answers.end());
  } else if ((itf->bit_mode == MODE_ASYNC_BITBANG || itf->bit_mode == MODE_SYNC_BITBANG) && n > 0) {
    // Each byte drives the output lines in turn; the lines keep the last.
    itf->pins = static_cast<uint8_t>((itf->pins & ~itf->output_mask) | (in[n - 1] & itf->output_mask));
  }
  *done = n;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::set_usb_parameters(d2::D2xxHandle handle, uint32_t, uint32_t) {
  return open_interface(handle) == nullptr ? 1 : 0;
}

d2::D2xxStatus EmulatedFtdi::set_chars(d2::D2xxHandle handle, uint8_t, uint8_t, uint8_t, uint8_t) {
  return open_interface(handle) == nullptr ? 1 : 0;
}

d2::D2xxStatus EmulatedFtdi::set_timeouts(d2::D2xxHandle handle, uint32_t read_ms, uint32_t write_ms) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  // Kept for tests to inspect; no call here waits on them.
  itf->read_timeout = read_ms;
  itf->write_timeout = write_ms;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::set_latency_timer(d2::D2xxHandle handle, uint8_t ms) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  itf->latency = ms;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::get_latency_timer(d2::D2xxHandle handle, uint8_t* ms) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  *ms = itf->latency;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::set_bit_mode(d2::D2xxHandle handle, uint8_t mask, uint8_t mode) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  itf->bit_mode = mode;
  itf->output_mask = mask;
  // Mode 0 resets the engine but leaves answers already queued readable.
  if (mode == 0) itf->engine->reset();
  return 0;
}

d2::D2xxStatus EmulatedFtdi::get_bit_mode(d2::D2xxHandle handle, uint8_t* levels) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  if (itf->knobs->failing_pin_read) return 4;  // an I/O error
  // The lines' levels: the engine's low byte under MPSSE, else what the
  // lines were last driven to (they hold it across opens).
  *levels = itf->bit_mode == MODE_MPSSE ? itf->engine->low_value() : itf->pins;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::get_device_info(d2::D2xxHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                             char* description) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  if (type != nullptr) *type = itf->type;
  if (id != nullptr) *id = 0x04036011;
  copy_text(serial, 16, "EMU");
  copy_text(description, 64, itf->description);
  return 0;
}

d2::D2xxStatus EmulatedFtdi::set_baud_rate(d2::D2xxHandle handle, uint32_t baud) {
  Interface* itf = open_interface(handle);
  if (itf == nullptr) return 1;
  itf->baud = baud;
  return 0;
}

d2::D2xxStatus EmulatedFtdi::set_flow_control(d2::D2xxHandle handle, uint16_t, uint8_t, uint8_t) {
  // Flow control, like the data format and RTS below, has no effect beyond the handle check.
  return open_interface(handle) == nullptr ? 1 : 0;
}

d2::D2xxStatus EmulatedFtdi::set_data_characteristics(d2::D2xxHandle handle, uint8_t, uint8_t, uint8_t) {
  return open_interface(handle) == nullptr ? 1 : 0;
}

d2::D2xxStatus EmulatedFtdi::set_rts(d2::D2xxHandle handle) { return open_interface(handle) == nullptr ? 1 : 0; }

}  // namespace tvx::wox::emulator
