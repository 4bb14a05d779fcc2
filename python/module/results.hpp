// The read-only result classes `Progress`, `StagedInfo` and `TransferResult`.
#pragma once

#include "python/module/py.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bpy {

struct ProgressValues {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double elapsed_secs = 0;
    double rows_per_sec = 0;
};

struct StagedValues {
    std::string staging_table;
    std::string database;
    std::string dest_kind;
    uint64_t rows_written = 0;
};

struct ResultValues {
    uint64_t rows_read = 0;
    uint64_t rows_written = 0;
    uint64_t bytes_written = 0;
    double duration_secs = 0;
    std::optional<std::string> new_watermark;
};

// Printed forms.
std::string format_progress(const ProgressValues& v);
std::string format_staged(const StagedValues& v);
std::string format_result(const ResultValues& v);

// New Python objects holding the values (lock held). Null with the exception set on failure.
PyObject* new_progress(const ProgressValues& v);
PyObject* new_staged_info(const StagedValues& v);
PyObject* new_transfer_result(const ResultValues& v);

}  // namespace bpy
