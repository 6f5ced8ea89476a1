#include "abacor/vendor_api/key_store.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "abacor/paths.h"
#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/util/owner_only.h"
#include "abacor/util/text.h"
#include "abacor/vendor_api/fernet.h"

namespace abacor::vendor_api {

namespace {

namespace fs = std::filesystem;

// Guards the lookup-or-create of the key: the only in-process lock of the
// vendor connections.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> read_key_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KeyFileError("密钥文件 fernet.key 无法读取，请检查数据目录的权限");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string key(trim(text.str()));
  if (!is_fernet_key(key)) throw KeyFileError("密钥文件 fernet.key 已损坏（内容不是有效的密钥）");
  return key;
}

// Moves `tmp` to `path` unless `path` exists. False when it exists.
bool publish_file(const fs::path& tmp, const fs::path& path) {
#ifdef _WIN32
  if (MoveFileExW(tmp.wstring().c_str(), path.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  throw std::runtime_error("密钥文件无法保存");
#else
  if (::link(tmp.c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::runtime_error("密钥文件无法保存");
#endif
}

// Saves `key` as the key file; when another process saved one first, that
// one is kept and returned.
std::string save_key_file(const fs::path& path, const std::string& key) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A name of its own, so two processes never write the same file.
  fs::path tmp = path;
  tmp += ".new-" + generate_fernet_key().substr(0, 12);
  create_owner_only_file(tmp, key);
  bool created = false;
  try {
    created = publish_file(tmp, path);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  fs::remove(tmp, ec);
  if (created) return key;
  return read_key_file(path).value();
}

// A key that an older store kept in app_settings, if any. A store that does
// not exist yet holds none.
std::optional<std::string> legacy_key() {
  std::error_code ec;
  if (!fs::exists(db_path(), ec)) return std::nullopt;
  Db db = get_db();
  if (!db.tableExists("app_settings")) return std::nullopt;
  std::string key(trim(get_setting(db, std::string(LEGACY_KEY_SETTING), "")));
  if (!is_fernet_key(key)) return std::nullopt;
  return key;
}

void forget_legacy_key() {
  Db db = get_db();
  WriteTransaction tx(db);
  db.exec("DELETE FROM app_settings WHERE key = 'fernet_key'");
  tx.commit();
}

// The key; a missing one is made only when `create` (for encryption): a
// new key could never decrypt the tokens stored before.
std::string installation_key(bool create) {
  std::lock_guard lock(key_mutex());
  const fs::path path = key_file_path();
  if (auto key = read_key_file(path)) return *key;
  if (auto legacy = legacy_key()) {
    // Written first, removed after: a failure in between leaves the key in
    // both places, never in neither.
    const std::string key = save_key_file(path, *legacy);
    if (key == *legacy) forget_legacy_key();
    return key;
  }
  if (!create) {
    throw KeyFileError("本机的密钥文件 fernet.key 已不存在（可能被删除或数据目录被移动），已保存的密钥无法解密");
  }
  return save_key_file(path, generate_fernet_key());
}

}  // namespace

fs::path key_file_path() { return data_dir() / std::string(KEY_FILE_NAME); }

std::string encrypt_api_key(std::string_view plaintext) {
  if (plaintext.empty()) return {};
  return fernet_encrypt(installation_key(true), plaintext);
}

std::string decrypt_api_key(std::string_view token) {
  if (token.empty()) return {};
  return fernet_decrypt(installation_key(false), token);
}

std::optional<std::string> unreadable_key_reason(std::string_view token) {
  if (token.empty()) return std::nullopt;
  try {
    decrypt_api_key(token);
    return std::nullopt;
  } catch (const KeyFileError& e) {
    return std::string(e.what());
  } catch (const FernetError&) {
    return std::string(
        "保存的密钥密文校验失败（可能被改动过，或由另一份密钥文件 fernet.key 加密）");
  } catch (const std::exception& e) {
    return std::string("保存的密钥无法解密：") + e.what();
  }
}

}  // namespace abacor::vendor_api
