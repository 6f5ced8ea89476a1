#pragma once
// Failures of the store that the user can act on, in their words: a store
// that another writer holds past the busy time-out ("database is locked"),
// a full disk, a store that may not be written, a file that is no SQLite
// store or a damaged one.

#include <exception>
#include <optional>
#include <string>

namespace abacor {

struct StoreFailure {
  int http_status = 500;  // 503 busy or read-only, 507 full, 500 no store or damaged, 500 not a store or damaged
  std::string text;       // Chinese, with what to do
};

// The known failure `e` reports, or nothing for any other error.
std::optional<StoreFailure> known_store_failure(const std::exception& e);

// known_store_failure's text, else e.what().
std::string store_error_text(const std::exception& e);

}  // namespace abacor
