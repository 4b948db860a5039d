/*
 * Compares whole drawn tables character by character, so widths, padding, borders and line ends
 * all count. Each test builds its own table, and several share one expected drawing.
 */
#include "table/DataTable.hpp"

#include <gtest/gtest.h>

#include <string>

using tvx::wox::table::DataTable;

namespace {

const char* const kBasicAb =
    "+---+---+\n"
    "| a | b |\n"
    "+---+---+\n"
    "| 1 | 2 |\n"
    "+---+---+\n";

// One row is too short and one too long; neither may leave a trace in the drawing.
TEST(DataTableTest, DropsRowsOfTheWrongLength) {
  DataTable t({"a", "b"});
  t.add_row({"1", "2"});
  t.add_row({"3"});
  t.add_row({"4", "5", "6"});
  EXPECT_EQ(t.tabulate(), kBasicAb);
}

TEST(DataTableTest, AddedHeadersChangeTheRowLength) {
  DataTable t({"a", "b"});
  t.add_row({"1", "2"});
  t.add_headers({"c"});
  // Two cells were enough before "c" was added; now three are needed, so this row is dropped.
  t.add_row({"x", "y"});
  t.add_row({"x", "y", "z"});
  // The row stored before the new header keeps its two cells.
  EXPECT_EQ(t.tabulate(),
            "+---+---+---+\n"
            "| a | b | c |\n"
            "+---+---+---+\n"
            "| 1 | 2 |   |\n"
            "| x | y | z |\n"
            "+---+---+---+\n");
}

TEST(DataTableTest, AddHeaderAppendsOne) {
  DataTable t;
  t.add_header("a");
  t.add_headers({"b"});
  t.add_row({"1", "2"});
  EXPECT_EQ(t.tabulate(), kBasicAb);
}

TEST(DataTableTest, Styles) {
  struct Case {
    // A plain int, so that a case can hold 7, which no enumerator names.
    int style;
    const char* expected;
  };
  const Case cases[] = {
      {DataTable::BASIC, kBasicAb},
      {DataTable::BASIC2,
       "+---+---+\n"
       "| a | b |\n"
       "+---+---+\n"
       "| 1 | 2 |\n"
       "+---+---+\n"
       "| 3 | 4 |\n"
       "+---+---+\n"},
      {DataTable::SIMPLE,
       "         \n"
       "  a   b  \n"
       " --- --- \n"
       "  1   2  \n"
       "  3   4  \n"
       "         \n"},
      {DataTable::PLAIN,
       "         \n"
       "  a   b  \n"
       "---------\n"
       "  1   2  \n"
       "  3   4  \n"
       "         \n"},
      // Outside the enumeration: the default style.
      {7,
       "+---+---+\n"
       "| a | b |\n"
       "+---+---+\n"
       "| 1 | 2 |\n"
       "| 3 | 4 |\n"
       "+---+---+\n"},
  };
  for (const auto& c : cases) {
    DataTable t({"a", "b"});
    t.add_row({"1", "2"});
    // The shared BASIC drawing has one data row. The other styles get a second, which shows
    // whether a line is drawn between data rows.
    if (c.style != DataTable::BASIC) t.add_row({"3", "4"});
    t.set_style(static_cast<DataTable::STYLE>(c.style));
    EXPECT_EQ(t.tabulate(), c.expected) << "style " << c.style;
    // A second drawing must match the first, since tabulate() may not alter the table.
    EXPECT_EQ(t.tabulate(), c.expected) << "style " << c.style << ", drawn again";
  }
}

TEST(DataTableTest, SetTableStyleLeavesUnknownValuesAlone) {
  tvx::wox::table::FortTable ft;
  // Plain is set first because it differs from a new table's style; only then does finding it
  // afterwards prove that -1 was ignored.
  DataTable::set_table_style(DataTable::PLAIN, ft);
  DataTable::set_table_style(static_cast<DataTable::STYLE>(-1), ft);
  EXPECT_EQ(ft.border_style(), tvx::wox::table::BorderStyle::Plain);
}

// Without headers the required length is 0, so {"x"} is dropped and {} is stored. A table with
// rows but no columns draws as an empty string.
TEST(DataTableTest, WithoutHeadersOnlyEmptyRowsAreKept) {
  DataTable t;
  t.add_row({"x"});
  t.add_row({});
  EXPECT_EQ(t.tabulate(), "");
}

}  // namespace
