#include "table/FortTable.hpp"

#include <algorithm>

namespace tvx::wox::table {

namespace {

// One horizontal line: left end, fill, column crossing, right end. Where a
// spanning cell leaves a column boundary only below or only above the line,
// `down` or `up` is drawn instead of the crossing, and the fill where it is
// on neither side. An empty fill means the line is not drawn.
struct HLine {
  const char* left;
  const char* fill;
  const char* cross;
  const char* right;
  const char* down = cross;
  const char* up = cross;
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

// Double frame; single lines between columns and between data rows, a double
// line under the header.
constexpr HLine kDoubleTop{"╔", "═", "╤", "╗"};
constexpr VLine kDoubleSides{"║", "│", "║"};
constexpr HLine kDoubleInner{"╟", "─", "┼", "╢", "┬", "┴"};
constexpr HLine kDoubleHeaderInner{"╠", "═", "╪", "╣", "╤", "╧"};
constexpr HLine kDoubleBottom{"╚", "═", "╧", "╝"};
constexpr Style kDouble2{{kDoubleTop, kDoubleSides, kDoubleInner, kDoubleBottom},
                         {kDoubleTop, kDoubleSides, kDoubleHeaderInner, kDoubleBottom}};

const Style& style_of(BorderStyle s) {
  switch (s) {
    case BorderStyle::Basic2:
      return kBasic2;
    case BorderStyle::Simple:
      return kSimple;
    case BorderStyle::Plain:
      return kPlain;
    case BorderStyle::Double2:
      return kDouble2;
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

// starts[c]: a cell begins at column c in that row (c = 0 always does).
using Starts = std::vector<bool>;

// `above` or `below` is null for the top and the bottom line.
void draw_hline(std::string& out, const HLine& line, const std::vector<size_t>& widths, const Starts* above,
                const Starts* below) {
  if (*line.fill == '\0') return;
  out += line.left;
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c) {
      const bool up = above != nullptr && (*above)[c];
      const bool down = below != nullptr && (*below)[c];
      if (up && down)
        out += line.cross;
      else if (down)
        out += above == nullptr ? line.cross : line.down;
      else if (up)
        out += below == nullptr ? line.cross : line.up;
      else
        out += line.fill;
    }
    for (size_t i = 0; i < widths[c] + 2; ++i) out += line.fill;
  }
  out += line.right;
  out += '\n';
}

}  // namespace

void FortTable::add_row(std::vector<std::string> cells, bool header) {
  rows_.push_back(Row{std::move(cells), header, {}, {}});
}

void FortTable::set_cell_span(size_t row, size_t column, size_t span) {
  if (row < rows_.size()) rows_[row].spans[column] = std::max<size_t>(span, 1);
}

void FortTable::set_cell_align(size_t row, size_t column, Align align) {
  if (row < rows_.size()) rows_[row].aligns[column] = align;
}

void FortTable::set_column_min_width(size_t column, size_t width) { min_widths_[column] = width; }

std::string FortTable::to_string() const {
  size_t columns = 0;
  for (const auto& row : rows_) columns = std::max(columns, row.cells.size());
  if (columns == 0) return {};

  // The span of each cell, cut at the last column; 0 for a covered cell.
  std::vector<std::vector<size_t>> spans(rows_.size(), std::vector<size_t>(columns, 1));
  std::vector<Starts> starts(rows_.size(), Starts(columns, true));
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (size_t c = 0; c < columns; ++c) {
      if (spans[r][c] == 0) continue;
      auto it = rows_[r].spans.find(c);
      if (it == rows_[r].spans.end()) continue;
      const size_t span = std::min(it->second, columns - c);
      spans[r][c] = span;
      for (size_t k = 1; k < span; ++k) {
        spans[r][c + k] = 0;
        starts[r][c + k] = false;
      }
    }
  }

  // Each cell split into its lines; widths are the longest line of a column.
  std::vector<std::vector<std::vector<std::string>>> split(rows_.size());
  std::vector<size_t> widths(columns, 0);
  for (const auto& [c, w] : min_widths_)
    if (c < columns) widths[c] = w;
  auto longest = [](const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n = std::max(n, l.size());
    return n;
  };
  for (size_t r = 0; r < rows_.size(); ++r) {
    split[r].resize(columns);
    for (size_t c = 0; c < columns; ++c) {
      if (spans[r][c] == 0) continue;
      split[r][c] = split_lines(c < rows_[r].cells.size() ? rows_[r].cells[c] : std::string());
      if (spans[r][c] == 1) widths[c] = std::max(widths[c], longest(split[r][c]));
    }
  }
  // A spanning cell wider than its columns widens them evenly, the first ones
  // taking the remainder.
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (size_t c = 0; c < columns; ++c) {
      const size_t span = spans[r][c];
      if (span < 2) continue;
      size_t room = 3 * (span - 1);
      for (size_t k = 0; k < span; ++k) room += widths[c + k];
      const size_t need = longest(split[r][c]);
      if (need <= room) continue;
      const size_t extra = need - room;
      for (size_t k = 0; k < span; ++k) widths[c + k] += extra / span + (k < extra % span ? 1 : 0);
    }
  }

  const Style& style = style_of(style_);
  std::string out;
  draw_hline(out, (rows_.front().header ? style.header : style.border).top, widths, nullptr, &starts.front());
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) {
      bool near_header = rows_[r - 1].header || rows_[r].header;
      draw_hline(out, (near_header ? style.header : style.border).inner, widths, &starts[r - 1], &starts[r]);
    }
    const VLine& sides = (rows_[r].header ? style.header : style.border).sides;
    size_t height = 1;
    for (const auto& cell : split[r]) height = std::max(height, cell.size());
    for (size_t line = 0; line < height; ++line) {
      out += sides.left;
      for (size_t c = 0; c < columns; ++c) {
        const size_t span = spans[r][c];
        if (span == 0) continue;
        if (c) out += sides.inner;
        size_t width = 3 * (span - 1);
        for (size_t k = 0; k < span; ++k) width += widths[c + k];
        const std::string text = line < split[r][c].size() ? split[r][c][line] : std::string();
        auto align = rows_[r].aligns.find(c);
        const size_t left =
            align != rows_[r].aligns.end() && align->second == Align::Center ? (width - text.size()) / 2 : 0;
        out.append(left + 1, ' ');
        out += text;
        out.append(width - text.size() - left + 1, ' ');
      }
      out += sides.right;
      out += '\n';
    }
  }
  draw_hline(out, (rows_.back().header ? style.header : style.border).bottom, widths, &starts.back(), nullptr);
  return out;
}

}  // namespace tvx::wox::table
