#pragma once
// A store that looks like a year of heavy use, for the view benchmarks:
// 8 sources (one of them demonstration data), about 40 model names
// (registry ids, aliases, snapshot names and names the registry does not
// know, a few null or empty), cache codes 0/1/2, raw_json of about 1 KB,
// timestamps in several text forms over the last 365 days with more events
// in working hours, plus a set rate, price overrides, balances, budgets and
// three vendor connections with synced API usage.

#include <cstddef>
#include <filesystem>

namespace abacor::bench {

// The data directory of a store with `events` events under the system's
// temporary folder. Built once (through insert_events, so the event rollup
// is kept as in use) and reused while its completion marker is present.
std::filesystem::path views_store(std::size_t events);

}  // namespace abacor::bench
