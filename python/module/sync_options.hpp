// The parameters of `sync`: one table (name, kind, default, destination) from which the binder's
// names, the defaults, the conversions and the text signature are all derived.
#pragma once

#include "python/module/binder.hpp"
#include "python/module/forms.hpp"

#include "engine/core/config.hpp"

#include <optional>
#include <string>
#include <variant>

namespace bpy {

using AnySource =
    std::variant<PostgresDesc, MySqlDesc, BigQueryDesc, CleverTapDesc, AppsFlyerDesc, HttpApiDesc>;
using AnyDestination = std::variant<ClickHouseDesc, BigQueryDesc>;

// Everything binding and conversion produce. The options that are plain `TransferConfig` fields
// land in `config`; the others are finished by the body of `sync`.
struct SyncArgs {
    AnySource source;
    AnyDestination target;
    std::string mode;
    std::optional<std::string> seed_watermark;
    bool skip_to_max = false;
    PyObject* on_progress = nullptr;  // borrowed from the call's arguments
    PyObject* validate = nullptr;
    brindlepot::TransferConfig config;  // every field but mode and seed_watermark
};

// The binding rules: the required parameters first (positional or keyword), then keyword-only.
const Signature& sync_signature();

// "(source, target, dest_table, *, source_table=None, ...)": the parameter list as help() shows
// it; "..." stands for a default that is no plain literal.
std::string sync_text_signature();

// Converts every parameter in table order; the first failure ends it with the Python exception
// set (a TypeError names the parameter).
bool convert_sync_args(BoundArgs& args, SyncArgs& out);

brindlepot::StringMap string_map(TextPairs&& pairs);

}  // namespace bpy
