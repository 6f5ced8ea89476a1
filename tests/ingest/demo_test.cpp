/*
 * Pins the clock to one morning and checks the generated demo events against a table of limits per
 * source. One pass over the list checks each event by itself and counts events and sessions by
 * source and date; those counts are checked once the pass is done. A second test draws from a
 * weighted list and compares the shares drawn with the weights.
 */
#include "abacor/ingest/demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "abacor/util/json.h"

namespace abacor::ingest {
namespace {

TEST(Demo, OneSeedOneDayOneListWithinTheProfilesBounds) {
  using namespace std::chrono;
  set_clock_for_testing(sys_days(year_month_day(year(2026), month(12), day(15))) + hours(8));  // a Tuesday
  const auto events = generate_events();
  EXPECT_EQ(events, generate_events());
  EXPECT_NE(events, generate_events(DEMO_DAYS, DEMO_SEED + 1));
  ASSERT_FALSE(events.empty());

  struct Bounds {
    std::int64_t in_lo, in_hi, out_hi, per_day_lo, per_day_hi;
  };
  const std::map<std::string, Bounds> bounds = {{"claude", {8000, 58000, 2200, 18, 42}},
                                                {"cursor", {3000, 26000, 1200, 10, 26}},
                                                {"copilot", {1500, 12000, 700, 6, 18}},
                                                {"continue", {5000, 40000, 1500, 12, 30}}};
  std::map<std::pair<std::string, std::string>, int> per_day;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> sessions;
  int canned = 0;
  std::string previous;
  for (const UsageEvent& e : events) {
    // at() throws on a source the table lacks, so a newly generated source needs a row above.
    const Bounds& b = bounds.at(*e.source);
    EXPECT_EQ(e.data_origin, "demo");
    EXPECT_EQ(e.project, "demo/" + *e.source);
    // Text order is time order here, because the timestamps share one layout and the +00:00 offset
    // checked below; the empty start value sorts before them.
    EXPECT_GE(*e.timestamp, previous);
    previous = *e.timestamp;
    const std::string date = e.timestamp->substr(0, 10);
    EXPECT_GE(date, "2026-11-01");  // 45 dates up to 2026-12-15
    EXPECT_LE(*e.timestamp, "2026-12-15T08:00:00+00:00");  // nothing after now
    EXPECT_LE(date, "2026-12-15");
    EXPECT_GE(e.input_tokens, b.in_lo);
    EXPECT_LE(e.input_tokens, b.in_hi);
    EXPECT_LE(e.output_tokens, 4 * b.out_hi);
    EXPECT_EQ(e.timestamp->substr(19), "+00:00");
    ++per_day[{*e.source, date}];
    sessions[{*e.source, date}].insert(*e.session_id);
    const Json raw = *parse_json(*e.raw_json);
    EXPECT_EQ(raw["category"], *e.source);
    const std::string content = raw["content"];
    // rfind from position 0 is a prefix test. The prefix has 17 characters, which leaves up to
    // 4000 for the reply itself.
    if (content.rfind("assistant reply: ", 0) == 0) {
      EXPECT_LE(content.size(), 17u + 4000u);
    } else {
      ++canned;
    }
  }
  for (const auto& [key, n] : per_day) {
    const Bounds& b = bounds.at(key.first);
    const weekday wd{sys_days(year_month_day(year(std::stoi(key.second.substr(0, 4))),
                                             month(static_cast<unsigned>(std::stoi(key.second.substr(5, 2)))),
                                             day(static_cast<unsigned>(std::stoi(key.second.substr(8, 2))))))};
    // Weekend limits shrink and are cut to whole numbers: the 18 to 42 of claude become 6 to 14
    // (from 6.3 and 14.7).
    const double factor = (wd == Saturday || wd == Sunday) ? 0.35 : 1.0;
    EXPECT_GE(n, static_cast<int>(b.per_day_lo * factor)) << key.first << " " << key.second;
    EXPECT_LE(n, static_cast<int>(b.per_day_hi * factor)) << key.first << " " << key.second;
    EXPECT_LE(sessions[key].size(), 60u);
  }
  const double share = static_cast<double>(canned) / static_cast<double>(events.size());
  EXPECT_GT(share, 0.50);
  EXPECT_LT(share, 0.60);
  // Releases the fixed time, which would otherwise stay in force for later tests in the same
  // process.
  set_clock_for_testing(std::nullopt);
}

TEST(Demo, PickWalksTheWeights) {
  DemoRng rng(7);
  std::map<std::string, int> seen;
  const WeightedNames names = {{"a", 0.7}, {"b", 0.3}};
  // The seed is fixed, so the draws repeat from run to run; "a" may come up 6700 to 7300 times.
  for (int i = 0; i < 10000; ++i) ++seen[pick(rng, names)];
  EXPECT_NEAR(seen["a"] / 10000.0, 0.7, 0.03);
  EXPECT_EQ(output_patterns().size(), 5u);
  EXPECT_EQ(output_patterns()[4].substr(0, 42), "README.md\npackage.json\nsrc/\n  components/\n");
}

}  // namespace
}  // namespace abacor::ingest
