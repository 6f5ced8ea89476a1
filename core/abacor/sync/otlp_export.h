#pragma once
// Usage pushed to the team's own OpenTelemetry collector, over OTLP/HTTP
// with the JSON encoding (POST <url>, normally …/v1/metrics), when the user
// turned it on (nothing is sent otherwise):
//  - `gen_ai.client.token.usage`: a delta histogram per UTC hour and
//    attributes gen_ai.operation.name ("chat"), gen_ai.token.type ("input" /
//    "output"), gen_ai.request.model, gen_ai.provider.name (the model's
//    vendor, "_OTHER" when unknown), abacor.tool (the source),
//    abacor.project (unless project names are turned off) and, for the
//    prompt-cache share of the input, abacor.token.cache ("read" / "write");
//    one measurement per call and type;
//  - `abacor.usage.cost`: a delta monotonic sum in CNY (the bill-level
//    estimate) with the same attributes but the token ones;
//  - resource: service.name "abacor", service.version, host.id (the device
//    id), host.name (the device name), user.name.
// Only this device's own real events are sent (never imported or demo
// ones), never prompt text or raw_json; up to OTLP_BATCH events a request,
// the mark (otlp_state) moved only past what the collector accepted (2xx).
// A background thread sends; a scan only wakes it, so a refusing or hanging
// collector never slows a scan; failures are retried with back-off (1 s
// doubling to 5 minutes).
//
// Settings (sync_settings): otlp_enabled ("true"), otlp_url, otlp_headers
// (a JSON object of header names to values, enciphered like vendor keys),
// otlp_projects ("false" leaves project names out).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::sync {

inline constexpr std::int64_t OTLP_BATCH = 2000;

struct OtlpSettings {
  bool enabled = false;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool projects = true;
};

// The settings with the headers deciphered.
OtlpSettings load_otlp_settings(Db& db);

// Stores the given settings (no commit). The URL must be http(s);
// `headers` an object of text values (std::invalid_argument otherwise).
void save_otlp_settings(Db& db, std::optional<bool> enabled, const std::optional<std::string>& url,
                        const std::optional<Json>& headers, std::optional<bool> projects);

// {enabled, url, header_names, projects, exported_through, last_sent_at,
// last_error}: never the header values.
Json otlp_status(Db& db);

// The OTLP JSON request body of the events after `after` (at most
// OTLP_BATCH; empty when none of them can be reported), the largest id it
// covers (`after` when none) and the number of events in it.
struct OtlpBatch {
  std::string body;
  std::int64_t through = 0;
  std::int64_t events = 0;
};
OtlpBatch otlp_batch(Db& db, std::int64_t after, bool projects);

// Sends what is pending, batch by batch; returns the events sent. Throws
// std::runtime_error (recorded in otlp_state) when the collector cannot
// be reached or refuses. Does nothing when the export is off.
std::int64_t export_otlp_pending();

// The background sender: started with the service, woken after each scan.
void start_otlp_exporter();
void stop_otlp_exporter();
void wake_otlp_exporter();

}  // namespace abacor::sync
