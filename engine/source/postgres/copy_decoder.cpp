#include "engine/source/postgres/copy_decoder.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/decimal.hpp"
#include "engine/core/error.hpp"
#include "platform/arrow/error.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::postgres {
namespace {

using arrow::int128;

constexpr unsigned char kSignature[11] = {'P',  'G',  'C',  'O',  'P', 'Y',
                                          0x0A, 0xFF, 0x0D, 0x0A, 0x00};
constexpr std::size_t kHeaderFixed = 19;  // signature, flags, extension length

// Days and microseconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t kPgEpochDays = 10957;
constexpr std::int64_t kPgEpochMicros = 946684800000000LL;
// Kept range: 1900-01-01 (inclusive) to 2300-01-01 (exclusive).
constexpr std::int64_t kMinDays = -25567;
constexpr std::uint32_t kDaySpan = 146097;
constexpr std::int64_t kMinMicros = -2208988800000000LL;
constexpr std::uint64_t kMicroSpan = 12622780800000000ULL;

inline std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t be64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

[[noreturn]] void width_error(std::int32_t expected, std::int32_t got) {
    const char* what = expected == 2   ? "a 2-byte int2"
                       : expected == 4 ? "a 4-byte int4"
                       : expected == 8 ? "an 8-byte int8"
                       : expected == 1 ? "a 1-byte bool"
                                       : "a 16-byte uuid";
    throw EtlError::decode(std::string("expected ") + what + " field, got " + std::to_string(got) +
                           " byte(s)");
}

inline void need(std::int32_t len, std::int32_t width) {
    if (len != width) width_error(width, len);
}

struct NumericHeader {
    std::int16_t ndigits;
    std::int16_t weight;
    std::uint16_t sign;
};

constexpr std::uint16_t kNumericNeg = 0x4000;
constexpr std::uint16_t kNumericNaN = 0xC000;
constexpr std::uint16_t kNumericPInf = 0xD000;
constexpr std::uint16_t kNumericNInf = 0xF000;

NumericHeader numeric_header(const unsigned char* p, std::int32_t len) {
    if (len < 8) {
        throw EtlError::internal("truncated numeric header: expected at least 8 bytes, got " +
                                 std::to_string(len));
    }
    NumericHeader h{static_cast<std::int16_t>(be16(p)), static_cast<std::int16_t>(be16(p + 2)),
                    be16(p + 4)};
    if (h.ndigits < 0) {
        throw EtlError::decode("invalid numeric digit count " + std::to_string(h.ndigits));
    }
    const std::int64_t needed = 8 + 2 * static_cast<std::int64_t>(h.ndigits);
    if (len < needed) {
        throw EtlError::internal("truncated numeric digits: expected " + std::to_string(needed) +
                                 " more byte(s), got " + std::to_string(len));
    }
    return h;
}

double pow10000(int k) {
    double r = 1.0;
    for (int i = 0; i < k; ++i) r *= 10000.0;
    return r;
}

double numeric_to_double(const unsigned char* p, std::int32_t len) {
    const NumericHeader h = numeric_header(p, len);
    if (h.sign == kNumericNaN) return std::numeric_limits<double>::quiet_NaN();
    if (h.sign == kNumericPInf) return std::numeric_limits<double>::infinity();
    if (h.sign == kNumericNInf) return -std::numeric_limits<double>::infinity();
    const unsigned char* digits = p + 8;
    double value = 0.0;
    // Exact path: a mantissa of at most 2^53 and a power of ten of at most 10^22 are both exact,
    // so one multiplication or division rounds correctly.
    std::uint64_t m = 0;
    bool exact = h.ndigits <= 4;
    if (exact) {
        for (int i = 0; i < h.ndigits; ++i) m = m * 10000 + be16(digits + 2 * i);
        const int exp4 = h.weight - h.ndigits + 1;  // power of 10000 of the last digit
        exact = m <= (std::uint64_t{1} << 53) && exp4 >= -5 && exp4 <= 5;
        if (exact) {
            value = exp4 >= 0 ? static_cast<double>(m) * pow10000(exp4)
                              : static_cast<double>(m) / pow10000(-exp4);
        }
    }
    if (!exact) {
        for (int i = 0; i < h.ndigits; ++i) {
            const double d = static_cast<std::int16_t>(be16(digits + 2 * i));
            const int e = h.weight - i;
            value += e >= 0 ? d * std::pow(10000.0, e) : d / std::pow(10000.0, -e);
        }
    }
    return h.sign == kNumericNeg ? -value : value;
}

// The decimal value at the column's scale, or none when it cannot be represented.
std::optional<int128> numeric_to_decimal(const unsigned char* p, std::int32_t len,
                                         std::int32_t precision, std::int32_t scale) {
    const NumericHeader h = numeric_header(p, len);
    if (h.sign == kNumericNaN || h.sign == kNumericPInf || h.sign == kNumericNInf) {
        return std::nullopt;
    }
    const unsigned char* digits = p + 8;
    int128 m = 0;
    constexpr int128 kMax = std::numeric_limits<int128>::max();
    for (int i = 0; i < h.ndigits; ++i) {
        const int128 d = static_cast<std::int16_t>(be16(digits + 2 * i));
        if (d < 0 || m > (kMax - d) / 10000) return std::nullopt;
        m = m * 10000 + d;
    }
    const std::int64_t from = 4 * (static_cast<std::int64_t>(h.ndigits) - h.weight - 1);
    auto scaled = decimal::rescale_mantissa(m, static_cast<std::int32_t>(from), scale);
    if (!scaled) return std::nullopt;
    if (precision > 38 || precision < 1) return std::nullopt;
    if (!decimal::fits_precision(*scaled, precision)) return std::nullopt;
    return h.sign == kNumericNeg ? -*scaled : *scaled;
}

template <class B>
B& as(arrow::AnyBuilder& b) {
    return *std::get_if<B>(&b);
}

}  // namespace

std::string time_of_day_text(std::int64_t micros) {
    if (micros < 0) micros = 0;
    const std::int64_t hours = micros / 3600000000LL;
    const std::int64_t minutes = (micros / 1000000 % 3600) / 60;
    const std::int64_t seconds = micros / 1000000 % 60;
    const std::int64_t frac = micros % 1000000;
    char buf[48];
    int n;
    if (frac != 0) {
        n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", (long long)hours,
                          (long long)minutes, (long long)seconds, (long long)frac);
    } else {
        n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (long long)hours,
                          (long long)minutes, (long long)seconds);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

void uuid_chars(const unsigned char* b, char* out) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = hex[b[i] >> 4];
        *out++ = hex[b[i] & 15];
    }
}

std::string uuid_text(const unsigned char* b) {
    char buf[36];
    uuid_chars(b, buf);
    return std::string(buf, sizeof buf);
}

CopyDecoder CopyDecoder::with_batch_bytes(const std::vector<ColumnType>& columns,
                                          std::uint64_t batch_rows, std::uint64_t batch_bytes) {
    CopyDecoder d;
    d.batch_rows_ = batch_rows;
    d.batch_bytes_ = batch_bytes;
    d.pending_.reserve(65536);
    std::vector<arrow::Field> fields;
    fields.reserve(columns.size());
    for (const auto& c : columns) {
        const auto& t = c.data_type;
        Kind kind;
        switch (t.id()) {
            case arrow::Type::Boolean:
                kind = Kind::Boolean;
                break;
            case arrow::Type::Int16:
                kind = Kind::Int16;
                break;
            case arrow::Type::Int32:
                kind = Kind::Int32;
                break;
            case arrow::Type::Int64:
                kind = Kind::Int64;
                break;
            case arrow::Type::UInt32:
                kind = Kind::UInt32;
                break;
            case arrow::Type::Float32:
                kind = Kind::Float32;
                break;
            case arrow::Type::Float64:
                kind = c.source_type_code == 1700 ? Kind::Numeric : Kind::Float64;
                break;
            case arrow::Type::Utf8:
                kind = c.source_type_code == 3802   ? Kind::Jsonb
                       : c.source_type_code == 1083 ? Kind::Time
                       : c.source_type_code == 2950 ? Kind::Uuid
                                                    : Kind::Utf8;
                break;
            case arrow::Type::Binary:
                kind = Kind::Binary;
                break;
            case arrow::Type::Date32:
                kind = Kind::Date32;
                break;
            case arrow::Type::Timestamp:
                if (t.unit() != arrow::TimeUnit::Microsecond) {
                    throw EtlError::internal("no column builder for Arrow type " + t.to_string());
                }
                kind = Kind::Timestamp;
                break;
            case arrow::Type::Decimal128:
                kind = Kind::Decimal;
                break;
            default:
                throw EtlError::internal("no column builder for Arrow type " + t.to_string());
        }
        try {
            d.columns_.push_back(Column{kind, arrow::make_builder(t), t.precision(), t.scale()});
        } catch (const arrow::ArrowError& e) {
            throw EtlError::arrow(e.what());
        }
        fields.push_back(arrow::Field{c.name, t, c.nullable, {}});
    }
    d.schema_ = arrow::make_schema(std::move(fields));
    d.field_offsets_.resize(columns.size());
    return d;
}

std::vector<arrow::RecordBatch> CopyDecoder::feed(std::string_view chunk) {
    std::vector<arrow::RecordBatch> out;
    if (pending_.empty()) {
        // Decode straight from the piece; keep only its unconsumed tail.
        const std::size_t used = decode(chunk, out);
        pending_.assign(chunk.substr(used));
    } else {
        pending_.append(chunk);
        const std::size_t used = decode(pending_, out);
        pending_.erase(0, used);
    }
    return out;
}

std::size_t CopyDecoder::decode(std::string_view data, std::vector<arrow::RecordBatch>& out) {
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::size_t pos = 0;

    if (!header_done_) {
        if (size < kHeaderFixed) return 0;
        if (std::memcmp(base, kSignature, sizeof kSignature) != 0) {
            throw EtlError::internal(
                "COPY stream did not start with the expected PGCOPY binary signature");
        }
        const auto ext = static_cast<std::int32_t>(be32(base + 15));
        if (ext < 0) {
            throw EtlError::decode("invalid COPY header extension length " + std::to_string(ext));
        }
        if (size - kHeaderFixed < static_cast<std::size_t>(ext)) return 0;
        header_done_ = true;
        pos = kHeaderFixed + static_cast<std::size_t>(ext);
    }
    if (trailer_seen_) return pos;

    const std::size_t ncols = columns_.size();
    while (size - pos >= 2) {
        const auto count = static_cast<std::int16_t>(be16(base + pos));
        if (count == -1) {
            trailer_seen_ = true;
            break;
        }
        if (count < 0 || static_cast<std::size_t>(count) != ncols) {
            throw EtlError::internal("row has " + std::to_string(count) +
                                     " field(s) but the resolved schema has " +
                                     std::to_string(ncols) + " column(s)");
        }
        // Locate every field before touching a builder; an incomplete tuple waits.
        std::size_t p = pos + 2;
        bool complete = true;
        for (std::size_t i = 0; i < ncols; ++i) {
            if (size - p < 4) {
                complete = false;
                break;
            }
            const auto len = static_cast<std::int32_t>(be32(base + p));
            field_offsets_[i] = static_cast<std::int32_t>(p - pos);
            p += 4;
            if (len == -1) continue;
            if (len < -1) {
                throw EtlError::context(
                    EtlError::decode("invalid field length " + std::to_string(len)),
                    "column '" + schema_->field(i).name + "'");
            }
            if (size - p < static_cast<std::size_t>(len)) {
                complete = false;
                break;
            }
            p += static_cast<std::size_t>(len);
        }
        if (!complete) break;

        for (std::size_t i = 0; i < ncols; ++i) {
            const unsigned char* f = base + pos + field_offsets_[i];
            const auto len = static_cast<std::int32_t>(be32(f));
            Column& col = columns_[i];
            if (len == -1) {
                arrow::append_null(col.builder);
                continue;
            }
            try {
                decode_field(col, f + 4, len);
            } catch (EtlError& e) {
                throw EtlError::context(std::move(e), "column '" + schema_->field(i).name + "'");
            } catch (const arrow::ArrowError& e) {
                throw EtlError::context(EtlError::arrow(e.what()),
                                        "column '" + schema_->field(i).name + "'");
            }
        }
        const std::size_t tuple_bytes = p - pos;
        pos = p;
        ++rows_in_batch_;
        ++rows_total_;
        bytes_in_batch_ += tuple_bytes;
        if (rows_in_batch_ >= batch_rows_ ||
            (batch_bytes_ != 0 && bytes_in_batch_ >= batch_bytes_)) {
            out.push_back(flush_batch());
        }
    }
    return pos;
}

void CopyDecoder::decode_field(Column& col, const unsigned char* p, std::int32_t len) {
    switch (col.kind) {
        case Kind::Boolean:
            need(len, 1);
            as<arrow::BooleanBuilder>(col.builder).append(p[0] != 0);
            return;
        case Kind::Int16:
            need(len, 2);
            as<arrow::Int16Builder>(col.builder).append(static_cast<std::int16_t>(be16(p)));
            return;
        case Kind::Int32:
            need(len, 4);
            as<arrow::Int32Builder>(col.builder).append(static_cast<std::int32_t>(be32(p)));
            return;
        case Kind::UInt32:
            need(len, 4);
            as<arrow::UInt32Builder>(col.builder).append(be32(p));
            return;
        case Kind::Int64:
            need(len, 8);
            as<arrow::Int64Builder>(col.builder).append(static_cast<std::int64_t>(be64(p)));
            return;
        case Kind::Float32: {
            need(len, 4);
            const std::uint32_t bits = be32(p);
            float v;
            std::memcpy(&v, &bits, 4);
            as<arrow::Float32Builder>(col.builder).append(v);
            return;
        }
        case Kind::Float64: {
            need(len, 8);
            const std::uint64_t bits = be64(p);
            double v;
            std::memcpy(&v, &bits, 8);
            as<arrow::Float64Builder>(col.builder).append(v);
            return;
        }
        case Kind::Numeric:
            as<arrow::Float64Builder>(col.builder).append(numeric_to_double(p, len));
            return;
        case Kind::Utf8:
        case Kind::Jsonb: {
            std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
            if (col.kind == Kind::Jsonb && !text.empty()) text.remove_prefix(1);
            if (auto fault = text::utf8_fault(text)) throw EtlError::decode("invalid utf8: " + *fault);
            as<arrow::StringBuilder>(col.builder).append(text);
            return;
        }
        case Kind::Time: {
            need(len, 8);
            as<arrow::StringBuilder>(col.builder)
                .append(time_of_day_text(static_cast<std::int64_t>(be64(p))));
            return;
        }
        case Kind::Uuid: {
            need(len, 16);
            char text[36];
            uuid_chars(p, text);
            as<arrow::StringBuilder>(col.builder).append(text, sizeof text);
            return;
        }
        case Kind::Binary:
            as<arrow::BinaryBuilder>(col.builder).append(p, static_cast<std::size_t>(len));
            return;
        case Kind::Date32: {
            need(len, 4);
            const std::int64_t days =
                std::min<std::int64_t>(static_cast<std::int32_t>(be32(p)) + kPgEpochDays,
                                       std::numeric_limits<std::int32_t>::max());
            auto& b = as<arrow::Date32Builder>(col.builder);
            if (static_cast<std::uint32_t>(days - kMinDays) < kDaySpan) {
                b.append(static_cast<std::int32_t>(days));
            } else {
                b.append_null();
                ++coerced_dates_;
            }
            return;
        }
        case Kind::Timestamp: {
            need(len, 8);
            const auto raw = static_cast<std::int64_t>(be64(p));
            std::int64_t micros;
            if (__builtin_add_overflow(raw, kPgEpochMicros, &micros)) {
                micros = std::numeric_limits<std::int64_t>::max();
            }
            auto& b = as<arrow::TimestampBuilder>(col.builder);
            if (static_cast<std::uint64_t>(micros) - static_cast<std::uint64_t>(kMinMicros) <
                kMicroSpan) {
                b.append(micros);
            } else {
                b.append_null();
                ++coerced_dates_;
            }
            return;
        }
        case Kind::Decimal: {
            auto& b = as<arrow::Decimal128Builder>(col.builder);
            if (auto v = numeric_to_decimal(p, len, col.precision, col.scale)) {
                b.append(*v);
            } else {
                b.append_null();
                ++coerced_decimals_;
            }
            return;
        }
    }
}

arrow::RecordBatch CopyDecoder::flush_batch() {
    std::vector<arrow::Array> arrays;
    arrays.reserve(columns_.size());
    for (auto& c : columns_) arrays.push_back(arrow::finish(c.builder));
    const auto rows = static_cast<std::int64_t>(rows_in_batch_);
    rows_in_batch_ = 0;
    bytes_in_batch_ = 0;
    try {
        return arrow::RecordBatch::make(schema_, std::move(arrays), rows);
    } catch (const arrow::ArrowError& e) {
        throw EtlError::arrow(e.what());
    }
}

std::optional<arrow::RecordBatch> CopyDecoder::finish() {
    if (rows_in_batch_ == 0) return std::nullopt;
    return flush_batch();
}

}  // namespace brindlepot::source::postgres
