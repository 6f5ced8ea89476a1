#pragma once
// Replies without the bill-level keys (bill_*) the views add beside their
// own figures, for tests that compare those figures as they always were.

#include <string>

#include "abacor/util/json.h"

namespace abacor::testing {

inline Json without_bill_keys(Json j) {
  if (j.is_object()) {
    Json out = Json::object();
    for (auto& [key, value] : j.items()) {
      if (key.rfind("bill_", 0) == 0) continue;
      out[key] = without_bill_keys(value);
    }
    return out;
  }
  if (j.is_array()) {
    for (Json& v : j) v = without_bill_keys(v);
  }
  return j;
}

}  // namespace abacor::testing
