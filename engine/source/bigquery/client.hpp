// What the BigQuery source stands on besides the shared client set-up
// (engine/bigquery/client): table references and the column list of a table schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"
#include "platform/google/client.hpp"

namespace brindlepot::source::bigquery {

struct TableRef {
    std::string project;
    std::string dataset;
    std::string table;
    friend bool operator==(const TableRef&, const TableRef&) = default;
};

// "dataset.table" (in `default_project`) or "project.dataset.table"; pieces are kept as they
// are, empty ones included. Throws EtlError::Config otherwise.
TableRef parse_table_ref(std::string_view reference, std::string_view default_project);

// The columns of a schema: one per top-level field, in order, except a field whose type has no
// column mapping and that `config`'s selection (include, exclude) does not read, which is named in
// `skipped` instead.
struct SchemaColumns {
    std::vector<ColumnType> columns;
    std::vector<std::string> skipped;
};

// Throws EtlError::UnsupportedType (kind "BigQuery") at the first field read whose type has no
// column mapping.
SchemaColumns columns_from_schema(const std::vector<google::SchemaField>& fields,
                                  const TransferConfig& config);

}  // namespace brindlepot::source::bigquery
