#include "engine/source/api/csv.hpp"

#include <csv.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/log_targets.hpp"
#include "engine/core/strings.hpp"
#include "engine/source/api/lanes.hpp"
#include "engine/source/api/requests.hpp"
#include "platform/log/log.hpp"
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

}  // namespace

const CsvOrigin kAppsFlyerCsv{
    "AppsFlyer",
    "declared column maps to CSV header '{}', which the AppsFlyer report doesn't have. Available "
    "headers: {}",
    log_targets::kAppsFlyer};
const CsvOrigin kHttpCsv{
    "HTTP",
    "declared column maps to CSV header '{}', which the HTTP endpoint's CSV doesn't have. "
    "Available headers: {}",
    log_targets::kHttpApi};

namespace {

struct RowFault {
    std::uint64_t record = 0;
    std::size_t field = 0;
    std::string fault;
};

struct Reader {
    Reader(const CsvOrigin& from, ApiBatcher& b, std::vector<arrow::RecordBatch>& o,
           const BatchEmit* e = nullptr)
        : origin(from), batcher(b), out(o), early(e) {}

    CsvOrigin origin;
    ApiBatcher& batcher;
    std::vector<arrow::RecordBatch>& out;
    const BatchEmit* early = nullptr;
    bool check_utf8 = false;  // the text is not valid UTF-8 as a whole: find the record at fault

    std::string row;                // this record's fields, back to back
    std::vector<std::size_t> ends;  // end offset of each field in `row`
    bool header_done = false;
    std::size_t header_count = 0;
    std::vector<int> column_field;  // per column: its header's position, -1 for none
    std::vector<ApiValue> values;
    std::uint64_t record = 0;  // records read so far (the header counts)
    // Records with more or fewer fields than the header, and the first of them (as `record`).
    std::uint64_t misfits = 0;
    std::uint64_t first_misfit = 0;
    std::optional<EtlError> error;  // the first failure; the parse stops there
    // A field that is not UTF-8: its record (counted as `record`) and field, and the fault. Kept
    // apart because a piece read on its own learns its first record's number only afterwards.
    std::optional<RowFault> row_fault;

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
                    throw EtlError::other(fmt::format("{} CSV header parse: record 1, field {}: {}",
                                                      origin.source, i + 1, *fault));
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
                if (keys[c].size() != 1) continue;
                // Either field could be the column's: taking one would be a guess.
                if (column_field[c] >= 0) {
                    throw EtlError::other(fmt::format(
                        "{} CSV header has '{}' as field {} and field {}; declared column '{}' "
                        "reads it and cannot tell which is meant",
                        origin.source, names[i], column_field[c] + 1, i + 1,
                        batcher.schema()->field(c).name));
                }
                column_field[c] = static_cast<int>(i);
            }
            if (!found) {
                throw EtlError::config(fmt::format(fmt::runtime(origin.missing_header), paths[c],
                                                   strings::cut_list(names, ", ")));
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
                        row_fault = RowFault{record, i + 1, std::move(*fault)};
                        return;
                    }
                }
            }
            if (ends.size() != header_count) {
                if (misfits++ == 0) first_misfit = record;
            }
            for (std::size_t c = 0; c < column_field.size(); ++c) {
                const auto f = static_cast<std::size_t>(column_field[c]);
                // A field the record lacks is NULL (as a dotted path's always is).
                values[c] = column_field[c] >= 0 && f < ends.size()
                                ? ApiValue{ApiValue::Kind::Text, field(f)}
                                : ApiValue{};
            }
            if (auto batch = batcher.append_values(values)) {
                out.push_back(std::move(*batch));
                if (early) (*early)(out);
            }
        }
        row.clear();
        ends.clear();
    }

    bool stopped() const { return error || row_fault; }

    // The body ended inside a quoted field: its record is cut short, so nothing of it is read.
    void unclosed_quote() {
        constexpr std::string_view kFault = "quoted field not closed at the end of the body";
        if (!header_done) {
            error.emplace(EtlError::other(fmt::format("{} CSV header parse: record 1, field {}: {}",
                                                      origin.source, ends.size() + 1, kFault)));
        } else {
            row_fault = RowFault{record + 1, ends.size() + 1, std::string(kFault)};
        }
    }

    // The first failure, with records numbered from `first_record` (the number of this reader's
    // first record less one).
    void throw_failure(std::uint64_t first_record) {
        if (error) throw std::move(*error);
        if (row_fault) {
            throw EtlError::other(fmt::format("{} CSV row parse: record {}, field {}: {}",
                                              origin.source, first_record + row_fault->record,
                                              row_fault->field, row_fault->fault));
        }
    }

    static void on_field(void* data, std::size_t len, void* self) {
        auto* r = static_cast<Reader*>(self);
        if (r->stopped()) return;
        r->row.append(static_cast<const char*>(data), len);
        r->ends.push_back(r->row.size());
    }

    static void on_record(int, void* self) {
        auto* r = static_cast<Reader*>(self);
        if (r->stopped()) return;
        try {
            r->end_record();
        } catch (EtlError& e) {
            r->error.emplace(std::move(e));
        } catch (...) {
            r->error.emplace(to_etl_error(std::current_exception()));
        }
    }
};

// The records of a whole body whose number of fields is not the header's.
struct Misfits {
    std::uint64_t count = 0;
    std::uint64_t first = 0;  // numbered in the body, the header being record 1

    // Adds those of a reader whose records are numbered from `first_record` (less one).
    void add(const Reader& r, std::uint64_t first_record) {
        if (r.misfits == 0) return;
        if (count == 0) first = first_record + r.first_misfit;
        count += r.misfits;
    }

    void warn(const Reader& head) const {
        if (count == 0) return;
        BP_LOG_WARN(head.origin.log_target,
                    "{} CSV: {} record(s) have more or fewer fields than the header's {} (the "
                    "first is record {} of the body, counting the header as record 1); a field "
                    "they lack is read as NULL, and one past the header's is left out",
                    head.origin.source, count, head.header_count, first);
    }
};

// Parses `text` (whole records, or the body's end) into the reader; stops at its first failure.
void parse_records(std::string_view text, Reader& reader) {
    reader.check_utf8 = !simdjson::validate_utf8(text.data(), text.size());
    csv_parser parser;
    if (csv_init(&parser, 0) != 0) throw EtlError::internal("cannot initialise the CSV parser");
    std::unique_ptr<csv_parser, void (*)(csv_parser*)> guard(&parser,
                                                             [](csv_parser* p) { csv_free(p); });
    csv_set_space_func(&parser, &no_space);
    // libcsv takes its input in pieces; large pieces keep the per-call overhead away.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t pos = 0; pos < text.size() && !reader.stopped(); pos += kPiece) {
        const std::size_t n = std::min(kPiece, text.size() - pos);
        if (csv_parse(&parser, text.data() + pos, n, &Reader::on_field, &Reader::on_record,
                      &reader) != n) {
            throw EtlError::other(fmt::format("{} CSV row parse: {}", reader.origin.source,
                                              csv_strerror(csv_error(&parser))));
        }
    }
    if (reader.stopped()) return;
    // Read leniently, a quote that is never closed takes the rest of the body into one field;
    // the parser only tells at the end, and only when asked to be strict there.
    csv_set_opts(&parser, CSV_STRICT | CSV_STRICT_FINI);
    if (csv_fini(&parser, &Reader::on_field, &Reader::on_record, &reader) != 0) {
        reader.unclosed_quote();
    }
}

}  // namespace

CsvCutter::CsvCutter(std::string_view body) : body_(body) {}

std::size_t CsvCutter::next(std::size_t at) {
    // The parser's view of quotes: one opens a quoted field only where a field begins; inside,
    // a quote followed by a comma or line break closes the field, and any other quote is text.
    enum State : std::uint8_t { RowStart, FieldStart, Unquoted, Quoted, QuoteSeen };
    const char* p = body_.data();
    const std::size_t n = body_.size();
    std::size_t i = pos_;
    auto state = static_cast<State>(state_);
    for (; i < n; ++i) {
        if (state == Unquoted) {
            // Text runs until a comma or line break; this is where most bytes are.
            static constexpr auto kEnds = [] {
                std::array<bool, 256> t{};
                t[','] = t['\n'] = t['\r'] = true;
                return t;
            }();
            while (i < n && !kEnds[static_cast<unsigned char>(p[i])]) ++i;
            if (i == n) break;
        }
        const char c = p[i];
        const bool term = c == '\n' || c == '\r';
        switch (state) {
            case RowStart:
            case FieldStart:
                if (term) {
                    if (state == FieldStart && i + 1 > at) {
                        pos_ = i + 1;
                        state_ = RowStart;
                        return pos_;
                    }
                    state = RowStart;
                } else {
                    state = c == ',' ? FieldStart : c == '"' ? Quoted : Unquoted;
                }
                break;
            case Unquoted:
            case QuoteSeen:
                if (term) {
                    state = RowStart;
                    if (i + 1 > at) {
                        pos_ = i + 1;
                        state_ = RowStart;
                        return pos_;
                    }
                } else if (c == ',') {
                    state = FieldStart;
                } else if (state == QuoteSeen) {
                    state = Quoted;  // an escaped quote, or a stray one kept as text
                }
                break;
            case Quoted: {
                const void* q = std::memchr(p + i, '"', n - i);
                if (!q) {
                    i = n - 1;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const char*>(q) - p);
                state = QuoteSeen;
                break;
            }
        }
    }
    pos_ = n;
    state_ = state;
    return n;
}

void csv_bytes_to_records(const CsvOrigin& origin, std::string_view body, ApiBatcher& batcher,
                          std::vector<arrow::RecordBatch>& out, const BatchTarget* target,
                          std::size_t piece_bytes) {
    if (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
    const BatchEmit* early = target ? target->as_soon_as_complete() : nullptr;
    Reader head(origin, batcher, out, early);
    CsvCutter cutter(body);
    // The header row is read first and once; the records after it are read in pieces of about
    // `piece_bytes`, side by side, unless the body is small.
    const std::size_t header_end = body.size() > piece_bytes ? cutter.next(0) : body.size();
    parse_records(body.substr(0, header_end), head);
    head.throw_failure(0);
    if (!head.header_done) {
        throw EtlError::other(fmt::format("{} CSV had no header row", origin.source));
    }
    Misfits misfits;
    misfits.add(head, 0);
    if (header_end == body.size()) {
        misfits.warn(head);
        return;
    }

    struct Lane : LaneOutput {
        using LaneOutput::LaneOutput;
        std::optional<Reader> reader;
    };
    DecodeLanes<Lane> lanes(kDecodeLanes, [&] { return Lane(batcher); });
    std::uint64_t record = head.record;
    const auto finish_one = [&] {
        Lane& lane = lanes.finish({});
        lane.reader->throw_failure(record);
        misfits.add(*lane.reader, record);
        record += lane.reader->record;
        lane.hand_over(batcher, out);
        if (early && !out.empty()) (*early)(out);
    };
    for (std::size_t begin = header_end; begin < body.size();) {
        const std::size_t end = cutter.next(begin + piece_bytes);
        lanes.make_room(finish_one);
        lanes.start([&head, text = body.substr(begin, end - begin)](Lane& lane) {
            lane.reader.emplace(head.origin, lane.batcher, lane.batches);
            Reader& r = *lane.reader;
            r.header_done = true;
            r.header_count = head.header_count;
            r.column_field = head.column_field;
            r.values = head.values;
            parse_records(text, r);
            lane.close_piece();
        });
        begin = end;
    }
    if (early) target->last_stretch();
    while (!lanes.empty()) finish_one();
    misfits.warn(head);
}

}  // namespace brindlepot::source::api
