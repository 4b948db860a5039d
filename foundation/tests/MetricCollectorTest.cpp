/*
 * Checks the statistics of MetricCollector and how they are printed. Samples go in through
 * record_sample, snapshot copies the current figures into a MetricSnapshot, and the snapshot or a
 * list of them becomes a text table or JSON. The labels are not part of that copy: a snapshot
 * refers weakly to its collector and looks them up when it is printed. MetricsCollection applies
 * the same printing to a group of collectors in the order they were added.
 */
#include "stats/MetricCollector.hpp"
#include "stats/MetricsCollection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tvx::wox::common::stats::format_tags;
using tvx::wox::common::stats::MetricCollector;
using tvx::wox::common::stats::MetricsCollection;
using tvx::wox::common::stats::MetricSnapshot;
using tvx::wox::common::stats::snapshots_to_json;
using tvx::wox::common::stats::snapshots_to_table;

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

// Returns a shared pointer because snapshot works just for collectors owned by one. The default
// tags are a single label pair, type=queue.
std::shared_ptr<MetricCollector> make_collector(std::string name = "lat",
                                                std::vector<std::string> tags = {"type", "queue"}) {
  return std::make_shared<MetricCollector>(std::move(name), std::move(tags));
}

// The cells of every content line of a boxed table, trimmed.
std::vector<std::vector<std::string>> table_cells(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Border lines start with '+' and are skipped, so the first row returned is the header.
    if (line.empty() || line[0] != '|') continue;
    std::vector<std::string> cells;
    size_t start = 1;
    // Starts behind the leading bar and cuts at each following one: "| q | k=v |" gives "q" and
    // "k=v".
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      std::string cell = line.substr(start, bar - start);
      cell.erase(0, cell.find_first_not_of(' '));
      // For a blank cell the line above has already removed everything. The search then returns
      // npos, adding 1 wraps to 0, and erasing from 0 leaves the empty string.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

// The extremes start at the opposite ends of the float range so that the first sample replaces
// both. The mean of no samples is NaN, which compares unequal even to itself and therefore needs
// isnan.
TEST(MetricCollectorTest, FreshCollectorSnapshot) {
  auto c = make_collector();
  MetricSnapshot s = c->snapshot();
  EXPECT_EQ(s.name, "lat");
  EXPECT_EQ(s.collector.lock(), c);
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(std::isnan(s.mean));
  EXPECT_TRUE(std::isnan(c->mean()));
  EXPECT_EQ(s.min, kFloatMax);
  EXPECT_EQ(s.max, -kFloatMax);
  EXPECT_EQ(s.latest, 0.0f);
}

TEST(MetricCollectorTest, CountMeanExtremesAndLatest) {
  auto c = make_collector();
  for (float x : {1.f, 2.f, 3.f, 4.f, 5.f}) c->record_sample(x);
  MetricSnapshot s = c->snapshot();
  EXPECT_EQ(s.count, 5u);
  EXPECT_FLOAT_EQ(s.mean, 3.0f);
  EXPECT_EQ(c->mean(), s.mean);
  EXPECT_EQ(s.min, 1.0f);
  EXPECT_EQ(s.max, 5.0f);
  EXPECT_EQ(s.median, 3.0f);
  EXPECT_EQ(s.latest, 5.0f);

  // A sample below the previous ones moves the minimum and becomes the latest value.
  c->record_sample(-2.5f);
  s = c->snapshot();
  EXPECT_EQ(s.min, -2.5f);
  EXPECT_EQ(s.latest, -2.5f);
}

TEST(MetricCollectorTest, QuantilesOfUniformSamples) {
  auto c = make_collector();
  // 1..10007 in a scrambled but fixed order (7919 is prime to 10007).
  constexpr int n = 10007;
  // Multiplying by 7919 modulo 10007 visits each value once: 1, 7920, 5832 and so on. The exact
  // quantiles are therefore known, while the samples do not arrive sorted.
  for (int i = 0; i < n; ++i) c->record_sample(static_cast<float>((i * 7919L) % n + 1));
  MetricSnapshot s = c->snapshot();
  EXPECT_EQ(s.count, static_cast<uint64_t>(n));
  EXPECT_NEAR(s.mean, (n + 1) / 2.0, 1.0);
  EXPECT_EQ(s.min, 1.0f);
  EXPECT_EQ(s.max, static_cast<float>(n));
  // Estimates: within 1% of the range of the exact order statistics.
  const double tol = n * 0.01;
  EXPECT_NEAR(s.median, 0.5 * n, tol);
  EXPECT_NEAR(s.p90, 0.9 * n, tol);
  EXPECT_NEAR(s.p95, 0.95 * n, tol);
  EXPECT_NEAR(s.p99, 0.99 * n, tol);
  EXPECT_NEAR(s.p99_9, 0.999 * n, tol);
  EXPECT_LT(s.median, s.p90);
  EXPECT_LT(s.p90, s.p95);
  EXPECT_LT(s.p95, s.p99);
  EXPECT_LE(s.p99, s.p99_9);
  EXPECT_LE(s.p99_9, s.max);
}

// Fewer samples than the estimators need: the exact (nearest-rank) order
// statistics, never the estimators' empty markers.
TEST(MetricCollectorTest, FewSamplesGiveTheirExactOrderStatistics) {
  // Nearest rank means position q * n rounded up in the sorted samples. For ten samples the median
  // is the 5th and p90 the 9th, while 0.95 * 10 = 9.5 rounds up to the 10th. With so few samples
  // p95, p99 and p99.9 all fall on the largest one, hence a single expected value for the three.
  const struct {
    std::vector<float> samples;
    float median, p90, p99_9;
  } cases[] = {
      {{37.f}, 37.f, 37.f, 37.f},
      {{5.f, 1.f}, 1.f, 5.f, 5.f},
      {{3.f, 9.f, 1.f, 7.f}, 3.f, 9.f, 9.f},
      {{10.f, 2.f, 8.f, 4.f, 6.f, 1.f, 9.f, 3.f, 7.f, 5.f}, 5.f, 9.f, 10.f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples.size());
    auto collector = make_collector();
    for (float x : c.samples) collector->record_sample(x);
    const MetricSnapshot s = collector->snapshot();
    EXPECT_EQ(s.count, c.samples.size());
    EXPECT_EQ(s.median, c.median);
    EXPECT_EQ(s.p90, c.p90);
    EXPECT_EQ(s.p95, c.p99_9);
    EXPECT_EQ(s.p99, c.p99_9);
    EXPECT_EQ(s.p99_9, c.p99_9);
  }
  // Past the bound the estimators answer, within the samples' range.
  auto collector = make_collector();
  for (int i = 1; i <= 40; ++i) collector->record_sample(static_cast<float>(i));
  const MetricSnapshot s = collector->snapshot();
  EXPECT_NEAR(s.median, 20.5, 2.0);
  EXPECT_GE(s.p99_9, s.p90);
  EXPECT_LE(s.p99_9, 40.f);
  // A reset forgets the kept samples too.
  collector->reset();
  collector->record_sample(3.f);
  // One sample of 3 is its own median; any of the 40 samples left behind would pull this up.
  EXPECT_EQ(collector->snapshot().median, 3.f);
  EXPECT_EQ(collector->snapshot().p99, 3.f);
}

// reset clears the count, the mean, the extremes and the quantiles but leaves latest at 30. The
// sample recorded afterwards must give a mean of exactly 7, with nothing left from the old sum of
// 60.
TEST(MetricCollectorTest, ResetStartsAfreshButKeepsLatest) {
  auto c = make_collector();
  for (float x : {10.f, 20.f, 30.f}) c->record_sample(x);
  c->reset();
  MetricSnapshot s = c->snapshot();
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(std::isnan(s.mean));
  EXPECT_TRUE(std::isnan(c->mean()));
  EXPECT_EQ(s.min, kFloatMax);
  EXPECT_EQ(s.max, -kFloatMax);
  EXPECT_EQ(s.latest, 30.0f);

  c->record_sample(7.f);
  s = c->snapshot();
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.mean, 7.0f);
  EXPECT_EQ(c->mean(), 7.0f);
  EXPECT_EQ(s.min, 7.0f);
  EXPECT_EQ(s.max, 7.0f);
}

// snapshot obtains a shared pointer to its own collector. An object on the stack has no such
// owner, and the standard library reports that with bad_weak_ptr.
TEST(MetricCollectorTest, SnapshotNeedsSharedOwnership) {
  MetricCollector c("alone", {});
  EXPECT_THROW(c.snapshot(), std::bad_weak_ptr);
}

TEST(MetricCollectorTest, NameAndTagsAreCopies) {
  auto c = make_collector("n", {"a", "b"});
  std::vector<std::string> tags{"stale"};
  // The output vector is replaced, not appended to, so "stale" disappears.
  c->get_tags(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->get_name(), "n");
  // No hook is installed at this point, so there is nothing to pass the collector to.
  EXPECT_FALSE(c->enable_statsd_flush());
}

TEST(MetricCollectorTest, FormatTags) {
  struct Case {
    std::vector<std::string> tags;
    std::string expected;
  };
  // Tags are read in pairs of key and value. A last key without a value is dropped, whereas empty
  // strings are kept as they are, so {"k", "", "", "v"} becomes "k=,=v".
  const Case cases[] = {
      {{}, ""},
      {{"a"}, ""},
      {{"a", "1"}, "a=1"},
      {{"a", "1", "b"}, "a=1"},
      {{"type", "queue", "name", "queue_rqst_Q"}, "type=queue,name=queue_rqst_Q"},
      {{"k", "", "", "v"}, "k=,=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_tags(c.tags), c.expected) << c.expected;
}

TEST(MetricCollectorTest, SnapshotTableOfFreshCollector) {
  auto c = make_collector("q", {"k", "v"});
  // Columns are as wide as their widest cell, and numbers use the stream default of six
  // significant digits, so the largest float appears as 3.40282e+38. Without samples the quantiles
  // print as 0 but the mean as nan.
  EXPECT_EQ(c->snapshot().to_table(),
            "+--------+--------+-------+------+--------+-------------+--------------+-----+-----+-----+-------+--------+\n"
            "| metric | labels | count | mean | median | min         | max          | p90 | p95 | p99 | p99.9 | latest |\n"
            "+--------+--------+-------+------+--------+-------------+--------------+-----+-----+-----+-------+--------+\n"
            "| q      | k=v    | 0     | nan  | 0      | 3.40282e+38 | -3.40282e+38 | 0   | 0   | 0   | 0     | 0      |\n"
            "+--------+--------+-------+------+--------+-------------+--------------+-----+-----+-----+-------+--------+\n");
}

TEST(MetricCollectorTest, TableCellsUseStreamFormatting) {
  auto c = make_collector("big", {"type", "queue", "odd"});
  c->record_sample(12345678.f);
  c->record_sample(0.5f);
  auto rows = table_cells(c->snapshot().to_table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "big");
  EXPECT_EQ(rows[1][1], "type=queue");
  EXPECT_EQ(rows[1][2], "2");
  // (12345678 + 0.5) / 2 is 6172839.25, cut to six significant digits.
  EXPECT_EQ(rows[1][3], "6.17284e+06");  // mean
  EXPECT_EQ(rows[1][5], "0.5");          // min
  EXPECT_EQ(rows[1][6], "1.23457e+07");  // max
  EXPECT_EQ(rows[1][11], "0.5");         // latest
}

TEST(MetricCollectorTest, DestroyedCollectorLosesItsLabels) {
  auto c = make_collector("gone", {"type", "queue"});
  c->record_sample(4.f);
  MetricSnapshot s = c->snapshot();
  c.reset();
  // The snapshot must not keep the collector alive; after this point the labels can no longer be
  // looked up.
  ASSERT_TRUE(s.collector.expired());

  auto rows = table_cells(s.to_table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "gone");
  EXPECT_EQ(rows[1][1], "");
  EXPECT_EQ(rows[1][2], "1");

  auto j = nlohmann::json::parse(s.to_json());
  // The key is left out altogether, unlike a living collector without tags, which gives an empty
  // array.
  EXPECT_FALSE(j.contains("tags"));
  EXPECT_EQ(j["metric_name"], "gone");
  EXPECT_EQ(j["metrics"]["count"], 1u);
  EXPECT_EQ(j["metrics"]["latest"], 4.0);

  std::vector<MetricSnapshot> v{s};
  auto arr = nlohmann::json::parse(snapshots_to_json(v));
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_FALSE(arr[0].contains("tags"));
}

TEST(MetricCollectorTest, SnapshotJsonText) {
  auto c = make_collector("m", {"type", "queue"});
  for (float x : {1.f, 2.f, 3.f, 4.f, 5.f}) c->record_sample(x);
  // Samples below the estimator's marker count leave the high quantiles at
  // their raw markers; the text below pins the layout, key order and number form.
  MetricSnapshot s = c->snapshot();
  // Fixed values replace the computed quantiles so that the text below depends on the formatting
  // alone.
  s.p90 = 4.5f;
  s.p95 = 4.75f;
  s.p99 = 4.95f;
  s.p99_9 = 12345678.f;
  // Keys come out in alphabetical order. Floats are widened to double before printing, which is
  // why 4.95f reads 4.949999809265137.
  EXPECT_EQ(s.to_json(),
            "{\n"
            "  \"metric_name\": \"m\",\n"
            "  \"metrics\": {\n"
            "    \"count\": 5,\n"
            "    \"latest\": 5.0,\n"
            "    \"max\": 5.0,\n"
            "    \"mean\": 3.0,\n"
            "    \"median\": 3.0,\n"
            "    \"min\": 1.0,\n"
            "    \"p90\": 4.5,\n"
            "    \"p95\": 4.75,\n"
            "    \"p99\": 4.949999809265137,\n"
            "    \"p99_9\": 12345678.0\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"type\",\n"
            "    \"queue\"\n"
            "  ]\n"
            "}");
}

TEST(MetricCollectorTest, SnapshotsToJson) {
  std::vector<MetricSnapshot> none;
  // An empty list gives the JSON value null and not an empty array.
  EXPECT_EQ(snapshots_to_json(none), "null");

  auto a = make_collector("a", {"k", "v"});
  auto b = make_collector("b", {});
  a->record_sample(2.f);
  std::vector<MetricSnapshot> two{a->snapshot(), b->snapshot()};
  const std::string text = snapshots_to_json(two);
  // The list form is compact: no line breaks and no blank after a colon, in contrast to the
  // indented text of a single snapshot.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.substr(0, 2), "[{");

  auto arr = nlohmann::json::parse(text);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["metric_name"], "a");
  EXPECT_EQ(arr[0]["tags"], nlohmann::json::array({"k", "v"}));
  EXPECT_EQ(arr[0]["metrics"]["count"], 1u);
  EXPECT_EQ(arr[0]["metrics"]["mean"], 2.0);
  EXPECT_FALSE(arr[0]["metrics"].contains("latest"));
  // Count, mean, median, minimum, maximum and four high quantiles; latest is present just in the
  // JSON of a single snapshot.
  EXPECT_EQ(arr[0]["metrics"].size(), 9u);
  EXPECT_EQ(arr[1]["metric_name"], "b");
  EXPECT_EQ(arr[1]["tags"], nlohmann::json::array());
  EXPECT_TRUE(arr[1]["metrics"]["mean"].is_null());  // NaN has no JSON form
}

TEST(MetricCollectorTest, SnapshotsToTable) {
  auto a = make_collector("a", {"k", "v"});
  auto b = make_collector("b", {});
  b->record_sample(3.f);
  std::vector<MetricSnapshot> v{a->snapshot(), b->snapshot()};
  auto rows = table_cells(snapshots_to_table(v));
  ASSERT_EQ(rows.size(), 3u);
  // The first header reads "metric_name" here, while the table of a single snapshot calls it
  // "metric".
  EXPECT_EQ(rows[0], (std::vector<std::string>{"metric_name", "labels", "count", "mean", "median", "min",
                                               "max", "p90", "p95", "p99", "p99.9", "latest"}));
  EXPECT_EQ(rows[1][0], "a");
  EXPECT_EQ(rows[1][1], "k=v");
  EXPECT_EQ(rows[1][3], "nan");
  EXPECT_EQ(rows[2][0], "b");
  EXPECT_EQ(rows[2][2], "1");
  EXPECT_EQ(rows[2][11], "3");

  std::vector<MetricSnapshot> none;
  EXPECT_EQ(table_cells(snapshots_to_table(none)).size(), 1u);  // the header alone
}

TEST(MetricsCollectionTest, CollectorsInInsertionOrder) {
  MetricsCollection col("proc", {"host", "h1"});
  EXPECT_EQ(col.to_json(), "null");

  // Names need not be unique: the second "dup" becomes a collector of its own and does not return
  // the first.
  auto first = col.add_collector("dup", {"i", "1"});
  auto second = col.add_collector("dup", {});
  auto third = col.add_collector("z", {"i", "3"});
  EXPECT_NE(first, second);
  second->record_sample(9.f);

  auto snaps = col.snapshot();
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].collector.lock(), first);
  EXPECT_EQ(snaps[1].collector.lock(), second);
  // The one sample went to the second "dup", so this also shows that the two do not share figures.
  EXPECT_EQ(snaps[1].count, 1u);
  EXPECT_EQ(snaps[2].name, "z");

  // The collection's own tags are not given to its collectors.
  std::vector<std::string> tags;
  first->get_tags(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"i", "1"}));

  auto rows = table_cells(col.to_table());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][1], "i=1");
  EXPECT_EQ(rows[2][1], "");
  EXPECT_EQ(rows[3][1], "i=3");
  // Nothing is recorded between the two calls, so the collection's own table must match one built
  // from the earlier snapshots.
  EXPECT_EQ(col.to_table(), snapshots_to_table(snaps));

  auto arr = nlohmann::json::parse(col.to_json());
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[2]["metric_name"], "z");
}

}  // namespace

// The hook is static and thus shared by all collectors. The collector passes itself to it and
// returns its answer.
TEST(MetricCollectorTest, StatsdFlushGoesThroughTheInstalledHook) {
  auto c = make_collector("hooked", {});
  std::vector<std::shared_ptr<MetricCollector>> seen;
  MetricCollector::set_statsd_flush_hook([&](const std::shared_ptr<MetricCollector>& collector) {
    seen.push_back(collector);
    return true;
  });
  EXPECT_TRUE(c->enable_statsd_flush());
  // An empty function removes the hook. It has to go before the test ends, since the lambda refers
  // to the local vector seen and later calls would reach a dead object.
  MetricCollector::set_statsd_flush_hook({});
  EXPECT_FALSE(c->enable_statsd_flush());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], c);
}

// One thread records while this one takes 200 snapshots purely to compete with it; their results
// are dropped. The exact figures are checked after the join, when no sample is still on its way.
// The last sample is 19999, which a float holds exactly, so latest and max can be compared for
// equality.
TEST(MetricCollectorTest, RecordingWhileAnotherThreadSnapshotsLosesNoSample) {
  auto c = make_collector("shared", {});
  constexpr int kSamples = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kSamples; ++i) c->record_sample(static_cast<float>(i));
  });
  for (int i = 0; i < 200; ++i) (void)c->snapshot();
  writer.join();
  const auto s = c->snapshot();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kSamples));
  EXPECT_EQ(s.latest, static_cast<float>(kSamples - 1));
  EXPECT_EQ(s.max, static_cast<float>(kSamples - 1));
}
