// The ingest router's maintenance endpoints: coverage and the sidebar's tool
// list, discovery, what could not be read, the catch-up, the three resyncs
// and the demonstration data.

#include "abacor/agent/discovery.h"
#include "abacor/agent/catch_up.h"
#include "abacor/agent/resyncs.h"
#include "abacor/agent/scanner.h"
#include "abacor/api/routers.h"
#include "abacor/ingest/coverage.h"
#include "abacor/ingest/demo.h"
#include "abacor/ingest/skipped_files.h"
#include "abacor/store/schema.h"

namespace abacor::api {

namespace {

// The store changed at the user's request: the coverage and the sidebar
// show it at once instead of after the cache's 90 seconds.
Json changed(Json result) {
  ingest::clear_coverage_cache();
  return result;
}

}  // namespace

void register_ingest_maintenance_routes(http::Router& r) {
  r.get("/coverage", [](const http::Request&) { return ingest::get_ingest_coverage(); });
  r.get("/nav-platforms", [](const http::Request&) { return ingest::build_nav_platforms(); });
  r.get("/discover", [](const http::Request&) { return agent::probe_log_locations(); });
  r.get("/skipped", [](const http::Request&) { return ingest::skipped_report(); });
  r.post("/resync-cursor", [](const http::Request&) {
    init_db();
    Json result = agent::resync_cursor();
    return changed(Json{{"status", "ok"},
                        {"source", "cursor"},
                        {"events_imported", result["events_imported"]},
                        {"files", result["files"]}});
  });
  r.post("/resync-claude", [](const http::Request&) {
    init_db();
    return changed(agent::resync_claude_real());
  });
  r.post("/resync-continue", [](const http::Request&) {
    init_db();
    Json out{{"status", "ok"}, {"source", "continue"}};
    const Json result = agent::resync_continue_real();
    for (const auto& [key, value] : result.items()) out[key] = value;
    return changed(std::move(out));
  });
  // The catch-up import runs in the background; the page polls its progress.
  r.post("/catch-up", [](const http::Request&) {
    ingest::clear_coverage_cache();
    return Json{{"status", agent::start_catch_up()}};
  });
  r.get("/catch-up", [](const http::Request&) { return agent::catch_up_progress().to_json(); });
  r.get("/demo", [](const http::Request&) {
    init_db();
    return ingest::demo_status();
  });
  r.post("/demo", [](const http::Request&) {
    init_db();
    return changed(ingest::demo_load());
  });
  r.del("/demo", [](const http::Request&) {
    init_db();
    return changed(ingest::demo_clear());
  });
}

}  // namespace abacor::api
