/*
 * Supplies the arithmetic and wording that the layer audits share. An audit typically measures a
 * share with share_pct, grades it with score_from_pct, opens its result with scored_layer and then
 * adds its own warnings, metrics and detail. The lookup helpers read finished JSON and fall back
 * to null or 0, so an absent figure does not stop an audit.
 */
#include "abacor/accuracy/layer_text.h"

#include <algorithm>

#include "abacor/util/numbers.h"

namespace abacor::accuracy {

Json share_pct(double part, double whole) {
  // Written as a negation so that a NaN whole also ends here.
  if (!(whole > 0)) return 0;
  return round_half_even(part / whole * 100.0, 1);
}

std::string number_text(const Json& value) {
  // Must come before is_number(), which is true for integers too and would print 12 as a real.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) return float_text(value.get<double>());
  return "0";
}

const Json& field(const Json& object, const char* key) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

double metric_number(const Json& metrics, const char* key) {
  const auto it = metrics.find(key);
  return it != metrics.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::int64_t metric_count(const Json& metrics, const char* key) {
  const auto it = metrics.find(key);
  return it != metrics.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string listed_models(const Json& entries, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < first; ++i) {
    if (i) out += ", ";
    const Json& m = entries[i]["model"];
    out += m.is_string() ? m.get<std::string>() : "未知模型";
  }
  return out;
}

LayerResult scored_layer(const char* layer, const char* label, const Score& score) {
  LayerResult r;
  r.layer = layer;
  r.label = label;
  r.accuracy_pct = score.accuracy_pct;
  r.confidence = score.confidence;
  return r;
}

Score score_from_pct(double pct, double high, double medium) {
  const double p = std::clamp(pct, 0.0, 100.0);
  Score s;
  s.accuracy_pct = round_half_even(std::clamp(50.0 + 0.48 * p, 50.0, 98.0), 1);
  // Graded on the percentage, not the accuracy: 90 gives an accuracy of 93.2 but only medium
  // confidence.
  s.confidence = p >= high ? "high" : p >= medium ? "medium" : "low";
  return s;
}

Json LayerResult::to_json() const {
  return Json{{"layer", layer},           {"label", label},   {"accuracy_pct", accuracy_pct},
              {"confidence", confidence}, {"detail", detail}, {"warnings", warnings},
              {"metrics", metrics}};
}

}  // namespace abacor::accuracy
