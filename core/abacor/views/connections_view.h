#pragma once
// What the connections page reads: connections in their reply form (never
// the enciphered key) and the sidebar vendors built from connections and
// logged usage. Each call opens and closes its own store connections.
#include "abacor/util/json.h"

namespace abacor::views {

// A stored connection as it leaves the service: every column but
// api_key_encrypted, and `has_api_key` (whether a non-empty key is stored).
Json connection_reply(Json row);

// {domestic, international, total, connection_count}: one entry per
// (vendor_key, region) of the connections and of the models with logged
// tokens, each {key, label, region, icon, connection_count, has_usage},
// sorted by connection_count descending, then with usage first, then label.
Json connection_nav_vendors();

}  // namespace abacor::views
