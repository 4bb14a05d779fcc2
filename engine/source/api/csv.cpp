#include "engine/source/api/csv.hpp"

#include <csv.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <memory>
#include <string>

#include "engine/core/error.hpp"
#include "platform/text/utf8.hpp"

namespace brindlepot::source::api {
namespace {

int no_space(unsigned char) { return 0; }

// Where the first fault of a text that is not UTF-8 lies, or none.
std::optional<std::string> utf8_fault(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const text::Utf8Step step = text::utf8_step(p, s.size(), i);
        if (step.expected == 0 || step.valid < step.expected) {
            return fmt::format("invalid UTF-8 at byte {}", i);
        }
        i += step.expected;
    }
    return std::nullopt;
}

struct Reader {
    ApiBatcher& batcher;
    std::vector<arrow::RecordBatch>& out;
    const BatchEmit* early = nullptr;
    bool check_utf8 = false;  // the body is not valid UTF-8 as a whole: find the record at fault

    std::string row;                // this record's fields, back to back
    std::vector<std::size_t> ends;  // end offset of each field in `row`
    bool header_done = false;
    std::size_t header_count = 0;
    std::vector<int> column_field;  // per column: its header's position, -1 for none
    std::vector<ApiValue> values;
    std::uint64_t record = 0;       // 1-based number of the record being read
    std::optional<EtlError> error;  // the first failure; the parse stops there

    std::string_view field(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(row).substr(begin, ends[i] - begin);
    }

    void header() {
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const std::string_view name = field(i);
            if (check_utf8) {
                if (auto fault = utf8_fault(name)) {
                    throw EtlError::other(fmt::format(
                        "AppsFlyer CSV header parse: record 1, field {}: {}", i + 1, *fault));
                }
            }
            names.push_back(name);
        }
        header_count = names.size();
        const auto& paths = batcher.paths();
        const auto& keys = batcher.path_keys();
        column_field.assign(paths.size(), -1);
        for (std::size_t c = 0; c < paths.size(); ++c) {
            bool found = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] != paths[c]) continue;
                found = true;
                // A dotted path names nested members, which a CSV field never has.
                if (keys[c].size() == 1) column_field[c] = static_cast<int>(i);
            }
            if (!found) {
                throw EtlError::config(fmt::format(
                    "declared column maps to CSV header '{}', which the AppsFlyer report doesn't "
                    "have. Available headers: {}",
                    paths[c], fmt::join(names, ", ")));
            }
        }
        values.assign(paths.size(), ApiValue{});
        header_done = true;
    }

    void end_record() {
        ++record;
        if (!header_done) {
            header();
        } else {
            if (check_utf8) {
                for (std::size_t i = 0; i < ends.size(); ++i) {
                    if (auto fault = utf8_fault(field(i))) {
                        throw EtlError::other(
                            fmt::format("AppsFlyer CSV row parse: record {}, field {}: {}", record,
                                        i + 1, *fault));
                    }
                }
            }
            for (std::size_t c = 0; c < column_field.size(); ++c) {
                const int f = column_field[c];
                if (f < 0) {
                    values[c] = ApiValue{};
                } else {
                    values[c] =
                        ApiValue{ApiValue::Kind::Text, static_cast<std::size_t>(f) < ends.size()
                                                           ? field(static_cast<std::size_t>(f))
                                                           : std::string_view()};
                }
            }
            if (auto batch = batcher.append_values(values)) {
                out.push_back(std::move(*batch));
                if (early) (*early)(out);
            }
        }
        row.clear();
        ends.clear();
    }

    static void on_field(void* data, std::size_t len, void* self) {
        auto* r = static_cast<Reader*>(self);
        if (r->error) return;
        r->row.append(static_cast<const char*>(data), len);
        r->ends.push_back(r->row.size());
    }

    static void on_record(int, void* self) {
        auto* r = static_cast<Reader*>(self);
        if (r->error) return;
        try {
            r->end_record();
        } catch (EtlError& e) {
            r->error.emplace(std::move(e));
        } catch (...) {
            r->error.emplace(to_etl_error(std::current_exception()));
        }
    }
};

}  // namespace

void csv_bytes_to_records(std::string_view body, ApiBatcher& batcher,
                          std::vector<arrow::RecordBatch>& out, const BatchEmit* early) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    Reader reader{batcher, out, early, false, {}, {}, false, 0, {}, {}, 0, std::nullopt};
    reader.check_utf8 = !simdjson::validate_utf8(body.data(), body.size());
    csv_parser parser;
    if (csv_init(&parser, 0) != 0) throw EtlError::internal("cannot initialise the CSV parser");
    std::unique_ptr<csv_parser, void (*)(csv_parser*)> guard(&parser,
                                                             [](csv_parser* p) { csv_free(p); });
    csv_set_space_func(&parser, &no_space);
    // libcsv takes its input in pieces; large pieces keep the per-call overhead away.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t pos = 0; pos < body.size() && !reader.error; pos += kPiece) {
        const std::size_t n = std::min(kPiece, body.size() - pos);
        if (csv_parse(&parser, body.data() + pos, n, &Reader::on_field, &Reader::on_record,
                      &reader) != n) {
            throw EtlError::other(
                fmt::format("AppsFlyer CSV row parse: {}", csv_strerror(csv_error(&parser))));
        }
    }
    if (!reader.error) csv_fini(&parser, &Reader::on_field, &Reader::on_record, &reader);
    if (reader.error) throw std::move(*reader.error);
    if (!reader.header_done) throw EtlError::other("AppsFlyer CSV had no header row");
}

}  // namespace brindlepot::source::api
