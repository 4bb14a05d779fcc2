// The descriptor classes: construction from Python arguments.
#pragma once

#include "python/module/forms.hpp"
#include "python/module/py.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bpy {

// Declared columns from `columns` and an optional name -> path map, and the keys of that map that
// name no declared column. False with the Python exception set.
bool parse_columns(PyObject* columns,
                   const std::optional<std::map<std::string, std::string>>& paths,
                   std::vector<ColumnDesc>& out, std::vector<std::string>& unmatched);

inline constexpr const char* kAppsFlyerBaseUrl = "https://hq1.appsflyer.com";
inline constexpr const char* kCleverTapApiHost = "api.clevertap.com";

}  // namespace bpy
