/*
 * Assembles the HTTP application and runs its life cycle. Construction mounts the guard, the API
 * areas, the window login, the health route and finally the static pages, all on one server.
 * start() then reads the token, prepares the store, launches the background work and binds the
 * port, and serve() blocks until stop() ends it. The handlers read the token, port and flags
 * through the App object at request time, which is why routes can be mounted before start() fills
 * these in. Shutdown work runs at most once, whichever path reaches it first.
 */
#include "abacor/api/app.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "abacor/agent/cycle.h"
#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/agent/scheduler.h"
#include "abacor/api/routers.h"
#include "abacor/sync/otlp_export.h"
#include "abacor/store/schema.h"
#include "abacor/store/store_errors.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/deferred_checkpoint.h"
#include "abacor/http/guards.h"
#include "abacor/http/router.h"
#include "abacor/http/static_files.h"
#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/catalogue/nav_vendors.h"
#include "abacor/ingest/file_import.h"
#include "abacor/util/owner_only.h"
#include "abacor/util/text.h"
#include "abacor/vendor_api/balance_sync.h"

namespace abacor::api {

namespace {

// Every API area in mount order. An area's routes live in api/<tag>.cpp;
// the design's full order is ingest, dashboard, analysis, optimize, report,
// vendors, agent, ledger, settings, accuracy, connections, alerts, models.
constexpr RouterSpec ROUTERS[] = {
    {"/api/ingest", "ingest", &register_ingest_routes},
    {"/api/dashboard", "dashboard", &register_dashboard_routes},
    {"/api/analysis", "analysis", &register_analysis_routes},
    {"/api/optimize", "optimize", &register_optimize_routes},
    {"/api/report", "report", &register_report_routes},
    {"/api/vendors", "vendors", &register_vendors_routes},
    {"/api/agent", "agent", &register_agent_routes},
    {"/api/ledger", "ledger", &register_ledger_routes},
    {"/api/settings", "settings", &register_settings_routes},
    {"/api/pricing", "pricing", &register_bill_pricing_routes},
    {"/api/accuracy", "accuracy", &register_accuracy_routes},
    {"/api/connections", "connections", &register_connections_routes},
    {"/api/alerts", "alerts", &register_alerts_routes},
    {"/api/models", "models", &register_models_routes},
    {"/api/sync", "sync", &register_sync_routes},
    {"", "", nullptr},
};

// Background schedulers are started after the store is ready and stopped in
// the reverse order.
void start_schedulers() {
  vendor_api::start_balance_scheduler();
  sync::start_otlp_exporter();
  // A first start on a machine with a long history imports it at once
  // instead of 15 files a scan; the agent's first cycle waits for it.
  if (!agent::autoscan_disabled()) {
    // A failure here is logged and start-up goes on, since the catch-up is only a faster way to
    // import.
    try {
      // A backlog that fits into one scan is left to the ordinary scans: with a limit of 15, 15
      // files start nothing and 16 start the catch-up.
      if (agent::pending_backlog() > static_cast<std::int64_t>(agent::MAX_FILES_PER_SCAN)) {
        agent::start_catch_up();
      }
    } catch (const std::exception& e) {
      log::app()->error("Catch-up at start-up failed: {}", e.what());
    }
  }
  agent::start_agent_scheduler();
}
void stop_schedulers() {
  agent::stop_agent_scheduler();
  // Called whether or not a catch-up was started.
  agent::stop_catch_up();
  vendor_api::stop_balance_scheduler();
  sync::stop_otlp_exporter();
}

}  // namespace

// The handlers capture `this`, so the object must stay at its address while the server exists.
// mount_static() has to come last because its pattern matches every GET path.
App::App(AppOptions options)
    : server_(std::make_unique<http::Server>()),
      options_(std::move(options)),
      tickets_(std::make_unique<http::WindowTickets>()) {
  read_only_ = http::read_only_from_env();
  mount_guards();
  mount_routers();
  mount_window_login();
  server_->route("GET", "/api/health", [this](const http::Request&, http::Response& res) {
    http::reply_json(res, 200,
                     Json{{"status", "ok"},
                          {"version", std::string(APP_VERSION)},
                          {"static_ok", static_ok_},
                          {"read_only", read_only_}});
  });
  mount_static();
}

// After a normal serve() the hook has already run and does nothing here; it matters when start()
// succeeded but serve() was never called.
App::~App() {
  stop();
  run_shutdown_hook();
}

void App::mount_guards() {
  // Returning true means the refusal has been written and no route should run; false lets the
  // request continue. The port, token and list of streamed paths are read per request, since they
  // are filled in after this guard is set.
  server_->set_guard([this](const http::Request& req, http::Response& res) {
    if (auto refusal =
            http::check_request(req, {port_.load(), read_only_, &streamed_paths_, access_token_})) {
      if (refusal->status == 401) res.headers.emplace("WWW-Authenticate", "Bearer");
      http::reply_json(res, refusal->status, Json{{"detail", refusal->detail}});
      return true;
    }
    return false;
  });
  server_->set_exception_handler(
      [](const http::Request& req, http::Response& res, std::exception_ptr ep) {
        // The exception's text goes to the log only. The client gets either the known store
        // message or a plain 500, and something thrown that is not a std::exception is logged as
        // "unknown error".
        std::string what = "unknown error";
        std::optional<StoreFailure> known;
        try {
          // Rethrowing a null exception_ptr is undefined behaviour, hence the test.
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
          known = known_store_failure(e);
        } catch (...) {
        }
        log::app()->error("{} {} failed: {}", req.method, req.path, what);
        // A busy, full or read-only store says so, in the UI's words.
        if (known) {
          http::reply_json(res, known->http_status, Json{{"detail", known->text}});
        } else {
          http::reply_json(res, 500, Json{{"detail", "Internal Server Error"}});
        }
      });
  // Gives errors the same {"detail": ...} shape as the guard's refusals; a status without its own
  // text, such as 503, reads "Error".
  server_->set_error_handler([](const http::Request&, http::Response& res) {
    const char* text = res.status == 400   ? "Bad Request"
                       : res.status == 404 ? "Not Found"
                       : res.status == 405 ? "Method Not Allowed"
                       : res.status == 413 ? "Request Entity Too Large"
                       : res.status == 431 ? "Request Header Fields Too Large"
                                           : "Error";
    http::reply_json(res, res.status, Json{{"detail", text}});
  });
}

void App::mount_routers() {
  for (const RouterSpec& spec : ROUTERS) {
    // Skips the table's closing entry, which has no mount function.
    if (!spec.mount) continue;
    http::Router router(*server_, spec.prefix, spec.tag, &streamed_paths_);
    spec.mount(router);
  }
}

void App::mount_window_login() {
  // The ticket is spent here and the token goes into an HttpOnly cookie;
  // the redirect leaves the address bar on "/", and the login address, kept
  // in the window's history, opens nothing a second time.
  server_->route("GET", std::string(WINDOW_LOGIN_PATH),
                 [this](const http::Request& req, http::Response& res) {
                   res.headers.emplace("Cache-Control", "no-store");
                   res.headers.emplace("Referrer-Policy", "no-referrer");
                   // Without a configured token there is nothing to log in to, so the route
                   // answers as if it did not exist.
                   if (access_token_.empty()) {
                     http::reply_json(res, 404, Json{{"detail", "Not Found"}});
                     return;
                   }
                   const bool has_cookie =
                       http::secrets_equal(http::presented_token(req), access_token_);
                   // redeem() is called first, so a valid ticket is spent even when the request
                   // already carries the token. A used ticket still leads to the redirect if that
                   // token is presented.
                   if (!tickets_->redeem(req.get_param_value("ticket")) && !has_cookie) {
                     http::reply_json(res, 401,
                                      Json{{"detail",
                                            "登录链接已失效或已使用：请从托盘菜单「打开 Abacor」重新打开窗口"}});
                     return;
                   }
                   res.status = 303;
                   res.headers.emplace("Location", "/");
                   // The token is placed in the header unescaped, which relies on
                   // read_access_token() having refused separators and blanks.
                   res.headers.emplace("Set-Cookie", std::string(http::ACCESS_COOKIE) + "=" +
                                                         access_token_ +
                                                         std::string(ACCESS_COOKIE_ATTRIBUTES));
                 });
}

// With a token file, each call issues a new ticket, so call it once per window to open and do not
// cache the result.
std::string App::window_login_path() {
  if (options_.token_file.empty()) return "/";
  return std::string(WINDOW_LOGIN_PATH) + "?ticket=" + tickets_->issue();
}

void App::mount_static() {
  const auto dir = static_dir();
  std::error_code ec;
  // Decided once at construction: if index.html is missing, no page route is mounted, and adding
  // the file later has no effect on this App. The health route reports the result.
  static_ok_ = std::filesystem::is_regular_file(dir / "index.html", ec);
  if (!static_ok_) {
    log::app()->warn(
        "静态资源未找到：{}（服务可启动，但页面将返回 404）。请检查 ABACOR_ROOT 或安装包中的 static "
        "目录。",
        dir.string());
    return;
  }
  // Registered last, so every /api route takes precedence.
  auto serve_file = [dir](const http::Request& req, http::Response& res) {
    // Unmatched GET paths under /api/ also land here and get a JSON 404 instead of a file lookup.
    if (req.path.rfind("/api/", 0) == 0) {
      http::reply_json(res, 404, Json{{"detail", "Not Found"}});
      return;
    }
    const auto file = http::resolve_static(dir, req.path);
    if (!file) {
      http::reply_json(res, 404, Json{{"detail", "Not Found"}});
      return;
    }
    // Binary mode keeps the bytes unchanged on Windows; the whole file is held in memory for each
    // request.
    std::ifstream in(file->path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    res.set_content(body.str(), file->content_type);
  };
  server_->route("GET", R"(/.*)", serve_file);
}

// The schema is set up before the backfill, which then runs in a single write transaction.
void prepare_store() {
  secure_store_files();
  init_db();
  Db db = get_db();
  WriteTransaction tx(db);
  backfill_connection_nav_vendors(db);
  tx.commit();
}

namespace {

std::string read_access_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // An empty file does not count as a read failure; it gets the "too short" message below.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    throw std::runtime_error("无法读取访问令牌文件 " + path_to_utf8(file) +
                             "：请检查文件是否存在且可读");
  }
  // Surrounding blanks are trimmed before the length is checked, so they do not count towards the
  // minimum.
  const std::string token(trim(text.str()));
  if (token.size() < http::MIN_TOKEN_CHARS) {
    throw std::runtime_error("访问令牌文件 " + path_to_utf8(file) + " 中的令牌太短（至少 " +
                             std::to_string(http::MIN_TOKEN_CHARS) + " 个字符）");
  }
  for (unsigned char c : token) {
    // Accepts 0x21 to 0x7e, printable ASCII without the space, minus the two characters that can
    // act as separators in a cookie header.
    if (c < 0x21 || c > 0x7e || c == ';' || c == ',') {
      throw std::runtime_error("访问令牌文件 " + path_to_utf8(file) +
                               " 中的令牌含有空白、分号、逗号或非 ASCII 字符");
    }
  }
  return token;
}

}  // namespace

// The token is read first, so a bad token file throws before the store is touched. Returns the
// port the server reports as bound.
int App::start(const std::string& host, int port) {
  if (!options_.token_file.empty()) access_token_ = read_access_token(options_.token_file);
  prepare_store();
  keeper_ = std::make_unique<StoreKeeper>();
  checkpoints_ = std::make_unique<CheckpointService>();
  make_owner_only_dir(ingest::upload_dir());
  // Requests are not served until serve(), so no upload of this process can be under way when the
  // directory is cleared.
  ingest::clear_upload_dir();
  // Must precede the schedulers, while no cycle of this process has begun.
  clear_stale_agent_runs();
  start_schedulers();
  // Set before binding because the shutdown hook does nothing without it; a failed bind then still
  // stops the schedulers.
  started_ = true;
  const int bound = server_->bind(host, port);
  if (bound <= 0) {
    run_shutdown_hook();
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
  }
  port_ = bound;
  return bound;
}

// Blocks the calling thread while the server listens. If stop() came first, listening is skipped
// but the shutdown work still runs.
void App::serve() {
  serving_ = true;
  if (!stopping_) server_->listen();
  served_ = true;
  run_shutdown_hook();
}

void App::stop() {
  // serve() and stop() each publish their flag before reading the other's,
  // so a stop that races the start of serving either prevents it or waits
  // until the server runs and then stops it.
  stopping_ = true;
  if (!serving_) return;
  // Waits up to 2000 sleeps of 1 ms, about two seconds or somewhat more, and ends early once the
  // server runs or serve() has finished listening.
  for (int i = 0; i < 2000 && !served_ && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

void App::run_shutdown_hook() {
  // The exchange lets exactly one caller through, even when serve() and the destructor arrive
  // together. The started_ test comes first, so a call before start() does not use up that single
  // run.
  if (!started_ || shut_down_.exchange(true)) return;
  // The schedulers stop before the checkpoint service and the store keeper are released, the
  // reverse of their creation in start().
  stop_schedulers();
  checkpoints_.reset();
  keeper_.reset();
}

}  // namespace abacor::api
