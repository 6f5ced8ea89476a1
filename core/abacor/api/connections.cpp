// Routes under /api/connections: vendor API connections (create, list,
// read, edit, delete), their test, usage sync and balance, sync of all,
// the balance timer's settings and a run on request, and the sidebar
// vendors. Keys are enciphered on the way in and never leave the service.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "abacor/api/routers.h"
#include "abacor/catalogue/nav_vendors.h"
#include "abacor/http/errors.h"
#include "abacor/http/validation.h"
#include "abacor/money/connection_records.h"
#include "abacor/vendor_api/balance_sync.h"
#include "abacor/vendor_api/key_store.h"
#include "abacor/vendor_api/sync.h"
#include "abacor/views/connections_view.h"

namespace abacor::api {

namespace {

constexpr const char* TEXT_FIELDS[] = {"name",      "openai_base_url", "anthropic_base_url",
                                       "model_id",  "api_key",         "vendor_key",
                                       "region",    "preset"};
constexpr const char* REQUIRED_ON_CREATE[] = {"name", "model_id", "api_key"};

// A key travels in an HTTP header: a line break there would end the header
// and start another, so no control character is accepted.
bool has_control_character(const std::string& text) {
  // The bytes must be unsigned: as a signed char, a UTF-8 byte such as 0xE4 would be -28, fall
  // below 0x20 and be refused as a control character.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The body's non-null fields of ConnectionCreate / ConnectionUpdate.
Json read_connection_body(http::Validator& v, bool create) {
  // Holds only the fields that were given, so callers can tell an absent field (contains() is
  // false) from one sent as empty text.
  Json data = Json::object();
  for (const char* name : TEXT_FIELDS) {
    if (auto value = v.body_optional_string(name)) data[name] = *value;
  }
  if (create) {
    for (const char* name : REQUIRED_ON_CREATE) {
      if (!v.body_has(name)) {
        // Faults are collected here and raised together by v.check() below, so one reply can name
        // several fields.
        v.fail("body", name, "field required", "value_error.missing");
      } else if (data.value(name, std::string()).empty()) {
        v.fail("body", name, "ensure this value has at least 1 characters",
               "value_error.any_str.min_length");
      }
    }
  } else if (v.body_has("is_active")) {
    // Kept as 1 or 0 rather than a JSON boolean. A create request does not read this field.
    data["is_active"] = v.body_bool("is_active", false) ? 1 : 0;
  }
  if (has_control_character(data.value("api_key", std::string()))) {
    v.fail("body", "api_key", "must not contain control characters", "value_error.str.control");
  }
  v.check();
  return data;
}

std::string text_or_empty(const Json& data, const char* key) {
  return data.value(key, std::string());
}

// The store form of a body but for the key: preset taken out, vendor and
// region resolved.
Json prepare_for_store(Json data, std::string& preset) {
  // The preset only helps to resolve the vendor, so it goes back to the caller through the
  // reference and is removed from what will be stored.
  preset = text_or_empty(data, "preset");
  data.erase("preset");
  const std::string model_id = text_or_empty(data, "model_id");
  const std::string vendor_key = text_or_empty(data, "vendor_key");
  const std::string region = text_or_empty(data, "region");
  // With all four texts empty there is nothing to resolve from, and data keeps vendor_key and
  // region as sent or absent. The PUT route relies on this to notice that it must fall back on the
  // stored model.
  if (!model_id.empty() || !vendor_key.empty() || !region.empty() || !preset.empty()) {
    const NavVendor nav = resolve_nav_vendor(model_id, vendor_key, region, preset);
    data["vendor_key"] = nav.vendor_key;
    data["region"] = nav.region;
  }
  return data;
}

// The key enciphered in place (an empty key stores empty text and clears
// it). Last step before storing, so a refused body never creates a key.
Json encipher_key(Json data) {
  if (data.contains("api_key")) {
    try {
      data["api_key_encrypted"] = vendor_api::encrypt_api_key(data["api_key"].get<std::string>());
    } catch (const vendor_api::KeyFileError& e) {
      // A damaged key file is never replaced here: the keys stored with it
      // would be lost without the user knowing.
      throw http::HttpError(409, std::string("无法保存 API 密钥：") + e.what() +
                                     "。请退出 Abacor，将数据目录中的 fernet.key 改名或删除后重新输入密钥"
                                     "（其他连接保存的密钥也需要重新输入）");
    }
    data.erase("api_key");
  }
  return data;
}

// The path's connection id; an id too large for any row names none.
std::int64_t path_id(const http::Request& req) {
  const std::string text = req.matches[1];
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw http::not_found("连接 " + text + " 不存在");
  }
  return id;
}

// The stored connection of the path's id, or 404.
Json existing_connection(std::int64_t id) {
  auto conn = get_connection(id);
  if (!conn) throw http::not_found("连接 " + std::to_string(id) + " 不存在");
  return std::move(*conn);
}

// Reads the row again after a write, so the reply shows what the store now holds; it is JSON null
// if the row has gone in the meantime.
Json stored_reply(std::int64_t id) {
  auto conn = get_connection(id);
  return conn ? views::connection_reply(std::move(*conn)) : Json();
}

void register_connection_crud(http::Router& r) {
  r.get("", [](const http::Request&) {
    Json rows = Json::array();
    for (Json& row : list_connections()) rows.push_back(views::connection_reply(std::move(row)));
    const std::size_t count = rows.size();
    return Json{{"connections", std::move(rows)}, {"count", count}};
  });
  r.get("/nav-vendors", [](const http::Request&) { return views::connection_nav_vendors(); });
  r.post("", [](const http::Request& req) {
    http::Validator v(req);
    std::string preset;
    Json data = prepare_for_store(read_connection_body(v, true), preset);
    if (text_or_empty(data, "openai_base_url").empty() &&
        text_or_empty(data, "anthropic_base_url").empty()) {
      throw http::bad_request("至少填写 OpenAI 兼容地址或 Anthropic 兼容地址之一");
    }
    const std::int64_t id = save_connection(encipher_key(std::move(data)));
    return Json{{"ok", true}, {"id", id}, {"connection", stored_reply(id)}};
  });
  r.get(R"(/(\d+))", [](const http::Request& req) {
    return Json{{"connection", views::connection_reply(existing_connection(path_id(req)))}};
  });
  r.put(R"(/(\d+))", [](const http::Request& req) {
    const std::int64_t id = path_id(req);
    const Json stored = existing_connection(id);
    http::Validator v(req);
    const Json body = read_connection_body(v, false);
    std::string preset;
    Json data = prepare_for_store(body, preset);
    if (!data.contains("vendor_key") || !data.contains("region")) {
      const std::string model_id = data.contains("model_id") ? text_or_empty(data, "model_id")
                                                             : text_or_empty(stored, "model_id");
      const NavVendor nav = resolve_nav_vendor(model_id, text_or_empty(body, "vendor_key"),
                                               text_or_empty(body, "region"), preset);
      data["vendor_key"] = nav.vendor_key;
      data["region"] = nav.region;
    }
    // A key goes only to the address it was entered for: a new address
    // without a key in the same request clears the stored one, so that
    // nothing with access to this API can send it elsewhere.
    bool key_cleared = false;
    const auto text_of = [](const Json& j, const char* key) {
      const auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!data.contains("api_key") && !text_of(stored, "api_key_encrypted").empty()) {
      for (const char* field : {"openai_base_url", "anthropic_base_url"}) {
        if (data.contains(field) && text_of(data, field) != text_of(stored, field)) key_cleared = true;
      }
      if (key_cleared) data["api_key"] = "";
    }
    update_connection(id, encipher_key(std::move(data)));
    Json reply{{"ok", true}, {"connection", stored_reply(id)}};
    if (key_cleared) {
      reply["key_cleared"] = true;
      reply["message"] = "接口地址已更改，原 API 密钥已清除，请重新输入 API 密钥";
    }
    return reply;
  });
  r.del(R"(/(\d+))", [](const http::Request& req) {
    const std::int64_t id = path_id(req);
    const Json stored = existing_connection(id);
    delete_connection(id);
    return Json{{"ok", true}, {"message", "连接 '" + text_or_empty(stored, "name") + "' 已删除"}};
  });
}

void register_connection_actions(http::Router& r) {
  r.post(R"(/(\d+)/test)", [](const http::Request& req) {
    const std::int64_t id = path_id(req);
    // Called for its 404 alone; the returned row is not needed.
    existing_connection(id);
    return vendor_api::test_connection(id);
  });
  r.post(R"(/(\d+)/sync)", [](const http::Request& req) {
    const std::int64_t id = path_id(req);
    existing_connection(id);
    return vendor_api::sync_connection(id, 30);
  });
  r.post(R"(/(\d+)/balance)", [](const http::Request& req) {
    const std::int64_t id = path_id(req);
    existing_connection(id);
    return vendor_api::fetch_connection_balance(id);
  });
  r.post("/sync-all", [](const http::Request&) { return vendor_api::sync_all_active(); });
}

void register_balance_sync_routes(http::Router& r) {
  r.get("/balance-sync/config", [](const http::Request&) {
    return vendor_api::get_balance_sync_config().to_json();
  });
  r.patch("/balance-sync/config", [](const http::Request& req) {
    http::Validator v(req);
    // An absent field stays nullopt and is passed on as such, which keeps "not sent" apart from a
    // sent false or 0.
    std::optional<bool> auto_enabled;
    std::optional<int> interval;
    std::optional<int> timeout;
    if (v.body_has("auto_enabled")) auto_enabled = v.body_bool("auto_enabled", false);
    if (v.body_has("interval_minutes")) {
      // The bounds keep the value within what the cast to int is meant for, and an interval of 0
      // is accepted. The default of 0 does not stand for an absent field, since body_has() was
      // tested first.
      interval = static_cast<int>(v.body_int(
          "interval_minutes", 0,
          http::Bounds{.ge = 0.0, .le = double(vendor_api::MAX_INTERVAL_MINUTES)}));
    }
    if (v.body_has("timeout_seconds")) {
      timeout = static_cast<int>(v.body_int(
          "timeout_seconds", 0,
          http::Bounds{.ge = double(vendor_api::MIN_BALANCE_TIMEOUT_SECONDS),
                       .le = double(vendor_api::MAX_BALANCE_TIMEOUT_SECONDS)}));
    }
    // Must come before saving: a value out of bounds is only recorded until this call raises it,
    // so one bad field keeps the whole patch from being saved.
    v.check();
    return vendor_api::save_balance_sync_config(auto_enabled, interval, timeout).to_json();
  });
  r.post("/balance-sync/run",
         [](const http::Request&) { return vendor_api::run_balance_sync_all(); });
}

}  // namespace

// The three groups share one prefix but no method and path pair, so a new route must keep clear of
// the numeric patterns and the fixed names in all of them.
void register_connections_routes(http::Router& r) {
  register_connection_crud(r);
  register_connection_actions(r);
  register_balance_sync_routes(r);
}

}  // namespace abacor::api
