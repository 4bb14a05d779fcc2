// Storage Read and Write over gRPC against the stand-in, which speaks Google's published protos:
// a wrong field number, a missing routing header or token fails these tests.
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/arrow/array.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/google/client.hpp"
#include "platform/google/error.hpp"
#include "platform/google/proto/storage.grpc.pb.h"
#include "platform/runtime/runtime.hpp"
#include "tests/cpp/platform/google/standin.hpp"

namespace g = brindlepot::google;
namespace arrow = brindlepot::arrow;
using bp_test::BqStandIn;
using nlohmann::json;

namespace {

struct Storage : ::testing::Test {
    void SetUp() override {
        auto& s = BqStandIn::get();
        s.use_endpoints();
        cfg = g::client_config(g::parse_credentials(s.read("service_account.json")));
        client = std::make_unique<g::BigQueryClient>(cfg);
    }
    std::string path(const std::string& table) const {
        return "projects/" + project + "/datasets/" + dataset + "/tables/" + table;
    }
    void make_table(const std::string& table, json rows, int rows_per_batch = 1000) {
        BqStandIn::get().control("POST", "table",
                                 {{"project", project},
                                  {"dataset", dataset},
                                  {"table", table},
                                  {"rows_per_batch", rows_per_batch},
                                  {"schema",
                                   {{"fields",
                                     {{{"name", "id"}, {"type", "INTEGER"}, {"mode", "REQUIRED"}},
                                      {{"name", "s"}, {"type", "STRING"}},
                                      {{"name", "ts"}, {"type", "TIMESTAMP"}}}}}},
                                  {"rows", rows}});
    }
    // Every row of every stream, as "id|s|ts" texts.
    std::vector<std::string> read_all(const g::ReadSession& session) {
        std::vector<std::string> out;
        for (const auto& name : session.streams) {
            auto stream = client->storage().read_rows(session, name);
            while (auto batch = stream.next()) append_rows(*batch, out);
        }
        return out;
    }
    static void append_rows(const arrow::RecordBatch& b, std::vector<std::string>& out) {
        for (int64_t r = 0; r < b.num_rows(); ++r) {
            std::string row;
            for (size_t c = 0; c < b.num_columns(); ++c) {
                const auto& col = b.column(c);
                if (c) row += "|";
                if (col.is_null(r)) {
                    row += "null";
                } else if (col.type().id() == arrow::Type::Utf8) {
                    row += std::string(col.string_value(r));
                } else {
                    row += std::to_string(col.value<int64_t>(r));
                }
            }
            out.push_back(row);
        }
    }

    std::string project = "storage-project";
    std::string dataset = bp_test::unique("storage");
    g::ClientConfig cfg;
    std::unique_ptr<g::BigQueryClient> client;
};

json three_rows() {
    return {{{"id", "1"}, {"s", "a"}, {"ts", "2024-05-01T10:00:00.123456Z"}},
            {{"id", "2"}, {"s", nullptr}, {"ts", nullptr}},
            {{"id", "3"}, {"s", "c"}, {"ts", "1969-12-31T23:59:59.999999Z"}}};
}

}  // namespace

TEST_F(Storage, ReadSessionServesArrowBatchesInStreamOrder) {
    make_table("r1", three_rows(), 2);
    g::ReadSessionRequest req{"projects/" + project, path("r1"), {}, "", 1};
    auto session = client->storage().create_read_session(req);
    ASSERT_EQ(session.streams.size(), 1u);
    ASSERT_TRUE(session.schema);
    EXPECT_EQ(read_all(session),
              (std::vector<std::string>{"1|a|1714557600123456", "2|null|null", "3|c|-1"}));

    auto log = BqStandIn::get().control("GET", "requests");
    bool seen = false;
    for (const auto& r : log) {
        if (r.value("rpc", "") == "CreateReadSession" && r["resource"] == path("r1")) {
            EXPECT_EQ(r["routing"][0], "read_session.table=projects%2F" + project +
                                           "%2Fdatasets%2F" + dataset + "%2Ftables%2Fr1");
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(Storage, SelectedFieldsRestrictionAndEmptySessions) {
    make_table("r2", three_rows());
    g::ReadSessionRequest req{
        "projects/" + project, path("r2"), {"id", "s"}, "`id` > CAST('1' AS INT64)", 4};
    auto session = client->storage().create_read_session(req);
    EXPECT_EQ(session.schema->num_fields(), 2u);
    EXPECT_EQ(read_all(session), (std::vector<std::string>{"2|null", "3|c"}));

    req.row_restriction = "`id` > CAST('3' AS INT64)";
    auto none = client->storage().create_read_session(req);
    EXPECT_TRUE(none.streams.empty());
    EXPECT_TRUE(read_all(none).empty());

    req.table = path("no_such_table");
    try {
        client->storage().create_read_session(req);
        FAIL() << "missing table accepted";
    } catch (const g::GoogleError& e) {
        EXPECT_EQ(e.kind(), g::ErrorKind::Grpc);
        EXPECT_EQ(std::string(e.what()), "NotFound: Not found: Table " + path("no_such_table"));
    }
}

TEST_F(Storage, ReadRowsResumesAtItsOffsetAfterUnavailable) {
    json rows = json::array();
    for (int i = 0; i < 10; ++i) rows.push_back({{"id", std::to_string(i)}, {"s", "v"}});
    make_table("r3", rows, 3);
    auto& s = BqStandIn::get();
    g::ReadSessionRequest req{"projects/" + project, path("r3"), {"id"}, "", 1};
    auto session = client->storage().create_read_session(req);
    s.control("POST", "faults",
              {{"kind", "grpc"},
               {"code", 14},
               {"after_batches", 2},
               {"match", "ReadRows " + session.streams[0]}});
    auto stream = client->storage().read_rows(session, session.streams[0]);
    std::vector<std::string> got;
    while (auto b = stream.next()) append_rows(*b, got);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(stream.offset(), 10);
    int reads = 0;
    for (const auto& r : s.control("GET", "requests")) {
        if (r.value("rpc", "") == "ReadRows" && r["resource"] == session.streams[0]) ++reads;
    }
    EXPECT_EQ(reads, 2);

    // Starting mid-batch is served from that row on.
    auto tail = client->storage().read_rows(session, session.streams[0], 4);
    got.clear();
    while (auto b = tail.next()) append_rows(*b, got);
    EXPECT_EQ(got, (std::vector<std::string>{"4", "5", "6", "7", "8", "9"}));
}

TEST_F(Storage, BatchesAboveFourMebibytesArrive) {
    BqStandIn::get().control("POST", "table",
                             {{"project", project},
                              {"dataset", dataset},
                              {"table", "big"},
                              {"generate", 300000},
                              {"rows_per_batch", 300000}});
    g::ReadSessionRequest req{"projects/" + project, path("big"), {}, "", 1};
    auto session = client->storage().create_read_session(req);
    auto stream = client->storage().read_rows(session, session.streams.at(0));
    auto batch = stream.next();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->num_rows(), 300000);
    EXPECT_GT(batch->memory_size(), 4u << 20);
    EXPECT_EQ(batch->column(0).value<int64_t>(299999), 299999);
}

namespace {

// message Row { int64 id = 1; optional string s = 2; }
std::string row_descriptor() {
    google::protobuf::DescriptorProto d;
    d.set_name("Row");
    auto* id = d.add_field();
    id->set_name("id");
    id->set_number(1);
    id->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT64);
    id->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* s = d.add_field();
    s->set_name("s");
    s->set_number(2);
    s->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    s->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    return d.SerializeAsString();
}

std::string encode_row(int64_t id, const std::string& s) {
    std::string out(1, '\x08');
    auto v = static_cast<uint64_t>(id);
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    out.push_back('\x12');
    out.push_back(static_cast<char>(s.size()));
    out += s;
    return out;
}

}  // namespace

TEST_F(Storage, WriteStreamAppendsWithOffsetsAndFinalizes) {
    auto& st = BqStandIn::get();
    make_table("w1", json::array());
    auto& storage = client->storage();
    st.control("POST", "faults",
               {{"kind", "grpc"}, {"code", 14}, {"match", "CreateWriteStream " + path("w1")}});
    std::string stream = storage.create_write_stream(path("w1"));
    EXPECT_EQ(stream.rfind(path("w1") + "/streams/", 0), 0u);

    g::WriterSchema schema(row_descriptor());
    std::vector<std::string> first = {encode_row(1, "a"), encode_row(-2, "b")};
    auto r1 = storage.append_rows(stream, schema, first, 0);
    ASSERT_FALSE(r1.call_error);
    ASSERT_EQ(r1.responses.size(), 1u);
    EXPECT_EQ(r1.responses[0].offset, 0);
    auto r2 = storage.append_rows(stream, schema, std::vector<std::string>{encode_row(3, "c")}, 2);
    EXPECT_EQ(r2.responses.at(0).offset, 2);

    // An offset already written: the service says AlreadyExists in the response.
    auto again = storage.append_rows(stream, schema, first, 0);
    ASSERT_EQ(again.responses.size(), 1u);
    ASSERT_TRUE(again.responses[0].error);
    EXPECT_EQ(again.responses[0].error->code, 6);

    st.control("POST", "faults",
               {{"kind", "row_errors"}, {"indexes", {0, 1}}, {"match", "AppendRows " + stream}});
    auto refused = storage.append_rows(stream, schema, first, 3);
    ASSERT_EQ(refused.responses.at(0).row_errors.size(), 2u);
    EXPECT_EQ(refused.responses[0].row_errors[1].index, 1);
    EXPECT_EQ(refused.responses[0].row_errors[1].message, "forced row error 1");

    st.control(
        "POST", "faults",
        {{"kind", "grpc"}, {"code", 3}, {"message", "bad"}, {"match", "AppendRows " + stream}});
    auto failed = storage.append_rows(stream, schema, first, 3);
    ASSERT_TRUE(failed.call_error);
    EXPECT_EQ(failed.call_error->display(), "InvalidArgument: bad");

    // A writer schema the service cannot build is refused for good, as InvalidArgument: as
    // Internal it was tried four times.
    google::protobuf::DescriptorProto twice;
    twice.ParseFromString(row_descriptor());
    twice.mutable_field(1)->set_name("id");
    auto unreadable = storage.append_rows(stream, g::WriterSchema(twice.SerializeAsString()),
                                          std::vector<std::string>{encode_row(4, "d")}, 3);
    ASSERT_TRUE(unreadable.call_error);
    EXPECT_EQ(unreadable.call_error->code, 3) << unreadable.call_error->display();
    EXPECT_FALSE(g::grpc_code_transient(unreadable.call_error->code));

    EXPECT_EQ(storage.finalize_write_stream(stream), 3);
    auto rows =
        st.control("GET", "table?project=" + project + "&dataset=" + dataset + "&table=w1")["rows"];
    EXPECT_EQ(rows, json::parse(R"([{"id":"1","s":"a"},{"id":"-2","s":"b"},{"id":"3","s":"c"}])"));
}

TEST_F(Storage, BadEndpointsAndSchemasAreRefused) {
    for (const char* url : {"ftp://x:1", "127.0.0.1:1", "http://"}) {
        try {
            g::StorageClient bad(url, cfg.storage_tokens);
            ADD_FAILURE() << url;
        } catch (const g::GoogleError& e) {
            EXPECT_EQ(e.kind(), g::ErrorKind::Invalid);
        }
    }
    EXPECT_THROW(g::WriterSchema("\xff\xff\xff"), g::GoogleError);
}

TEST_F(Storage, StandInRefusesCallsWithoutRoutingHeader) {
    // Straight through the generated stub: the token but no x-goog-request-params.
    namespace pb = google::cloud::bigquery::storage::v1;
    make_table("nohdr", json::array());
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(BqStandIn::get().grpc_port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = pb::BigQueryWrite::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + cfg.storage_tokens->token());
    pb::CreateWriteStreamRequest req;
    req.set_parent(path("nohdr"));
    req.mutable_write_stream()->set_type(pb::WriteStream::COMMITTED);
    pb::WriteStream answer;
    grpc::Status s = stub->CreateWriteStream(&ctx, req, &answer);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(s.error_message().find("x-goog-request-params"), std::string::npos);
}

TEST_F(Storage, StopRequestEndsASlowCall) {
    make_table("slow", three_rows());
    BqStandIn::get().control(
        "POST", "faults",
        {{"kind", "slow"}, {"delay_ms", 30000}, {"match", "CreateReadSession " + path("slow")}});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    g::ReadSessionRequest req{"projects/" + project, path("slow"), {}, "", 1};
    EXPECT_THROW(client->storage().create_read_session(req, stop.get_token()),
                 brindlepot::rt::Cancelled);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
