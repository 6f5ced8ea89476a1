#pragma once
// Number forms shared by the views: percentages of counts and money totals.

#include <cstdint>

#include "abacor/util/json.h"
#include "abacor/util/numbers.h"

namespace abacor::views {

// part ÷ whole × 100, rounded to 1 decimal; the whole number 0 when whole is 0.
inline Json percent(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return Json(0);
  return Json(round_half_even(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 1));
}

// A view total in CNY: 2 decimals.
inline double money(double cny) { return round_half_even(cny, 2); }

}  // namespace abacor::views
