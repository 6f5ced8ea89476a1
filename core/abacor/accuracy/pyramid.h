#pragma once
// The whole pyramid: the five layer audits run together, an overall score,
// the reconciliation of neighbouring layers, recommendations in a fixed
// order, and the numeric metrics of every run stored in `accuracy_audit`
// so that the audits can be followed over time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/accuracy/layers.h"
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::accuracy {

struct PyramidResult {
  std::vector<LayerResult> layers;  // L0 (when present), L1, L2, L3, L4
  Json cross_layer = Json::object();
  std::string overall_confidence;
  double overall_score = 0.0;
  // False on a store without events: nothing to score, overall_score is
  // answered as null, the confidence "none" and the one recommendation
  // says to import first.
  bool has_events = true;
  std::string generated_at;                  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::vector<std::string> recommendations;  // never empty

  // overall_score, overall_confidence, generated_at, recommendations,
  // layers (each with its complete metrics), cross_layer.
  Json to_json() const;
  // overall_score as answered: null without events.
  Json score_json() const { return has_events ? Json(overall_score) : Json(); }
  bool operator==(const PyramidResult&) const = default;
};

// Runs the five audits and stores the run's rows. Without `conn` it opens a
// connection of its own and commits the rows in one transaction (nothing is
// stored when the run fails); with `conn` it writes there and the caller
// commits. Store errors are thrown.
PyramidResult run_full_audit(Db* conn = nullptr);

// run_full_audit, answered in the compact form: overall_score,
// overall_confidence, generated_at, layers (each with metrics_summary: only
// the metrics that are numbers or texts), cross_layer, recommendations.
Json pyramid_summary(Db* conn = nullptr);

// The steps of the full audit.
Json compute_cross_layer(const LayerResult& l1, const LayerResult& l2, const LayerResult& l3,
                         const LayerResult& l4, const LayerResult* l0 = nullptr);
std::vector<std::string> generate_recommendations(const LayerResult& l1, const LayerResult& l2,
                                                  const LayerResult& l3, const LayerResult& l4,
                                                  const Json& cross,
                                                  const LayerResult* l0 = nullptr);
// How much audit history is kept: rows of the last AUDIT_KEEP_DAYS days,
// and the AUDIT_KEEP_ROWS newest of them at most.
inline constexpr int AUDIT_KEEP_DAYS = 90;
inline constexpr std::int64_t AUDIT_KEEP_ROWS = 50'000;

// One row per numeric metric of each layer (detail: the layer's confidence
// and accuracy) and one per reconciliation entry (layer "cross", detail:
// the entry); then rows beyond the history bounds above are removed. No
// commit.
void save_audit_records(Db& conn, const std::string& audit_date,
                        const std::vector<LayerResult>& layers, const Json& cross_layer);

// The stored runs whose audit_date is not before the UTC date `days` days
// before today, newest first: {history: [{date, layers: {layer: {metric:
// {value, detail, created_at}}}}], count}.
Json audit_history(Db& conn, std::int64_t days);

}  // namespace abacor::accuracy
