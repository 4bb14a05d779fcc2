// CSV report bodies (AppsFlyer reports, the generic HTTP source's CSV format) into a batcher.
#pragma once

#include <string_view>
#include <vector>

#include "engine/source/api/record_decoder.hpp"
#include "engine/source/api/sources.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// Reads an RFC 4180 body (comma, double quotes, CR/LF/CRLF, a UTF-8 byte-order mark skipped, no
// trimming) whose first record is the header row. Every later record is one record for the
// batcher: each header name maps to the field at its position (the empty text when the record is
// shorter; a later column of the same name wins), and a column reads the header named by its
// path. Blank lines yield no record. Batches that complete are appended to `out`.
//
// Throws EtlError: Other "AppsFlyer CSV header parse: {}", "AppsFlyer CSV had no header row",
// "AppsFlyer CSV row parse: {}"; Config when a column's path names no header.
// With `early`, it is called with `out` after every completed batch.
void csv_bytes_to_records(std::string_view body, ApiBatcher& batcher,
                          std::vector<arrow::RecordBatch>& out, const BatchEmit* early = nullptr);

}  // namespace brindlepot::source::api
