/*
 * Checks the built-in table of supported product versions, the parser behind it and the judgement
 * of an installed version against one product's list. Tests fill a map through
 * get_supported_versions or the detail parser, then pass a list from it to is_version_compatible.
 * Results are judged by return value and by the exact log lines, which CerrCapture collects in
 * shortened form. The fixture lowers the global log level to debug, because several expected lines
 * appear only there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "version/VersionCompat.hpp"

using tvx::wox::logger::LoggerFactory;
using tvx::wox::versioning::SupportedVersionsMap;
namespace versioning = tvx::wox::versioning;

namespace {

// Captures what the facades write through the standard error stream object.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  // A copy would restore the stream's buffer a second time, possibly after another capture had
  // been installed.
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // Each line without its level tag and time stamp: "D|text" or "W|[version] text".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    std::string line;
    while (std::getline(in, line)) {
      // The time stamp ends at the first "] ", so a later bracket such as that of "[version] "
      // stays in the text. A line without a stamp is kept whole after its tag.
      const auto stamp_end = line.find("] ");
      out.push_back(line.substr(0, 1) + "|" + (stamp_end == std::string::npos ? line : line.substr(stamp_end + 2)));
    }
    return out;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

class VersionCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger factory is shared by the whole process, so the old level is saved here and
    // restored in TearDown, even after a failed assertion.
    saved_ = LoggerFactory::get_instance()->get_global_level();
    LoggerFactory::get_instance()->set_global_level(spdlog::level::debug);
  }
  void TearDown() override { LoggerFactory::get_instance()->set_global_level(saved_); }

  spdlog::level::level_enum saved_{};
};

std::string text_of(const zt_version& v) {
  // to_string prints the fields as numbers, where streaming byte-sized fields would print
  // characters.
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + "." +
         std::to_string(v.patch_minor);
}

std::vector<std::string> texts_of(const std::vector<zt_version>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(text_of(v));
  return out;
}

// Written in the shortened form that CerrCapture::lines returns, level letter first, so that they
// can be compared directly.
const std::string kUpgrade = "W|[version] can not work with this version of product. installed product requires upgrade";
const std::string kMinor = "W|[version] installed products minor versions are not compatible.";
const std::string kPatch = "D|this seems like a patch release";
const std::string kFactoring = "D|seems like some code factoring, alignment or variable name change is done";

}  // namespace

TEST(ZtVersionLayout, FieldOrderIsByteOrder) {
  const zt_version v{1, 3, 2, 0};
  uint32_t word = 0;
  std::memcpy(&word, &v, sizeof word);
  // The bytes 1, 3, 2, 0 read as a little-endian word give 1 + 3*256 + 2*65536 = 131841.
  // Reordering the fields would change this value.
  EXPECT_EQ(word, 131841u);  // the client library's own version word
}

TEST_F(VersionCompatTest, BuiltInTableHasEveryProductInOrder) {
  SupportedVersionsMap map;
  versioning::get_supported_versions(map);
  const SupportedVersionsMap::size_type products = 6;
  ASSERT_EQ(map.size(), products);
  // The order inside each list matters as well, since whole vectors are compared.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"proxy", {"0.8.0.0", "0.9.0.0", "1.1.1.0", "1.3.0.0", "1.3.2.0", "1.4.0.0", "2.1.0.0"}},
      {"cnn_model", {"2.0.0.0", "2.1.0.0", "2.1.1.0", "2.2.0.0", "2.3.0.0"}},
      {"llm_model", {"3.0.0.0", "3.1.0.0", "3.1.1.0", "3.2.0.0", "3.3.0.0"}},
      {"client_lib", {"1.0.0.0", "1.1.1.0", "1.1.2.0", "1.3.0.0", "1.3.2.0", "2.1.0.0"}},
      {"firmware", {"0.5.2.0", "1.1.2.0", "2.0.0.0", "2.0.1.0", "2.0.2.0", "2.0.3.0"}},
      {"pci_driver", {"1.0.4.0", "1.0.6.6"}},
  };
  for (const auto& [product, versions] : expected) {
    // Stops before map.at, which would throw for a missing product.
    ASSERT_TRUE(map.count(product)) << product;
    EXPECT_EQ(texts_of(map.at(product)), versions) << product;
  }
}

TEST_F(VersionCompatTest, ParsingLogsEachVersionThenDone) {
  SupportedVersionsMap map;
  CerrCapture cap;
  versioning::get_supported_versions(map);
  const auto lines = cap.lines();
  // The six lists hold 7 + 5 + 5 + 6 + 6 + 2 = 31 versions.
  ASSERT_EQ(lines.size(), 32u);  // 31 versions and the closing line
  EXPECT_EQ(lines.front(), "D|product: proxy version: 0 . 8 . 0 . 0");
  EXPECT_EQ(lines[30], "D|product: pci_driver version: 1 . 0 . 6 . 6");
  EXPECT_EQ(lines.back(), "D|done with version json parsing");
}

TEST_F(VersionCompatTest, SecondCallDuplicatesEntriesAndKeepsJudgements) {
  SupportedVersionsMap map;
  versioning::get_supported_versions(map);
  versioning::get_supported_versions(map);
  // A second call appends to the lists already in the map: two driver versions become four and
  // seven proxy versions fourteen. Duplicates do not change a judgement.
  ASSERT_EQ(map.at("pci_driver").size(), 4u);
  EXPECT_EQ(texts_of(map.at("pci_driver")), (std::vector<std::string>{"1.0.4.0", "1.0.6.6", "1.0.4.0", "1.0.6.6"}));
  EXPECT_EQ(map.at("proxy").size(), 14u);
  EXPECT_TRUE(versioning::is_version_compatible(map.at("cnn_model"), zt_version{2, 4, 0, 0}));
  EXPECT_FALSE(versioning::is_version_compatible(map.at("cnn_model"), zt_version{3, 0, 0, 0}));
}

TEST_F(VersionCompatTest, JudgementAgainstBuiltInTable) {
  SupportedVersionsMap map;
  versioning::get_supported_versions(map);
  struct Case {
    const char* product;
    zt_version version;
    bool compatible;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      // Listed versions, first and last of each list.
      {"cnn_model", {2, 1, 1, 0}, true, {}},
      {"cnn_model", {2, 0, 0, 0}, true, {}},
      {"cnn_model", {2, 3, 0, 0}, true, {}},
      {"proxy", {0, 8, 0, 0}, true, {}},
      {"proxy", {2, 1, 0, 0}, true, {}},
      {"llm_model", {3, 3, 0, 0}, true, {}},
      {"client_lib", {1, 3, 2, 0}, true, {}},
      {"firmware", {0, 5, 2, 0}, true, {}},
      {"firmware", {2, 0, 3, 0}, true, {}},
      {"pci_driver", {1, 0, 6, 6}, true, {}},
      // Numbers matched in different entries are accepted silently.
      {"cnn_model", {2, 3, 1, 0}, true, {}},
      {"pci_driver", {1, 0, 4, 6}, true, {}},
      // Differences below the major number only log.
      {"cnn_model", {2, 4, 0, 0}, true, {kMinor}},
      {"cnn_model", {2, 255, 255, 255}, true, {kMinor}},
      {"cnn_model", {2, 1, 5, 0}, true, {kPatch}},
      {"client_lib", {2, 1, 0, 3}, true, {kFactoring}},
      {"pci_driver", {1, 0, 6, 7}, true, {kFactoring}},
      {"llm_model", {3, 9, 0, 0}, true, {kMinor}},
      // Major numbers outside the list refuse, just past either end.
      {"cnn_model", {3, 0, 0, 0}, false, {kUpgrade}},
      {"cnn_model", {1, 3, 0, 0}, false, {kUpgrade}},
      {"llm_model", {4, 0, 0, 0}, false, {kUpgrade}},
      {"llm_model", {2, 3, 0, 0}, false, {kUpgrade}},
      {"proxy", {3, 0, 0, 0}, false, {kUpgrade}},
      {"client_lib", {0, 9, 0, 0}, false, {kUpgrade}},
      {"firmware", {3, 0, 0, 0}, false, {kUpgrade}},
      {"pci_driver", {0, 0, 4, 0}, false, {kUpgrade}},
      {"pci_driver", {2, 0, 4, 0}, false, {kUpgrade}},
      {"proxy", {255, 255, 255, 255}, false, {kUpgrade}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + text_of(c.version));
    const auto& list = map.at(c.product);
    // Snapshots the list so that the checks below can show that judging leaves both the list and
    // the version unchanged.
    const auto list_before = texts_of(list);
    const zt_version judged = c.version;
    // A new capture for each row, so the log holds only the lines of this one call.
    CerrCapture cap;
    EXPECT_EQ(versioning::is_version_compatible(list, judged), c.compatible);
    EXPECT_EQ(cap.lines(), c.log);
    EXPECT_EQ(texts_of(list), list_before);
    EXPECT_EQ(text_of(judged), text_of(c.version));
  }
}

TEST_F(VersionCompatTest, UnknownProductGivesEmptyListWhichRefusesAll) {
  SupportedVersionsMap map;
  versioning::get_supported_versions(map);
  // Product names match exactly: a capital letter or a trailing space makes an unknown name.
  for (const char* product : {"npu_runtime", "", "Proxy", "cnn_model "}) {
    SCOPED_TRACE(product);
    EXPECT_EQ(map.count(product), 0u);
    // Indexing the map inserts an empty list under the unknown name, which is why the count is
    // checked first.
    const std::vector<zt_version> list = map[product];
    CerrCapture cap;
    EXPECT_FALSE(versioning::is_version_compatible(list, zt_version{0, 0, 0, 0}));
    EXPECT_EQ(cap.lines(), std::vector<std::string>{kUpgrade});
  }
}

TEST_F(VersionCompatTest, MalformedTablesKeepEntriesReadBeforeTheFault) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> proxy_versions;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "{ \"config\": [", {}, "parse_error"},
      {"comments are not allowed", "// c\n{\"config\": []}", {}, "parse_error"},
      {"no config key", "{\"table\": []}", {}, "out_of_range"},
      {"product not a string",
       R"({"config": [{"product": 7, "versions": []}]})",
       {},
       "type must be string, but is number"},
      {"number given as text after a good entry",
       R"({"config": [{"product": "proxy", "versions": [{"major": 1, "minor": 2, "patch": 3, "patch_minor": 4},
                                                       {"major": "1", "minor": 0, "patch": 0, "patch_minor": 0}]}]})",
       {"1.2.3.4"},
       "type must be number, but is string"},
      {"missing patch_minor",
       R"({"config": [{"product": "proxy", "versions": [{"major": 5, "minor": 0, "patch": 0, "patch_minor": 0},
                                                       {"major": 1, "minor": 0, "patch": 0}]}]})",
       {"5.0.0.0"},
       "out_of_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportedVersionsMap map;
    CerrCapture cap;
    EXPECT_NO_THROW(versioning::detail::parse_supported_versions(c.text, map));
    // No expected versions means that the map must be entirely empty, without even a product key
    // holding an empty list.
    if (c.proxy_versions.empty()) {
      EXPECT_TRUE(map.empty());
    } else {
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(texts_of(map.at("proxy")), c.proxy_versions);
    }
    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u);
    // The closing message is logged after a failure too, so the error is the line before the last.
    const auto& error_line = lines[lines.size() - 2];
    EXPECT_EQ(error_line.rfind("E|[version] ", 0), 0u) << error_line;
    EXPECT_NE(error_line.find(c.error), std::string::npos) << error_line;
    EXPECT_EQ(lines.back(), "D|done with version json parsing");
  }
}

TEST_F(VersionCompatTest, NumbersKeepTheirLowByteAndBooleansCount) {
  SupportedVersionsMap map;
  versioning::detail::parse_supported_versions(
      R"({"config": [{"product": "x", "versions": [{"major": 258, "minor": true, "patch": false, "patch_minor": 7}]}]})",
      map);
  ASSERT_EQ(map.at("x").size(), 1u);
  // 258 is 0x102, whose low byte is 2; true becomes 1 and false 0.
  EXPECT_EQ(text_of(map.at("x")[0]), "2.1.0.7");
}
