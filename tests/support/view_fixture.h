#pragma once
// Small stores of usage events for view tests, written through the one
// write path (insert_events) so that the event rollup is kept as in use,
// and the JSON answer of a GET that must succeed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "support/test_server.h"

namespace abacor::testing {

struct Usage {
  std::string source;
  std::string timestamp;
  std::optional<std::string> model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  int cache_hit = 0;
  std::string data_origin = "real";
  std::string raw_json = "{}";
  std::optional<std::string> session_id = std::nullopt;
  std::optional<ClaudeCacheTokens> claude_cache = std::nullopt;
};

inline ingest::UsageEvent usage_event(const Usage& u) {
  ingest::UsageEvent e;
  e.source = u.source;
  e.timestamp = u.timestamp;
  e.event_type = "message";
  e.model = u.model;
  e.input_tokens = u.input_tokens;
  e.output_tokens = u.output_tokens;
  e.cache_hit = u.cache_hit;
  e.data_origin = u.data_origin;
  e.raw_json = u.raw_json;
  e.session_id = u.session_id;
  e.claude_cache = u.claude_cache;
  return e;
}

// Stores the events; returns how many were written.
inline std::int64_t store_usage(const std::vector<Usage>& usage) {
  std::vector<ingest::UsageEvent> events;
  for (const Usage& u : usage) events.push_back(usage_event(u));
  return ingest::insert_events(events);
}

// The parsed body of GET `path`, which must answer 200.
inline Json get_ok(TestServer& server, const char* path) {
  auto r = server.client().Get(path);
  EXPECT_TRUE(r) << path;
  if (!r) return Json();
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  return TestServer::body(r);
}

}  // namespace abacor::testing
