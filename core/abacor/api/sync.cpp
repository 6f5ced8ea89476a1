// Routes under /api/sync: this device, the sync folder and the devices seen
// in it (数据源, 真实配置), its settings, and a sync on request. The PUT and
// POST routes are refused on a read-only instance by the request guard.

#include <stdexcept>
#include <string>

#include "abacor/api/routers.h"
#include "abacor/http/errors.h"
#include "abacor/http/validation.h"
#include "abacor/store/connection.h"
#include "abacor/sync/device.h"
#include "abacor/sync/otlp_export.h"
#include "abacor/sync/sync_folder.h"

namespace abacor::api {

void register_sync_routes(http::Router& r) {
  r.get("/status", [](const http::Request&) {
    Db db = get_db();
    return sync::sync_status(db);
  });

  // {folder?: text ("" clears it), device_name?: text, share_projects?: bool}
  r.put("/settings", [](const http::Request& req) {
    http::Validator v(req);
    const auto folder = v.body_optional_string("folder");
    const auto name = v.body_optional_string("device_name");
    const bool has_share = v.body_has("share_projects");
    const bool share = has_share ? v.body_bool("share_projects", true) : true;
    v.check();
    Db db = get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    try {
      if (folder) sync::set_sync_folder(db, *folder);
      if (name) sync::rename_device(db, *name);
    } catch (const std::invalid_argument& e) {
      throw http::bad_request(e.what());
    }
    if (has_share) sync::put_sync_setting(db, "share_projects", share ? "true" : "false");
    tx.commit();
    return sync::sync_status(db);
  });

  r.post("/run", [](const http::Request&) { return sync::run_sync().to_json(); });

  r.get("/otlp", [](const http::Request&) {
    Db db = get_db();
    return sync::otlp_status(db);
  });

  // {enabled?: bool, url?: text, headers?: {name: value}, projects?: bool};
  // the headers are stored enciphered and never answered.
  r.put("/otlp", [](const http::Request& req) {
    http::Validator v(req);
    const auto flag = [&v](const char* name) {
      return v.body_has(name) ? std::optional(v.body_bool(name, false)) : std::nullopt;
    };
    const auto enabled = flag("enabled");
    const auto projects = flag("projects");
    const auto url = v.body_optional_string("url");
    const auto headers = v.body_value("headers");
    v.check();
    Db db = get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    try {
      sync::save_otlp_settings(db, enabled, url, headers, projects);
    } catch (const std::invalid_argument& e) {
      throw http::bad_request(e.what());
    }
    tx.commit();
    sync::wake_otlp_exporter();
    return sync::otlp_status(db);
  });

  // Sends what is pending now: {sent} or 502 with the reason.
  r.post("/otlp/send", [](const http::Request&) {
    try {
      return Json{{"sent", sync::export_otlp_pending()}};
    } catch (const std::runtime_error& e) {
      throw http::HttpError(502, std::string(e.what()));
    }
  });
}

}  // namespace abacor::api
