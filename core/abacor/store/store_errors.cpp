#include "abacor/store/store_errors.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

namespace abacor {

std::optional<StoreFailure> known_store_failure(const std::exception& e) {
  const auto* s = dynamic_cast<const SQLite::Exception*>(&e);
  if (!s) return std::nullopt;
  switch (s->getErrorCode() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreFailure{503, "数据库正忙：另一个导入或写入仍在进行，请稍后重试"};
    case SQLITE_FULL:
      return StoreFailure{507, "磁盘已满：数据未写入，请释放磁盘空间后重试"};
    case SQLITE_READONLY:
      return StoreFailure{503, "数据库只读：无法写入，请检查数据文件夹的权限"};
    default:
      return std::nullopt;
  }
}

std::string store_error_text(const std::exception& e) {
  if (auto f = known_store_failure(e)) return f->text;
  return e.what();
}

}  // namespace abacor
