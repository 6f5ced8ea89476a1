#include "abacor/ingest/foreign_files.h"

#include <fstream>
#include <system_error>

#include "abacor/util/text.h"
#include "abacor/util/time.h"

namespace abacor::ingest {

namespace fs = std::filesystem;

std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

std::string raw_json_text(const Json& value) { return cut_chars(dump_json(value)); }

std::optional<Json> read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return Json::parse(in);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void for_each_finished_line(const fs::path& path, std::uint64_t start_line,
                            const std::function<bool(std::uint64_t, std::string_view)>& visit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    // getline sets eof when the last line has no "\n": that line is unfinished.
    if (in.eof()) break;
    ++number;
    if (number <= start_line) continue;
    const std::string_view text = trim(line);
    if (text.empty()) continue;
    if (!visit(number, text)) break;
  }
}

std::string utc_now_iso() { return utc_iso_micro_text(now_utc()); }

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace abacor::ingest
