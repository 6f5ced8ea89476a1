#pragma once
// Figures and texts shared by the layer audits and the reconciliation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abacor/accuracy/layers.h"
#include "abacor/util/json.h"

namespace abacor::accuracy {

// part ÷ whole × 100 rounded to one decimal, or the whole number 0 when
// `whole` is not positive (nothing to measure, and it reads "0").
Json share_pct(double part, double whole);

// A metric number as the texts show it: whole numbers plain ("0", "12"),
// reals in their shortest form ("87.5", "100.0").
std::string number_text(const Json& value);

// The member `key` of an object, or null when absent (a const Json's
// operator[] must not be asked for a key it lacks).
const Json& field(const Json& object, const char* key);

// The number of a metric that may be null or absent, as a double (0 for
// null or anything that is not a number).
double metric_number(const Json& metrics, const char* key);
std::int64_t metric_count(const Json& metrics, const char* key);

// The models of the first `first` entries joined by ", "; an entry without
// a model name reads "未知模型".
std::string listed_models(const Json& entries, std::size_t first);

// A layer with its score.
LayerResult scored_layer(const char* layer, const char* label, const Score& score);

}  // namespace abacor::accuracy
