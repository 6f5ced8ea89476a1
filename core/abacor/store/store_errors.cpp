/*
 * Turns SQLite exceptions into an HTTP status and a message the user can act on, while
 * unrecognised errors keep their own text.
 */
#include "abacor/store/store_errors.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

namespace abacor {

std::optional<StoreFailure> known_store_failure(const std::exception& e) {
  const auto* s = dynamic_cast<const SQLite::Exception*>(&e);
  if (!s) return std::nullopt;
  // The low byte is the primary result code, so extended codes share their primary's case:
  // SQLITE_BUSY_SNAPSHOT, 517 = 2 * 256 + 5, becomes SQLITE_BUSY, 5.
  switch (s->getErrorCode() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreFailure{503, "数据库正忙：另一个导入或写入仍在进行，请稍后重试"};
    case SQLITE_FULL:
      return StoreFailure{507, "磁盘已满：数据未写入，请释放磁盘空间后重试"};
    case SQLITE_READONLY:
      return StoreFailure{503, "数据库只读：无法写入，请检查数据文件夹的权限"};
    case SQLITE_NOTADB:
      return StoreFailure{500,
                          "数据库文件 abacor.db 不是 SQLite 数据库（可能已损坏或被其他文件覆盖）：请从备份"
                          "恢复它，或在退出 Abacor 后将它改名，再次启动时会新建空数据库"};
    case SQLITE_CORRUPT:
      return StoreFailure{500,
                          "数据库文件 abacor.db 已损坏：请从备份恢复它，或在退出 Abacor 后将它改名，"
                          "再次启动时会新建空数据库"};
    default:
      return std::nullopt;
  }
}

std::string store_error_text(const std::exception& e) {
  if (auto f = known_store_failure(e)) return f->text;
  return e.what();
}

}  // namespace abacor
