// What a parsed model keeps of the buffer it was read from: the pages of its
// sections, for a model followed by bytes that no section holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Zel2ModelFile.hpp"
#include "model/IModelBin.hpp"
#include "model/SectionPages.hpp"
#include "model/Zel2ModelParser.hpp"

namespace {

using namespace tvx::wox::proxy::model;
namespace mf = zel::testing::model_files;

constexpr size_t kTail = 8u << 20;

struct Parsed {
  std::shared_ptr<std::vector<uint8_t>> payload;
  std::shared_ptr<IModel> model;
  size_t model_size = 0;
};

// A model with a 1 MiB weights section, followed by `kTail` bytes of 0xab.
Parsed padded() {
  auto m = mf::emulated_model({4096, 1000, 7, 100}, 0x5EC7);
  m.sections[mf::kWeightsBin] = std::vector<uint8_t>(1 << 20, 0x5a);
  Parsed p;
  p.payload = std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(m));
  p.model_size = p.payload->size();
  p.payload->resize(p.model_size + kTail, 0xab);
  auto parsed = Zel2ModelParser("Zel2ModelParser").parse_model(p.payload);
  if (parsed) p.model = *parsed;
  return p;
}

std::vector<std::vector<uint8_t>> section_bytes(IModel& model) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& bin : *model.get_model_bins()) {
    const auto meta = bin->get_bin_meta();
    out.emplace_back(meta->data, meta->data + meta->size);
  }
  return out;
}

TEST(SectionPagesTest, OnlyTheSectionsPagesAreKeptAndTheirBytesStay) {
  Parsed p = padded();
  ASSERT_TRUE(p.model);
  const auto before = section_bytes(*p.model);
  uint64_t sections = 0;
  for (const auto& s : before) sections += s.size();
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

  const uint64_t kept = release_all_but_sections(*p.model, p.payload->data(), p.payload->size());
  // Each section rounded out to its pages, and the buffer's partial pages.
  EXPECT_GE(kept, sections);
  EXPECT_LE(kept, sections + (before.size() + 2) * 2 * page);
  EXPECT_EQ(section_bytes(*p.model), before);
  // The tail's whole pages were given back: they read as zeros.
  const uint8_t* tail = p.payload->data() + p.model_size + 2 * page;
  const size_t checked = kTail - 4 * page;
  EXPECT_EQ(std::count(tail, tail + checked, 0), static_cast<std::ptrdiff_t>(checked));
}

TEST(SectionPagesTest, ABufferTheSectionsDoNotLieInIsGivenBackWhole) {
  Parsed p = padded();
  ASSERT_TRUE(p.model);
  // Another buffer (the model's sections are elsewhere): nothing of it is kept
  // but the partial pages at its ends.
  std::vector<uint8_t> other(4u << 20, 0xcd);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t kept = release_all_but_sections(*p.model, other.data(), other.size());
  EXPECT_LT(kept, 2 * page);
  // Nothing given, nothing kept.
  EXPECT_EQ(release_all_but_sections(*p.model, nullptr, 0), 0u);
}

}  // namespace
