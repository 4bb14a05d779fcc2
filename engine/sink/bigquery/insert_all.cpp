/*
 * Turns Arrow record batches into the JSON bodies of BigQuery tabledata.insertAll requests and
 * sends them with retries. For each batch, field_forms resolves per column its table type and
 * whether its values go as text. row_json then writes each row's columns, null cells as JSON null
 * and the rest through value_json. insert_batches_insert_all cuts each batch into requests of at
 * most kRowsPerRequest rows and gives every row an insert id from the sink's prefix, a per-call
 * sequence number and a running row count. Each request goes through rt::retry, where
 * reject_insert_errors checks the answer and classify_bq_error sorts a GoogleError into retry or
 * fail.
 */
#include "engine/sink/bigquery/insert_all.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "engine/core/retry_policies.hpp"
#include "engine/sink/bigquery/row_proto.hpp"
#include "engine/sink/bigquery/sink.hpp"
#include "platform/google/error.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/retry.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::sink::bigquery {

using nlohmann::json;

namespace {

// Passed as the writer's name to the range checks in value_json.
constexpr std::string_view kInsertAll = "bigquery insertAll";

// BigQuery takes a FLOAT64 of NaN or an infinity as these texts (JSON has no number for them).
json float_json(double v) {
    // non_finite_text yields a word only for NaN and the infinities; a finite value such as 1.5
    // falls through and stays a JSON number.
    if (auto word = non_finite_text(v)) return std::string(*word);
    return v;
}

// How a field is sent, resolved once per batch rather than per value: the type of its table column
// and whether its values go as their text (sent_as_text).
struct FieldForm {
    std::string_view table_type;
    bool as_text = false;
};

std::vector<FieldForm> field_forms(const std::vector<arrow::Field>& fields,
                                   std::span<const FieldColumn> field_columns) {
    // One form per schema field, by index, so row_json can pair forms[c] with batch.column(c); the
    // forms must come from the same schema as the batch they are used with.
    std::vector<FieldForm> out(fields.size());
    for (size_t c = 0; c < fields.size(); ++c) {
        const arrow::Type id = fields[c].type.id();
        // The column type found by field name feeds both the text decision and, later, the UInt64
        // range check.
        out[c].table_type = table_type_of(field_columns, fields[c].name);
        out[c].as_text = sent_as_text(id, out[c].table_type);
    }
    return out;
}

// 64-bit integers go as texts of their digits, as BigQuery takes an INTEGER: a reader that holds
// JSON numbers as doubles would round every value past 2^53. A value bound for a column that holds
// its text (sent_as_text: a STRING, or a decimal for a UInt64) goes as that text, a UInt64 then
// without the INTEGER range check.
json value_json(const arrow::Array& a, const arrow::Field& field, int64_t i,
                const FieldForm& form) {
    using arrow::Type;
    const arrow::DataType& t = field.type;
    // In the text form, integers and floats become their printed text; a type not listed here
    // falls through to the general switch below.
    if (form.as_text) {
        switch (t.id()) {
            case Type::Int8:
                return fmt::format_int(a.value<int8_t>(i)).str();
            case Type::Int16:
                return fmt::format_int(a.value<int16_t>(i)).str();
            case Type::Int32:
                return fmt::format_int(a.value<int32_t>(i)).str();
            case Type::Int64:
                return fmt::format_int(a.value<int64_t>(i)).str();
            case Type::UInt8:
                return fmt::format_int(a.value<uint8_t>(i)).str();
            case Type::UInt16:
                return fmt::format_int(a.value<uint16_t>(i)).str();
            case Type::UInt32:
                return fmt::format_int(a.value<uint32_t>(i)).str();
            case Type::UInt64:
                return fmt::format_int(a.value<uint64_t>(i)).str();
            case Type::Float32: {
                std::string text;
                append_float_text(text, a.value<float>(i));
                return text;
            }
            case Type::Float64: {
                std::string text;
                append_float_text(text, a.value<double>(i));
                return text;
            }
            default:
                // A date or a time stamp goes as its text into any column (below).
                break;
        }
    }
    switch (t.id()) {
        case Type::Boolean:
            return a.bool_value(i);
        case Type::Int8:
            return a.value<int8_t>(i);
        case Type::Int16:
            return a.value<int16_t>(i);
        case Type::Int32:
            return a.value<int32_t>(i);
        case Type::Int64:
            // Unlike the narrower integers, which a double holds exactly, Int64 is text even here:
            // 9007199254740993 (2^53 + 1) would come back from a double as 9007199254740992.
            return fmt::format_int(a.value<int64_t>(i)).str();
        case Type::UInt8:
            return a.value<uint8_t>(i);
        case Type::UInt16:
            return a.value<uint16_t>(i);
        case Type::UInt32:
            return a.value<uint32_t>(i);
        // Without the text form, a UInt64 must fit INTEGER; integer_from_uint64 checks it against
        // the table type and throws when it does not, and the checked value goes out as digits.
        case Type::UInt64:
            return fmt::format_int(integer_from_uint64(a.value<uint64_t>(i), field.name, kInsertAll,
                                                       form.table_type))
                .str();
        case Type::Float32:
            return float_json(static_cast<double>(a.value<float>(i)));
        case Type::Float64:
            return float_json(a.value<double>(i));
        case Type::Timestamp:
            // Only microsecond stamps convert; any other unit breaks out to the internal error at
            // the end. The second argument says whether the type carries a time zone.
            if (t.unit() != arrow::TimeUnit::Microsecond) break;
            return timestamp_micros_to_iso(
                bigquery_micros(a.value<int64_t>(i), field.name, kInsertAll),
                t.timezone().has_value());
        case Type::Date32:
            // A Date32 counts days since the Unix epoch; bigquery_day checks the range before the
            // day is formatted.
            return date_days_to_iso(bigquery_day(a.value<int32_t>(i), field.name, kInsertAll));
        case Type::Binary:
            // JSON strings cannot hold arbitrary bytes, so binary values go base64-encoded.
            return text::base64_encode(a.string_value(i));
        case Type::Utf8:
            return std::string(a.string_value(i));
        case Type::Decimal128:
            // The stored integer is scaled by the type's scale, so 12345 at scale 2 gives
            // "123.45".
            return decimal::decimal128_to_string(a.value<arrow::int128>(i),
                                                 static_cast<int8_t>(t.scale()));
        default:
            break;
    }
    // Reached for any type without a case above and for non-microsecond stamps.
    throw EtlError::internal(
        fmt::format("no BigQuery JSON conversion implemented for Arrow type {}", t.to_string()));
}

// An answer naming rows the service refused fails the request; no attempt mends that. An answer
// of another shape throws GoogleError: whether its rows are in is unknown, so it is retried.
void reject_insert_errors(const google::Answer& answer, const std::string& dataset,
                          const std::string& table) {
    // A missing or empty insertErrors array means the service took every row, so the function
    // returns quietly.
    auto errs = answer.root().array("insertErrors");
    if (!errs || errs->empty()) return;
    std::vector<std::string> details;
    for (const google::AnswerValue& entry : *errs) {
        std::vector<std::string> parts;
        // A row entry without an errors array still gets its own line, with empty detail.
        for (const google::AnswerValue& err :
             entry.array("errors").value_or(std::vector<google::AnswerValue>{})) {
            parts.push_back(fmt::format("{}: {}", err.text("reason").value_or(""),
                                        err.text("message").value_or("")));
        }
        details.push_back(
            fmt::format("row {}: {}", entry.count("index").value_or(0), fmt::join(parts, "; ")));
    }
    throw EtlError::other(fmt::format("bigquery insertAll rejected {} row(s) into {}.{}: {}",
                                      errs->size(), dataset, table, fmt::join(details, " | ")));
}

}  // namespace

namespace {

// Keys are field names, so in the JSON object a later field with the same name replaces an earlier
// one.
json row_json(const arrow::RecordBatch& batch, int64_t row, std::span<const FieldForm> forms) {
    json out = json::object();
    const auto& fields = batch.schema()->fields();
    for (size_t c = 0; c < fields.size(); ++c) {
        const arrow::Array& a = batch.column(c);
        if (a.is_null(row)) {
            // A default-built json is null, so a null cell goes out as JSON null whatever the
            // column's type.
            out[fields[c].name] = json();
            continue;
        }
        out[fields[c].name] = value_json(a, fields[c], row, forms[c]);
    }
    return out;
}

}  // namespace

json batch_row_to_json(const arrow::RecordBatch& batch, int64_t row,
                       std::span<const FieldColumn> field_columns) {
    // The forms are built on every call, whereas the insert path builds them once per batch.
    return row_json(batch, row, field_forms(batch.schema()->fields(), field_columns));
}

// Status errors retry only for codes that http::retryable_status accepts, transport errors always
// retry, and any other kind fails at once. Either way the message is the context followed by the
// error text.
rt::Verdict<void, EtlError> classify_bq_error(const google::GoogleError& e,
                                              std::string_view context) {
    bool permanent = true;
    switch (e.kind()) {
        case google::ErrorKind::Status:
            permanent = !http::retryable_status(e.code());
            break;
        case google::ErrorKind::Transport:
            permanent = false;
            break;
        default:
            break;
    }
    EtlError error = EtlError::other(fmt::format("{}: {}", context, e.what()));
    if (permanent) return rt::Verdict<void, EtlError>::fail(std::move(error));
    return rt::Verdict<void, EtlError>::retry(std::move(error));
}

uint64_t BigQuerySink::insert_batches_insert_all(const std::string& table,
                                                 const std::vector<arrow::RecordBatch>& batches,
                                                 std::span<const FieldColumn> field_columns,
                                                 std::stop_token stop) {
    // The shared counter gives each call its own sequence number. Row numbers restart at 0 on each
    // call, so ids such as "<prefix>-7-0" and "<prefix>-7-1" stay distinct across calls on the
    // same sink.
    const uint64_t seq = batch_seq_->fetch_add(1);
    // The row number runs across every batch and request of this call, not per request, so no two
    // rows of the call share an id.
    uint64_t row_number = 0;
    uint64_t bytes = 0;
    // One buffer is reused for every request, so it keeps its capacity between requests.
    std::string body;
    const std::string subject = fmt::format("bigquery insert into {}.{}", dataset_, table);
    const auto hooks =
        upload_retry_hooks<EtlError>(kLogTarget, subject, subject, &EtlError::other, sleep_);
    for (const arrow::RecordBatch& batch : batches) {
        // Forms are rebuilt per batch because each batch brings its own schema.
        const std::vector<FieldForm> forms = field_forms(batch.schema()->fields(), field_columns);
        const int64_t n = batch.num_rows();
        // With 12000 rows this sends rows [0, 5000), [5000, 10000) and [10000, 12000).
        for (int64_t start = 0; start < n; start += kRowsPerRequest) {
            const int64_t end = std::min(n, start + kRowsPerRequest);
            body.assign(
                R"({"skipInvalidRows":null,"ignoreUnknownValues":null,"templateSuffix":null,"rows":[)");
            for (int64_t r = start; r < end; ++r) {
                if (r > start) body.push_back(',');
                // Ids are fixed when the body is built. Retries resend the same body, so a retried
                // request carries the same ids and the service can drop rows it already holds.
                fmt::format_to(std::back_inserter(body), R"({{"insertId":"{}-{}-{}","json":)",
                               insert_id_prefix_, seq, row_number++);
                body +=
                    row_json(batch, r, forms).dump(-1, ' ', false, json::error_handler_t::replace);
                body.push_back('}');
            }
            body += R"(],"traceId":null})";
            // Bytes are counted once per request, before sending, so retries do not add to the
            // total.
            bytes += body.size();
            rt::retry(
                kUploadRetry, stop,
                [&](uint32_t) {
                    try {
                        reject_insert_errors(client_->rest().tabledata_insert_all(
                                                 project_id_, dataset_, table, body, stop),
                                             dataset_, table);
                    } catch (const google::GoogleError& e) {
                        // A GoogleError becomes a retry or fail verdict; the answer check's own
                        // EtlError is not caught here.
                        return classify_bq_error(e, "bigquery insertAll");
                    }
                    return rt::Verdict<void, EtlError>::done();
                },
                hooks);
        }
    }
    return bytes;
}

}  // namespace brindlepot::sink::bigquery
