// The Zel-2 parser over fixture model files, from a payload and from a mapped
// file, and the parser factory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "ModelFileIo.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelParserFactory.hpp"
#include "model/Zel2ModelParser.hpp"

namespace {

using namespace tvx::wox::proxy::model;
using tvx::wox::utils::MemoryMappedFile;
namespace mf = zel::testing::model_files;

// The position in this list is the section id. The same index picks `fixture.sections[id]` and the
// parsed bin in the loops below, so reordering it breaks the name checks and mislabels the traces.
const std::vector<std::string> kSectionNames{"CmdStreamBin", "NnpKernelBin", "WeightsBin",  "ParamsBin",
                                             "VpuParamsBin", "VpuKernelBin", "McpKernelBin"};

// Sections keep their ids in name order, all tagged as CNN sections.
void expect_section_identity(IModelBin& bin, size_t id) {
  EXPECT_EQ(bin.get_name(), kSectionNames[id]);
  EXPECT_EQ(bin.get_id(), id);
  EXPECT_EQ(bin.get_tag(), 100u);
}

std::shared_ptr<std::vector<uint8_t>> payload_of(const mf::Zel2Model& model) {
  return std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(model));
}

// The caller keeps no handle on the buffer, so only the returned record can keep it alive. Tests
// that compare addresses or watch the buffer's lifetime build the payload themselves.
std::optional<std::shared_ptr<IModel>> parse_payload(const mf::Zel2Model& model) {
  return Zel2ModelParser("Zel2ModelParser").parse_model(payload_of(model));
}

// gtest builds a new fixture object for each test, so the file counter starts at 0 every time.
// `map` and `streamed` share that counter.
class Zel2ModelParserTest : public ::testing::Test {
 protected:
  // Writes the bytes to a file and maps the whole of it read-only.
  std::shared_ptr<MemoryMappedFile> map(const std::vector<uint8_t>& bytes) {
    // The counter gives every file its own name: `model0.ztm`, then `model1.ztm`. Reusing a name
    // would rewrite a file that an earlier shared mapping may still be showing.
    const auto path = dir_ / ("model" + std::to_string(files_++) + ".ztm");
    mf::write_model_file(path, bytes);
    return MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  }

  // Writes the bytes to a file and starts a copy of it that nothing has read yet.
  std::shared_ptr<tvx::wox::utils::StreamedFileCopy> streamed(const std::vector<uint8_t>& bytes) {
    const auto path = dir_ / ("model" + std::to_string(files_++) + ".ztm");
    mf::write_model_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open comes back as a null copy, which callers must assert on before parsing.
    if (fd < 0) return nullptr;
    // The descriptor is closed as soon as `create` returns, before anyone has waited for the
    // bytes, so these tests rely on the copy not needing the caller's descriptor afterwards.
    auto copy = tvx::wox::utils::StreamedFileCopy::create(fd, static_cast<int64_t>(bytes.size()));
    ::close(fd);
    return copy;
  }

  zel::testing::LogCapture log_;
  zel::testing::TempDir dir_;
  int files_ = 0;
};

// The sections are views: the last of them to go lets the payload go.
TEST_F(Zel2ModelParserTest, PayloadSectionsKeepThePayloadAlive) {
  const auto fixture = mf::classification_model();
  auto payload = payload_of(fixture);
  const std::weak_ptr<std::vector<uint8_t>> watch = payload;
  // The move hands over the test's only strong reference. A copy left in `payload` would keep the
  // buffer alive and make the last check fail.
  auto parsed = Zel2ModelParser("Zel2ModelParser").parse_model(std::move(payload));
  ASSERT_TRUE(parsed && *parsed);
  const auto bins = (*parsed)->get_model_bins();
  // Dropping the record leaves `bins` as the test's only remaining path to the buffer, so the next
  // check is about the sections alone.
  parsed.reset();
  ASSERT_FALSE(watch.expired());
  const auto weights = (*bins)[2]->get_bin_meta();
  ASSERT_GT(weights->size, 0u);
  EXPECT_EQ(std::vector<uint8_t>(weights->data, weights->data + weights->size), *fixture.sections[2]);
  // `weights` is still in scope here, so the expiry also shows that a section's meta does not own
  // the payload. Its `data` must not be read after this line.
  bins->clear();
  EXPECT_TRUE(watch.expired());
}

TEST_F(Zel2ModelParserTest, ClassificationModelFromThePayload) {
  const auto fixture = mf::classification_model();
  const auto payload = payload_of(fixture);
  const auto parsed = Zel2ModelParser("Zel2ModelParser").parse_model(payload);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(*parsed);
  IModel& model = **parsed;

  EXPECT_EQ(model.get_instance_name(), "Model");
  EXPECT_EQ(model.get_crc32(), 0x1234abcdu);
  const auto version = model.get_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 2);
  EXPECT_EQ(version->minor, 1);
  EXPECT_EQ(version->patch, 0);
  EXPECT_EQ(version->patch_minor, 0);
  EXPECT_TRUE(log_.contains("current model version: 2.1.0.0"));
  EXPECT_EQ(model.get_model_type(), 1u);
  EXPECT_EQ(model.get_device_type(), 1u);
  EXPECT_EQ(model.get_num_ip(), 1u);
  EXPECT_EQ(model.get_num_op(), 1u);
  EXPECT_EQ(model.get_ip_size(), 224u * 224u * 3u);
  EXPECT_EQ(model.get_op_size(), 1000u);
  EXPECT_EQ(*model.get_ip_offset_size_pair_vec(), (OffsetSizePairs{{0, 224 * 224 * 3}}));
  // The output starts where the input ends: 224 * 224 * 3 = 150528, so the pair is {150528, 1000}.
  EXPECT_EQ(*model.get_op_offset_size_pair_vec(), (OffsetSizePairs{{224 * 224 * 3, 1000}}));
  EXPECT_EQ(model.get_scratch_size(), 4096u);
  EXPECT_EQ(model.get_name(), "unknown");
  EXPECT_EQ(model.get_cycles(), 0u);
  EXPECT_EQ(model.get_ips(), 0.0f);
  // cmd_stream_section(64, 7, 2, 0x01020304).
  EXPECT_EQ(model.get_last_sg_cmdid(), 7u);
  EXPECT_EQ(model.get_last_sg_qid(), 2u);
  EXPECT_EQ(model.get_last_sg_pktid(), 0x01020304u);
  // This compares the pointers, not the bytes: the record must hand back the very buffer it was
  // given.
  EXPECT_EQ(model.get_model_stream(), payload);

  const auto bins = model.get_model_bins();
  // Asserted rather than expected, because the loop uses the bin count to index `kSectionNames`
  // and the fixture's sections.
  ASSERT_EQ(bins->size(), 7u);
  for (size_t id = 0; id < bins->size(); ++id) {
    SCOPED_TRACE(kSectionNames[id]);
    auto& bin = *(*bins)[id];
    expect_section_identity(bin, id);
    const auto meta = bin.get_bin_meta();
    EXPECT_EQ(meta->kind, kBinKindHost);
    // A view into the payload, not a copy of it.
    EXPECT_FALSE(bin.get_data());
    ASSERT_EQ(meta->size, fixture.sections[id]->size());
    if (meta->size > 0) {
      // Both ends are checked against the payload, so a view that starts inside it but runs past
      // its end fails too. Empty sections are left out, since nothing is required of their
      // pointer.
      EXPECT_TRUE(meta->data >= payload->data() && meta->data + meta->size <= payload->data() + payload->size());
      EXPECT_EQ(std::vector<uint8_t>(meta->data, meta->data + meta->size), *fixture.sections[id]);
    }
  }
}

// Layer layouts: which entries count as inputs and outputs, the pair order
// and the model name.
TEST_F(Zel2ModelParserTest, LayerLayoutTable) {
  // Each case edits a fresh classification model and states the whole expected layout, including
  // the parts its edit should leave alone.
  struct Case {
    std::string name;
    std::function<void(mf::Zel2Model&)> edit;
    uint64_t ip_size;
    uint64_t op_size;
    OffsetSizePairs ip_pairs;
    OffsetSizePairs op_pairs;
    std::string model_name;
    uint64_t scratch;
  };
  const uint32_t in = 224 * 224 * 3;
  // A second input like the first, placed behind the output.
  auto two_inputs = [in](int32_t first_qmode, int32_t second_qmode) {
    // The inner lambda captures by value because it runs in the loop at the end of the test, long
    // after the two qmode parameters are gone.
    return [=](mf::Zel2Model& m) {
      m.inputs[0].qmode = first_qmode;
      // The copy takes over the first input's qmode, so it is given its own below. It also needs
      // its own blob id to count as a separate layer.
      mf::Zel2Input second = m.inputs[0];
      second.blob_id = 5;
      // The output covers 150528 up to 151528, so the second input starts at 151528 and the ranges
      // do not overlap. The expected input size becomes 2 * 150528 = 301056.
      second.io_order = static_cast<int32_t>(in) + 1000;
      second.qmode = second_qmode;
      m.inputs.push_back(second);
    };
  };
  const std::vector<Case> cases{
      {"pairs sorted by offset, then size, as unsigned numbers",
       [](mf::Zel2Model& m) {
         // The first number of a row selects inputs (0) or outputs (1), followed by offset and
         // size. The four input rows add 5 + 7 + 3 + 2 = 17 bytes. Offset -4 reads as 0xfffffffc
         // and so sorts last; with size 2 it ends at 0xfffffffe, still below 4 GiB, so it is
         // accepted.
         m.extra_layers = {{0, 100, 5}, {0, 50, 7}, {0, 100, 3}, {0, -4, 2}, {1, 10, 4}};
       },
       in + 5 + 7 + 3 + 2, 1000 + 4,
       OffsetSizePairs{{0, in}, {50, 7}, {100, 3}, {100, 5}, {0xfffffffcu, 2}},
       OffsetSizePairs{{10, 4}, {in, 1000}}, "unknown", 4096},
      {"a layer listed as input and output counts as input only",
       [](mf::Zel2Model& m) {
         // This output names blob 0, which already serves as the input, and brings no layer entry
         // of its own. The output pairs and size stay as they were, yet the output count checked
         // in the loop rises to 2.
         mf::Zel2Output both;
         both.blob_id = 0;
         both.has_layer_entry = false;
         m.outputs.push_back(both);
       },
       in, 1000, OffsetSizePairs{{0, in}}, OffsetSizePairs{{in, 1000}}, "unknown", 4096},
      {"no input layers",
       [](mf::Zel2Model& m) { m.inputs.clear(); },
       0, 1000, OffsetSizePairs{}, OffsetSizePairs{{in, 1000}}, "unknown", 4096},
      {"qmode 13 on the last input names the model", two_inputs(0, 13),
       2 * uint64_t{in}, 1000, OffsetSizePairs{{0, in}, {in + 1000, in}}, OffsetSizePairs{{in, 1000}}, "VIT_577",
       4096},
      {"qmode 13 on an earlier input only does not", two_inputs(13, 0),
       2 * uint64_t{in}, 1000, OffsetSizePairs{{0, in}, {in + 1000, in}}, OffsetSizePairs{{in, 1000}}, "unknown",
       4096},
      {"scratch size 0 when the header leaves it out",
       [](mf::Zel2Model& m) { m.scratch_size = 0; },
       in, 1000, OffsetSizePairs{{0, in}}, OffsetSizePairs{{in, 1000}}, "unknown", 0},
      {"missing layer lists read as empty",
       [](mf::Zel2Model& m) { m.with_layers = false; },
       0, 0, OffsetSizePairs{}, OffsetSizePairs{}, "unknown", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that edits do not add up from one row to the next.
    auto fixture = mf::classification_model();
    c.edit(fixture);
    const auto parsed = parse_payload(fixture);
    ASSERT_TRUE(parsed && *parsed);
    auto& model = **parsed;
    EXPECT_EQ(model.get_ip_size(), c.ip_size);
    EXPECT_EQ(model.get_op_size(), c.op_size);
    EXPECT_EQ(*model.get_ip_offset_size_pair_vec(), c.ip_pairs);
    EXPECT_EQ(*model.get_op_offset_size_pair_vec(), c.op_pairs);
    EXPECT_EQ(model.get_name(), c.model_name);
    EXPECT_EQ(model.get_scratch_size(), c.scratch);
    // The counts are compared with the fixture's lists, not with the pair vectors. With the layer
    // lists left out, the sizes are 0 and the pairs empty, but one input and one output are still
    // reported.
    EXPECT_EQ(model.get_num_ip(), fixture.inputs.size());
    EXPECT_EQ(model.get_num_op(), fixture.outputs.size());
  }
}

// The counts are the header's own words, not the lengths of its lists.
TEST_F(Zel2ModelParserTest, InputAndOutputCountsComeFromMeta) {
  auto fixture = mf::classification_model();
  // The fixture still lists one input and one output. The count of 0 outputs stands next to an
  // output size of 1000, so neither count can be used as the length of a pair vector.
  fixture.num_inputs = 3;
  fixture.num_outputs = 0;
  const auto parsed = parse_payload(fixture);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->get_num_ip(), 3u);
  EXPECT_EQ((*parsed)->get_num_op(), 0u);
  EXPECT_EQ((*parsed)->get_op_size(), 1000u);
}

TEST_F(Zel2ModelParserTest, MappedFileSectionsPointIntoTheMappingAndCopyNothing) {
  auto fixture = mf::classification_model();
  // An empty section stays empty (size 0 would otherwise stand for the whole file).
  fixture.sections[mf::kMcpKernelBin] = std::vector<uint8_t>{};
  auto file = map(mf::build_zel2_model(fixture));
  ASSERT_TRUE(file);
  const uint8_t* begin = file->data();
  const uint8_t* end = begin + file->size();

  const auto parsed = Zel2ModelParser("Zel2ModelParser").parse_mapped_model(file);
  ASSERT_TRUE(parsed && *parsed);
  auto& model = **parsed;
  // The stream is an empty vector rather than a null pointer, so it can be dereferenced for mapped
  // models too.
  EXPECT_TRUE(model.get_model_stream()->empty());
  EXPECT_EQ(model.get_crc32(), 0x1234abcdu);
  EXPECT_EQ(model.get_last_sg_pktid(), 0x01020304u);

  const auto bins = model.get_model_bins();
  ASSERT_EQ(bins->size(), 7u);
  for (size_t id = 0; id < bins->size(); ++id) {
    SCOPED_TRACE(kSectionNames[id]);
    auto& bin = *(*bins)[id];
    expect_section_identity(bin, id);
    const auto meta = bin.get_bin_meta();
    const auto& expected = *fixture.sections[id];
    ASSERT_EQ(meta->size, expected.size());
    // For an empty section only identity and size are fixed; its kind, handle and pointer are left
    // open.
    if (expected.empty()) continue;
    EXPECT_EQ(meta->kind, kBinKindMapped);
    EXPECT_EQ(meta->mmap_handle, file);
    EXPECT_FALSE(bin.get_data());
    // These bounds are asserted so that a stray pointer ends the test before the comparison below
    // reads through it.
    ASSERT_GE(meta->data, begin);
    ASSERT_LE(meta->data + meta->size, end);
    // `offset` counts from the start of the file, not from the start of some inner table.
    EXPECT_EQ(meta->data, begin + meta->offset);
    EXPECT_EQ(std::vector<uint8_t>(meta->data, meta->data + meta->size), expected);
  }

  // The sections keep the file mapped after everyone else has let go.
  const std::weak_ptr<MemoryMappedFile> watch = file;
  // From here the mapping is held through the record and its bins, both still in scope. The byte
  // comparison below then reads through a mapping the test no longer holds itself.
  file.reset();
  EXPECT_FALSE(watch.expired());
  const auto weights = (*bins)[mf::kWeightsBin]->get_bin_meta();
  EXPECT_EQ(std::vector<uint8_t>(weights->data, weights->data + weights->size), *fixture.sections[mf::kWeightsBin]);
}

// Every damaged header is a failed parse, from the payload and from a mapped
// file alike, and reads nothing outside the buffer (the sanitizer build
// checks the last part).
TEST_F(Zel2ModelParserTest, DamagedHeadersGiveNoRecord) {
  // Cases carry finished bytes rather than an edit, because some damage is done to the built
  // buffer and cannot be expressed as a change to the model.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  const auto good = mf::build_zel2_model(mf::classification_model());
  for (const auto damage : {mf::Zel2Damage::kTooShort, mf::Zel2Damage::kRootOffsetZero,
                            mf::Zel2Damage::kRootOffsetPastEnd, mf::Zel2Damage::kTruncated})
    cases.push_back({"damage " + std::to_string(static_cast<int>(damage)), mf::damaged_zel2_buffer(good, damage)});
  for (size_t id = 0; id < mf::kZel2SectionCount; ++id) {
    auto fixture = mf::classification_model();
    // `reset` leaves the section out altogether, which must fail. A section that is present but
    // empty is accepted, as the mapped-file test shows.
    fixture.sections[id].reset();
    cases.push_back({"without " + kSectionNames[id], mf::build_zel2_model(fixture)});
  }
  auto edited = [](const std::string& name, const std::function<void(mf::Zel2Model&)>& edit) {
    auto fixture = mf::classification_model();
    edit(fixture);
    return Case{name, mf::build_zel2_model(fixture)};
  };
  cases.push_back(edited("without Meta", [](mf::Zel2Model& m) { m.with_meta = false; }));
  cases.push_back(edited("without Version", [](mf::Zel2Model& m) { m.with_version = false; }));
  cases.push_back(edited("command stream one byte short of S + 5", [](mf::Zel2Model& m) {
    // The section as built parses in the other tests, so losing a single byte must be enough to
    // refuse it.
    m.sections[mf::kCmdStreamBin]->pop_back();
  }));
  cases.push_back(edited("command stream shorter than its header", [](mf::Zel2Model& m) {
    // The size word occupies bytes 20 to 23, so 23 bytes cut it off just before its last byte.
    m.sections[mf::kCmdStreamBin] = std::vector<uint8_t>(23, 0);
  }));
  cases.push_back(edited("command stream size word below 4", [](mf::Zel2Model& m) {
    auto& cmd = *m.sections[mf::kCmdStreamBin];
    // With a size word of 3, the 32 bytes are more than the 3 + 5 = 8 needed, so the length check
    // alone would let this through. The lower bound on the word has to catch it.
    cmd.assign(32, 0);
    cmd[20] = 3;
  }));
  cases.push_back(edited("command stream size word near 2^32", [](mf::Zel2Model& m) {
    auto& cmd = *m.sections[mf::kCmdStreamBin];
    // The size word becomes 0xffffffff. Adding 5 in 32 bits would wrap to 4 and look short enough,
    // so the sum has to be made without wrapping.
    cmd[20] = cmd[21] = cmd[22] = cmd[23] = 0xff;
  }));
  // A negative size is refused, unlike a negative offset, which is read as a large unsigned
  // number.
  cases.push_back(edited("negative layer size", [](mf::Zel2Model& m) { m.extra_layers = {{0, 8, -1}}; }));
  cases.push_back(edited("negative scratch size", [](mf::Zel2Model& m) { m.scratch_size = -4096; }));
  cases.push_back(edited("negative number of inputs", [](mf::Zel2Model& m) { m.num_inputs = -1; }));
  cases.push_back(edited("negative number of outputs", [](mf::Zel2Model& m) { m.num_outputs = -2; }));
  // A flatbuffer starts with a 32-bit root offset. Here it reads as 0xeeeeeeee, far beyond the 64
  // bytes.
  cases.push_back({"not a flatbuffer", std::vector<uint8_t>(64, 0xee)});
  // Offsets are unsigned 32-bit places: a layer that ends past 4 GiB fits no tensor.
  cases.push_back(edited("input ending past 4 GiB", [](mf::Zel2Model& m) { m.inputs[0].io_order = -4096; }));
  cases.push_back(edited("output ending past 4 GiB", [](mf::Zel2Model& m) { m.outputs[0].io_order = -1; }));
  cases.push_back(edited("second output ending past 4 GiB", [](mf::Zel2Model& m) {
    auto second = m.outputs[0];
    second.blob_id = 7;
    // The end falls at 2^32 + 1, one byte too far. The first output is still valid, so checking
    // just that one would miss this.
    second.io_order = static_cast<int32_t>(0xfffffc19u);  // 999 bytes short of 4 GiB, 1000 long
    m.outputs.push_back(second);
  }));

  // One parser serves all the cases and all three ways of reading, so a failed parse must not
  // disturb the next.
  Zel2ModelParser parser("Zel2ModelParser");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parser.parse_model(std::make_shared<std::vector<uint8_t>>(c.bytes)));
    // A payload copy has slack behind it; a mapping of the exact size shows
    // any read past the end.
    if (!c.bytes.empty()) {
      // Empty buffers are skipped because a mapping of length 0 cannot be made.
      auto file = map(c.bytes);
      ASSERT_TRUE(file);
      EXPECT_FALSE(parser.parse_mapped_model(file));
      auto copy = streamed(c.bytes);
      ASSERT_TRUE(copy);
      EXPECT_FALSE(parser.parse_streamed_model(copy));
    }
  }
  // A single check after the loop: it asks that the message was logged during the run, not that
  // each case logged it.
  EXPECT_TRUE(log_.contains("invalid model header"));
}

// A copy still being read gives the record the whole file gives, and every
// section, large ones included, holds the file's bytes once it has waited
// for them.
TEST_F(Zel2ModelParserTest, AStreamedCopyGivesTheRecordOfTheWholeFile) {
  auto fixture = mf::classification_model();
  for (const size_t id : {mf::kWeightsBin, mf::kParamsBin}) {
    auto& bytes = *fixture.sections[id];
    // The two sections get slightly different lengths, 3 MiB plus their id, so neither ends on a
    // page boundary.
    bytes.resize((size_t{3} << 20) + id);
    // Neighbouring bytes differ and the id shifts the pattern between the two sections, so a block
    // still unread, or taken from the other section, does not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + id);
  }
  const auto bytes = mf::build_zel2_model(fixture);
  Zel2ModelParser parser("Zel2ModelParser");
  // The mapping is passed as a temporary, so the record alone keeps it alive for the comparisons
  // below.
  const auto whole = parser.parse_mapped_model(map(bytes));
  auto copy = streamed(bytes);
  ASSERT_TRUE(copy);
  const auto parsed = parser.parse_streamed_model(copy);
  ASSERT_TRUE(whole && *whole && parsed && *parsed);
  auto& a = **whole;
  auto& b = **parsed;
  EXPECT_EQ(b.get_crc32(), a.get_crc32());
  EXPECT_EQ(b.get_ip_size(), a.get_ip_size());
  EXPECT_EQ(b.get_op_size(), a.get_op_size());
  EXPECT_EQ(*b.get_ip_offset_size_pair_vec(), *a.get_ip_offset_size_pair_vec());
  EXPECT_EQ(*b.get_op_offset_size_pair_vec(), *a.get_op_offset_size_pair_vec());
  EXPECT_EQ(b.get_last_sg_pktid(), a.get_last_sg_pktid());
  const auto bins = b.get_model_bins();
  ASSERT_EQ(bins->size(), 7u);
  for (size_t id = 0; id < bins->size(); ++id) {
    SCOPED_TRACE(kSectionNames[id]);
    const auto meta = (*bins)[id]->get_bin_meta();
    const auto& expected = *fixture.sections[id];
    ASSERT_EQ(meta->size, expected.size());
    EXPECT_EQ(meta->offset, (*a.get_model_bins())[id]->get_bin_meta()->offset);
    EXPECT_EQ(meta->mmap_handle, copy);
    // Parsing can return before the section's bytes have arrived, so `data` must not be read until
    // this wait succeeds. The range is given as start and end, not start and length.
    ASSERT_TRUE(copy->wait_until_read(meta->offset, meta->offset + meta->size));
    EXPECT_EQ(std::vector<uint8_t>(meta->data, meta->data + meta->size), expected);
  }
  // The sections do not cover the header and the gaps between them, so the whole range is awaited
  // before the full comparison.
  ASSERT_TRUE(copy->wait_until_read(0, bytes.size()));
  EXPECT_EQ(std::vector<uint8_t>(copy->data(), copy->data() + copy->size()), bytes);
}

TEST_F(Zel2ModelParserTest, NothingToParseIsAFailedParse) {
  Zel2ModelParser parser("Zel2ModelParser");
  // A null pointer and an empty vector are separate cases: the first must be caught before the
  // buffer is touched, the second before its header is read.
  EXPECT_FALSE(parser.parse_model(nullptr));
  EXPECT_FALSE(parser.parse_model(std::make_shared<std::vector<uint8_t>>()));
  EXPECT_FALSE(parser.parse_mapped_model(nullptr));
}

TEST(ModelParserFactory, ParserByModelType) {
  auto factory = ModelParserFactory::get_instance();
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory, ModelParserFactory::get_instance());
  struct Case {
    int32_t type;
    const char* name;  // null: no parser
  };
  // Besides the three known types, the list tries the gap at 3 and the values just outside the
  // range, 0, 5 and -1. Each must give a null parser rather than a fallback.
  for (const Case c : {Case{1, "Zel2ModelParser"}, Case{2, "LLMModelParser"}, Case{4, "LLMv2ModelParser"},
                       Case{0, nullptr}, Case{3, nullptr}, Case{5, nullptr}, Case{-1, nullptr}}) {
    SCOPED_TRACE(c.type);
    const auto parser = factory->get_model_parser(c.type);
    if (c.name == nullptr) {
      EXPECT_FALSE(parser);
      continue;
    }
    ASSERT_TRUE(parser);
    // `parser` stays alive through the second factory call below, so a new object cannot land on
    // the same address by chance.
    EXPECT_EQ(parser->get_instance_name(), c.name);
    // A new parser on every call.
    EXPECT_NE(parser, factory->get_model_parser(c.type));
  }
  // The name checked above is just a string; the cast shows that type 1 really yields the concrete
  // class.
  EXPECT_TRUE(std::dynamic_pointer_cast<Zel2ModelParser>(factory->get_model_parser(1)));
}

}  // namespace
