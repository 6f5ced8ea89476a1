#pragma once
// Demonstration data: 45 days of plausible usage of four tools, marked
// data_origin 'demo' so that it is counted apart and removed without
// touching collected events. One seed and one UTC day give one list.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/util/json.h"
#include "abacor/util/time.h"

namespace abacor::ingest {

inline constexpr std::uint64_t DEMO_SEED = 20260101;
inline constexpr int DEMO_DAYS = 45;
inline constexpr std::string_view DEMO_ORIGIN = "demo";

// The draws the generator makes, over a 64-bit Mersenne Twister with the
// arithmetic written out, so that one seed gives one sequence everywhere.
class DemoRng {
 public:
  explicit DemoRng(std::uint64_t seed) : engine_(seed) {}
  double fraction();                                         // [0, 1)
  std::int64_t between(std::int64_t low, std::int64_t high);  // inclusive
  std::int64_t below(std::int64_t bound);                    // [0, bound)
  double uniform(double low, double high);

 private:
  std::mt19937_64 engine_;
};

using WeightedNames = std::vector<std::pair<std::string, double>>;

// The first name at which a drawn fraction of the total weight is reached.
std::string pick(DemoRng& rng, const WeightedNames& weighted);

// The `raw_json` text: one of the canned tool outputs (55 %) or an
// assistant reply of about `output_tokens` / 4 phrases.
std::string raw_payload(DemoRng& rng, std::string_view category, std::int64_t output_tokens);

// The canned tool outputs (git, test, error, build, listing).
const std::vector<std::string>& output_patterns();

// Events of the last `days` UTC dates up to now_utc(), sorted by timestamp.
std::vector<UsageEvent> generate_events(int days = DEMO_DAYS, std::uint64_t seed = DEMO_SEED);

// `loaded`, `events`, `tokens` of the demonstration events in the store.
Json demo_status();

// Replaces the demonstration events with a fresh generation and rebuilds
// the daily summary, all in one write transaction (a failure leaves the
// previous demonstration data as it was): `status` "ok", `events_imported`,
// `total_input`, `total_output`, `note`.
Json demo_load();

// Deletes the demonstration events (collected ones are never touched) and
// rebuilds the daily summary: `status` "ok", `events_removed`.
Json demo_clear();

}  // namespace abacor::ingest
