#pragma once
// Account balances the user records (account_balances), in CNY.
#include <optional>
#include <string>
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// Keys: "vendor:<registry vendor>" (top-ups entered by hand), "api:<connection
// id>" (fetched from a vendor API), or any key the user enters.

// balance_cny of the key; nullopt when none or the store cannot be read.
std::optional<double> get_account_balance(const std::string& key);
// key -> {key, balance_cny, label, updated_at}; empty when the store cannot be read.
Json list_account_balances();
// The same read on `db`; store errors are thrown.
Json read_account_balances(Db& db);
// Upsert with updated_at now. Throws on store errors.
void save_account_balance(const std::string& key, double balance_cny, const std::string& label = "");
void delete_account_balance(const std::string& key);

}  // namespace abacor
