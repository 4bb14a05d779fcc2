// CSV report bodies (AppsFlyer reports, the generic HTTP source's CSV format) into a batcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/source/api/record_decoder.hpp"
#include "engine/source/api/sources.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// Who sent a body, as its messages name it.
struct CsvOrigin {
    std::string_view source;          // "{} CSV row parse: …"
    std::string_view missing_header;  // a column's path (first {}) names no header (second {})
    std::string_view log_target;      // where its warnings go
};
extern const CsvOrigin kAppsFlyerCsv;
extern const CsvOrigin kHttpCsv;

// Reads an RFC 4180 body (comma, double quotes, CR/LF/CRLF, a UTF-8 byte-order mark skipped, no
// trimming) whose first record is the header row. Every later record is one record for the
// batcher: a column reads the field under the header named by its path, NULL when the record is
// shorter. Records with more or fewer fields than the header are counted in one warning, naming
// the first. Blank lines yield no record. Batches that complete are appended to `out`.
//
// Throws EtlError: Other "{source} CSV header parse: {}", "{source} CSV had no header row",
// "{source} CSV row parse: {}", and when a column's header is in the header row twice; Config
// when a column's path names no header.
// With an early `target`, its push_piece is called with `out` after every completed batch (for a
// large body: after every piece), and it is told when the last piece has started decoding. A body
// larger than `piece_bytes` is read in pieces of about that size side by side (see DecodeLanes);
// the rows, their order, the counts and the first fault are those of reading it in one go, only
// each piece's last batch may be short.
inline constexpr std::size_t kCsvPieceBytes = std::size_t{4} << 20;
void csv_bytes_to_records(const CsvOrigin& origin, std::string_view body, ApiBatcher& batcher,
                          std::vector<arrow::RecordBatch>& out, const BatchTarget* target = nullptr,
                          std::size_t piece_bytes = kCsvPieceBytes);

// Finds where a body may be cut into pieces that parse alone: just after a line break that ends a
// record, as the parser reads quotes (a line break inside a quoted field ends nothing). Scanning
// goes forward only.
class CsvCutter {
  public:
    explicit CsvCutter(std::string_view body);
    // The first cut after `at` (at least one record past the previous cut), or the body's size.
    std::size_t next(std::size_t at);

  private:
    std::string_view body_;
    std::size_t pos_ = 0;
    std::uint8_t state_ = 0;
};

}  // namespace brindlepot::source::api
