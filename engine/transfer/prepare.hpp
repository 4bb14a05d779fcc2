// Destination preparation: readies the destination before any row is read.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/sink.hpp"
#include "engine/core/types.hpp"

namespace brindlepot {

// Checks/creates the destination table (`dest_exists`: the destination's answer to whether it
// exists, asked once per run), evolves columns, ensures the state table and creates the staging
// table where the mode (or `stage_for_validation`) needs one. Returns the target
// table: the staging table when this call created one, else `dest_table`. Throws EtlError; a
// `key`, `order_by` or `primary_key` name that a destination table to be created would lack is
// refused before anything is created.
//
// A staging table created here is dropped again (best effort) when a later step of this call
// fails, so a failed preparation leaves no staging table behind.
//
// An existing destination table's columns are read once here (a failed read fails the
// preparation) and, with `plan`, the plan is fitted to them (fit_to_table) before anything is
// created: the rows go into those columns.
std::string prepare_target(Sink& sink, const TransferConfig& config,
                           const std::vector<ColumnType>& columns, const std::string& staging,
                           bool stage_for_validation, bool dest_exists, SelectPlan* plan = nullptr);

// Fits the plan's destination columns to the existing table's (`table`, matched by name; ignoring
// case on BigQuery), whose types are named types too: each column's values are read as its type
// in the table holds them (a Decimal(P, S) at its scale, a Date or DateTime within its range), a
// column NOT NULL there takes the plan's NOT NULL check, and a type that cannot hold every value
// of the column's source type is refused (EtlError, Config). An override the table does not follow
// is a warning. Columns the table lacks keep the plan's.
void fit_to_table(SelectPlan& plan, std::span<const TableColumn> table,
                  const TransferConfig& config, bool is_bigquery);

// Whether the run stages its rows for a merge (an incremental run into BigQuery): its staging
// table then also has read_order_column(), which the uploads fill (SendCtx::read_order).
bool merges_staged_rows(const Sink& sink, const TransferConfig& config);

}  // namespace brindlepot
