#pragma once
// Reads Parquet bytes back with the independent Node reader (tests/services/s3/parquet_check.mjs).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace bp_test {

inline std::string source_dir() {
    const char* env = std::getenv("BP_SOURCE_DIR");
    return env && *env ? env : BP_SOURCE_DIR;
}

inline std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Parses the file with hyparquet and returns the checker's JSON report; `pick` ("0,5,9")
// limits the reported rows to those indices.
inline nlohmann::json read_back(const std::string& bytes, const std::string& pick = "") {
    char path[] = "/tmp/bp_parquet_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    int status = 0;
    std::string out = run_command("node " + source_dir() + "/tests/services/s3/parquet_check.mjs " +
                                      path + (pick.empty() ? "" : " --pick " + pick) + " 2>&1",
                                  &status);
    std::remove(path);
    if (status != 0) throw std::runtime_error("parquet_check failed: " + out);
    return nlohmann::json::parse(out);
}

// Reads the file with DuckDB: {"columns": [{name, type}], "rows": [[text or null, ...]]}.
inline nlohmann::json read_back_duckdb(const std::string& bytes) {
    char path[] = "/tmp/bp_parquet_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    int status = 0;
    std::string out = run_command(
        "node " + source_dir() + "/tests/services/s3/parquet_duckdb.mjs " + path + " 2>&1",
        &status);
    std::remove(path);
    if (status != 0) throw std::runtime_error("parquet_duckdb failed: " + out);
    return nlohmann::json::parse(out);
}

}  // namespace bp_test
