/*
 * Builds small tables cell by cell and compares the whole drawing returned by to_string() with
 * literal text, so column widths, padding, rules, trailing blanks and the final newline all count.
 * A shared two-by-two table is drawn once per border style through a parameterised suite. Separate
 * tests then cover headers, short rows, line breaks, spans, alignment and minimum widths. Rows are
 * added before the calls that address a cell or column by its zero-based index.
 */
#include "table/FortTable.hpp"

#include <gtest/gtest.h>

#include <string>

using tvx::wox::table::BorderStyle;
using tvx::wox::table::FortTable;

namespace {

// The widest cell of column 0 is in the data row ("ccc") and that of column 1 in the header
// ("bb"), so a width taken from one row alone would break the drawing.
FortTable two_by_two(BorderStyle style) {
  FortTable t;
  t.set_border_style(style);
  t.add_row({"a", "bb"}, true);
  t.add_row({"ccc", "d"});
  return t;
}

struct StyleCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits or underscores.
  const char* label;
  BorderStyle style;
  const char* expected;
};

class FortTableStyleTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(FortTableStyleTest, DrawsTwoByTwoTable) {
  EXPECT_EQ(two_by_two(GetParam().style).to_string(), GetParam().expected);
}

// Default, Basic and Basic2 give the same text here because a single data row leaves nothing to
// separate. Simple and Plain keep the same 12-character width with blanks in place of the box, and
// differ in the header rule: Simple breaks it between columns, Plain runs it through.
INSTANTIATE_TEST_SUITE_P(
    Styles, FortTableStyleTest,
    ::testing::Values(StyleCase{"Default", BorderStyle::Default,
                                "+-----+----+\n"
                                "| a   | bb |\n"
                                "+-----+----+\n"
                                "| ccc | d  |\n"
                                "+-----+----+\n"},
                      StyleCase{"Basic", BorderStyle::Basic,
                                "+-----+----+\n"
                                "| a   | bb |\n"
                                "+-----+----+\n"
                                "| ccc | d  |\n"
                                "+-----+----+\n"},
                      StyleCase{"Basic2", BorderStyle::Basic2,
                                "+-----+----+\n"
                                "| a   | bb |\n"
                                "+-----+----+\n"
                                "| ccc | d  |\n"
                                "+-----+----+\n"},
                      StyleCase{"Simple", BorderStyle::Simple,
                                "            \n"
                                "  a     bb  \n"
                                " ----- ---- \n"
                                "  ccc   d   \n"
                                "            \n"},
                      StyleCase{"Plain", BorderStyle::Plain,
                                "            \n"
                                "  a     bb  \n"
                                "------------\n"
                                "  ccc   d   \n"
                                "            \n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Data rows are separated only in the basic2 style.
TEST(FortTableTest, SeparatesDataRowsOnlyInBasic2) {
  // A second data row brings out the difference between the styles. Its cells are no wider than
  // the existing ones, so the column widths stay at 3 and 2.
  auto three_rows = [](BorderStyle style) {
    FortTable t = two_by_two(style);
    t.add_row({"e", "ff"});
    return t.to_string();
  };
  EXPECT_EQ(three_rows(BorderStyle::Basic),
            "+-----+----+\n"
            "| a   | bb |\n"
            "+-----+----+\n"
            "| ccc | d  |\n"
            "| e   | ff |\n"
            "+-----+----+\n");
  EXPECT_EQ(three_rows(BorderStyle::Basic2),
            "+-----+----+\n"
            "| a   | bb |\n"
            "+-----+----+\n"
            "| ccc | d  |\n"
            "+-----+----+\n"
            "| e   | ff |\n"
            "+-----+----+\n");
  EXPECT_EQ(three_rows(BorderStyle::Simple),
            "            \n"
            "  a     bb  \n"
            " ----- ---- \n"
            "  ccc   d   \n"
            "  e     ff  \n"
            "            \n");
}

// With no row flagged as header, no rule is drawn inside the box. The empty last cell is still
// padded to its column's width.
TEST(FortTableTest, TableWithoutHeaderHasNoSeparator) {
  FortTable t;
  t.add_row({"x", "y"});
  t.add_row({"zz", ""});
  EXPECT_EQ(t.to_string(),
            "+----+---+\n"
            "| x  | y |\n"
            "| zz |   |\n"
            "+----+---+\n");
}

// The longest row sets the column count: three here, so the one-cell row is filled up with two
// blank cells.
TEST(FortTableTest, ShortRowsGetEmptyCells) {
  FortTable t;
  t.add_row({"h1", "h2", "h3"}, true);
  t.add_row({"1"});
  EXPECT_EQ(t.to_string(),
            "+----+----+----+\n"
            "| h1 | h2 | h3 |\n"
            "+----+----+----+\n"
            "| 1  |    |    |\n"
            "+----+----+----+\n");
}

// The column is as wide as the longest line of the cell, 3 for "one\ntwo", and not as the whole
// text. The row grows to two lines and its shorter neighbour is filled with blanks.
TEST(FortTableTest, MultiLineCellKeepsTheBoxIntact) {
  FortTable t;
  t.add_row({"k", "v"}, true);
  t.add_row({"one\ntwo", "x"});
  EXPECT_EQ(t.to_string(),
            "+-----+---+\n"
            "| k   | v |\n"
            "+-----+---+\n"
            "| one | x |\n"
            "| two |   |\n"
            "+-----+---+\n");
}

// Rows without cells add no columns, so even a header row leaves the output empty, without a stray
// border or newline.
TEST(FortTableTest, EmptyTableDrawsNothing) {
  EXPECT_EQ(FortTable().to_string(), "");
  FortTable only_empty_rows;
  only_empty_rows.add_row({}, true);
  only_empty_rows.add_row({});
  EXPECT_EQ(only_empty_rows.to_string(), "");
}

// The summary layout: a header row whose group title spans three columns,
// centred, over a row of column names.
TEST(FortTableTest, Double2WithSpanningCentredHeader) {
  // The spanned columns take 5, 5 and 6 characters with padding, plus 2 for the separators they
  // swallow, which makes 18. Inside the padding 16 remain for the 12-character title, so centring
  // adds 2 blanks on each side. The row still supplies empty strings for the covered cells. Rules
  // show a joint only where a column boundary meets them from above or below.
  FortTable t;
  t.set_border_style(BorderStyle::Double2);
  t.add_row({"Model", "hw_time (ms)", "", ""}, true);
  t.set_cell_span(0, 1, 3);
  t.set_cell_align(0, 1, tvx::wox::table::Align::Center);
  t.add_row({"", "max", "min", "mean"});
  t.add_row({"m", "1", "2", "3"});
  EXPECT_EQ(t.to_string(),
            "╔═══════╤══════════════════╗\n"
            "║ Model │   hw_time (ms)   ║\n"
            "╠═══════╪═════╤═════╤══════╣\n"
            "║       │ max │ min │ mean ║\n"
            "╟───────┼─────┼─────┼──────╢\n"
            "║ m     │ 1   │ 2   │ 3    ║\n"
            "╚═══════╧═════╧═════╧══════╝\n");
}

TEST(FortTableTest, MinimumWidthAndCentring) {
  FortTable t;
  t.add_row({"a", "b"}, true);
  t.add_row({"ccc", "dd"});
  // The minimum excludes the blank on either side, hence 8 dashes for a width of 6. Centring "dd"
  // leaves 4 spare characters, 2 per side, while the header cell above stays left-aligned because
  // alignment is set per cell.
  t.set_column_min_width(1, 6);
  t.set_cell_align(1, 1, tvx::wox::table::Align::Center);
  EXPECT_EQ(t.to_string(),
            "+-----+--------+\n"
            "| a   | b      |\n"
            "+-----+--------+\n"
            "| ccc |   dd   |\n"
            "+-----+--------+\n");
}

// A spanning text wider than its columns widens them, the first one most.
TEST(FortTableTest, WideSpanWidensItsColumns) {
  // The text needs 10 + 2 = 12 characters, but the columns offer 3 + 1 + 3 = 7. The missing 5 are
  // shared out as 3 and 2, giving widths of 6 and 5. The bottom rule has no joint because the row
  // above it has no inner boundary.
  FortTable t;
  t.add_row({"a", "b"}, true);
  t.add_row({"abcdefghij"});
  t.set_cell_span(1, 0, 2);
  EXPECT_EQ(t.to_string(),
            "+------+-----+\n"
            "| a    | b   |\n"
            "+------+-----+\n"
            "| abcdefghij |\n"
            "+------------+\n");
}

}  // namespace
