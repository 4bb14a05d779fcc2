// The reader on malformed input: a clear ArrowError naming the fault, never a crash or a read
// outside the input (these tests also run under AddressSanitizer).

#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/platform/arrow/canonical.hpp"

namespace {

using namespace brindlepot::arrow;

// Two batches of ten rows from builders reused across both, so the batches hold the same values:
// name is null at rows 1, 5 and 9 (i % 4 == 1), at is null at row 3, and amount row i holds the
// unscaled -i * 1000.
std::vector<uint8_t> sample_stream() {
    auto schema = make_schema({{"id", DataType::int64(), false},
                               {"name", DataType::utf8()},
                               {"flag", DataType::boolean()},
                               {"amount", DataType::decimal128(12, 3)},
                               {"at", DataType::timestamp_us("UTC")}});
    Int64Builder id;
    StringBuilder name;
    BooleanBuilder flag;
    Decimal128Builder amount(DataType::decimal128(12, 3));
    TimestampBuilder at(DataType::timestamp_us("UTC"));
    std::vector<RecordBatch> batches;
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 10; ++i) {
            id.append(i);
            if (i % 4 == 1)
                name.append_null();
            else
                name.append("name-" + std::to_string(i));
            flag.append(i % 2 == 0);
            amount.append(-i * 1000);
            if (i == 3)
                at.append_null();
            else
                at.append(int64_t{1700000000000000} + i);
        }
        batches.push_back(RecordBatch::make(
            schema, {id.finish(), name.finish(), flag.finish(), amount.finish(), at.finish()}));
    }
    return ipc::write_stream(schema, batches);
}

// Offsets at which messages start (and the end-of-stream marker).
std::vector<size_t> message_starts(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    size_t pos = 0;
    // Each message starts with a 4-byte continuation marker and a 4-byte metadata length read in
    // host order; a length of 0 is the end-of-stream marker, which is recorded and ends the scan.
    while (pos + 8 <= s.size()) {
        starts.push_back(pos);
        int32_t len;
        std::memcpy(&len, s.data() + pos + 4, 4);
        if (len == 0) break;
        // The body length is the last scalar the writer puts in the message table; read it
        // through our own reader instead of parsing here: the schema has no body, batches do.
        pos += 8 + static_cast<size_t>(len);
        // starts.size() > 1 means the message just passed is a record batch rather than the
        // schema; its body is skipped in 64-byte steps until a continuation marker appears, which
        // relies on every message starting on a 64-byte boundary.
        if (starts.size() > 1) {
            // Record batch body: find the next continuation marker at a 64-byte boundary.
            while (pos + 4 <= s.size() && !(s[pos] == 0xFF && s[pos + 1] == 0xFF &&
                                            s[pos + 2] == 0xFF && s[pos + 3] == 0xFF))
                pos += 64;
        }
    }
    return starts;
}

// Returns the ArrowError text of a failed read, or "(no error)" when the read succeeds; any other
// exception propagates and fails the calling test.
std::string read_error(const std::vector<uint8_t>& bytes) {
    try {
        ipc::read_stream(bytes);
    } catch (const ArrowError& e) {
        return e.what();
    }
    return "(no error)";
}

// Each case mutates a fresh copy of the good stream and needs its expected text only as a
// substring of the error, so "bad continuation marker" matches whatever marker value is printed.
TEST(IpcReader, MalformedStreamsNameTheFault) {
    const auto good = sample_stream();
    const auto starts = message_starts(good);
    ASSERT_EQ(starts.size(), 4u);  // schema, two batches, end-of-stream
    const size_t batch1 = starts[1];

    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> mutate;
        const char* expected;
    };
    const Case cases[] = {
        {"empty input", [](auto) { return std::vector<uint8_t>{}; },
         "the stream has no schema message"},
        {"end-of-stream only",
         [](auto) { return std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}; },
         "the stream has no schema message"},
        {"bad continuation",
         [](auto s) {
             // The marker is read little-endian, so bytes 12 34 FF FF give 0xFFFF3412.
             s[0] = 0x12;
             s[1] = 0x34;
             return s;
         },
         "bad continuation marker 0xFFFF3412 at offset 0 (expected 0xFFFFFFFF)"},
        {"legacy prefix without continuation",
         [](auto s) {
             // Dropping the first four bytes leaves the metadata length where the marker belongs,
             // and it is refused as a bad marker.
             s.erase(s.begin(), s.begin() + 4);
             return s;
         },
         "bad continuation marker"},
        {"truncated prefix", [](auto s) { return std::vector<uint8_t>(s.begin(), s.begin() + 6); },
         "truncated message prefix at offset 0"},
        {"metadata longer than the input",
         [](auto s) {
             // Length bytes 00 00 FF 7F read as 0x7FFF0000 = 2147418112, far past the end of the
             // input.
             s[4] = 0x00;
             s[5] = 0x00;
             s[6] = 0xFF;
             s[7] = 0x7F;
             return s;
         },
         "truncated message at offset 0: metadata of 2147418112 bytes"},
        {"negative metadata length",
         [](auto s) {
             // A top byte of 0x80 sets the sign bit of the little-endian int32 length.
             s[7] = 0x80;
             return s;
         },
         "negative metadata length at offset 0"},
        {"body cut short",
         [&](auto s) { return std::vector<uint8_t>(s.begin(), s.begin() + starts[2] - 10); },
         ": body of"},
        {"record batch before the schema",
         [&](auto s) { return std::vector<uint8_t>(s.begin() + batch1, s.end()); },
         "expected a schema message at offset 0 but found message type 3"},
        {"schema where a batch belongs",
         [&](auto s) {
             // Keeps everything before the first batch, then appends the whole stream again, so a
             // second schema message follows the first.
             std::vector<uint8_t> out(s.begin(), s.begin() + batch1);
             out.insert(out.end(), s.begin(), s.end());
             return out;
         },
         "expected a record batch message"},
        {"metadata that is not a flatbuffer",
         [&](auto s) {
             // Overwrites the first eight metadata bytes after the prefix, so the metadata can no
             // longer be read as a flatbuffer.
             std::fill(s.begin() + 8, s.begin() + 16, 0xEE);
             return s;
         },
         "invalid Arrow IPC stream: flatbuffer"},
    };
    for (const auto& c : cases) {
        const std::string err = read_error(c.mutate(good));
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.name << ": got \"" << err << "\"";
    }
}

// Node writes streams with a list field and a dictionary-encoded field; unlike the malformed
// cases, the whole error text must match exactly.
TEST(IpcReader, UnsupportedTypesFromApacheArrowAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"write-list", "unsupported Arrow type List in field 'l'"},
        {"write-dict", "dictionary-encoded field 'd' is not supported"},
    };
    for (const auto& [mode, expected] : cases) {
        bp_arrow_test::TempFile file;
        bp_arrow_test::run_node(mode, file.path);
        EXPECT_EQ(read_error(bp_arrow_test::read_file(file.path)), expected) << mode;
    }
}

// Every prefix shorter than the stream: a cut exactly at a message start after the schema leaves
// whole messages and must read, while any other cut must throw ArrowError.
TEST(IpcReader, EveryTruncationFailsCleanlyOrEndsAtAMessageBoundary) {
    const auto good = sample_stream();
    const auto starts = message_starts(good);
    for (size_t len = 0; len < good.size(); ++len) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + len);
        // starts.begin() + 1 leaves out offset 0, so the empty prefix must throw; the
        // end-of-stream offset is included, so a stream lacking only its final marker must still
        // read.
        const bool boundary = std::find(starts.begin() + 1, starts.end(), len) != starts.end();
        if (boundary) {
            EXPECT_NO_THROW(ipc::read_stream(cut)) << "cut at " << len;
        } else {
            EXPECT_THROW(ipc::read_stream(cut), ArrowError) << "cut at " << len;
        }
    }
}

TEST(IpcReader, CorruptedBytesNeverEscapeAsAnythingButArrowError) {
    const auto good = sample_stream();
    const auto starts = message_starts(good);
    // Every byte of the schema message and of the first batch (metadata, offsets, bitmaps),
    // set to a few values.
    const size_t first_batch_end = starts[2];
    // Every byte before the second batch gets five values; the XOR and the +0x40 (wrapping modulo
    // 256) always differ from the original byte, while 0x00, 0xFF and 0x7F may equal it.
    for (size_t i = 0; i < first_batch_end; ++i) {
        for (uint8_t v :
             {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}, static_cast<uint8_t>(good[i] ^ 0x01),
              static_cast<uint8_t>(good[i] + 0x40)}) {
            auto bad = good;
            bad[i] = v;
            try {
                auto contents = ipc::read_stream(bad);
                // A mutation the format tolerates must still yield well-formed arrays.
                for (const auto& b : contents.batches) (void)bp_arrow_test::batch_json(b);
            } catch (const ArrowError&) {
            } catch (const std::exception& e) {
                // Any exception other than ArrowError is recorded with the byte position and
                // value, and the loop goes on.
                ADD_FAILURE() << "byte " << i << " = " << int(v) << ": " << e.what();
            }
        }
    }
}

TEST(IpcReader, SingleMessagesAsBigQuerySendsThem) {
    const auto good = sample_stream();
    const auto starts = message_starts(good);
    std::span<const uint8_t> all(good);
    // The schema is read from its own message bytes alone, then the second batch alone from
    // [starts[2], starts[3]); its values equal the first batch's because sample_stream reuses the
    // builders.
    auto schema = ipc::read_schema_message(all.subspan(0, starts[1]));
    auto batch =
        ipc::read_record_batch_message(all.subspan(starts[2], starts[3] - starts[2]), schema);
    EXPECT_EQ(batch.num_rows(), 10);
    // Row 2 of name holds "name-2", row 1 is null because 1 % 4 == 1, and amount row 4 is the
    // unscaled -4 * 1000.
    EXPECT_EQ(batch.column(1).string_value(2), "name-2");
    EXPECT_TRUE(batch.column(1).is_null(1));
    EXPECT_EQ(batch.column(3).value<int128>(4), -4000);
    EXPECT_THROW(ipc::read_record_batch_message(all.subspan(0, starts[1]), schema), ArrowError);

    // The serialized schema is exactly the stream's first message.
    const std::string serialized = ipc::serialize_schema(*schema);
    // serialize_schema must reproduce the stream's first message byte for byte, prefix and padding
    // included, and read back to an equal schema.
    EXPECT_EQ(serialized, std::string(good.begin(), good.begin() + starts[1]));
    const auto* p = reinterpret_cast<const uint8_t*>(serialized.data());
    EXPECT_EQ(*ipc::read_schema_message({p, serialized.size()}), *schema);
}

}  // namespace

namespace {

using namespace brindlepot::arrow;

// Splits message into consecutive pieces ending at each cut and then at message.size(); cuts must
// be ascending and no larger than the size, so size 10 with cuts {4, 4} gives [0, 4), an empty [4,
// 4) and [4, 10).
std::vector<std::span<const uint8_t>> pieces_at(std::span<const uint8_t> message,
                                                std::vector<size_t> cuts) {
    std::vector<std::span<const uint8_t>> out;
    size_t from = 0;
    cuts.push_back(message.size());
    for (size_t to : cuts) {
        out.push_back(message.subspan(from, to - from));
        from = to;
    }
    return out;
}

TEST(IpcReader, AMessageInPiecesReadsAsTheWhole) {
    const auto good = sample_stream();
    const auto starts = message_starts(good);
    std::span<const uint8_t> all(good);
    auto schema = ipc::read_schema_message(all.subspan(0, starts[1]));
    // The first record batch message, prefix through body; whole is its reference rendering read
    // from one contiguous span.
    const auto message = all.subspan(starts[1], starts[2] - starts[1]);
    const auto whole = bp_arrow_test::batch_json(ipc::read_record_batch_message(message, schema));

    // One cut anywhere (prefix, metadata, each buffer), an empty piece, and one-byte pieces.
    for (size_t a = 0; a <= message.size(); ++a) {
        for (const auto& cuts : {std::vector<size_t>{a}, std::vector<size_t>{a, a}}) {
            auto batch = ipc::read_record_batch_message(pieces_at(message, cuts), schema);
            EXPECT_EQ(bp_arrow_test::batch_json(batch), whole) << "cut at " << a;
        }
    }
    std::vector<size_t> every_byte;
    // Cuts at 1 through size - 1 make every piece exactly one byte long.
    for (size_t i = 1; i < message.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(bp_arrow_test::batch_json(
                  ipc::read_record_batch_message(pieces_at(message, every_byte), schema)),
              whole);

    // Truncated anywhere, in pieces: refused as from memory.
    for (size_t len = 0; len < message.size(); ++len) {
        // Each prefix shorter than the message is split at its midpoint and must throw, len 0
        // included, where both pieces are empty.
        EXPECT_THROW(
            ipc::read_record_batch_message(pieces_at(message.first(len), {len / 2}), schema),
            ArrowError)
            << len;
    }
    // The schema message, given in pieces, is refused where a record batch is expected.
    EXPECT_THROW(ipc::read_record_batch_message(pieces_at(all.first(starts[1]), {5}), schema),
                 ArrowError);
}

// A batch of megabytes is copied into one block: every buffer must land whole and in its place,
// read from memory or from pieces cut inside buffers.
TEST(IpcReader, ABatchOfMegabytesReadsAsWrittenFromMemoryAndPieces) {
    auto schema = make_schema({{"id", DataType::int64(), false},
                               {"name", DataType::utf8()},
                               {"flag", DataType::boolean()}});
    Int64Builder id;
    StringBuilder name;
    BooleanBuilder flag;
    constexpr int kRows = 150000;  // ~3 MiB of buffers
    for (int i = 0; i < kRows; ++i) {
        id.append(i * 7);
        if (i % 5 == 1)
            name.append_null();
        else
            name.append("n" + std::to_string(i));
        flag.append(i % 3 == 0);
    }
    const auto batch = RecordBatch::make(schema, {id.finish(), name.finish(), flag.finish()});
    const std::vector<RecordBatch> one = {batch};
    const auto stream = ipc::write_stream(schema, one);
    const auto starts = message_starts(stream);
    // One batch, so the starts are schema, batch and end-of-stream.
    ASSERT_EQ(starts.size(), 3u);
    const auto message = std::span<const uint8_t>(stream).subspan(starts[1], starts[2] - starts[1]);
    ASSERT_GT(message.size(), size_t{2} << 20);
    const auto expected = bp_arrow_test::batch_json(batch);

    EXPECT_EQ(bp_arrow_test::batch_json(ipc::read_record_batch_message(message, schema)), expected);
    std::vector<size_t> cuts;
    // Cuts start at byte 1000 and repeat every 65521 bytes, so they land at varying offsets inside
    // the buffers.
    for (size_t at = 1000; at < message.size(); at += 65521) cuts.push_back(at);
    const auto pieces = pieces_at(message, cuts);
    // The row count taken from the pieces must equal kRows before the full decode is compared.
    EXPECT_EQ(ipc::record_batch_message_rows(pieces), kRows);
    EXPECT_EQ(bp_arrow_test::batch_json(ipc::read_record_batch_message(pieces, schema)), expected);
}

}  // namespace
