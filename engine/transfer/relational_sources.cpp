/*
 * Builds the RelationalSource entry for a PostgreSQL or MySQL source configuration. entry() binds
 * a kind's settings to its setup function and partition reader through lambdas and sets its
 * watermark filter builder. relational_source then adds that kind's transform check and watermark
 * misfit check. Any other source kind is refused with an internal EtlError.
 */
#include "engine/transfer/relational_sources.hpp"

#include "engine/core/error.hpp"
#include "engine/source/mysql/reader.hpp"
#include "engine/source/mysql/setup.hpp"
#include "engine/source/mysql/watermark.hpp"
#include "engine/source/postgres/reader.hpp"
#include "engine/source/postgres/setup.hpp"
#include "engine/source/postgres/watermark.hpp"

namespace brindlepot::source {
namespace {

template <class Settings>
using Setup = SetupResult (*)(const Settings&, const TransferConfig&,
                              const std::optional<std::string>&, const std::optional<std::string>&,
                              const std::optional<std::string>&);

template <class Settings>
using Reader = void (*)(const Partition&, const Settings&, const ReadJob&, const SendCtx&);

// The lambdas capture the settings by value, so the returned RelationalSource carries its own copy
// and stays usable after the SourceConfig it came from is gone.
template <class Settings>
RelationalSource entry(const Settings& settings, Setup<Settings> setup, Reader<Settings> read,
                       WatermarkFilter filter) {
    RelationalSource s;
    s.setup = [settings, setup](const TransferConfig& config) {
        return setup(settings, config, config.source_table, config.source_query, config.watermark);
    };
    s.read_partition = [settings, read](const Partition& partition, const ReadJob& job,
                                        const SendCtx& ctx) {
        read(partition, settings, job, ctx);
    };
    s.watermark_filter = filter;
    return s;
}

// Its lookback literal is a DATETIME whatever the column, so the columns are not needed.
std::optional<std::string> mysql_watermark_filter(const std::string& column,
                                                  const std::optional<std::string>& source_expr,
                                                  const std::optional<std::string>& lower,
                                                  const std::optional<std::string>& upper,
                                                  std::uint64_t lookback_seconds,
                                                  const std::vector<ColumnType>&) {
    return build_watermark_filter_mysql(column, source_expr, lower, upper, lookback_seconds);
}

}  // namespace

RelationalSource relational_source(const SourceConfig& source) {
    if (const auto* pg = source.get_if<SourceConfig::Postgres>()) {
        RelationalSource s =
            entry(*pg, &setup_postgres, &transfer_partition_postgres, &build_watermark_filter_pg);
        s.check_transforms = [settings = *pg](const ReadJob& job) {
            check_transforms_postgres(settings, job);
        };
        // check_lower_bound calls this only when setup.watermark_type is set, so the dereference
        // below has a value; PostgreSQL's check also needs the settings and config.
        s.watermark_misfit = [settings = *pg](const TransferConfig& config,
                                              const SetupResult& setup, const std::string& value) {
            return pg_watermark_misfit(settings, config, *setup.watermark_type, value);
        };
        return s;
    }
    if (const auto* my = source.get_if<SourceConfig::MySQL>()) {
        RelationalSource s =
            entry(*my, &setup_mysql, &transfer_partition_mysql, &mysql_watermark_filter);
        s.check_transforms = [settings = *my](const ReadJob& job) {
            check_transforms_mysql(settings, job);
        };
        // MySQL's check needs neither settings nor config, only the column type and the value.
        s.watermark_misfit = [](const TransferConfig&, const SetupResult& setup,
                                const std::string& value) {
            return mysql_watermark_misfit(*setup.watermark_type, value);
        };
        return s;
    }
    // Reached when the SourceConfig holds neither a Postgres nor a MySQL alternative.
    throw EtlError::internal("relational driver reached with a non-relational source");
}

}  // namespace brindlepot::source
