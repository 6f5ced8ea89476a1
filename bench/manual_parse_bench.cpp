// parse_manual_json over a generated 190 MB JSON array of manual entries
// (and the same entries as JSON Lines): throughput and peak resident memory.
// The parser reads an array element by element, so memory stays small
// whatever the file's size.
//
//   bench_manual_parse [SIZE_MB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "abacor/ingest/manual_parser.h"
#include "bench_process.h"

namespace {

namespace fs = std::filesystem;
using namespace abacor::bench;

// Entries shaped like a hand-made export: a model, counts, a time and a
// note of varying length.
void write_corpus(const fs::path& path, std::uint64_t bytes, bool array) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  std::string entry;
  if (array) out << "[\n";
  for (std::uint64_t i = 0; written < bytes; ++i) {
    entry = R"({"model":"deepseek-chat","source":"manual","timestamp":"2025-07-)" +
            std::to_string(1 + i % 28) + R"(T10:00:00Z","input_tokens":)" + std::to_string(i % 9000) +
            R"(,"output_tokens":)" + std::to_string(i % 700) + R"(,"note":")" +
            std::string(20 + i % 80, 'x') + R"(","tags":["a",{"k":[1,2,3]}]})";
    if (array && i > 0) out << ",\n";
    out << entry;
    if (!array) out << "\n";
    written += entry.size() + 2;
  }
  if (array) out << "\n]\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 190;
  const fs::path dir = fs::temp_directory_path() / "abacor-bench-manual";
  fs::create_directories(dir);
  for (const bool array : {true, false}) {
    const fs::path file = dir / (std::to_string(size_mb) + (array ? "mb.json" : "mb.jsonl"));
    if (!fs::exists(file)) write_corpus(file, size_mb << 20, array);
    reset_peak_rss();
    const long before = status_kb(0, "VmRSS:");
    std::uint64_t events = 0;
    const auto start = std::chrono::steady_clock::now();
    abacor::ingest::parse_manual_json(file, [&](abacor::ingest::UsageEvent&&) { ++events; });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb = static_cast<double>(fs::file_size(file)) / 1048576.0;
    std::printf("manual %s %.0f MB: %llu events, %.2f s (two passes), %.1f MB/s; peak resident "
                "%.1f MB (%.1f MB before)\n",
                array ? "JSON array" : "JSON Lines", mb, static_cast<unsigned long long>(events), secs,
                mb / secs, static_cast<double>(status_kb(0, "VmHWM:")) / 1024.0,
                static_cast<double>(before) / 1024.0);
  }
  return 0;
}
