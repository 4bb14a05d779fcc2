// BigQuery client set-up: credentials into a client configuration, the project rule, the client.
#include "engine/bigquery/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/core/error.hpp"

using namespace brindlepot;

namespace {

std::string rsa_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

std::string service_account(const std::string& pem, const std::string& project = "cred-project") {
    return nlohmann::json{{"type", "service_account"},
                          {"project_id", project},
                          {"private_key_id", "k1"},
                          {"private_key", pem},
                          {"client_email", "x@cred-project.iam.gserviceaccount.com"},
                          {"token_uri", "http://127.0.0.1:1/token"}}
        .dump();
}

template <typename F>
std::string other_error(F&& f) {
    try {
        f();
    } catch (const EtlError& e) {
        EXPECT_EQ(e.kind(), EtlError::Kind::Other) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

std::string temp_file(const std::string& name, const std::string& text) {
    auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::ofstream(p) << text;
    return p.string();
}

// A FIFO of that name in the temporary directory, made once.
std::string fifo(const std::string& name) {
    auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    if (!std::filesystem::is_fifo(p)) ::mkfifo(p.c_str(), 0600);
    return p.string();
}

}  // namespace

TEST(BqClientConfig, InlineJsonWinsAndTheFileIsNeverOpened) {
    std::string pem = rsa_pem();
    auto r = resolve_bq_client_config(service_account(pem) + " \n\t\r\n",
                                      std::string("/no/such/file.json"));
    EXPECT_EQ(r.project, "cred-project");
    EXPECT_TRUE(r.config.rest_tokens && r.config.storage_tokens);

    auto from_file = resolve_bq_client_config(
        std::nullopt, temp_file("bq-sa.json", service_account(pem, "file-project")));
    EXPECT_EQ(from_file.project, "file-project");
}

TEST(BqClientConfig, FailuresKeepTheirPrefixesAndNoKeyText) {
    std::string pem = rsa_pem();
    std::string body = pem.substr(40, 30);  // some key material
    const std::string big = temp_file("bq-big.json", std::string((1 << 20) + 1, ' '));
    const std::string pipe = fifo("bq-fifo.json");
    struct Case {
        std::optional<std::string> json, file;
        std::string expected;
    } cases[] = {
        {service_account(pem) + " {}", std::nullopt,
         "bigquery credentials (inline JSON) error: invalid JSON: syntax error at byte "},
        {service_account(pem) + "x", std::nullopt,
         "bigquery credentials (inline JSON) error: invalid JSON: syntax error at byte "},
        {std::nullopt, "/no/such/dir/creds.json",
         "bigquery credentials error: cannot read credentials file /no/such/dir/creds.json: No "
         "such file or directory"},
        {std::nullopt, temp_file("bq-bad.json", "{\"private_key\": \"" + body),
         "bigquery credentials error: invalid JSON: unexpected end of input at byte "},
        {service_account("-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n"),
         std::nullopt, "bigquery auth error: invalid private key"},
        // Read only so far, and not taken for a bad document.
        {std::nullopt, "/tmp",
         "bigquery credentials error: cannot read credentials file /tmp: Is a "
         "directory"},
        {std::nullopt, big,
         "bigquery credentials error: cannot read credentials file " + big +
             ": larger than 1024 KiB, which no credentials file is"},
        // Refused at once: opening a FIFO without a writer would wait for one.
        {std::nullopt, pipe,
         "bigquery credentials error: cannot read credentials file " + pipe +
             ": not a regular file"},
        {std::nullopt, "/dev/zero",
         "bigquery credentials error: cannot read credentials file /dev/zero: not a regular "
         "file"},
    };
    for (const auto& c : cases) {
        std::string msg = other_error([&] { resolve_bq_client_config(c.json, c.file); });
        EXPECT_EQ(msg.rfind(c.expected, 0), 0u) << msg;
        EXPECT_EQ(msg.find(body), std::string::npos) << msg;
    }
    std::filesystem::remove(big);
    std::filesystem::remove(pipe);
}

TEST(BqClientConfig, NoDefaultCredentialsIsAnAuthError) {
    auto home =
        std::filesystem::temp_directory_path() / ("bq-empty-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS_JSON");
    unsetenv("CLOUDSDK_CONFIG");
    setenv("HOME", home.c_str(), 1);
    setenv("GCE_METADATA_HOST", "127.0.0.1:1", 1);
    std::string msg = other_error([] { resolve_bq_client_config(std::nullopt, std::nullopt); });
    EXPECT_EQ(msg.rfind("bigquery auth error: no default credentials found: neither "
                        "GOOGLE_APPLICATION_CREDENTIALS nor GOOGLE_APPLICATION_CREDENTIALS_JSON "
                        "is set",
                        0),
              0u)
        << msg;

    // The variable's document stands in for a file; a bad one reads as inline JSON does.
    std::string pem = rsa_pem();
    setenv("GOOGLE_APPLICATION_CREDENTIALS_JSON", service_account(pem, "env-project").c_str(), 1);
    EXPECT_EQ(resolve_bq_client_config(std::nullopt, std::nullopt).project, "env-project");
    setenv("GOOGLE_APPLICATION_CREDENTIALS_JSON", (service_account(pem) + "x").c_str(), 1);
    msg = other_error([] { resolve_bq_client_config(std::nullopt, std::nullopt); });
    EXPECT_EQ(msg.rfind("bigquery auth error: GOOGLE_APPLICATION_CREDENTIALS_JSON: invalid JSON: "
                        "syntax error at byte ",
                        0),
              0u)
        << msg;
    EXPECT_EQ(msg.find(pem.substr(40, 30)), std::string::npos);
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS_JSON");
    std::filesystem::remove_all(home);
}

TEST(BqClientConfig, ClientErrorForABadStorageUrl) {
    setenv("BRINDLEPOT_BIGQUERY_STORAGE_URL", "grpc://127.0.0.1:9", 1);
    auto r = resolve_bq_client_config(service_account(rsa_pem()), std::nullopt);
    unsetenv("BRINDLEPOT_BIGQUERY_STORAGE_URL");
    EXPECT_EQ(other_error([&] { open_bq_client(r.config); }),
              "bigquery client error: invalid BigQuery Storage URL 'grpc://127.0.0.1:9': expected "
              "http://host:port or https://host[:port]");
}

TEST(BqConnect, ProjectIdWinsThenTheCredentialsProject) {
    std::string pem = rsa_pem();
    EXPECT_EQ(connect_bq(service_account(pem), std::nullopt, std::string("given")).project,
              "given");
    auto from_creds = connect_bq(service_account(pem), std::nullopt, std::nullopt);
    EXPECT_EQ(from_creds.project, "cred-project");
    EXPECT_TRUE(from_creds.client);

    auto doc = nlohmann::json::parse(service_account(pem));
    doc.erase("project_id");
    // No project at all: refused before the client is opened (a bad Storage URL goes unseen).
    setenv("BRINDLEPOT_BIGQUERY_STORAGE_URL", "grpc://127.0.0.1:9", 1);
    try {
        connect_bq(doc.dump(), std::nullopt, std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const EtlError& e) {
        EXPECT_EQ(e.kind(), EtlError::Kind::Config);
        EXPECT_EQ(e.message(),
                  "bigquery project_id could not be resolved from credentials; pass project_id "
                  "explicitly");
    }
    unsetenv("BRINDLEPOT_BIGQUERY_STORAGE_URL");
}
