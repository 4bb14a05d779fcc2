// The insertAll writer: rows as JSON, at most 5000 per request, insert ids that let the service
// drop a retried request's rows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "engine/sink/bigquery/row_proto.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::sink::bigquery {

inline constexpr int64_t kRowsPerRequest = 5000;

// The row object: members in byte order of their names, a later field of the same name replacing
// an earlier one; NULL as JSON null; Int64 and UInt64 as texts of their digits; NaN and the
// infinities as "NaN", "Infinity" and "-Infinity". Throws EtlError::Other for a UInt64 above the
// INTEGER range (integer_from_uint64) unless its table column (`field_columns`) holds every
// UInt64 (holds_uint64_text), EtlError::Internal for a date or instant outside
// BigQuery's window (bigquery_day, bigquery_micros) and "no BigQuery JSON conversion implemented
// for Arrow type {:?}" for a non-null value of another type. A value whose column holds its text
// (sent_as_text) goes as that text.
nlohmann::json batch_row_to_json(const arrow::RecordBatch& batch, int64_t row,
                                 std::span<const FieldColumn> field_columns = {});

}  // namespace brindlepot::sink::bigquery
