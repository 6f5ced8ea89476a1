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
    if (has_share) {
      SQLite::Statement q(db, "INSERT OR REPLACE INTO sync_settings (key, value) VALUES ('share_projects', ?)");
      q.bind(1, share ? "true" : "false");
      q.exec();
    }
    tx.commit();
    return sync::sync_status(db);
  });

  r.post("/run", [](const http::Request&) { return sync::run_sync().to_json(); });
}

}  // namespace abacor::api
