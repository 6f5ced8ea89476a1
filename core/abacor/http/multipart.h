#pragma once
// Streaming reader of multipart/form-data request bodies. The body arrives in
// pieces of any size; each part's headers reach the caller whole, its content
// in pieces as it arrives. Nothing of a part's content is kept beyond a short
// tail (shorter than "\r\n--" + boundary) that might begin a delimiter split
// across two pieces, so bodies of any length pass in constant memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace abacor::http {

// Longest header block of one part, the empty line that ends it included.
inline constexpr std::size_t MAX_MULTIPART_HEADER_BLOCK = 16 * 1024;
inline constexpr std::size_t MAX_MULTIPART_BOUNDARY = 70;

struct MultipartHeader {
  std::string name;          // from Content-Disposition: form-data; name="..."
  std::string filename;      // filename="..." (filename*=UTF-8''... wins); empty when absent
  std::string content_type;  // the part's Content-Type, empty when absent

  bool operator==(const MultipartHeader&) const = default;
};

// The boundary parameter of a multipart/form-data Content-Type value (quoted
// or not; type and parameter names case-insensitive), or nullopt when the type
// is not multipart/form-data or has no valid boundary (1..70 of the characters
// a boundary may hold, not ending in a space).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Reads one body. A preamble before the first delimiter and an epilogue after
// the closing one are ignored. Each part must carry a Content-Disposition of
// type form-data; its header block is at most MAX_MULTIPART_HEADER_BLOCK
// bytes. A body that breaks the format (a delimiter followed by anything but
// "--" or blanks and CRLF, a header line without a name, an over-long header
// block) fails the parser.
//
// Callbacks run on the caller's thread inside feed(). on_data receives the
// content in as few calls as the pieces allow: per piece, the tail held back
// from the piece before (when it turns out not to begin a delimiter) and the
// piece's own content up to the next delimiter or the tail it holds back. An
// empty part gets no on_data call. The pointer is valid during the call only.
// A callback that throws leaves the parser failed.
//
// Neither copyable nor movable: the delimiter search refers to the parser's
// own copy of the delimiter.
class MultipartParser {
 public:
  using OnHeader = std::function<bool(const MultipartHeader&)>;  // false stops parsing
  using OnData = std::function<bool(const char*, std::size_t)>;  // false stops parsing

  // `boundary` as multipart_boundary returns it; a boundary that is empty or
  // longer than MAX_MULTIPART_BOUNDARY fails every feed.
  MultipartParser(std::string boundary, OnHeader on_header, OnData on_data);
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Feeds the next piece of the body. False when the body is malformed or a
  // callback returned false; afterwards every call returns false.
  bool feed(const char* data, std::size_t size);

  // True when the closing delimiter has been read and nothing went wrong.
  bool done() const;

 private:
  enum class State {
    Preamble,        // before the first delimiter
    AfterDelimiter,  // right after a delimiter: "--", blanks or CRLF follow
    ClosingDash,     // one '-' of the closing "--" read
    Padding,         // blanks after a delimiter
    LineEnd,         // CR after a delimiter read, LF expected
    Headers,         // in a part's header block
    Content,         // in a part's content
    Done,            // closing delimiter read; the rest is the epilogue
  };

  bool scan_for_delimiter(const char*& pos, const char* end);
  bool deliver(const char* data, std::size_t size);
  bool after_delimiter(char c);
  bool read_headers(const char*& pos, const char* end);
  std::size_t partial_delimiter_at_end(const char* data, std::size_t size) const;

  std::string delimiter_;  // "\r\n--" + boundary
  std::boyer_moore_horspool_searcher<const char*> searcher_;
  OnHeader on_header_;
  OnData on_data_;
  State state_ = State::Preamble;
  // Tail of the bytes read so far that may begin a delimiter. Starts as the
  // CRLF the first delimiter may do without at the start of the body.
  std::string held_;
  // The header block read so far, after a CRLF that lets its end be found
  // as "\r\n\r\n" also when the block is empty.
  std::string header_block_;
  bool failed_ = false;
};

}  // namespace abacor::http
