// A multipart/form-data body as uploads stream it: the parser must never
// crash, and the same bytes cut into pieces anywhere must give the same
// parts as the body fed whole. The first input byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "abacor/http/multipart.h"

namespace {

struct Outcome {
  std::vector<std::string> parts;  // name, filename and content of each part
  bool fed = true;
  bool done = false;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(const char* data, std::size_t size, std::size_t piece) {
  Outcome out;
  abacor::http::MultipartParser parser(
      "b0undary",
      [&](const abacor::http::MultipartHeader& h) {
        out.parts.push_back(h.name + "\n" + h.filename + "\n");
        return true;
      },
      [&](const char* p, std::size_t n) {
        if (out.parts.empty()) std::abort();  // content before any header
        out.parts.back().append(p, n);
        return true;
      });
  for (std::size_t at = 0; at < size && out.fed; at += piece) {
    out.fed = parser.feed(data + at, std::min(piece, size - at));
  }
  out.done = parser.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const Outcome whole = parse(body, size - 1, size);
  const Outcome pieces = parse(body, size - 1, piece);
  // A failure may be noticed at a different piece, but success and the parts
  // of a successful body must not depend on the cuts.
  if (whole.done != pieces.done) std::abort();
  if (whole.done && !(whole == pieces)) std::abort();
  return 0;
}
