#pragma once
// Parquet file writer for Arrow record batches.
//
// Every field becomes one leaf column (flat schemas only), PLAIN-encoded in v1 data pages with
// RLE definition levels, compressed page by page. Rows are held as encoded pages until the row
// group is complete; then the row group's bytes go to the output in one piece. The Arrow schema
// travels in the footer under "ARROW:schema" so Arrow readers get the original types back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"
#include "platform/parquet/column.hpp"
#include "platform/parquet/error.hpp"
#include "platform/parquet/metadata.hpp"

namespace brindlepot::parquet {

struct WriterOptions {
    Codec codec = Codec::Uncompressed;
    int zstd_level = 1;
    int64_t max_row_group_rows = 1024 * 1024;
    PageLimits page;
    std::string created_by = "brindlepot version 0.14.1";
};

// Receives the file's bytes in order. write() may throw; the exception leaves the writer, which
// is then unusable.
class OutputStream {
  public:
    virtual ~OutputStream() = default;
    virtual void write(const uint8_t* data, size_t size) = 0;
};

class FileWriter {
  public:
    // Throws ParquetError when a field's type has no Parquet representation here. Nothing is
    // written until the first row group completes or close() is called.
    FileWriter(OutputStream& out, arrow::SchemaPtr schema, WriterOptions options = {});
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Adds the batch's rows; a row group that reaches its row limit is written out at once.
    // Throws ParquetError when the batch does not match the schema.
    void write(const arrow::RecordBatch& batch);
    // Writes the open row group (when it has rows) and the footer. A file without rows is valid:
    // it holds the schema and no row groups.
    void close();

    int64_t rows_written() const { return total_rows_; }
    // Encoded bytes of the open row group held in memory.
    size_t buffered_bytes() const;

    struct Column;  // one leaf column's mapping and encoder (internal)

  private:
    void write_rows(const arrow::RecordBatch& batch, int64_t start, int64_t count);
    void flush_row_group();
    void emit(const std::string& bytes);

    OutputStream& out_;
    arrow::SchemaPtr schema_;
    WriterOptions options_;
    std::vector<std::unique_ptr<Column>> columns_;
    FileMetaData meta_;
    int64_t offset_ = 0;  // bytes handed to the output so far
    int64_t group_rows_ = 0;
    int64_t total_rows_ = 0;
    bool closed_ = false;
};

}  // namespace brindlepot::parquet
