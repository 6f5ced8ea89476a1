// Routes under /api/ingest: uploads of usage files.

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "abacor/api/routers.h"
#include "abacor/store/schema.h"
#include "abacor/http/validation.h"
#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/cursor_usage_parser.h"
#include "abacor/ingest/file_import.h"
#include "abacor/ingest/manual_parser.h"
#include "abacor/ingest/parse_common.h"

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
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "abacor-upload-%08x%08x%08x", rd(), rd(), rd());
      path_ = dir / (name + suffix);
      file_ = std::fopen(path_.string().c_str(), EXCLUSIVE_WRITE);
    }
    if (!file_) throw std::runtime_error("cannot create a temporary file for the upload");
    // The HTTP library hands the body over in 4 KB pieces; a 1 MB buffer
    // turns them into a write call per MB instead of one per piece.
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

  bool write(const char* data, std::size_t n) { return std::fwrite(data, 1, n, file_) == n; }
  // Flushes and closes; throws when the data did not reach the disk.
  void finish() {
    const bool ok = std::fflush(file_) == 0;
    close();
    if (!ok) throw std::runtime_error("cannot write the temporary upload file");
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
                      const std::string& suffix) {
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
          }
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (in_file && !upload.file->write(data, n)) {
            write_failed = true;
            return false;
          }
          return true;
        });
    if (write_failed) throw std::runtime_error("cannot write the temporary upload file");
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

// Imports the uploaded file. A file that cannot be read answers 500 (as
// every import failure does) with the reason and its line in the detail,
// so that the user can mend the file; nothing of it is stored.
ingest::ImportResult import_upload(const Upload& upload, ingest::FileParser parser) {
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
    return ingest::import_file(upload.file->path(), parser);
  } catch (const ingest::ParseError& e) {
    throw http::HttpError(500, std::string("文件无法读取：") + e.what());
  }
}

Json import_answer(const char* source, const ingest::ImportResult& r) {
  return Json{{"status", "ok"},
              {"source", source},
              {"events_imported", r.events_imported},
              {"total_input", r.total_input},
              {"total_output", r.total_output}};
}

void register_upload_routes(http::Router& r) {
  r.post_stream("/claude", [](const http::Request& req, const http::BodyReader& reader) {
    Upload upload = receive_upload(req, reader, ".jsonl");
    return import_answer("claude", import_upload(upload, &ingest::parse_claude_jsonl));
  });
  r.post_stream("/cursor", [](const http::Request& req, const http::BodyReader& reader) {
    Upload upload = receive_upload(req, reader, ".jsonl");
    return import_answer("cursor", import_upload(upload, &ingest::parse_cursor_jsonl));
  });
  r.post_stream("/manual", [](const http::Request& req, const http::BodyReader& reader) {
    Upload upload = receive_upload(req, reader, "");
    // Only the uploaded name chooses the parser, and the test is case-sensitive.
    const std::string name = upload.filename.empty() ? "data.json" : upload.filename;
    const bool csv = name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    return import_answer("manual", import_upload(upload, csv ? &ingest::parse_manual_csv
                                                             : &ingest::parse_manual_json));
  });
}

}  // namespace

void register_ingest_routes(http::Router& r) {
  register_upload_routes(r);
  register_ingest_maintenance_routes(r);
}

}  // namespace abacor::api
