#pragma once
// This store's device: a random id made once (32 hex digits) and a name,
// the host name until the user gives another. Kept in device_identity.

#include <string>

#include "abacor/store/connection.h"

namespace abacor::sync {

struct Device {
  std::string id;
  std::string name;
};

// The device of the store on `db`, made (in its own write) when missing.
Device this_device(Db& db);

// Renames this device; the name is trimmed and must hold 1 to 64
// characters (std::invalid_argument otherwise). No commit.
void rename_device(Db& db, const std::string& name);

// The machine's host name, or "本机" when the system gives none.
std::string host_name();

// Whether `text` has the shape of a device id (32 lower-case hex digits).
bool is_device_id(const std::string& text);

}  // namespace abacor::sync
