#pragma once
// A fresh temporary data directory for one test, with ABACOR_DATA_DIR (and
// any other variables set through it) restored when the test ends.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace abacor::testing {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Sets (or with nullopt unsets) an environment variable until destruction
  // (HOME also sets USERPROFILE on Windows).
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace abacor::testing
