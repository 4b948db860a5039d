#pragma once
// Follows one processor's firmware log ring from the host: reads the log
// context and the 64-byte messages over the device's memory read, turns each
// message back into text with the firmware build's lines table and appends
// the lines, each flushed at once, to a text file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/zt_status_code.h"
#include "fw_log/FwLogLayout.hpp"
#include "io/IZelIO.hpp"

namespace tvx::wox::runner {

class FwLogReadRequest {
 public:
  struct LineEntry {
    uint32_t file_index;
    uint32_t line_index;
    std::string format;
  };

  // `out_dir` empty means "fw_log/".
  FwLogReadRequest(std::shared_ptr<zeldevice::IZelIO> io, uint32_t proc_id, std::string info_dir, bool ddr,
                   std::string out_dir);

  // Runs until stop() or until `keep_going` (asked once per message or idle
  // round) says no.
  // ZT_SUCCESS after a stop; an error when the processor is unknown or the
  // output cannot be opened.
  zt_status_code execute(const std::function<bool()>& keep_going = {});
  void stop() { running_.store(false); }

  // Reads and decodes the message at `address` and counts it.
  std::string process_msg(uint32_t address);

  // The text of one message by the format text; undecodable texts give the
  // raw text with the four values in hex.
  static std::string decode(const std::string& format, const fw_log::FwLogMsg& msg);
  // The lines file and the commit file of a firmware build.
  static std::vector<LineEntry> read_lines(const std::string& path, bool& opened);
  static uint64_t read_commit(const std::string& path, bool& opened);

  // "mcp0_log" and the like; empty for an unknown id.
  static std::string output_name(uint32_t proc_id);
  static std::string lines_file(uint32_t proc_id);
  std::string output_path() const;

  uint32_t consumed() const { return ddr_ ? ddr_cnt_read_ : l2_cnt_read_; }

 private:
  bool read_ctx(fw_log::LogCtx& ctx);
  bool emit(int fd, uint32_t address);

  std::shared_ptr<zeldevice::IZelIO> io_;
  uint32_t proc_id_;
  uint64_t git_commit_file_ = 0;
  std::vector<LineEntry> lines_;
  uint32_t l2_cnt_read_ = 0;
  uint32_t ddr_cnt_read_ = 0;
  bool ddr_;
  std::string info_dir_;
  std::atomic<bool> running_{true};
  std::string out_dir_;
};

}  // namespace tvx::wox::runner
