/*
 * Reads a YAML knob file into a FirmwareKnobs value and applies that value to emulated chips.
 * read_knob_file checks the keys and ranges and throws with the path and the place, such as
 * "answers[0]". After that, apply() sets up a chip's firmware frame, apply_boot() its boot models,
 * and dma_delay_reads() hands the DMA count to the caller. In all three a count given under looks
 * takes precedence over the instant timing.
 */
#include "KnobFile.hpp"

#include <yaml-cpp/yaml.h>

#include <limits>
#include <map>
#include <set>

namespace tvx::wox::emulator {

namespace {

// Function-local tables: a utility's twin reads its knob file while static
// objects are built, perhaps before this unit's own.
const std::map<std::string, FrameKnob::Action>& actions() {
  static const std::map<std::string, FrameKnob::Action> table = {
    {"delay", FrameKnob::Action::delay},
    {"drop", FrameKnob::Action::drop},
    {"negative_status", FrameKnob::Action::negative_status},
    {"stray_id", FrameKnob::Action::stray_id},
    {"duplicate_id", FrameKnob::Action::duplicate_id},
};
  return table;
}

// Unknown keys are refused: a misspelt knob would otherwise do nothing unseen.
void only_keys(const YAML::Node& node, const std::set<std::string>& known, const std::string& where) {
  for (const auto& entry : node) {
    const auto key = entry.first.as<std::string>();
    if (known.count(key) == 0) throw std::runtime_error(where + ": unknown key \"" + key + "\"");
  }
}

// The limit itself is allowed. Callers pass the largest value their target type or rule takes, so
// their narrowing casts lose nothing. Text that is no number throws a YAML exception, which
// read_knob_file turns into a runtime_error.
uint64_t unsigned_value(const YAML::Node& node, uint64_t limit, const std::string& what) {
  const auto value = node.as<uint64_t>();
  if (value > limit) throw std::runtime_error(what + " above " + std::to_string(limit));
  return value;
}

// Function-local for the same reason as actions(): it may be needed before this unit's static
// objects are built.
const std::map<std::string, FirmwareKnobs::BootFailure::Kind>& boot_failures() {
  static const std::map<std::string, FirmwareKnobs::BootFailure::Kind> table = {
    {"boot_check", FirmwareKnobs::BootFailure::Kind::boot_check},
    {"version", FirmwareKnobs::BootFailure::Kind::version},
    {"mcp_silent", FirmwareKnobs::BootFailure::Kind::mcp_silent},
    {"mcp_error", FirmwareKnobs::BootFailure::Kind::mcp_error},
    {"vpu_image", FirmwareKnobs::BootFailure::Kind::vpu_image},
    {"nnp_image", FirmwareKnobs::BootFailure::Kind::nnp_image},
};
  return table;
}

// An absent key gives nullopt, which apply() and apply_boot() take as a match for every chip, so
// it must not be folded into index 0.
std::optional<uint32_t> chip_of(const YAML::Node& node, const std::string& where) {
  if (!node["chip"]) return std::nullopt;
  return static_cast<uint32_t>(unsigned_value(node["chip"], std::numeric_limits<uint32_t>::max(), where + ": chip"));
}

FirmwareKnobs::BootFailure read_boot_failure(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) throw std::runtime_error(where + ": not a mapping");
  only_keys(node, {"fail", "value", "chip"}, where);
  if (!node["fail"]) throw std::runtime_error(where + ": needs fail");
  const auto kind = boot_failures().find(node["fail"].as<std::string>());
  if (kind == boot_failures().end()) throw std::runtime_error(where + ": unknown failure");
  FirmwareKnobs::BootFailure failure;
  failure.kind = kind->second;
  failure.chip = chip_of(node, where);
  using Kind = FirmwareKnobs::BootFailure::Kind;
  // apply_boot() uses the value for these two kinds only. With another kind a value is still
  // range-checked but has no effect.
  const bool valued = failure.kind == Kind::version || failure.kind == Kind::mcp_error;
  if (valued && !node["value"]) throw std::runtime_error(where + ": " + kind->first + " needs value");
  if (node["value"]) {
    // apply_boot() narrows the error byte to uint8_t, so 0x100 is refused here; it would otherwise
    // turn into 0.
    const uint64_t limit = failure.kind == Kind::mcp_error ? 0xFF : std::numeric_limits<uint32_t>::max();
    failure.value = static_cast<uint32_t>(unsigned_value(node["value"], limit, where + ": value"));
  }
  return failure;
}

FirmwareKnobs::Answer read_answer(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) throw std::runtime_error(where + ": not a mapping");
  only_keys(node, {"type", "occurrence", "action", "delay_us", "value", "chip"}, where);
  if (!node["type"] || !node["action"]) throw std::runtime_error(where + ": needs type and action");
  FirmwareKnobs::Answer answer;
  answer.type = static_cast<uint16_t>(unsigned_value(node["type"], 0xFFFF, where + ": type"));
  if (node["occurrence"])
    answer.occurrence = static_cast<uint32_t>(
        unsigned_value(node["occurrence"], std::numeric_limits<uint32_t>::max(), where + ": occurrence"));
  answer.chip = chip_of(node, where);
  const auto action = actions().find(node["action"].as<std::string>());
  if (action == actions().end()) throw std::runtime_error(where + ": unknown action");
  answer.knob.action = action->second;
  // Optional for every action, negative_status and stray_id included; without it the knob keeps
  // the default of FrameKnob.
  if (node["value"])
    answer.knob.value = static_cast<uint32_t>(
        unsigned_value(node["value"], std::numeric_limits<uint32_t>::max(), where + ": value"));
  if (answer.knob.action == FrameKnob::Action::delay) {
    // A delay of 0 holds the answer for a release that nothing in the daemon makes.
    if (!node["delay_us"]) throw std::runtime_error(where + ": delay needs delay_us");
    // The limit is one hour in microseconds. 3600000000 is beyond a 32-bit int, hence the ULL on
    // the first factor.
    const auto us = unsigned_value(node["delay_us"], 3600ULL * 1000 * 1000, where + ": delay_us");
    if (us == 0) throw std::runtime_error(where + ": delay_us must be above 0");
    answer.knob.delay = std::chrono::microseconds(us);
  }
  return answer;
}

FirmwareKnobs::Looks read_looks(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) throw std::runtime_error(where + ": not a mapping");
  only_keys(node, {"answers", "copies", "dma", "pll", "ddr", "mcp_reply"}, where);
  constexpr uint64_t kMostLooks = 10'000'000;
  // Keeps an absent key apart from a written 0: nullopt leaves the kind to the timing, while 0
  // asks for no unfinished looks even when the timing is chip.
  const auto looks = [&](const char* key) -> std::optional<uint32_t> {
    if (!node[key]) return std::nullopt;
    return static_cast<uint32_t>(unsigned_value(node[key], kMostLooks, where + ": " + key));
  };
  FirmwareKnobs::Looks out;
  out.answers = looks("answers");
  out.copies = looks("copies");
  out.dma = looks("dma");
  out.pll = looks("pll");
  out.ddr = looks("ddr");
  out.mcp_reply = looks("mcp_reply");
  return out;
}

}  // namespace

void FirmwareKnobs::apply(FirmwareFrame& frame, std::optional<uint32_t> chip, ModelFirmware* models) const {
  if (instant) frame.set_timing(AnswerTiming::instant());
  // Comes after the instant timing so that it replaces it: with instant and answers: 1000, the
  // frame ends up with the 1000 looks.
  if (looks.answers) {
    // A host that keeps looking waits out every look: each look puts the
    // answer off by this long again, far beyond what a look takes (a look
    // takes microseconds, tens under a sanitizer). A host that waits for the
    // interrupt instead gets the answer that long after its last look, well
    // inside any time-out.
    constexpr std::chrono::microseconds kQuietAfterLook{2000};
    AnswerTiming timing;
    timing.polls = *looks.answers;
    timing.time = kQuietAfterLook;
    timing.polls_bind = true;
    // Zero looks need the instant timing itself, as the struct built above would still carry the 2
    // ms wait.
    frame.set_timing(*looks.answers == 0 ? AnswerTiming::instant() : timing);
  }
  if (firmware_running) frame.set_firmware_running(*firmware_running);
  // Set unconditionally, as absent and false mean the same here; firmware_running has three states
  // and is passed on only when given.
  frame.set_fifo_full(fifo_full);
  for (const auto& answer : answers) {
    // An answer bound to a chip is also skipped when the caller names no chip: "chip: 1" acts for
    // index 1, not for index 0 and not for nullopt.
    if (answer.chip && (!chip || *answer.chip != *chip)) continue;
    const bool unload = answer.type == fw::MODEL_UNLOAD || answer.type == fw::LLM_MODEL_UNLOAD;
    // Takes a model table from the caller. Without one, or with an occurrence such as 2, the
    // refusal is an ordinary frame knob. The continue below keeps it from being registered in both
    // places.
    if (models && unload && answer.occurrence == 0 && answer.knob.action == FrameKnob::Action::negative_status) {
      models->set_unload_status(answer.knob.value);
      continue;
    }
    // Knobs go in by file order, which decides between two that match the same request.
    frame.add_knob(answer.type, answer.occurrence, answer.knob);
  }
}

void FirmwareKnobs::apply_boot(Zel2Chip& target, FirmwareBoot& boot_model, std::optional<uint32_t> chip) const {
  if (instant) {
    target.car().set_lock_polls(0);
    target.ddr().set_completion_polls(0);
    target.tse().set_copy_polls(0);
  }
  // The single counts follow the instant block so that they win over it. With instant and pll:
  // 1000, the lock count is set to 0 and then to 1000, while DDR and copies stay at 0.
  if (looks.pll) target.car().set_lock_polls(*looks.pll);
  if (looks.ddr) target.ddr().set_completion_polls(*looks.ddr);
  if (looks.copies) target.tse().set_copy_polls(*looks.copies);
  // The instant timing does not touch this count; only a value under looks sets it.
  if (looks.mcp_reply) target.mcp_boot().set_reply_looks(*looks.mcp_reply);
  for (const auto& failure : boot) {
    // The same choice of chip as in apply(). The loop does not stop at a match, so one chip can
    // get several kinds of failure.
    if (failure.chip && (!chip || *failure.chip != *chip)) continue;
    switch (failure.kind) {
      case BootFailure::Kind::boot_check:
        target.set_boot_status(0);
        break;
      case BootFailure::Kind::version:
        target.set_firmware_version(failure.value);
        break;
      case BootFailure::Kind::mcp_silent:
        target.mcp_boot().set_silent(true);
        break;
      case BootFailure::Kind::mcp_error:
        target.mcp_boot().set_error(static_cast<uint8_t>(failure.value));
        break;
      case BootFailure::Kind::vpu_image:
        boot_model.corrupt_next_image(FirmwareRegion::vpu);
        break;
      case BootFailure::Kind::nnp_image:
        boot_model.corrupt_next_image(FirmwareRegion::nnp_staging);
        break;
    }
  }
}

std::optional<uint32_t> FirmwareKnobs::dma_delay_reads() const {
  // Tested before instant, in line with apply_boot(): dma: 1000 with instant gives 1000. With
  // neither, nullopt tells the caller to leave the channels as they are.
  if (looks.dma) return looks.dma;
  if (instant) return 0;
  return std::nullopt;
}

FirmwareKnobs FirmwareKnobs::with_looks_of(const FirmwareKnobs& more) const {
  FirmwareKnobs merged = *this;
  // Counts win over instant wherever they are applied, so filling any in here would slow down
  // knobs that asked for instant timing.
  if (instant) return merged;
  const auto fill = [](std::optional<uint32_t>& own, const std::optional<uint32_t>& other) {
    // Tests for presence, not for value: an own count of 0 stays 0 even if the other side says
    // 1000.
    if (!own) own = other;
  };
  fill(merged.looks.answers, more.looks.answers);
  fill(merged.looks.copies, more.looks.copies);
  fill(merged.looks.dma, more.looks.dma);
  fill(merged.looks.pll, more.looks.pll);
  fill(merged.looks.ddr, more.looks.ddr);
  fill(merged.looks.mcp_reply, more.looks.mcp_reply);
  return merged;
}

FirmwareKnobs read_knob_file(const std::filesystem::path& path) {
  const std::string where = "knob file " + path.string();
  try {
    const YAML::Node root = YAML::LoadFile(path.string());
    FirmwareKnobs knobs;
    // An empty file loads as a null node and gives the default knobs, with chip timing and no
    // failures.
    if (root.IsNull()) return knobs;
    if (!root.IsMap()) throw std::runtime_error(where + ": not a mapping");
    only_keys(root, {"timing", "looks", "firmware_running", "fifo_full", "answers", "boot"}, where);
    if (root["timing"]) {
      const auto timing = root["timing"].as<std::string>();
      if (timing != "chip" && timing != "instant") {
        throw std::runtime_error(where + ": timing \"" + timing + "\" is neither chip nor instant");
      }
      knobs.instant = timing == "instant";
    }
    if (root["looks"]) knobs.looks = read_looks(root["looks"], where + ": looks");
    if (root["firmware_running"]) knobs.firmware_running = root["firmware_running"].as<bool>();
    if (root["fifo_full"]) knobs.fifo_full = root["fifo_full"].as<bool>();
    // A missing key gives an undefined node, which tests false, so the list stays empty. A key
    // that is present must hold a sequence.
    if (const auto answers = root["answers"]) {
      if (!answers.IsSequence()) throw std::runtime_error(where + ": answers is not a list");
      for (size_t i = 0; i < answers.size(); ++i)
        knobs.answers.push_back(read_answer(answers[i], where + ": answers[" + std::to_string(i) + "]"));
    }
    // Entries are counted from 0 in messages: an error in the second one is reported at boot[1].
    if (const auto boot = root["boot"]) {
      if (!boot.IsSequence()) throw std::runtime_error(where + ": boot is not a list");
      for (size_t i = 0; i < boot.size(); ++i)
        knobs.boot.push_back(read_boot_failure(boot[i], where + ": boot[" + std::to_string(i) + "]"));
    }
    return knobs;
  } catch (const YAML::Exception& e) {
    // Reached for an unreadable file, bad syntax or a failed conversion. The runtime_errors thrown
    // above are not YAML exceptions and pass by with the path already in their text.
    throw std::runtime_error(where + ": " + e.what());
  }
}

}  // namespace tvx::wox::emulator
