#pragma once
// What the connections page reads: connections in their reply form (never
// the enciphered key) and the sidebar vendors built from connections and
// logged usage. Each call opens and closes its own store connections.
#include "abacor/util/json.h"

namespace abacor::views {

// A stored connection as it leaves the service: every column but
// api_key_encrypted, `has_api_key` (whether a key is stored that can be
// decrypted), `api_key_unreadable` (a key is stored that cannot be: key
// file missing or damaged, token altered) and then `api_key_problem`
// ("请重新输入 API 密钥（<why>）").
Json connection_reply(Json row);

// {domestic, international, total, connection_count}: one entry per
// (vendor_key, region) of the connections and of the models with logged
// tokens, each {key, label, region, icon, connection_count, has_usage},
// sorted by connection_count descending, then with usage first, then label.
Json connection_nav_vendors();

}  // namespace abacor::views
