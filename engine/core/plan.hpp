// The column plan: which source columns are read, what expression is read in place of a column,
// and what each destination column is called and typed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/civil.hpp"
#include "engine/core/config.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace brindlepot {

// One entry per selected column in every list, in source column order.
struct SelectPlan {
    std::vector<std::string> select_columns;             // source names
    std::vector<std::optional<std::string>> transforms;  // column_transforms expression, untrimmed
    std::vector<ColumnType> dest_columns;                // destination name, type, nullability
    // The dates and instants the destination holds; the readers store others as NULL.
    DateWindow date_window = kClickHouseDates;
};

namespace transform {

// Applies include/exclude, column_transforms(+types), rename, type_overrides, numeric_as_decimal
// and the not-null rules, and takes the destination's date window. Throws EtlError (Config);
// touches nothing outside. Warns of each exclude or not_null name that matches no column.
// `skipped` names the source columns a set-up left out of `source_columns` because the selection
// does not read them and no type mapping does; include names are checked against both.
SelectPlan plan(std::span<const ColumnType> source_columns, const TransferConfig& config,
                bool is_bigquery, std::span<const std::string> skipped = {});

// Whether the column selection (include, exclude) reads source column `name`. A set-up asks it
// before mapping a column's type: a column that is not read needs no mapping.
bool is_selected(const TransferConfig& config, std::string_view name);

// The source column range partitions and keyset chunks order on: partition_column as given (it
// names a source column), else the selected source column that becomes key's first destination
// column through rename (key names destination columns), else that first name as given; none
// when neither is set.
std::optional<std::string> ordering_column(const TransferConfig& config,
                                           std::span<const ColumnType> source_columns);

// Refuses, before a new destination table is created with `dest_columns`, a `key`, `order_by`
// or `primary_key` name that is none of them: the table would otherwise be created on a column it
// lacks, or refused by the destination in its own words. BigQuery compares names ignoring case,
// as BigQuery does.
void check_key_columns(std::span<const ColumnType> dest_columns, const TransferConfig& config,
                       bool is_bigquery);

// Whether a transform is the bare NULL literal (any letter case, surrounding blanks). Its values
// are NULL whatever the column's type, so the column keeps its own type and decoder.
bool is_null_literal(std::string_view expr);

// The configuration error for a type `named_text`, named by `option` ("type_overrides['v']") for
// destination column `dest_name`, that cannot hold every value of `column`'s source type (`why`).
EtlError cannot_hold(std::string_view option, const ColumnType& column, std::string_view dest_name,
                     std::string_view named_text, std::string_view why);

// The configuration error for selected column `index`, whose transform gives values of the
// source's type `given` that the reader cannot decode as the column's Arrow type.
EtlError changed_type(const SelectPlan& plan, std::size_t index, std::string_view given);

}  // namespace transform
}  // namespace brindlepot
