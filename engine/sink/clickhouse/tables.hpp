// Statement texts of the table operations, one pure builder per statement.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/core/types.hpp"

namespace brindlepot::sink::clickhouse::sql {

// Each builder returns statement text only, with table names qualified by db.
std::string exists_table(std::string_view db, std::string_view table);
std::string clone_table(std::string_view db, std::string_view new_table,
                        std::string_view source_table);
std::string exchange_tables(std::string_view db, std::string_view a, std::string_view b);
std::string count_rows(std::string_view db, std::string_view table);
std::string drop_table(std::string_view db, std::string_view table);
// Answers with the table's column names alone, in no set order.
std::string column_names(std::string_view db, std::string_view table);
// Answers with name and type per line, TabSeparated, in the table's own column order.
std::string table_columns(std::string_view db, std::string_view table);
std::string insert_select(std::string_view db, std::string_view dest_table,
                          std::string_view staging_table, std::span<const ColumnType> columns);
// The body sent after this statement must be an Arrow IPC stream.
std::string insert_arrow(std::string_view db, std::string_view table);

}  // namespace brindlepot::sink::clickhouse::sql
