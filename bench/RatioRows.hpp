#pragma once
// Rows of ours-against-raw figures gathered over interleaved repetitions:
// each row prints the medians of the two figures, min / median / max of the
// per-repetition ratio (ours / raw), and the goal that ratio has.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ratio_rows {

struct Sample {
  double ours = 0;
  double raw = 0;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Table {
 public:
  // The row named, created on first use in the order of first use.
  void add(const std::string& name, const std::string& unit, const std::string& goal, Sample sample) {
    auto found = rows_.find(name);
    if (found == rows_.end()) {
      order_.push_back(name);
      found = rows_.emplace(name, Row{unit, goal, {}}).first;
    }
    found->second.samples.push_back(sample);
  }

  // The two figures' headings when they are not ours and raw.
  void print(const char* ours_heading = "ours", const char* raw_heading = "raw") const {
    std::printf("%-44s %11s %11s %-7s %6s %6s %6s  %s\n", "measure", ours_heading, raw_heading, "unit", "min",
                "median", "max", "goal (ratio)");
    for (const auto& name : order_) {
      const Row& row = rows_.at(name);
      std::vector<double> ours, raw, ratios;
      for (const auto& s : row.samples) {
        ours.push_back(s.ours);
        raw.push_back(s.raw);
        ratios.push_back(s.raw > 0 ? s.ours / s.raw : 0);
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("%-44s %11.2f %11.2f %-7s %6.2f %6.2f %6.2f  %s\n", name.c_str(), median(ours), median(raw),
                  row.unit.c_str(), ratios.front(), median(ratios), ratios.back(), row.goal.c_str());
    }
  }

 private:
  struct Row {
    std::string unit;
    std::string goal;
    std::vector<Sample> samples;
  };
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
};

}  // namespace ratio_rows
