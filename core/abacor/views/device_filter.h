#pragma once
// The views' figures limited to some devices (sync/device_rollup.h): the
// event groups and the bill figures of all devices, less the imported
// devices' rows (this machine) or replaced by one device's rows. Exact,
// since both are sums over the same keys and the bill price of a row is
// linear in its tokens.

#include <vector>

#include "abacor/store/connection.h"
#include "abacor/sync/device_rollup.h"
#include "abacor/views/bill_view.h"
#include "abacor/views/event_groups.h"

namespace abacor::views {

std::vector<EventGroup> device_groups(const std::vector<EventGroup>& all, const sync::DeviceSlice& slice);

// Limits `f` (all devices, as compute_bill_figures gave it) to the slice:
// totals, tokens, per source, per model (its formula text stays that of
// all devices) and per UTC day.
void limit_bill_to_devices(BillFigures& f, const sync::DeviceSlice& slice, Db& db);

// A view's device filter read from a request value, with its slice:
// nullopt for all devices. std::invalid_argument for an unknown device.
std::optional<sync::DeviceSlice> device_slice_of(Db& db, const std::optional<sync::DeviceFilter>& filter,
                                                 const Period* period);

}  // namespace abacor::views
