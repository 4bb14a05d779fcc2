/*
 * Converts a decoded Arrow schema and its batches into one JSON value through stream_json,
 * schema_json, batch_json and value_json, with a fixed text form for each type, so C++ decoding
 * can be compared with the Node checker's output. Values JSON numbers cannot carry exactly become
 * strings: 64-bit integers and timestamps, NaN and infinities, and decimals as unscaled integer
 * text. Binary values become lowercase hex. run_node runs the checker on a file written with
 * write_file, usually at a TempFile path, and returns its parsed stdout.
 */
#pragma once

// Test helpers: canonical JSON of decoded streams (the same form
// tests/services/arrow/arrow_check.mjs prints) and running that Node script.

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/arrow/arrow.hpp"

namespace bp_arrow_test {

namespace arw = brindlepot::arrow;
using nlohmann::json;

// Decimal text of a signed 128-bit value, built by prepending one digit per division by 10.
inline std::string int128_text(arw::int128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    // Work on the magnitude as unsigned so the minimum value does not overflow.
    unsigned __int128 m =
        neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    while (m != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    }
    return neg ? "-" + s : s;
}

// Two's complement little-endian integer of `words` 32-bit words, in decimal.
inline std::string wide_int_text(const uint8_t* bytes, int words) {
    std::vector<uint32_t> w(static_cast<size_t>(words));
    std::memcpy(w.data(), bytes, w.size() * 4);
    // The sign bit is the top bit of the last word, because words are stored least significant
    // first.
    const bool neg = (w.back() >> 31) != 0;
    if (neg) {  // negate: invert and add one
        // Two's complement negation: invert every word and carry the +1 upward from the lowest
        // word, for example all 0xFFFFFFFF words become 1, printed as "-1".
        uint64_t carry = 1;
        for (auto& x : w) {
            const uint64_t v = static_cast<uint64_t>(~x) + carry;
            x = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
    }
    std::string s;
    auto zero = [&] {
        for (auto x : w)
            if (x) return false;
        return true;
    };
    // Each pass divides the whole number by 10 from the most significant word down, carrying the
    // remainder into the next lower word. The last remainder is the next lowest digit. For words
    // {10, 0}, the first pass gives digit 0 and leaves {1, 0}; the second gives 1, producing "10".
    while (!zero()) {
        uint64_t rem = 0;
        for (size_t i = w.size(); i-- > 0;) {
            const uint64_t cur = (rem << 32) | w[i];
            w[i] = static_cast<uint32_t>(cur / 10);
            rem = cur % 10;
        }
        s.insert(s.begin(), static_cast<char>('0' + rem));
    }
    // A zero input never enters the loop, so it prints as "0".
    if (s.empty()) s = "0";
    return neg ? "-" + s : s;
}

inline std::string type_text(const arw::DataType& t) {
    using arw::Type;
    // The unit enum is cast directly to an index here, so its values must run 0 to 3 in the order
    // s, ms, us, ns.
    static const char* units[] = {"s", "ms", "us", "ns"};
    switch (t.id()) {
        case Type::Timestamp: {
            // This form differs from DataType::to_string, and an absent timezone prints as "none".
            return std::string("Timestamp(") + units[static_cast<int>(t.unit())] + ", " +
                   t.timezone().value_or("none") + ")";
        }
        case Type::Time32:
            return std::string("Time32(") + units[static_cast<int>(t.unit())] + ")";
        case Type::Time64:
            return std::string("Time64(") + units[static_cast<int>(t.unit())] + ")";
        case Type::Decimal128:
            return "Decimal128(" + std::to_string(t.precision()) + ", " +
                   std::to_string(t.scale()) + ")";
        default:
            return t.to_string();
    }
}

inline json float_json(double x) {
    // NaN and the infinities have no JSON number form, so they become strings.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return x;
}

inline json value_json(const arw::Array& a, int64_t i) {
    using arw::Type;
    if (a.is_null(i)) return nullptr;
    switch (a.type().id()) {
        case Type::Boolean:
            return a.bool_value(i);
        case Type::Int8:
            return a.value<int8_t>(i);
        case Type::Int16:
            return a.value<int16_t>(i);
        case Type::Int32:
        case Type::Date32:
        case Type::Time32:
            return a.value<int32_t>(i);
        case Type::Int64:
        case Type::Timestamp:
        case Type::Time64:
        case Type::Date64:
            // 64-bit values become decimal strings so no precision is lost when the JSON is read
            // as doubles; 32-bit and smaller stay numbers.
            return std::to_string(a.value<int64_t>(i));
        case Type::UInt8:
            return a.value<uint8_t>(i);
        case Type::UInt16:
            return a.value<uint16_t>(i);
        case Type::UInt32:
            return a.value<uint32_t>(i);
        case Type::UInt64:
            return std::to_string(a.value<uint64_t>(i));
        case Type::Float32:
            return float_json(a.value<float>(i));
        case Type::Float64:
            return float_json(a.value<double>(i));
        case Type::Utf8:
        case Type::LargeUtf8:
            return std::string(a.string_value(i));
        case Type::Decimal256:
            // Decimal256 reads the raw 32 bytes of value i and prints them as one 256-bit integer,
            // unscaled.
            return wide_int_text(a.values<uint8_t>() + 32 * i, 8);
        case Type::Binary:
        case Type::FixedSizeBinary: {
            // The byte width is read for both cases but used only for FixedSizeBinary, whose value
            // i starts at byte w × i of the values buffer.
            const int64_t w = a.type().byte_width_param();
            const std::string_view bytes =
                a.type().id() == Type::Binary
                    ? a.string_value(i)
                    : std::string_view(reinterpret_cast<const char*>(a.values<uint8_t>()) + w * i,
                                       static_cast<size_t>(w));
            std::string hex;
            for (unsigned char c : bytes) {
                static const char* digits = "0123456789abcdef";
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            return hex;
        }
        case Type::Decimal128:
            return int128_text(a.value<arw::int128>(i));
        default:
            // Types without a case become an "unsupported:" string, so a comparison fails visibly
            // instead of throwing.
            return "unsupported:" + a.type().to_string();
    }
}

inline json metadata_json(const arw::Metadata& m) {
    json o = json::object();
    // operator[] assignment means a repeated key keeps its last value.
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

inline json schema_json(const arw::Schema& s) {
    json fields = json::array();
    for (const auto& f : s.fields())
        fields.push_back({{"name", f.name},
                          {"type", type_text(f.type)},
                          {"nullable", f.nullable},
                          {"metadata", metadata_json(f.metadata)}});
    return {{"fields", fields}, {"metadata", metadata_json(s.metadata())}};
}

inline json batch_json(const arw::RecordBatch& b) {
    json cols = json::array();
    for (const auto& c : b.columns()) {
        json vals = json::array();
        for (int64_t i = 0; i < c.length(); ++i) vals.push_back(value_json(c, i));
        cols.push_back(vals);
    }
    return {{"rows", b.num_rows()}, {"columns", cols}};
}

inline json stream_json(const arw::SchemaPtr& schema,
                        const std::vector<arw::RecordBatch>& batches) {
    json bs = json::array();
    for (const auto& b : batches) bs.push_back(batch_json(b));
    return {{"schema", schema_json(*schema)}, {"batches", bs}};
}

inline std::string source_dir() {
    // A non-empty BP_SOURCE_DIR environment variable overrides the compile-time BP_SOURCE_DIR
    // macro.
    if (const char* env = std::getenv("BP_SOURCE_DIR"); env && *env) return env;
    return BP_SOURCE_DIR;
}

struct TempFile {
    std::string path;
    TempFile() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bp_arrow_XXXXXX").string();
        // mkstemp creates a uniquely named file. The descriptor is closed at once so other code
        // can reopen the path, and the destructor deletes the file.
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) ::close(fd);
        path = tmpl;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// Runs the Node checker; returns its parsed stdout. Fails the test when node fails.
inline json run_node(const std::string& mode, const std::string& file) {
    const std::string script = source_dir() + "/tests/services/arrow/arrow_check.mjs";
    // The script and file paths are wrapped in single quotes, while mode is inserted bare. stderr
    // is merged into the captured output so a failure message shows what node printed.
    const std::string cmd = "node '" + script + "' " + mode + " '" + file + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot start node";
        return nullptr;
    }
    std::string out;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    if (status != 0) {
        ADD_FAILURE() << "node " << mode << " failed (run `npm ci` in tests/services?):\n" << out;
        return nullptr;
    }
    // A nonzero exit has already returned null. Empty output yields an empty object, and malformed
    // output makes json::parse throw.
    return out.empty() ? json::object() : json::parse(out);
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    // Writes the bytes as-is in binary mode, replacing any earlier contents.
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as raw bytes through a stream-buffer iterator, in binary mode.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace bp_arrow_test
