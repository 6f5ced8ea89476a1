#pragma once
// The key/value tables of the store (agent_config, app_settings,
// budget_config): one text value per key.
#include <optional>
#include <string>

#include "abacor/store/connection.h"

namespace abacor {

// The value of `key` in `table`, or nullopt when there is no row. `table`
// must be one of the three key/value tables (a constant of the caller,
// never outside input). Throws on store errors.
std::optional<std::string> get_kv(Db& db, const char* table, const std::string& key);

// Inserts the key or replaces its value; no commit.
void set_kv(Db& db, const char* table, const std::string& key, const std::string& value);

// The stored value of `key` in app_settings, or `default_value` when there
// is no row (a stored empty text is returned as is). Throws on store errors.
std::string get_setting(Db& db, const std::string& key, const std::string& default_value = "");

// Inserts the app_settings key or replaces its value; no commit.
void set_setting(Db& db, const std::string& key, const std::string& value);

}  // namespace abacor
