#pragma once
// The imported events per device (sync_device_rollup), for views limited to
// some devices: all devices (no filter), this machine (everything less the
// imported devices' rows) or one device (its rows). Rows are kept per UTC
// hour, so a period cuts them as the hour rollups do.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/util/period.h"

namespace abacor::sync {

// One row: the bill rollup's key and sums, with the event groups' keys.
struct DeviceRollupRow {
  BillRollupRow bill;  // model, source, hour, bracket, token sums
  std::string data_origin;
  std::int64_t cache_hit = 0;
};

// Creates the triggers that keep the rollup exact when an imported event
// (or its cache tokens) is changed or deleted by anything (a replacement, a
// repair, the archive): its old share is taken away, its new one added.
void create_device_rollup_triggers(Db& db);

// The shares of events just imported from `device`, summed in memory:
// add() each event written, then commit() in the same transaction, before
// the events are mapped to the device (removals and changes after that are
// the triggers'). Borrows `db`.
class DeviceRollupBatch {
 public:
  DeviceRollupBatch(Db& db, std::string device);
  void add(const ingest::UsageEvent& e, int sign);
  void commit();

 private:
  using Key = std::tuple<std::string, std::string, std::string, int, std::string, std::int64_t, int>;
  Db& db_;
  std::string device_;
  RollupHours hours_;
  std::map<Key, std::array<std::int64_t, 6>> sums_;
};

// Which devices a view covers: empty `device` for all of them, "this" for
// this machine, else one device id.
struct DeviceFilter {
  bool this_machine = false;
  std::string device_id;  // when not this_machine
};

// The filter a request's `device` names: nullopt for absent, empty or
// "all"; "this" or this device's id for this machine; another known device
// id for that device. std::invalid_argument (Chinese) for any other text.
std::optional<DeviceFilter> device_filter_of(Db& db, const std::optional<std::string>& text);

// The rows a filter works from: the imported devices' rows (to take away,
// `subtract`) for this machine, the one device's rows otherwise; only the
// hours of `period` when given (undatable rows in no period).
struct DeviceSlice {
  bool subtract = false;
  std::vector<DeviceRollupRow> rows;
};
DeviceSlice read_device_slice(Db& db, const DeviceFilter& filter, const Period* period);

}  // namespace abacor::sync
