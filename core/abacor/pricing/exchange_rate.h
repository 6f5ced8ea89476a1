#pragma once
// The USD to CNY exchange rate in force: entered by hand or refreshed from a
// public exchange-rate service, stored in app_settings with its source and
// time. Nothing is cached: every read sees the latest stored rate.
#include <chrono>
#include <string>
#include <string_view>
#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor {

// The rate while none is stored.
inline constexpr double DEFAULT_USD_TO_CNY = 7.25;

// Base address of the exchange-rate service when ABACOR_EXCHANGE_RATE_URL is
// not set. It answers GET /latest?from=USD&to=CNY with {"rates": {"CNY": x}}.
inline constexpr std::string_view DEFAULT_EXCHANGE_RATE_URL = "https://api.frankfurter.app";
inline constexpr std::chrono::milliseconds EXCHANGE_RATE_TIMEOUT{8000};

// The stored rate; DEFAULT_USD_TO_CNY when absent, unreadable or not a
// number. Never throws.
double get_usd_to_cny();
double get_usd_to_cny(Db& conn);

// {rate, source ("default" when never set), updated_at ("" when never set)}.
Json get_exchange_meta();

// Stores the rate (shortest decimal text), its source and the time now
// ("%Y-%m-%dT%H:%M:%SZ", UTC). Throws on store errors.
void set_usd_to_cny(double rate, const std::string& source = "user");

// Refreshes the rate from the exchange service at ABACOR_EXCHANGE_RATE_URL
// (else DEFAULT_EXCHANGE_RATE_URL) over libcurl, honouring the proxy
// variables. On success stores it with the service's host name as source
// and returns {ok: true, rate, source, updated_at}. On any failure stores
// nothing and returns {ok: false, error, rate (the rate still in force)}.
// Never throws.
Json sync_exchange_rate(std::chrono::milliseconds timeout = EXCHANGE_RATE_TIMEOUT);

}  // namespace abacor
