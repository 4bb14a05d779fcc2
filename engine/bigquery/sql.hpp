// How BigQuery statements carry names and text values. Both the source and the destination write
// GoogleSQL, so both quote through here. A quoted identifier takes the same escape sequences as a
// string literal, and neither may hold a raw line break, so one escape serves both.
#pragma once

#include <string>
#include <string_view>

namespace brindlepot::bigquery_sql {

// The body of a string literal ('...'): backslash, single quote, line feed and carriage return
// each escaped with a backslash.
std::string escape_bigquery_string(std::string_view s);

// `name` with backslash, backtick, line feed and carriage return escaped by a backslash (a
// plain name is only enclosed).
std::string quote_ident(std::string_view name);

// `project`.`dataset`.`table`, each part through quote_ident.
std::string table_path(std::string_view project, std::string_view dataset, std::string_view table);

}  // namespace brindlepot::bigquery_sql
