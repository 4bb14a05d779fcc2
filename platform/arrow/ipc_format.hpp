#pragma once

// Field slots and enum values of the Arrow IPC metadata (Message/Schema flatbuffer tables), taken
// from the published format description. Internal to the IPC writer and reader.

#include <cstdint>

namespace brindlepot::arrow::ipc::fb {

// Vtable offset of field number `id` in a flatbuffer table.
constexpr uint16_t slot(int id) { return static_cast<uint16_t>(4 + 2 * id); }

constexpr uint32_t kContinuation = 0xFFFFFFFFu;

enum MetadataVersion : int16_t { kV4 = 3, kV5 = 4 };

// union MessageHeader
enum MessageHeader : uint8_t {
    kHeaderSchema = 1,
    kHeaderDictionaryBatch = 2,
    kHeaderRecordBatch = 3
};

// union Type
enum TypeId : uint8_t {
    kTypeNull = 1,
    kTypeInt = 2,
    kTypeFloatingPoint = 3,
    kTypeBinary = 4,
    kTypeUtf8 = 5,
    kTypeBool = 6,
    kTypeDecimal = 7,
    kTypeDate = 8,
    kTypeTime = 9,
    kTypeTimestamp = 10,
    kTypeInterval = 11,
    kTypeList = 12,
    kTypeStruct = 13,
    kTypeUnion = 14,
    kTypeFixedSizeBinary = 15,
    kTypeFixedSizeList = 16,
    kTypeMap = 17,
    kTypeDuration = 18,
    kTypeLargeBinary = 19,
    kTypeLargeUtf8 = 20,
    kTypeLargeList = 21,
    kTypeRunEndEncoded = 22,
    kTypeBinaryView = 23,
    kTypeUtf8View = 24,
    kTypeListView = 25,
    kTypeLargeListView = 26,
};

enum Precision : int16_t { kHalf = 0, kSingle = 1, kDouble = 2 };
enum DateUnit : int16_t { kDay = 0, kDateMillisecond = 1 };

// table Message
namespace message {
constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3, kCustomMetadata = 4;
}
// table Schema
namespace schema {
constexpr int kEndianness = 0, kFields = 1, kCustomMetadata = 2, kFeatures = 3;
}
// table Field
namespace field {
constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5,
              kCustomMetadata = 6;
}
// table KeyValue
namespace key_value {
constexpr int kKey = 0, kValue = 1;
}
// table RecordBatch
namespace record_batch {
constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3, kVariadicBufferCounts = 4;
}
// table BodyCompression
namespace body_compression {
constexpr int kCodec = 0, kMethod = 1;
constexpr int8_t kLz4Frame = 0, kZstd = 1;
}  // namespace body_compression
// Type tables
namespace int_type {
constexpr int kBitWidth = 0, kIsSigned = 1;
}
namespace floating_point {
constexpr int kPrecision = 0;
}
namespace decimal {
constexpr int kPrecision = 0, kScale = 1, kBitWidth = 2;
}
namespace date {
constexpr int kUnit = 0;
}
namespace time {
constexpr int kUnit = 0, kBitWidth = 1;
}
namespace timestamp {
constexpr int kUnit = 0, kTimezone = 1;
}
namespace fixed_size_binary {
constexpr int kByteWidth = 0;
}

// struct FieldNode and struct Buffer: two little-endian 64-bit integers each.
struct FieldNode {
    int64_t length;
    int64_t null_count;
};
struct BufferDesc {
    int64_t offset;
    int64_t length;
};

}  // namespace brindlepot::arrow::ipc::fb
