#include "abacor/store/tables.h"

#include <stdexcept>

namespace abacor {

namespace {

const std::vector<TableDef> TABLES = {
    {"events",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    model TEXT,
    input_tokens INTEGER DEFAULT 0,
    output_tokens INTEGER DEFAULT 0,
    cache_hit INTEGER DEFAULT 0,
    raw_json TEXT,
    session_id TEXT,
    project TEXT
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_events_source ON events(source);",
         "CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);",
         "CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id);",
     }},
    {"daily_summary",
     R"sql(
    date TEXT NOT NULL,
    source TEXT NOT NULL,
    total_input INTEGER DEFAULT 0,
    total_output INTEGER DEFAULT 0,
    total_cache_hit INTEGER DEFAULT 0,
    total_events INTEGER DEFAULT 0,
    estimated_cost_usd REAL DEFAULT 0.0,
    PRIMARY KEY (date, source)
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_daily_summary_date ON daily_summary(date);",
     }},
    {"rules",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    pattern TEXT NOT NULL,
    action TEXT NOT NULL DEFAULT 'compress',
    savings_pct REAL DEFAULT 0.5,
    enabled INTEGER DEFAULT 1
)sql",
     {}},
    {"optimizations",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER REFERENCES events(id) ON DELETE SET NULL,
    rule_id TEXT,
    before_tokens INTEGER,
    after_tokens INTEGER,
    savings_pct REAL,
    applied_at TEXT DEFAULT (datetime('now'))
)sql",
     {}},
    {"agent_config",
     R"sql(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)sql",
     {}},
    {"agent_watch",
     R"sql(
    path TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    last_mtime REAL DEFAULT 0,
    last_size INTEGER DEFAULT 0,
    last_line INTEGER DEFAULT 0,
    last_scan_at TEXT
)sql",
     {}},
    {"agent_runs",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    trigger TEXT DEFAULT 'manual',
    events_ingested INTEGER DEFAULT 0,
    findings_json TEXT,
    actions_json TEXT,
    summary TEXT,
    error TEXT
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_agent_runs_started ON agent_runs(started_at);",
     }},
    {"budget_config",
     R"sql(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)sql",
     {}},
    {"app_settings",
     R"sql(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)sql",
     {}},
    {"pricing_overrides",
     R"sql(
    model_id TEXT PRIMARY KEY,
    currency TEXT NOT NULL DEFAULT 'CNY',
    input_per_m REAL,
    output_per_m REAL,
    input_cache_hit_per_m REAL,
    input_cache_miss_per_m REAL,
    source_note TEXT,
    updated_at TEXT
)sql",
     {}},
    {"account_balances",
     R"sql(
    key TEXT PRIMARY KEY,
    balance_cny REAL NOT NULL DEFAULT 0,
    label TEXT,
    updated_at TEXT
)sql",
     {}},
    {"accuracy_audit",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audit_date TEXT NOT NULL,
    layer TEXT NOT NULL,
    metric TEXT NOT NULL,
    value REAL,
    detail_json TEXT,
    created_at TEXT DEFAULT (datetime('now'))
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_accuracy_audit_date ON accuracy_audit(audit_date);",
         "CREATE INDEX IF NOT EXISTS idx_accuracy_audit_layer ON accuracy_audit(layer);",
     }},
    {"model_connections",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    openai_base_url TEXT,
    anthropic_base_url TEXT,
    model_id TEXT NOT NULL,
    api_key_encrypted TEXT,
    is_active INTEGER DEFAULT 1,
    last_tested_at TEXT,
    last_synced_at TEXT,
    api_balance_cny REAL,
    api_balance_currency TEXT,
    api_balance_granted REAL,
    api_balance_topped_up REAL,
    api_balance_available INTEGER,
    api_balance_fetched_at TEXT,
    vendor_key TEXT,
    region TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT
)sql",
     {}},
    {"api_usage_records",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL REFERENCES model_connections(id) ON DELETE CASCADE,
    record_date TEXT NOT NULL,
    model_id TEXT NOT NULL,
    input_tokens INTEGER DEFAULT 0,
    output_tokens INTEGER DEFAULT 0,
    cache_hit_tokens INTEGER DEFAULT 0,
    cost_amount REAL DEFAULT 0,
    cost_currency TEXT DEFAULT 'CNY',
    raw_response_json TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (connection_id, record_date, model_id)
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_api_usage_date ON api_usage_records(record_date);",
         "CREATE INDEX IF NOT EXISTS idx_api_usage_model ON api_usage_records(model_id);",
     }},
    {"alert_rules",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    metric TEXT NOT NULL,
    condition TEXT NOT NULL,
    threshold REAL,
    enabled INTEGER DEFAULT 1,
    notify_channel TEXT DEFAULT 'log',
    last_fired_at TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT
)sql",
     {}},
    {"alert_history",
     R"sql(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
    fired_at TEXT NOT NULL,
    metric_value REAL,
    threshold_value REAL,
    message TEXT,
    acknowledged INTEGER DEFAULT 0
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_alert_history_fired ON alert_history(fired_at);",
     }},
    {"monthly_summary",
     R"sql(
    year_month TEXT NOT NULL,
    source TEXT NOT NULL,
    total_input INTEGER DEFAULT 0,
    total_output INTEGER DEFAULT 0,
    total_cache_hit INTEGER DEFAULT 0,
    total_events INTEGER DEFAULT 0,
    estimated_cost_cny REAL DEFAULT 0.0,
    active_models INTEGER DEFAULT 0,
    PRIMARY KEY (year_month, source)
)sql",
     {
         "CREATE INDEX IF NOT EXISTS idx_monthly_summary_ym ON monthly_summary(year_month);",
     }},
    // Our own: every Claude Code call the scanner stored, under its call key
    // (see ingest/claude_dedupe.h), with the event that holds it and the
    // rank of the entry it was stored from, so that a copy of the call read
    // later (a resumed session, a second scan) is skipped or, when better,
    // replaces the stored event in place. Rows of deleted events stay: a
    // call that was archived is not stored again.
    //
    // The key is unique through an index of its own rather than a primary
    // key, so that a large import can drop the key and message indexes
    // (random keys: every commit would rewrite most of their pages) and
    // build them again at its end (agent/claude_calls.h). Should a key ever
    // be found twice when its index is built again (a store written while
    // its index was dropped, by a version without the data folder's import
    // lock), the later rows are removed first, with their events.
    {"claude_calls",
     R"sql(
    call_key TEXT NOT NULL,
    message_id TEXT NOT NULL DEFAULT '',
    event_id INTEGER NOT NULL,
    sidechain INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    token_sum INTEGER NOT NULL DEFAULT 0
)sql",
     {
         // The events of those later rows go first, unless a first row
         // holds them too (a replay joined under a second key): each call
         // is then counted once. The event rollup sees the count change and
         // is rebuilt.
         "DELETE FROM events WHERE NOT EXISTS (SELECT 1 FROM sqlite_master "
         "WHERE type = 'index' AND name = 'idx_claude_calls_key') AND id IN "
         "(SELECT event_id FROM claude_calls WHERE rowid NOT IN "
         "(SELECT MIN(rowid) FROM claude_calls GROUP BY call_key) EXCEPT "
         "SELECT event_id FROM claude_calls WHERE rowid IN "
         "(SELECT MIN(rowid) FROM claude_calls GROUP BY call_key));",
         "DELETE FROM claude_calls WHERE NOT EXISTS (SELECT 1 FROM sqlite_master "
         "WHERE type = 'index' AND name = 'idx_claude_calls_key') AND rowid NOT IN "
         "(SELECT MIN(rowid) FROM claude_calls GROUP BY call_key);",
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_claude_calls_key ON claude_calls(call_key);",
         "CREATE INDEX IF NOT EXISTS idx_claude_calls_message ON claude_calls(message_id) "
         "WHERE message_id <> '';",
         "CREATE INDEX IF NOT EXISTS idx_claude_calls_event ON claude_calls(event_id);",
     }},
    // Our own: beside a line-based file's position in agent_watch, the byte
    // offset just after that line's line end, so that a grown file is read
    // from there instead of counting its lines from the first byte.
    {"agent_watch_offsets",
     R"sql(
    path TEXT PRIMARY KEY,
    line INTEGER NOT NULL,
    byte_offset INTEGER NOT NULL
)sql",
     {}},
    // Our own: beside a line-based file's position, a fingerprint of its
    // first bytes as they were read (up to 4 KB: their number and hash), so
    // that a log replaced by another, or rewritten, is read again from its
    // first line even when it did not shrink.
    {"agent_watch_heads",
     R"sql(
    path TEXT PRIMARY KEY,
    head_bytes INTEGER NOT NULL,
    head_hash INTEGER NOT NULL
)sql",
     {}},
    // Our own: per Cursor usage-log line text stored (its hash without the
    // surrounding blanks), how many copies of it were stored, so that a log
    // read again from its start (rewritten, rotated) stores a line only
    // past the copies stored before, while identical lines written apart
    // each count. Rows of lines no longer in the log stay.
    {"cursor_log_lines",
     R"sql(
    line_hash INTEGER PRIMARY KEY,
    copies INTEGER NOT NULL
)sql",
     {}},
    // Our own: the calls of the readers whose files name each call by the
    // tool's own ids (a task's request time, a message id), as the
    // stable_hash of the reader's key text, so that a call read again (a
    // document rewritten whole, a task kept in two editors' folders, a
    // session copied when resumed) is stored once. Rows stay when their
    // events are deleted: a call archived or cleared is not read back.
    {"reader_call_keys",
     R"sql(
    call_key INTEGER PRIMARY KEY
)sql",
     {}},
    // Our own: what the scanner could not read, for 数据源. Per file (with
    // its reader's kind name) and reason: lines passed over (reason = the line's reason name, `lines`
    // their number, the first one's number and detail), or the file as a
    // whole (reason 'unreadable', `detail` the reason shown, `file_mtime` and
    // `file_size` the state that failed: such a file is tried again at the
    // next scan, after the others).
    {"ingest_skips",
     R"sql(
    path TEXT NOT NULL,
    source TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL,
    lines INTEGER NOT NULL DEFAULT 0,
    first_line INTEGER NOT NULL DEFAULT 0,
    detail TEXT NOT NULL DEFAULT '',
    file_mtime REAL NOT NULL DEFAULT 0,
    file_size INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (path, reason)
)sql",
     {}},
    // Our own: the prompt-cache tokens of a Claude Code event (uploads and
    // scans), which `events` does not count: cache reads, cache writes, and
    // the writes' split into 5-minute and 1-hour entries when the log gives
    // it (null otherwise). Written with the event, replaced with it, removed
    // with it (store/claude_cache_rollup).
    {"claude_cache_tokens",
     R"sql(
    event_id INTEGER PRIMARY KEY,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_5m_tokens INTEGER,
    cache_write_1h_tokens INTEGER
)sql",
     {}},
    // Our own: the price the user set for a model name found in the data
    // (normalised, pricing/model_names), registered or not. The bill-level
    // estimate prices that name with it before anything else. A null cache
    // price bills reads, or writes, as input.
    {"user_model_prices",
     R"sql(
    model TEXT PRIMARY KEY,
    currency TEXT NOT NULL DEFAULT 'CNY',
    input_per_m REAL NOT NULL DEFAULT 0,
    cache_read_per_m REAL,
    cache_write_per_m REAL,
    output_per_m REAL NOT NULL DEFAULT 0,
    source_note TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
)sql",
     {}},
    // Our own, for several machines sharing one picture (sync/): this
    // store's device (one row: a random id made once, and a name the user
    // may change).
    {"device_identity",
     R"sql(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    device_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
)sql",
     {}},
    // Our own: the sync folder and the export settings, one text per key.
    {"sync_settings",
     R"sql(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)sql",
     {}},
    // Our own: what this device wrote to its sub-folder of the sync folder
    // (one row): the largest local event id written (pending: being
    // written), the last segment's number and time.
    {"sync_state",
     R"sql(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    exported_through INTEGER NOT NULL DEFAULT 0,
    pending_through INTEGER NOT NULL DEFAULT 0,
    last_seq INTEGER NOT NULL DEFAULT 0,
    last_written_at TEXT
)sql",
     {}},
    // Our own: local events already written that changed or went since
    // (kept by triggers, sync/sync_journal), written again as replacements
    // or deletions by the next segment; `changes` counts the changes, so
    // that one made while a segment is written stays for the next.
    {"sync_outbox",
     R"sql(
    event_id INTEGER PRIMARY KEY,
    changes INTEGER NOT NULL DEFAULT 1
)sql",
     {}},
    // Our own: every other device seen in the sync folder, the last of its
    // segments imported (segments are imported in order, each once), when
    // it was written and when it was imported.
    {"sync_devices",
     R"sql(
    device_id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    last_seq INTEGER NOT NULL DEFAULT 0,
    last_segment_at TEXT,
    imported_at TEXT
)sql",
     {}},
    // Our own: the device of every imported event, with its id on that
    // device; events without a row are this device's own.
    {"sync_event_devices",
     R"sql(
    event_id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    remote_id INTEGER NOT NULL
)sql",
     {
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_event_devices_remote "
         "ON sync_event_devices(device_id, remote_id);",
     }},
    // Our own: the imported events summed per device and per the keys of
    // the event groups and the bill rollup (UTC hour, source, model, origin,
    // cache code, tier bracket), kept as segments are imported, so that a
    // view limited to some devices reads a few rows instead of the events.
    {"sync_device_rollup",
     R"sql(
    device_id TEXT NOT NULL,
    hour TEXT NOT NULL,
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    data_origin TEXT NOT NULL,
    cache_hit INTEGER NOT NULL,
    bracket INTEGER NOT NULL,
    events INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    write_5m_tokens INTEGER NOT NULL DEFAULT 0,
    write_1h_tokens INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (device_id, hour, source, model, model_null, data_origin, cache_hit, bracket)
)sql",
     {}},
    // Our own: the OpenTelemetry export (sync/otlp_export): the largest
    // local event id sent, when, and the last failure (one row).
    {"otlp_state",
     R"sql(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    exported_through INTEGER NOT NULL DEFAULT 0,
    last_sent_at TEXT,
    last_error TEXT
)sql",
     {}},
    // Our own: segment files of the sync folder not imported (yet), with
    // the reason shown on 数据源; cleared when the file is imported.
    {"sync_skips",
     R"sql(
    path TEXT PRIMARY KEY,
    device_id TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL,
    retried INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
)sql",
     {}},
};

}  // namespace

std::string TableDef::create_sql(std::string_view table_name, bool if_not_exists) const {
  std::string sql = if_not_exists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql += table_name;
  sql += " (";
  sql += columns;
  sql += "\n)";
  return sql;
}

std::string TableDef::column_sql(std::string_view column) const {
  std::string_view rest = columns;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    if (line.size() > column.size() && line.starts_with(column) && line[column.size()] == ' ') {
      return std::string(line);
    }
  }
  throw std::logic_error("no column " + std::string(column) + " in " + std::string(name));
}

std::span<const TableDef> store_tables() { return TABLES; }

const TableDef& table_def(std::string_view name) {
  for (const auto& t : TABLES) {
    if (t.name == name) return t;
  }
  throw std::logic_error("no table " + std::string(name) + " in the store");
}

void create_tables(Db& db, bool import_running) {
  for (const auto& t : TABLES) db.exec(t.create_sql(t.name, true));
  for (const auto& t : TABLES) {
    if (import_running && t.name == "claude_calls") continue;
    for (const auto& index : t.indexes) db.exec(std::string(index));
  }
}

}  // namespace abacor
