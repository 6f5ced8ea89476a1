#pragma once
// The navigation vendors: the vendor groups of the sidebar that API
// connections and models with usage are sorted into, each a nav key with a
// region, a label and a two-letter icon. The tables are constant; safe from
// any thread.
#include <array>
#include <string>
#include <string_view>

#include "abacor/store/connection.h"

namespace abacor {

// One sidebar group: its key, label, icon and the registry vendor whose
// models it gathers ("" for the two "others" groups).
struct NavVendorInfo {
  std::string_view key;
  std::string_view label;
  std::string_view icon;
  std::string_view registry_vendor;
};

// The 26 nav keys in sidebar order.
extern const std::array<NavVendorInfo, 26> NAV_VENDORS;

struct NavTarget {
  std::string_view match;  // a connection preset, or a needle of a model name
  std::string_view nav_key;
  std::string_view region;
};
// Quick-select presets of the connection form.
extern const std::array<NavTarget, 13> PRESET_TO_NAV;
// Tried in order on the lower-cased id of a model the registry does not know.
extern const std::array<NavTarget, 25> NAV_MODEL_NEEDLES;

inline constexpr std::string_view NAV_OTHERS_DOMESTIC = "others-domestic";
inline constexpr std::string_view NAV_OTHERS_INTL = "others-intl";

// A sidebar vendor group.
struct NavVendor {
  std::string vendor_key;
  std::string region;

  bool operator==(const NavVendor&) const = default;
};

// The nav vendor of a connection or a model. Empty text stands for "not
// given" in every argument. A known preset fills a missing key and region;
// a key and region both present are returned as they are; otherwise the
// answer comes from the registry vendor of the model (others-domestic /
// others-intl for vendors without a nav key), then from the needles of an
// unregistered id, then (others-intl, international). A key or region given
// without its partner is not kept.
NavVendor resolve_nav_vendor(std::string_view model_id, std::string_view vendor_key = {},
                             std::string_view region = {}, std::string_view preset = {});

// The label of a nav key; any other key in title case with hyphens as blanks
// ("foo-bar" -> "Foo Bar").
std::string nav_vendor_label(std::string_view vendor_key);

// The icon of a nav key; any other key's first two characters upper-cased.
std::string nav_vendor_icon(std::string_view vendor_key);

// Gives every stored connection that lacks a vendor_key or a region both
// columns from resolve_nav_vendor(model_id) (a lone stored value is
// replaced). Runs on `db` without committing; the caller's transaction holds
// the changes. The application runs it once at start-up, after init_db.
void backfill_connection_nav_vendors(Db& db);

}  // namespace abacor
