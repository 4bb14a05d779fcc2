#pragma once

#include <stdexcept>
#include <string>

namespace brindlepot::parquet {

// Any failure of the Parquet writer: a schema it cannot represent, a batch that does not match
// the schema, a codec failure, or an error from the byte sink passed through.
class ParquetError : public std::runtime_error {
  public:
    explicit ParquetError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace brindlepot::parquet
