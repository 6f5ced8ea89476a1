/*
 * Prepares stored connections for the page and builds its vendor sidebar. A connection row loses
 * its enciphered key and gains flags telling whether that key can be used. The sidebar list starts
 * from the vendors that have connections; the models found in the events then mark those entries
 * as used or add new ones. The merged list is sorted once and split by region, which keeps the
 * order within each half.
 */
#include "abacor/views/connections_view.h"

#include <algorithm>
#include <string>
#include <vector>

#include "abacor/catalogue/nav_vendors.h"
#include "abacor/money/connection_records.h"
#include "abacor/vendor_api/key_store.h"

namespace abacor::views {

namespace {

struct NavEntry {
  std::string key, label, region, icon;
  std::int64_t connection_count = 0;
  bool has_usage = false;

  Json to_json() const {
    return Json{{"key", key},       {"label", label},
                {"region", region}, {"icon", icon},
                {"connection_count", connection_count}, {"has_usage", has_usage}};
  }
};

NavEntry make_entry(const std::string& key, const std::string& region) {
  return NavEntry{key, nav_vendor_label(key), region, nav_vendor_icon(key)};
}

}  // namespace

// The token is copied out before the erase, which would leave `key` dangling. A missing or
// non-text column counts as no key, so has_api_key is false; a stored key that cannot be read also
// gives false, with the reason in api_key_problem.
Json connection_reply(Json row) {
  const auto key = row.find("api_key_encrypted");
  const std::string token = key != row.end() && key->is_string() ? key->get<std::string>() : "";
  const auto unreadable = vendor_api::unreadable_key_reason(token);
  row.erase("api_key_encrypted");
  row["has_api_key"] = !token.empty() && !unreadable;
  row["api_key_unreadable"] = unreadable.has_value();
  if (unreadable) {
    row["api_key_problem"] = std::string(vendor_api::REENTER_KEY) + "（" + *unreadable + "）";
  }
  return row;
}

Json connection_nav_vendors() {
  std::vector<NavEntry> entries;
  for (const Json& group : list_connection_vendor_groups()) {
    NavEntry e = make_entry(group["vendor_key"].get<std::string>(), group["region"].get<std::string>());
    e.connection_count = group["connection_count"].get<std::int64_t>();
    entries.push_back(std::move(e));
  }
  for (const auto& model : list_event_models()) {
    const NavVendor nav = resolve_nav_vendor(model.value_or(""));
    // Vendor and region together identify an entry, so one vendor active in two regions appears
    // twice, while several models of one vendor share an entry. A null model name is resolved as
    // an empty one.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const NavEntry& e) {
      return e.key == nav.vendor_key && e.region == nav.region;
    });
    if (it != entries.end()) {
      it->has_usage = true;
    } else {
      NavEntry e = make_entry(nav.vendor_key, nav.region);
      e.has_usage = true;
      entries.push_back(std::move(e));
    }
  }
  // A vendor with one connection and no usage comes before one with usage but no connection.
  std::sort(entries.begin(), entries.end(), [](const NavEntry& a, const NavEntry& b) {
    if (a.connection_count != b.connection_count) return a.connection_count > b.connection_count;
    if (a.has_usage != b.has_usage) return a.has_usage;
    return a.label < b.label;
  });
  Json domestic = Json::array();
  Json international = Json::array();
  std::int64_t connections = 0;
  for (const NavEntry& e : entries) {
    (e.region == "domestic" ? domestic : international).push_back(e.to_json());
    connections += e.connection_count;
  }
  return Json{{"domestic", std::move(domestic)},
              {"international", std::move(international)},
              {"total", entries.size()},
              {"connection_count", connections}};
}

}  // namespace abacor::views
