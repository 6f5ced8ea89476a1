// Routes under /api/ingest: uploads of usage files. Claude Code uploads
// count each call once across uploads and scans (agent/claude_upload.h);
// the Cursor usage log and manual files carry no call keys, so a file
// uploaded twice is stored twice.

#include <cerrno>
#include <cstring>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "abacor/agent/claude_upload.h"
#include "abacor/api/routers.h"
#include "abacor/http/validation.h"
#include "abacor/ingest/cursor_usage_parser.h"
#include "abacor/ingest/file_import.h"
#include "abacor/ingest/growing_file.h"
#include "abacor/ingest/manual_parser.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/store/schema.h"
#include "abacor/util/owner_only.h"

namespace abacor::api {

namespace {

namespace fs = std::filesystem;

// "x" (fail when the name exists, never follow a planted link) is C11; the
// Windows C runtime of MinGW lacks it, and there the upload folder is the
// user's own.
#ifdef _WIN32
constexpr const char* EXCLUSIVE_WRITE = "wb";
#else
constexpr const char* EXCLUSIVE_WRITE = "wbx";
#endif

// ---- Uploads -------------------------------------------------------------------

// A new file in the upload folder under a unique name, created exclusively
// (never an existing file or link) and deleted when this object goes, on
// every path; start-up removes what a process that ended left there.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix) {
    const fs::path dir = ingest::upload_dir();
    try {
      make_owner_only_dir(dir);
    } catch (const fs::filesystem_error&) {
      // The exclusive create below reports the failure.
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "abacor-upload-%08x%08x%08x", rd(), rd(), rd());
      path_ = dir / (name + suffix);
      file_ = std::fopen(path_.string().c_str(), EXCLUSIVE_WRITE);
    }
    if (!file_) throw std::runtime_error("cannot create a temporary file for the upload");
    // Pieces of the body are written through a 1 MB buffer: one write call
    // per MB whatever size the pieces come in.
    buffer_ = std::make_unique<char[]>(WRITE_BUFFER);
    std::setvbuf(file_, buffer_.get(), _IOFBF, WRITE_BUFFER);
  }
  ~TempFile() {
    close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool write(const char* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, file_) != n) {
      error_ = errno;
      return false;
    }
    written_ += n;
    return true;
  }
  // Hands what is written so far to the system, so that a reader of the
  // file sees it; the number of bytes readable, or nullopt on failure.
  std::optional<std::uint64_t> flush() {
    errno = 0;
    if (std::fflush(file_) != 0) {
      error_ = errno;
      return std::nullopt;
    }
    return written_;
  }
  // Flushes and closes; throws refuse_unwritable() when the data did not
  // reach the disk.
  void finish() {
    errno = 0;
    const bool ok = std::fflush(file_) == 0;
    if (!ok) error_ = errno;
    close();
    if (!ok) refuse_unwritable();
  }
  // The failed write in the user's words: 507 for a full disk (or a file
  // size limit), else 500, each with what to do.
  [[noreturn]] void refuse_unwritable() const {
    const std::string where = "写入数据目录的 uploads 文件夹时失败（已写入 " +
                              std::to_string(written_ >> 20) + " MB），未导入任何数据。";
    bool full = error_ == ENOSPC || error_ == EFBIG;
#ifdef EDQUOT
    full = full || error_ == EDQUOT;
#endif
    if (full) throw http::HttpError(507, "磁盘空间不足：上传的文件" + where + "请释放磁盘空间后重新上传。");
    throw http::HttpError(500, "上传的文件无法保存：" + where + "原因：" +
                                   (error_ ? std::string(std::strerror(error_)) : "未知") +
                                   "。请检查数据目录的权限和磁盘后重试。");
  }
  const fs::path& path() const { return path_; }

 private:
  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  static constexpr std::size_t WRITE_BUFFER = std::size_t{1} << 20;
  fs::path path_;
  std::unique_ptr<char[]> buffer_;  // declared before file_: outlives the stream
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  int error_ = 0;  // errno of the failed write
};

// Hooks for a reader that follows the uploaded file as it arrives: the file
// part began (its temporary file exists) and bytes became readable. The file
// is whole once receive_upload returns.
struct UploadFollower {
  std::function<void(const fs::path&)> started;
  std::function<void(std::uint64_t)> grew;
};

struct Upload {
  std::unique_ptr<TempFile> file;
  std::string filename;  // as the client sent it; may be empty
};

// Streams the multipart field `file` of the request into a temporary file
// with the ending `suffix`; the body is never held in memory. Other fields,
// and further `file` fields, are read and dropped. A request without the
// field is refused with 422, a malformed multipart body with 400.
Upload receive_upload(const http::Request& req, const http::BodyReader& reader,
                      const std::string& suffix, const UploadFollower& follower = {}) {
  Upload upload;
  if (req.is_multipart_form_data()) {
    upload.file = std::make_unique<TempFile>(suffix);
    bool in_file = false, seen = false, write_failed = false;
    const bool complete = reader(
        [&](const http::MultipartHeader& part) {
          in_file = part.name == "file" && !seen;
          if (in_file) {
            seen = true;
            upload.filename = part.filename;
            if (follower.started) follower.started(upload.file->path());
          }
          return true;
        },
        [&](const char* data, std::size_t n) {
          // After a failed write the rest of the body is read and dropped:
          // a reply sent while the client still sends would reach it as a
          // connection reset, never as the reason.
          if (!in_file || write_failed) return true;
          if (!upload.file->write(data, n)) {
            write_failed = true;
            return true;
          }
          if (follower.grew) {
            const auto readable = upload.file->flush();
            if (!readable) {
              write_failed = true;
              return true;
            }
            follower.grew(*readable);
          }
          return true;
        });
    if (write_failed) upload.file->refuse_unwritable();
    if (!complete) throw http::bad_request("There was an error parsing the body");
    if (seen) {
      upload.file->finish();
      return upload;
    }
  } else {
    reader([](const char*, std::size_t) { return true; });
  }
  http::Validator v(req);
  v.fail("body", "file", "field required", "value_error.missing");
  v.check();
  return upload;
}

// How an uploaded file is imported (ingest::import_file with a parser, or
// the Claude Code import through the call keys).
using Importer = std::function<ingest::ImportResult(const fs::path&)>;

Importer with_parser(ingest::FileParser parser) {
  return [parser](const fs::path& file) { return ingest::import_file(file, parser); };
}

// Imports the uploaded file. A file that cannot be read answers 500 (as
// every import failure does) with the reason and its line in the detail,
// so that the user can mend the file; nothing of it is stored.
ingest::ImportResult import_upload(const fs::path& file, const Importer& import) {
  // What a large import allocated (parse buffers, statement journals) goes
  // back to the system afterwards instead of staying with the process.
  struct GiveBackMemory {
    ~GiveBackMemory() {
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    }
  } give_back;
  init_db();
  try {
    return import(file);
  } catch (const ingest::ParseError& e) {
    throw http::HttpError(500, std::string("文件无法读取：") + e.what());
  } catch (const agent::CatchUpRunning&) {
    throw http::HttpError(409, "正在首次导入本机的 Claude Code 日志，请在导入完成后再上传此文件。");
  }
}

// {status, source, events_imported (rows written), total_input,
// total_output}; for Claude Code also calls_new (= events_imported),
// calls_known (calls stored before, by a scan or an earlier upload: no row
// written) and calls_replaced (of the known, those a better copy replaced
// in place).
Json import_answer(const char* source, const ingest::ImportResult& r, bool call_keys = false) {
  Json answer{{"status", "ok"},
              {"source", source},
              {"events_imported", r.events_imported},
              {"total_input", r.total_input},
              {"total_output", r.total_output}};
  if (call_keys) {
    answer["calls_new"] = r.events_imported;
    answer["calls_known"] = r.calls_known;
    answer["calls_replaced"] = r.calls_replaced;
  }
  return answer;
}

// A Claude Code transcript offered as a Cursor usage log would import one
// event of zero tokens per line: refused with where it belongs, before
// anything is stored.
void refuse_claude_transcript(const fs::path& file) {
  std::optional<std::uint64_t> line;
  try {
    line = ingest::first_claude_transcript_line(file);
  } catch (const ingest::ParseError& e) {
    throw http::HttpError(500, std::string("文件无法读取：") + e.what());
  }
  if (!line) return;
  throw http::HttpError(422, "这是 Claude Code 的会话日志（第 " + std::to_string(*line) +
                                 " 行带有 message.usage），不是 Cursor 用量日志，未导入任何数据。"
                                 "请在「导入」页选择 Claude Code 类型后上传。");
}

// Receives and imports at once: the import reads the file as it arrives.
// Meant for a reader whose events only come after a first pass over the
// whole file (Claude Code logs), so that the import's write transaction
// still begins after the last byte arrived and no slow upload holds the
// store's write lock; what overlaps is that first pass with the receiving.
ingest::ImportResult receive_and_import(const http::Request& req, const http::BodyReader& reader,
                                        const std::string& suffix, const Importer& import) {
  std::unique_ptr<ingest::GrowingFile> growing;
  std::thread importer;
  std::optional<ingest::ImportResult> result;
  std::exception_ptr failure;
  UploadFollower follower;
  follower.started = [&](const fs::path& path) {
    growing = std::make_unique<ingest::GrowingFile>(path);
    importer = std::thread([&result, &failure, path, &import] {
      try {
        result = import_upload(path, import);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  };
  follower.grew = [&](std::uint64_t readable) { growing->grew(readable); };
  Upload upload;
  try {
    upload = receive_upload(req, reader, suffix, follower);
  } catch (...) {
    // The import stops at the written end and stores nothing.
    if (growing) growing->fail();
    if (importer.joinable()) importer.join();
    throw;
  }
  growing->complete();
  importer.join();
  if (failure) std::rethrow_exception(failure);
  return *result;
}

void register_upload_routes(http::Router& r) {
  r.post_stream("/claude", [](const http::Request& req, const http::BodyReader& reader) {
    return import_answer(
        "claude", receive_and_import(req, reader, ".jsonl", &agent::import_claude_upload), true);
  });
  r.post_stream("/cursor", [](const http::Request& req, const http::BodyReader& reader) {
    Upload upload = receive_upload(req, reader, ".jsonl");
    refuse_claude_transcript(upload.file->path());
    return import_answer(
        "cursor", import_upload(upload.file->path(), with_parser(&ingest::parse_cursor_jsonl)));
  });
  r.post_stream("/manual", [](const http::Request& req, const http::BodyReader& reader) {
    Upload upload = receive_upload(req, reader, "");
    // Only the uploaded name chooses the parser, and the test is case-sensitive.
    const std::string name = upload.filename.empty() ? "data.json" : upload.filename;
    const bool csv = name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    return import_answer("manual", import_upload(upload.file->path(),
                                                 with_parser(csv ? &ingest::parse_manual_csv
                                                                 : &ingest::parse_manual_json)));
  });
}

}  // namespace

void register_ingest_routes(http::Router& r) {
  register_upload_routes(r);
  register_ingest_maintenance_routes(r);
}

}  // namespace abacor::api
