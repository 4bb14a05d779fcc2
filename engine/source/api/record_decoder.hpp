// Decoder of HTTP-API records into Arrow record batches of the declared columns.
//
// Every column follows its dotted path into the record and converts the text found there by the
// column's type; a text that does not convert becomes NULL and is counted, so a run never fails
// on a value. Each column's converter is chosen once, when the batcher is built.
//
// JSON pages are walked once with simdjson's on-demand parser: the walk validates the whole page,
// finds the records (and the members a source reads, such as a cursor) and feeds every record to
// the batcher as it passes. Numbers keep their source digits when a column takes them as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/offload.hpp"
#include "engine/core/types.hpp"
#include "platform/arrow/record_batch.hpp"

namespace brindlepot::source::api {

// One column's value in one record.
struct ApiValue {
    enum class Kind : std::uint8_t {
        Null,    // JSON null (text "null") or nothing at the path (no text): NULL, not counted
        Text,    // a JSON string's content, true/false, or compact JSON of an array or object
        Number,  // a JSON number's source text
    };
    Kind kind = Kind::Null;
    std::string_view text;
};

// A date or time column whose every non-empty value failed to parse.
struct CoercedTemporal {
    std::string column;
    std::uint64_t count = 0;
    std::string sample;  // first 64 characters of the first failed value
};

// A dotted path split at every "." into the keys it walks ("a.b": a, b; "": one empty key).
std::vector<std::string> split_dotted_path(const std::string& path);

class ApiBatcher {
  public:
    // `paths`: one per column, the column's dotted path into the record. A date or time that
    // `window` does not hold is stored as NULL and counted with the dates; a text that does not
    // read as one, with the values that could not be read. Throws EtlError: Internal for a column
    // type without a builder, Arrow for a refused decimal precision or scale.
    // A NUMERIC or BIGNUMERIC is held to its declared type (NUMERIC's 9 decimals and 29 integer
    // digits, BIGNUMERIC's 38 and range) wherever it is read as a decimal or its text, and a
    // NUMERIC in a Float64 column is that value's nearest double; one its column cannot hold is
    // stored as NULL and counted with the decimals.
    ApiBatcher(const std::vector<ColumnType>& columns, const std::vector<std::string>& paths,
               std::uint64_t batch_rows, std::uint64_t batch_bytes, const DateWindow& window);
    ~ApiBatcher();
    ApiBatcher(ApiBatcher&&) noexcept;
    ApiBatcher& operator=(ApiBatcher&&) noexcept;

    // Appends one record (one value per column); returns the batch a limit completed.
    std::optional<arrow::RecordBatch> append_values(std::span<const ApiValue> values);
    // Finishes the open batch (also when empty).
    arrow::RecordBatch flush_batch();

    std::vector<CoercedTemporal> fully_coerced_temporal_columns() const;

    // A new, empty batcher of the same columns, paths and limits.
    ApiBatcher sibling() const;
    // Takes over `other`'s record and coercion counts (leaving its own at zero), as if this
    // batcher had read `other`'s records after its own.
    void absorb_counts(ApiBatcher& other);

    const arrow::SchemaPtr& schema() const;
    std::size_t num_columns() const;
    // The column paths as given, and split at every "." into keys.
    const std::vector<std::string>& paths() const;
    const std::vector<std::vector<std::string>>& path_keys() const;

    std::uint64_t rows_in_batch() const;
    std::uint64_t bytes_in_batch() const;
    std::uint64_t rows_total() const;
    std::uint64_t coerced_scalars() const;
    std::uint64_t coerced_dates() const;
    std::uint64_t coerced_decimals() const;
    Coercions coercions() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A JSON text that does not parse; what() is the parser's description.
class JsonSyntaxError : public std::runtime_error {
  public:
    explicit JsonSyntaxError(const std::string& what, const char* at = nullptr)
        : std::runtime_error(what), at(at) {}

    // Where in the page the walk met the fault, while the page is being read.
    const char* at = nullptr;
    // Filled in by JsonPageReader::read: the fault's byte offset in the page, when it is known,
    // and the members and array positions that lead there ("data[2].name"; empty: none known).
    std::optional<std::size_t> offset;
    std::string path;
};

// A record that is not a JSON object (a number, a string, true, null, an array): it holds no
// member a column could read, and reading it as a row of NULLs would hide that the answer is not
// what the source was told it is.
class NotARecord : public JsonSyntaxError {
  public:
    // `position`: the record's place among the page's records (1: the first); `kind`: what it
    // is ("a number").
    NotARecord(std::uint64_t position, std::string_view kind, const char* at)
        : JsonSyntaxError(std::string("record ") + std::to_string(position) + " is " +
                              std::string(kind) + ", not a JSON object",
                          at),
          position(position),
          kind(kind) {}

    std::uint64_t position;
    std::string kind;
};

// Where a source finds things in one JSON page.
struct PageLayout {
    // Dotted path of the records; none or empty: the page itself. The value found there gives the
    // records: an array its elements, null or nothing none, any other value itself as one record
    // (only arrays count when `records_array_only`). A record must be an object (NotARecord).
    std::optional<std::string> records_path;
    bool records_array_only = false;
    // Dotted paths of the members the source reads (the empty path is the page itself).
    std::vector<std::string> captures;
};

// What was found at a capture path.
struct PageCapture {
    enum class Kind : std::uint8_t { Missing, Null, String, Number, Bool, Object, Array };
    Kind kind = Kind::Missing;
    std::string text;  // the string's content or the number's source text
};

// The records of a page that hold none of the columns' paths (nothing there, not even a null):
// each is read as a row of NULLs, which mostly means the records are not where the source was told
// they are (an error answer read as one record, say).
struct UnmatchedRecords {
    std::uint64_t count = 0;
    std::uint64_t first = 0;  // the first one's place among the page's records (1: the first)
    std::string members;      // what the first holds, as records_missing() says it
};

// Those records over a read of many pages, for its one warning.
struct UnmatchedTally {
    std::uint64_t count = 0;
    std::uint64_t page = 0;  // the page of the first (1: the first)
    UnmatchedRecords first;

    // `page_number`: the page's place in the read; pages come in order.
    void add(const UnmatchedRecords& found, std::uint64_t page_number) {
        if (found.count == 0) return;
        if (count == 0) {
            first = found;
            page = page_number;
        }
        count += found.count;
    }
};

// Reads JSON pages of one layout into a batcher; keeps its parser and buffers between pages.
class JsonPageReader {
  public:
    JsonPageReader(PageLayout layout, const ApiBatcher& batcher);
    ~JsonPageReader();
    JsonPageReader(JsonPageReader&&) noexcept;

    // Walks the page: feeds every record to `batcher` and appends the batches that completed to
    // `out`; answers one capture per layout capture. `body` gains the parser's padding (its size
    // is unchanged). Throws JsonSyntaxError when the page is not valid JSON, NotARecord at a
    // record that is not an object; records before the fault have been appended by then.
    // With `early`, it is called with `out` after every completed batch.
    std::vector<PageCapture> read(
        std::string& body, ApiBatcher& batcher, std::vector<arrow::RecordBatch>& out,
        const std::function<void(std::vector<arrow::RecordBatch>&)>* early = nullptr);

    // After read(): none when the page has the records path (a null there included) or the
    // layout has none; else what the page holds at its top level instead, for a message: "its
    // members: a, b" (the list bounded), "it is an array".
    const std::optional<std::string>& records_missing() const;

    // After read(): the page's records that hold none of the columns' paths.
    const UnmatchedRecords& unmatched() const;

    // The captures read() will answer, found by a pass that checks the whole page as read() does
    // but feeds no record, so the caller may start on the next page before this one is read. None
    // when the pass cannot find them (captures inside the records, no records path, a page that is
    // a scalar) or the page does not parse: read() then reports the fault.
    std::optional<std::vector<PageCapture>> look_ahead(std::string& body);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindlepot::source::api
