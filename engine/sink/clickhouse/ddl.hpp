// Text of the ClickHouse statements that define tables and columns, and the quoting every
// ClickHouse statement of the destination uses. Pure text work: nothing here talks to a server.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/core/config.hpp"
#include "engine/core/types.hpp"

namespace brindlepot::sink::clickhouse::ddl {

// `name` with backslashes doubled, then backticks escaped by a backslash.
std::string quote_ident(std::string_view name);

// `database`.`table`
std::string qualified(std::string_view database, std::string_view table);

// The inside of a single-quoted literal: backslashes doubled, then single quotes doubled.
std::string escape_literal(std::string_view value);

// 'value' with escape_literal applied.
std::string quote_literal(std::string_view value);

// CREATE TABLE IF NOT EXISTS ... with the engine, keys and partitioning of `config`.
// Throws EtlError::Config for an empty column list, or for a merging engine without sort key.
std::string create_table(std::string_view database, std::string_view table,
                         std::span<const ColumnType> columns, const TransferConfig& config);

// ALTER TABLE ... ADD COLUMN IF NOT EXISTS `c` Nullable(type) (LowCardinality(Nullable(T)) for a
// LowCardinality(T)): added columns are always nullable, since existing rows have no value for
// them.
std::string add_column(std::string_view database, std::string_view table, const ColumnType& column);

}  // namespace brindlepot::sink::clickhouse::ddl
