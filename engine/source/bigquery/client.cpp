/*
 * Splits a BigQuery table reference into project, dataset and table, and maps a REST table schema
 * onto column types. A field whose type has no column mapping is skipped when the transfer's
 * selection does not read it and otherwise fails the transfer, with its type name reshaped by
 * capitalised for the message.
 */
#include "engine/source/bigquery/client.hpp"

#include <fmt/format.h>

#include "engine/bigquery/types.hpp"
#include "engine/core/error.hpp"
#include "engine/core/plan.hpp"

namespace brindlepot::source::bigquery {

namespace {

// "Record" from RECORD: capital first letter, the rest lower-cased.
std::string capitalised(std::string_view name) {
    std::string out(name);
    for (size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        // Only ASCII letters change, so "BIGNUMERIC" becomes "Bignumeric" and digits or
        // underscores stay as they are.
        if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
        if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

TableRef parse_table_ref(std::string_view reference, std::string_view default_project) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Splits at every dot, so "a..b" gives the three pieces "a", "" and "b", and a reference with
    // no dot gives one piece.
    for (;;) {
        size_t dot = reference.find('.', start);
        pieces.push_back(
            reference.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "p.d.t" keeps all three pieces, "d.t" takes the default project, and "t" or "a.b.c.d" falls
    // through to the error.
    if (pieces.size() == 3) {
        return {std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
    }
    if (pieces.size() == 2) {
        return {std::string(default_project), std::string(pieces[0]), std::string(pieces[1])};
    }
    throw EtlError::config(
        fmt::format("invalid BigQuery table reference '{}'; expected 'dataset.table' or "
                    "'project.dataset.table'",
                    reference));
}

SchemaColumns columns_from_schema(const std::vector<google::SchemaField>& fields,
                                  const TransferConfig& config) {
    namespace bq = types::bigquery;
    SchemaColumns out;
    out.columns.reserve(fields.size());
    for (const auto& f : fields) {
        auto type = bq::field_type_from_rest(f.type);
        auto column =
            type ? bq::column_type(f.name, *type, f.mode != std::optional<std::string>("REQUIRED"))
                 : std::nullopt;
        if (column) {
            column->source_type = "BigQuery " + column->source_type;
            out.columns.push_back(std::move(*column));
        } else if (!transform::is_selected(config, f.name)) {
            // A field the selection does not read needs no type.
            out.skipped.push_back(f.name);
        } else {
            throw EtlError::unsupported_type("BigQuery", capitalised(f.type), f.name);
        }
    }
    return out;
}

}  // namespace brindlepot::source::bigquery
