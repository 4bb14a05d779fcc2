// ReadRows answers read in wire form, against answers serialized by protobuf's own generated
// code, cut into pieces the way gRPC hands over a message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/google/error.hpp"
#include "platform/google/proto/storage.pb.h"
#include "platform/google/wire.hpp"

namespace {

namespace pb = ::google::cloud::bigquery::storage::v1;
namespace wire = brindlepot::google::wire;
using brindlepot::google::GoogleError;

std::vector<wire::Bytes> cut(const std::string& s, std::vector<size_t> at) {
    std::vector<wire::Bytes> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t from = 0;
    at.push_back(s.size());
    for (size_t to : at) {
        out.emplace_back(p + from, to - from);
        from = to;
    }
    return out;
}

std::string joined(const std::vector<wire::Bytes>& pieces) {
    std::string s;
    for (const auto& p : pieces) s.append(reinterpret_cast<const char*>(p.data()), p.size());
    return s;
}

std::string batch_of(const std::vector<wire::Bytes>& answer) {
    std::vector<wire::Bytes> out;
    wire::read_rows_batch(answer, out);
    return joined(out);
}

TEST(Wire, FindsTheBatchAcrossEverySliceBoundary) {
    // A batch long enough for a two-byte length, amid the fields a service may add before and
    // after it (schema, row count, a field this client does not know).
    std::string batch(300, '\0');
    for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<char>(i * 7);
    pb::ReadRowsResponse r;
    r.mutable_arrow_schema()->set_serialized_schema("schema bytes");
    r.mutable_arrow_record_batch()->set_serialized_record_batch(batch);
    r.set_row_count(123456789);
    std::string answer = r.SerializeAsString();
    answer += std::string("\xa8\x01\x05", 3);  // field 21, varint 5
    answer += std::string(
        "\xb1\x01"
        "12345678",
        10);  // field 22, fixed64

    for (size_t a = 0; a <= answer.size(); ++a) {
        EXPECT_EQ(batch_of(cut(answer, {a})), batch) << "cut at " << a;
        for (size_t b = a; b <= answer.size(); b += 37) {
            EXPECT_EQ(batch_of(cut(answer, {a, a, b})), batch) << "cuts at " << a << ", " << b;
        }
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < answer.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(batch_of(cut(answer, every_byte)), batch);
}

TEST(Wire, AnswersWithoutABatchAndRepeatedFields) {
    pb::ReadRowsResponse stats_only;
    stats_only.set_row_count(5);
    EXPECT_EQ(batch_of(cut(stats_only.SerializeAsString(), {})), "");
    EXPECT_EQ(batch_of({}), "");

    // Parsed protobuf merges a repeated message field: its last batch counts, and a later
    // occurrence without one keeps the earlier.
    pb::ReadRowsResponse first, second, empty_batch;
    first.mutable_arrow_record_batch()->set_serialized_record_batch("first");
    second.mutable_arrow_record_batch()->set_serialized_record_batch("second");
    empty_batch.mutable_arrow_record_batch();
    const std::string both =
        first.SerializeAsString() + second.SerializeAsString() + empty_batch.SerializeAsString();
    pb::ReadRowsResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(both));
    EXPECT_EQ(batch_of(cut(both, {3, 9})), parsed.arrow_record_batch().serialized_record_batch());
}

TEST(Wire, MalformedAnswersAreRefused) {
    pb::ReadRowsResponse r;
    r.mutable_arrow_record_batch()->set_serialized_record_batch(std::string(200, 'x'));
    r.set_row_count(1);
    const std::string good = r.SerializeAsString();
    // Every truncation but the one between the two fields ends inside a field.
    const size_t between = good.size() - 2;
    for (size_t len = 1; len < good.size(); ++len) {
        if (len == between) continue;
        EXPECT_THROW(batch_of(cut(good.substr(0, len), {len / 2})), GoogleError) << len;
    }
    EXPECT_EQ(batch_of(cut(good.substr(0, between), {})), std::string(200, 'x'));
    for (const std::string& bad : {
             std::string("\x22\x05\x0a\x09xxxxx", 8),  // inner length past the outer end
             std::string("\x00\x01", 2),               // field number 0
             std::string("\x23\x01", 2),               // group start
             std::string("\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // varint
         }) {
        EXPECT_THROW(batch_of(cut(bad, {1})), GoogleError);
    }
}

}  // namespace
