// SigV4 against the signing examples AWS publishes (S3 API reference and the general IAM example).
#include <gtest/gtest.h>

#include "platform/s3/sigv4.hpp"
#include "platform/text/text.hpp"

using namespace brindlepot::s3;

namespace {

const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const Credentials kS3Creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}};
const char* kHost = "examplebucket.s3.amazonaws.com";

}  // namespace

TEST(SigV4, S3GetObjectWithRange) {
    SigningRequest r{"GET", "/test.txt", {}, {}, kEmptyHash};
    r.headers = {{"Host", kHost},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", kEmptyHash},
                 {"x-amz-date", "20130524T000000Z"}};
    Signature s = sign_v4(r, kS3Creds, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_EQ(
        s.canonical_request,
        "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
        "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
        "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, S3PutObjectWithEncodedKey) {
    std::string hash = sha256_hex(std::string_view("Welcome to Amazon S3."));
    ASSERT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    SigningRequest r{"PUT", "/" + brindlepot::text::percent_encode("test$file.text"), {}, {}, hash};
    r.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"Host", kHost},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", hash}};
    Signature s = sign_v4(r, kS3Creds, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_EQ(
        s.canonical_request,
        "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
        "host:examplebucket.s3.amazonaws.com\n"
        "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
        "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
        "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
    EXPECT_EQ(s.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, S3QueryStringExamples) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        const char* canonical_query;
        const char* signature;
    } cases[] = {
        {{{"lifecycle", ""}},
         "lifecycle=",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {{{"prefix", "J"}, {"max-keys", "2"}},
         "max-keys=2&prefix=J",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SigningRequest r{"GET", "/", c.query, {}, kEmptyHash};
        r.headers = {{"Host", kHost},
                     {"x-amz-content-sha256", kEmptyHash},
                     {"x-amz-date", "20130524T000000Z"}};
        Signature s = sign_v4(r, kS3Creds, "us-east-1", "s3", "20130524T000000Z");
        EXPECT_EQ(s.canonical_request.substr(0, s.canonical_request.find("\nhost:")),
                  std::string("GET\n/\n") + c.canonical_query);
        EXPECT_EQ(s.signature, c.signature) << c.canonical_query;
    }
}

TEST(SigV4, GeneralIamExample) {
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}};
    SigningRequest r{
        "GET", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}}, {}, kEmptyHash};
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Host", "iam.amazonaws.com"},
                 {"X-Amz-Date", "20150830T123600Z"}};
    Signature s = sign_v4(r, creds, "us-east-1", "iam", "20150830T123600Z");
    EXPECT_EQ(s.canonical_request,
              "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
              "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
              "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
              "content-type;host;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    EXPECT_EQ(s.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, HeaderValuesTrimmedAndRepeatedNamesJoined) {
    SigningRequest r{"GET", "/", {}, {}, kEmptyHash};
    r.headers = {{"X-Amz-Meta-A", "  two   words "}, {"host", "h"}, {"x-amz-meta-a", "b"}};
    Signature s = sign_v4(r, kS3Creds, "us-east-1", "s3", "20130524T000000Z");
    EXPECT_NE(s.canonical_request.find("\nhost:h\nx-amz-meta-a:two words,b\n\nhost;x-amz-meta-a\n"),
              std::string::npos)
        << s.canonical_request;
}

TEST(SigV4, AmzDate) { EXPECT_EQ(amz_date(1369353600), "20130524T000000Z"); }
