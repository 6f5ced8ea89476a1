/*
 * Makes, reads and renames the identity held in the single row with id 1 of device_identity.
 * Reading and renaming both go through this_device, which creates the row on first use with a
 * random id and the host name.
 */
#include "abacor/sync/device.h"

#include <array>
#include <optional>
#include <cstdio>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

#include "abacor/util/text.h"

namespace abacor::sync {

namespace {

// Four 32-bit values at eight digits each; the zero padding keeps the length at the 32 that
// is_device_id asks for.
std::string random_id() {
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
    id += part;
  }
  return id;
}

std::optional<Device> stored(Db& db) {
  SQLite::Statement q(db, "SELECT device_id, name FROM device_identity WHERE id = 1");
  if (!q.executeStep()) return std::nullopt;
  return Device{q.getColumn(0).getString(), q.getColumn(1).getString()};
}

}  // namespace

std::string host_name() {
#ifdef _WIN32
  const char* name = std::getenv("COMPUTERNAME");
  std::string text = name ? name : "";
#else
  std::array<char, 256> buf{};
  std::string text;
  // The size passed leaves out the zeroed last byte, which ends even a cut-off name.
  if (gethostname(buf.data(), buf.size() - 1) == 0) text = buf.data();
#endif
  return text.empty() ? "本机" : text;
}

bool is_device_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Device this_device(Db& db) {
  if (auto d = stored(db)) return *d;
  // If another connection makes the row first, OR IGNORE keeps that one and the second read
  // returns it.
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO device_identity (id, device_id, name) VALUES (1, ?, ?)");
  insert.bind(1, random_id());
  insert.bind(2, host_name());
  insert.exec();
  return *stored(db);
}

void rename_device(Db& db, const std::string& name) {
  const std::string trimmed(trim(name));
  if (trimmed.empty() || trimmed.size() > 64 * 3) throw std::invalid_argument("设备名称须为 1 至 64 个字符");
  // Without a row the UPDATE below would match nothing.
  this_device(db);
  SQLite::Statement q(db, "UPDATE device_identity SET name = ? WHERE id = 1");
  q.bind(1, trimmed);
  q.exec();
}

}  // namespace abacor::sync
