#include "table/FortTable.hpp"

#include <algorithm>

namespace tvx::wox::table {

namespace {

// One horizontal line: left end, fill, column crossing, right end.
// An empty fill means the line is not drawn.
struct HLine {
  const char* left;
  const char* fill;
  const char* cross;
  const char* right;
};

// Vertical strokes of a content line: left, between columns, right.
struct VLine {
  const char* left;
  const char* inner;
  const char* right;
};

struct Chars {
  HLine top;
  VLine sides;
  HLine inner;  // between two rows
  HLine bottom;
};

struct Style {
  Chars border;  // rows of data
  Chars header;  // lines touching a header row
};

constexpr HLine kNoLine{"", "", "", ""};
constexpr HLine kBoxLine{"+", "-", "+", "+"};
constexpr VLine kBoxSides{"|", "|", "|"};
constexpr HLine kBlankLine{" ", " ", " ", " "};
constexpr VLine kBlankSides{" ", " ", " "};

constexpr Style kBasic{{kBoxLine, kBoxSides, kNoLine, kBoxLine},
                       {kBoxLine, kBoxSides, kBoxLine, kBoxLine}};
constexpr Style kBasic2{{kBoxLine, kBoxSides, kBoxLine, kBoxLine},
                        {kBoxLine, kBoxSides, kBoxLine, kBoxLine}};
constexpr Style kSimple{{kBlankLine, kBlankSides, kNoLine, kBlankLine},
                        {kBlankLine, kBlankSides, HLine{" ", "-", " ", " "}, kBlankLine}};
constexpr Style kPlain{{kBlankLine, kBlankSides, kNoLine, kBlankLine},
                       {kBlankLine, kBlankSides, HLine{"-", "-", "-", "-"}, kBlankLine}};

const Style& style_of(BorderStyle s) {
  switch (s) {
    case BorderStyle::Basic2:
      return kBasic2;
    case BorderStyle::Simple:
      return kSimple;
    case BorderStyle::Plain:
      return kPlain;
    case BorderStyle::Default:
    case BorderStyle::Basic:
    default:
      return kBasic;
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

void draw_hline(std::string& out, const HLine& line, const std::vector<size_t>& widths) {
  if (*line.fill == '\0') return;
  out += line.left;
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c) out += line.cross;
    for (size_t i = 0; i < widths[c] + 2; ++i) out += line.fill;
  }
  out += line.right;
  out += '\n';
}

}  // namespace

void FortTable::add_row(std::vector<std::string> cells, bool header) {
  rows_.push_back(Row{std::move(cells), header});
}

std::string FortTable::to_string() const {
  size_t columns = 0;
  for (const auto& row : rows_) columns = std::max(columns, row.cells.size());
  if (columns == 0) return {};

  // Each cell split into its lines; widths are the longest line of a column.
  std::vector<std::vector<std::vector<std::string>>> split(rows_.size());
  std::vector<size_t> widths(columns, 0);
  for (size_t r = 0; r < rows_.size(); ++r) {
    split[r].resize(columns);
    for (size_t c = 0; c < columns; ++c) {
      split[r][c] = split_lines(c < rows_[r].cells.size() ? rows_[r].cells[c] : std::string());
      for (const auto& l : split[r][c]) widths[c] = std::max(widths[c], l.size());
    }
  }

  const Style& style = style_of(style_);
  std::string out;
  draw_hline(out, (rows_.front().header ? style.header : style.border).top, widths);
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) {
      bool near_header = rows_[r - 1].header || rows_[r].header;
      draw_hline(out, (near_header ? style.header : style.border).inner, widths);
    }
    const VLine& sides = (rows_[r].header ? style.header : style.border).sides;
    size_t height = 1;
    for (const auto& cell : split[r]) height = std::max(height, cell.size());
    for (size_t line = 0; line < height; ++line) {
      out += sides.left;
      for (size_t c = 0; c < columns; ++c) {
        if (c) out += sides.inner;
        const std::string text = line < split[r][c].size() ? split[r][c][line] : std::string();
        out += ' ';
        out += text;
        out.append(widths[c] - text.size() + 1, ' ');
      }
      out += sides.right;
      out += '\n';
    }
  }
  draw_hline(out, (rows_.back().header ? style.header : style.border).bottom, widths);
  return out;
}

}  // namespace tvx::wox::table
