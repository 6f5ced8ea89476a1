// `abacor serve` as a real child process: it announces its address, answers,
// and stops cleanly on SIGTERM; with --token-file it asks every API request
// for the token; its files are owner-only; a store it cannot open ends it
// before it listens; a full disk answers an upload with its reason.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "abacor/http/guards.h"
#include "abacor/paths.h"
#include "abacor/util/json.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using abacor::Json;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

// One `abacor serve --port 0` with `extra` arguments; standard error goes
// to a file. `file_size_limit` stands in for a full disk: writes past it
// fail with EFBIG (SIGXFSZ ignored, as a disk-full write fails).
class ServeProcess {
 public:
  explicit ServeProcess(const TempEnv& env, std::vector<std::string> extra = {},
                        std::optional<rlim_t> file_size_limit = std::nullopt)
      : stderr_path_(env.dir() / "serve.err") {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args{ABACOR_BINARY, "serve", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::FILE* err = std::fopen(stderr_path_.c_str(), "w");
      if (err) dup2(fileno(err), STDERR_FILENO);
      close(out[0]);
      if (file_size_limit) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*file_size_limit, *file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ABACOR_BINARY, argv.data());
      _exit(127);
    }
    close(out[1]);
    stream_ = fdopen(out[0], "r");
    char line[256] = {0};
    if (fgets(line, sizeof line, stream_)) first_line_ = line;
    const std::string prefix = "Abacor listening on http://127.0.0.1:";
    if (first_line_.rfind(prefix, 0) == 0) port_ = std::stoi(first_line_.substr(prefix.size()));
  }
  ~ServeProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stream_) fclose(stream_);
  }

  // The exit status after SIGTERM (or after its own end when `signal` is false).
  int stop(bool signal = true) {
    if (signal) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  std::string errors() const { return read_file(stderr_path_); }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::FILE* stream_ = nullptr;
  std::string first_line_;
  int port_ = 0;
  bool exited_ = false;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ServeCommand, AnnouncesServesAndStopsOnSigterm) {
  TempEnv env;
  ServeProcess serve(env);
  const std::string prefix = "Abacor listening on http://127.0.0.1:";
  ASSERT_GT(serve.port(), 0) << serve.first_line();
  EXPECT_EQ(serve.first_line(), prefix + std::to_string(serve.port()) + "/\n");
  auto r = serve.client().Get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Without --token-file nothing is asked for.
  r = serve.client().Get("/api/agent/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(serve.stop(), 0);
}

TEST(ServeCommand, WithATokenFileEveryApiRequestCarriesTheToken) {
  TempEnv env;
  const std::string token = abacor::http::generate_access_token();
  write_file(env.dir() / "token", token + "\n");
  ServeProcess serve(env, {"--token-file", (env.dir() / "token").string()});
  ASSERT_GT(serve.port(), 0) << serve.first_line() << serve.errors();
  auto client = serve.client();

  auto r = client.Get("/api/agent/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Json::parse(r->body)["detail"], abacor::http::TOKEN_REQUIRED_MESSAGE);
  EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
  r = client.Post("/api/agent/run", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  r = client.Get("/api/agent/status", {{"Authorization", "Bearer " + wrong}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  r = client.Get("/api/agent/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = client.Get("/api/agent/status", {{"Cookie", "abacor_token=" + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The probe and the page's shell stay open, so a window without the
  // cookie shows the page and the reason.
  for (const char* open : {"/api/health", "/", "/js/api.js"}) {
    r = client.Get(open);
    ASSERT_TRUE(r) << open;
    EXPECT_EQ(r->status, 200) << open;
  }
  // The window's login address without a valid ticket opens nothing.
  r = client.Get("/auth?ticket=" + token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
  EXPECT_EQ(serve.stop(), 0);
}

TEST(ServeCommand, AnUnreadableTokenFileOrStoreEndsItBeforeItListens) {
  TempEnv env;
  write_file(env.dir() / "short", "abc\n");
  write_file(env.dir() / "garbage" / "abacor.db", std::string(70000, 'x'));
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> data_dir;
    std::string message;
  } cases[] = {
      {{"--token-file", (env.dir() / "missing").string()}, std::nullopt, "无法读取访问令牌文件"},
      {{"--token-file", (env.dir() / "short").string()}, std::nullopt, "中的令牌太短"},
      {{}, (env.dir() / "garbage").string(), "不是 SQLite 数据库"},
  };
  for (const auto& c : cases) {
    if (c.data_dir) env.set("ABACOR_DATA_DIR", *c.data_dir);
    ServeProcess serve(env, c.args);
    EXPECT_EQ(serve.first_line(), "") << c.message;
    EXPECT_EQ(serve.stop(false), 1) << c.message;
    EXPECT_NE(serve.errors().find(c.message), std::string::npos) << serve.errors();
  }
}

TEST(ServeCommand, TheDataFolderAndTheStoreAreOwnerOnly) {
  TempEnv env;
  // A folder and a store made before the rule are tightened at start.
  const fs::path data = env.dir() / "data";
  fs::create_directories(data / "uploads");
  chmod(data.c_str(), 0755);
  chmod((data / "uploads").c_str(), 0777);
  env.set("ABACOR_DATA_DIR", data.string());
  {
    ServeProcess first(env);
    ASSERT_GT(first.port(), 0) << first.errors();
    EXPECT_EQ(first.stop(), 0);
  }
  chmod((data / "abacor.db").c_str(), 0644);
  chmod(data.c_str(), 0755);

  ServeProcess serve(env);
  ASSERT_GT(serve.port(), 0) << serve.errors();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "uploads"), 0700u);
  for (const char* name : {"abacor.db", "abacor.db-wal", "abacor.db-shm"}) {
    ASSERT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(mode_of(data / name), 0600u) << name;
  }
  EXPECT_EQ(serve.stop(), 0);

  // A new store is owner-only from its first byte.
  env.set("ABACOR_DATA_DIR", (env.dir() / "fresh").string());
  ServeProcess fresh(env);
  ASSERT_GT(fresh.port(), 0) << fresh.errors();
  EXPECT_EQ(mode_of(env.dir() / "fresh"), 0700u);
  for (const char* name : {"abacor.db", "abacor.db-wal", "abacor.db-shm"}) {
    EXPECT_EQ(mode_of(env.dir() / "fresh" / name), 0600u) << name;
  }
  EXPECT_EQ(fresh.stop(), 0);
}

TEST(ServeCommand, AnUploadOnAFullDiskAnswersWithTheReason) {
  TempEnv env;
  ServeProcess serve(env, {}, rlim_t{8} << 20);
  ASSERT_GT(serve.port(), 0) << serve.errors();
  // 18 MB of manual entries: past the 8 MB that may still be written.
  std::string body = "[";
  const std::string entry =
      R"({"timestamp":"2025-07-05T10:00:00Z","model":"gpt-4o","input_tokens":10,"output_tokens":2},)";
  while (body.size() < (std::size_t{18} << 20)) body += entry;
  body.back() = ']';
  httplib::MultipartFormDataItems items = {{"file", body, "big.json", "application/json"}};
  auto client = serve.client();
  client.set_read_timeout(60, 0);
  client.set_write_timeout(60, 0);
  const auto r = client.Post("/api/ingest/manual", items);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 507);
  const std::string detail = Json::parse(r->body)["detail"].get<std::string>();
  EXPECT_EQ(detail.rfind("磁盘空间不足：", 0), 0u) << detail;
  EXPECT_NE(detail.find("未导入任何数据"), std::string::npos) << detail;
  // The service goes on answering.
  const auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(serve.stop(), 0);
}

// Runs `program` with `args`; its exit code, or -1 when it did not run.
int run_program(const char* program, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServeCommand, AReadOnlyStoreIsNamedNeverABare500) {
  TempEnv env;
  env.set("ABACOR_DISABLE_AUTOSCAN", "1");
  const fs::path db = abacor::db_path();
  const std::string text = "数据库只读：无法写入，请检查数据文件夹的权限";
  ServeProcess serve(env);
  ASSERT_GT(serve.port(), 0) << serve.errors();
  // An immutable file stays read-only even for root, as a read-only disk does.
  if (run_program("chattr", {"+i", db.string()}) != 0) GTEST_SKIP() << "chattr +i not available here";
  struct Unlock {
    std::string path;
    ~Unlock() { run_program("chattr", {"-i", path}); }
  } unlock{db.string()};
  auto client = serve.client();
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/api/agent/status"}, {"POST", "/api/agent/run"},       {"GET", "/api/agent/status"},
      {"GET", "/api/connections"},  {"POST", "/api/alerts/check"},     {"GET", "/api/agent/runs"},
  };
  for (const auto& [method, path] : calls) {
    const auto r = std::string(method) == "GET" ? client.Get(path) : client.Post(path, "{}", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_NE(r->status, 500) << method << " " << path << ": " << r->body;
    if (r->status != 200) {
      EXPECT_EQ(Json::parse(r->body)["detail"], text) << path;
    }
  }
  EXPECT_EQ(serve.stop(), 0);
  // Started again on it: the reason, exit code 1, never "listening".
  ServeProcess again(env);
  EXPECT_EQ(again.first_line(), "");
  EXPECT_EQ(again.stop(false), 1);
  EXPECT_NE(again.errors().find(text), std::string::npos) << again.errors();
}

}  // namespace
