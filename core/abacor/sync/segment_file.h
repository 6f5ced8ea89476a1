#pragma once
// Segment files: what one device adds to the sync folder at a time. A
// segment is gzip-compressed (zlib) UTF-8 text, one JSON object a line: a
// header {"abacor_segment": format, "device_id", "device_name", "seq",
// "written_at", "records"}, then that many records, then {"end": records}.
// A record puts an event (its id on the writing device and its counted
// fields: never raw_json) or deletes one ({"id", "op": "del"}); a put of an
// id seen before replaces that event. A file missing its end, or whose
// gzip trailer does not check, is truncated (still syncing) and is read
// again later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/ingest/event_store.h"

namespace abacor::sync {

inline constexpr int SEGMENT_FORMAT = 1;

struct SegmentRecord {
  std::int64_t id = 0;    // the event's id on the writing device
  bool deleted = false;  // a deletion: `event` is unused
  ingest::UsageEvent event;
};

struct Segment {
  std::string device_id;
  std::string device_name;
  std::int64_t seq = 0;
  std::string written_at;
  std::vector<SegmentRecord> records;
};

// The file's bytes.
std::string encode_segment(const Segment& segment);

// A segment read back, or why it cannot be (a reason shown on 数据源).
struct DecodedSegment {
  std::optional<Segment> segment;
  std::string reason;
};
DecodedSegment decode_segment(std::string_view bytes);

// "000000000042.seg.gz" for 42.
std::string segment_file_name(std::int64_t seq);
// The number of a segment file name, or nullopt for any other name (a
// copy the sync tool made, "… (1).seg.gz", a temporary file).
std::optional<std::int64_t> segment_seq(std::string_view file_name);

}  // namespace abacor::sync
