// Command-line overrides: "configdb" KEY:TYPE:VALUE entries and the log options
// applied to a decoded configuration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "conf_mgmnt/ConfigDb.hpp"
#include "logger/Logger.hpp"

using namespace tvx::wox::conf_mgmnt;

namespace {

// The store is process-wide and never shrinks, so every case uses keys of its own.
struct ConfigDbCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and hold just
  // letters, digits and underscores.
  std::string name;
  std::vector<std::string> entries;
  std::string key;
  std::variant<std::monostate, bool, std::string, uint32_t> expected;  // monostate: stored nowhere
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const ConfigDbCase& c) { return os << c.name; }

class ConfigDbEntries : public ::testing::TestWithParam<ConfigDbCase> {};

TEST_P(ConfigDbEntries, StoreByType) {
  const auto& param = GetParam();
  set_configdb_values(param.entries);
  // The key is looked up in the three tables whatever type was stored, so a value that lands in
  // the wrong table, or in a second one as well, fails the case.
  const auto as_bool = ConfigDb::get_bool(param.key);
  const auto as_text = ConfigDb::get_string(param.key);
  const auto as_uint = ConfigDb::get_uint32(param.key);

  if (const auto* b = std::get_if<bool>(&param.expected)) {
    // ASSERT leaves the test on failure, so the dereference below is not reached with an empty
    // result.
    ASSERT_TRUE(as_bool);
    EXPECT_EQ(*as_bool, *b);
  } else {
    EXPECT_FALSE(as_bool);
  }
  if (const auto* s = std::get_if<std::string>(&param.expected)) {
    ASSERT_TRUE(as_text);
    EXPECT_EQ(*as_text, *s);
  } else {
    EXPECT_FALSE(as_text);
  }
  if (const auto* u = std::get_if<uint32_t>(&param.expected)) {
    ASSERT_TRUE(as_uint);
    EXPECT_EQ(*as_uint, *u);
  } else {
    EXPECT_FALSE(as_uint);
  }
}

const std::vector<ConfigDbCase> kConfigDbCases = {
    {"TextStopsAtSecondColon", {"T1.NAMED_PIPE:STRING:127.0.0.1:5000"}, "T1.NAMED_PIPE", std::string("127.0.0.1")},
    {"TextMayBeEmpty", {"T2:STRING:"}, "T2", std::string("")},
    {"TypeIgnoresCase", {"T3:sTrInG:v"}, "T3", std::string("v")},
    {"HexNumber", {"T4:UINT32:0x10"}, "T4", uint32_t{16}},
    {"OctalNumber", {"T5:uint32:010"}, "T5", uint32_t{8}},
    {"NumberStopsAtFirstNonDigit", {"T6:UINT32:3abc"}, "T6", uint32_t{3}},
    {"LeadingBlanksSkipped", {"T7:UINT32:  42"}, "T7", uint32_t{42}},
    {"MinusOneKeepsItsBits", {"T8:UINT32:-1"}, "T8", uint32_t{4294967295u}},
    {"LargestSigned", {"T9:UINT32:2147483647"}, "T9", uint32_t{2147483647u}},
    {"BeyondSignedRangeNotStored", {"T10:UINT32:2147483648"}, "T10", std::monostate{}},
    {"FarBeyondRangeNotStored", {"T11:UINT32:99999999999999999999999"}, "T11", std::monostate{}},
    {"NoNumberNotStored", {"T12:UINT32:abc"}, "T12", std::monostate{}},
    {"EmptyNumberNotStored", {"T13:UINT32:"}, "T13", std::monostate{}},
    {"BoolTrueIgnoresCase", {"T14:BOOL:TRUE"}, "T14", true},
    {"BoolOneIsFalse", {"T15:Bool:1"}, "T15", false},
    {"BoolEmptyIsFalse", {"T16:bool:"}, "T16", false},
    {"UnknownTypeIgnored", {"T17:FLOAT:1.5"}, "T17", std::monostate{}},
    {"TypeNeedsEqualLength", {"T18:BOOLEAN:true"}, "T18", std::monostate{}},
    {"TwoPiecesIgnored", {"T19:BOOL"}, "T19", std::monostate{}},
    {"EmptyTypePiece", {"T20::true"}, "T20", std::monostate{}},
    {"LaterValueWins", {"T21:UINT32:1", "T21:UINT32:2"}, "T21", uint32_t{2}},
    {"BadEntryDoesNotStopOthers", {"T22:UINT32:x", "T22", "T22:STRING:kept"}, "T22", std::string("kept")},
};

INSTANTIATE_TEST_SUITE_P(Entries, ConfigDbEntries, ::testing::ValuesIn(kConfigDbCases),
                         [](const auto& info) { return info.param.name; });

TEST(ConfigDb, SameKeyLivesInEachTable) {
  set_configdb_values({"T30:BOOL:true", "T30:STRING:pipe", "T30:UINT32:7"});
  EXPECT_EQ(ConfigDb::get_bool("T30"), true);
  EXPECT_EQ(ConfigDb::get_string("T30"), "pipe");
  EXPECT_EQ(ConfigDb::get_uint32("T30"), 7u);
  // keys compare exactly
  EXPECT_FALSE(ConfigDb::get_bool("t30"));
}

TEST(ConfigDb, SkippedEntriesDoNotEndStartUp) {
  // The error maximum of an unconfigured program: its first error throws.
  auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
  // The factory is shared by the whole process, so the maximum is put back below; otherwise later
  // tests would run with a limit of 1.
  const int32_t saved = factory->get_max_error_count();
  factory->set_max_error_count(1);
  // The four entries fail in different ways: no digits, nine hex digits that exceed 2147483647,
  // two pieces, and an unknown type. With the maximum at 1, logging one of them as an error would
  // throw.
  EXPECT_NO_THROW(set_configdb_values({"T40:UINT32:none", "T40:UINT32:0x7fffffff0", "T40", "T40:LIST:a"}));
  factory->set_max_error_count(saved);
  EXPECT_FALSE(ConfigDb::get_uint32("T40"));
}

TEST(ConfigDb, HelpTextListsTheKeys) {
  const std::string help = kConfigDbHelp;
  // A reverse search from position 0 can match at index 0 alone, so this tests the prefix and not
  // mere presence.
  EXPECT_EQ(help.rfind("Set key value pairs. Eg: DEVICE_MANAGER.CLIENT_IO_LIB:BOOL:true \nSupported keys: \n", 0), 0u);
  for (const char* key : {"DM.CLIENT_LIB_IO:BOOL", "DM.NAMED_PIPE:STRING", "JTAG.NUM_TAPS:UINT32", "JTAG.TAP_IDX:UINT32"}) {
    EXPECT_NE(help.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(help.substr(help.size() - 3), "  \n");
}

}  // namespace
