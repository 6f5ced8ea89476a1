#include "support/temp_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace abacor::testing {

namespace fs = std::filesystem;

TempEnv::TempEnv() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("abacor-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir_);
  set("ABACOR_DATA_DIR", (dir_ / "data").string());
  set("ABACOR_READONLY", std::nullopt);
  // Without this the agent's timer in a test service would scan this
  // machine's own usage logs into the test store; its tests lift it.
  set("ABACOR_DISABLE_AUTOSCAN", "1");
}

TempEnv::~TempEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  fs::remove_all(dir_, ec);
}

void TempEnv::set(const std::string& name, std::optional<std::string> value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#ifdef _WIN32
  // The user's home is USERPROFILE on Windows: a test that moves HOME moves it too.
  if (name == "HOME") set("USERPROFILE", value);
#endif
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace abacor::testing
