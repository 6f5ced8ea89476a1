#pragma once
// The layers of the accuracy pyramid, each an audit of how far the cost
// figures can be trusted at one level: L0 vendor API evidence (only when
// API connections exist), L1 event collection, L2 usage totals, L3 model
// pricing, L4 financial reconciliation against balances and vendor bills.
// Each audit measures a percentage, turns it into an accuracy between 50
// and 98 with a confidence grade, and lists its metrics (keys in a fixed
// order), warnings and a one-line detail.
//
// Every audit is read-only over the events, connections and balances, and
// counts all events (real and demonstration alike); a valid event is one
// with input_tokens > 0 or output_tokens > 0. The audits read the accuracy
// rollups (store/accuracy_rollup.h), never the events' raw text, so an
// audit of a million events costs a few small reads. Bringing the rollups
// up to date may write them (their own tables only). Store errors are
// thrown; everything found in the data is a warning or a low score.

#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::accuracy {

struct LayerResult {
  std::string layer;  // "L0" .. "L4"
  std::string label;  // the layer's display name
  double accuracy_pct = 50.0;
  std::string confidence;  // "high", "medium" or "low"
  Json metrics = Json::object();
  std::vector<std::string> warnings;
  std::string detail;

  // layer, label, accuracy_pct, confidence, detail, warnings, metrics.
  Json to_json() const;
  bool operator==(const LayerResult&) const = default;
};

struct Score {
  double accuracy_pct = 50.0;
  std::string confidence;
  bool operator==(const Score&) const = default;
};

// The percentage clamped to 0..100; accuracy 50 + 0.48 × it, rounded to one
// decimal (0 -> 50.0, 80 -> 88.4, 100 -> 98.0); confidence "high" from
// `high` on, "medium" from `medium` on, else "low".
Score score_from_pct(double pct, double high = 95, double medium = 80);

// A connection on which the accuracy rollups are current. The layer audits
// of one full audit share one, so the rollups are checked once.
class AuditStore {
 public:
  // Brings the rollups up to date on `db` (see ensure_accuracy_rollups).
  explicit AuditStore(Db& db);
  Db& db() const { return db_; }

 private:
  Db& db_;
};

// nullopt when no connection is active (the layer is absent).
std::optional<LayerResult> audit_l0(Db& conn);
std::optional<LayerResult> audit_l0(const AuditStore& store);
LayerResult audit_l1(Db& conn);
LayerResult audit_l1(const AuditStore& store);
LayerResult audit_l2(Db& conn);
LayerResult audit_l2(const AuditStore& store);
LayerResult audit_l3(Db& conn);
LayerResult audit_l3(const AuditStore& store);
// Without `l3_cost` the L3 audit runs to obtain its total_cost_cny.
LayerResult audit_l4(Db& conn, std::optional<double> l3_cost = std::nullopt);
LayerResult audit_l4(const AuditStore& store, std::optional<double> l3_cost = std::nullopt);

// The gaps of more than 3 days between neighbouring calendar days that have
// valid events: "2026-06-01 → 2026-06-05（4天）", oldest first. Days the
// store cannot date are skipped.
std::vector<std::string> detect_daily_gaps(Db& conn);
std::vector<std::string> detect_daily_gaps(const AuditStore& store);

}  // namespace abacor::accuracy
