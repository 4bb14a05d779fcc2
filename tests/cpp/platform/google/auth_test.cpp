// Credentials documents, RS256 assertions, the default-credentials search and the token flows
// end to end against the stand-in's token endpoint and metadata server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "platform/google/auth.hpp"
#include "platform/google/client.hpp"
#include "platform/google/credentials.hpp"
#include "platform/google/error.hpp"
#include "platform/google/jwt.hpp"
#include "platform/text/text.hpp"
#include "tests/cpp/platform/google/standin.hpp"
#include "tests/cpp/platform/http/mini_server.hpp"

namespace g = brindlepot::google;
using bp_test::BqStandIn;

namespace {

// Runs f, expecting a GoogleError of `kind`; returns its text.
template <typename F>
std::string error_of(F&& f, g::ErrorKind kind) {
    try {
        f();
    } catch (const g::GoogleError& e) {
        EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

std::string private_key_of(const std::string& doc) {
    return std::get<g::ServiceAccountKey>(g::parse_credentials(doc)).private_key;
}

// Unsets every variable the default-credentials search reads; the metadata host points at the
// stand-in unless told otherwise.
class EnvGuard {
  public:
    EnvGuard() {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        home_ = std::filesystem::temp_directory_path() /
                ("bq-home-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        std::filesystem::remove_all(home_);
    }
    const std::filesystem::path& home() const { return home_; }

  private:
    static constexpr const char* kVars[] = {"GOOGLE_APPLICATION_CREDENTIALS",
                                            "GOOGLE_APPLICATION_CREDENTIALS_JSON",
                                            "CLOUDSDK_CONFIG", "HOME", "GCE_METADATA_HOST"};
    static inline int counter_ = 0;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::filesystem::path home_;
};

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The stand-in's credential documents under an identity of this test process, so that token
// counts are not shared with tests running in parallel.
std::string sa_doc(const std::string& who) {
    auto doc = nlohmann::json::parse(BqStandIn::get().read("service_account.json"));
    doc["client_email"] = bp_test::unique(who) + "@standin-project.iam.gserviceaccount.com";
    return doc.dump();
}
std::string user_doc(const std::string& who) {
    auto doc = nlohmann::json::parse(BqStandIn::get().read("authorized_user.json"));
    doc["client_id"] = doc["client_id"].get<std::string>() + "-" + bp_test::unique(who);
    return doc.dump();
}

// base64url without padding, decoded with OpenSSL (not our encoder).
std::string b64url_decode(std::string text) {
    for (auto& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    size_t pad = (4 - text.size() % 4) % 4;
    text.append(pad, '=');
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
    return out;
}

int closed_port() {
    // Port 1 on loopback: nothing listens there in these sandboxes.
    return 1;
}

}  // namespace

TEST(Credentials, ParsesBothDocumentKinds) {
    auto sa = g::parse_credentials(
        R"({"type":"service_account","project_id":"p1","private_key_id":"k","private_key":"PEM",
            "client_email":"a@b","token_uri":"http://t/token"})");
    const auto& key = std::get<g::ServiceAccountKey>(sa);
    EXPECT_EQ(key.client_email, "a@b");
    EXPECT_EQ(key.token_uri, "http://t/token");
    EXPECT_EQ(g::credentials_project(sa), "p1");

    auto user = g::parse_credentials(
        "  {\"type\":\"authorized_user\",\"client_id\":\"c\",\"client_secret\":\"s\","
        "\"refresh_token\":\"r\"}\r\n\t ");
    EXPECT_EQ(std::get<g::AuthorizedUser>(user).token_uri, g::kDefaultTokenUri);
    EXPECT_EQ(g::credentials_project(user), std::nullopt);
}

TEST(Credentials, ErrorsNameKindAndOffsetButNeverTheInput) {
    const std::string secret = "SECRET-KEY-MATERIAL";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"type":"service_account","private_key":")" + secret + R"("} x)",
         "invalid JSON: syntax error at byte 63"},
        {R"({"type":"service_account","private_key":")" + secret + R"("}{})",
         "invalid JSON: syntax error at byte 62"},
        {R"({"type":"service_account","private_key":")" + secret,
         "invalid JSON: unexpected end of input at byte 60"},
        {"[\"" + secret + "\"]", "credentials must be a JSON object"},
        {R"({"type":"service_account","private_key":")" + secret + R"(","x":)" +
             std::string(2000, '[') + std::string(2000, ']') + "}",
         "invalid JSON: arrays and objects nested deeper than 1024 levels"},
        {R"({"type":"service_account","private_key":")" + secret + R"("})",
         "missing or non-text field 'client_email'"},
        {R"({"type":")" + secret + R"("})",
         "unsupported credentials type (expected service_account or authorized_user)"},
        {R"({"type":"authorized_user","client_id":"c","refresh_token":")" + secret + R"("})",
         "missing or non-text field 'client_secret'"},
    };
    for (const auto& c : cases) {
        std::string msg =
            error_of([&] { g::parse_credentials(c.text); }, g::ErrorKind::Credentials);
        EXPECT_EQ(msg, c.expected) << c.text;
        EXPECT_EQ(msg.find(secret), std::string::npos);
    }
}

TEST(Jwt, SigningInputAndSignatureVerifyWithThePublicKey) {
    g::JwtClaims claims{"sa@p.iam", "s1 s2", "https://aud/token", "", 1700000000, 1700003600};
    std::string input = g::jwt_signing_input(claims, "kid-1");
    EXPECT_EQ(input, brindlepot::text::base64_encode(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})",
                                                     true) +
                         "." +
                         brindlepot::text::base64_encode(
                             R"({"iss":"sa@p.iam","scope":"s1 s2","aud":"https://aud/token",)"
                             R"("iat":1700000000,"exp":1700003600})",
                             true));

    std::string pem = private_key_of(BqStandIn::get().read("service_account.json"));
    g::RsaSigner signer(pem);
    std::string jwt = g::sign_jwt(claims, "kid-1", signer);
    ASSERT_EQ(jwt.rfind(input + ".", 0), 0u);
    // Verify with OpenSSL directly from the private key's public half.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string sig_b64 = jwt.substr(input.size() + 1);
    EXPECT_EQ(sig_b64.find_first_of("+/="), std::string::npos);
    std::string sig = b64url_decode(sig_b64);
    ASSERT_EQ(sig.size(), 256u);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
}

TEST(Jwt, BadKeyIsRefusedWithoutShowingIt) {
    std::string msg =
        error_of([] { g::RsaSigner("-----BEGIN PRIVATE KEY-----\nQUJD\n"); }, g::ErrorKind::Auth);
    EXPECT_EQ(msg.find("QUJD"), std::string::npos);
}

TEST(DefaultCredentials, SearchOrder) {
    auto& s = BqStandIn::get();
    std::string sa = s.read("service_account.json");
    std::string user = s.read("authorized_user.json");
    struct Case {
        const char* name;
        bool named_file, inline_json, well_known, cloudsdk, metadata;
        std::string expected_project;  // empty: an error
    } cases[] = {
        {"named file wins", true, true, true, false, true, "standin-project"},
        {"inline JSON before the well-known file", false, true, true, false, true,
         "inline-project"},
        {"well-known file under HOME", false, false, true, false, true, "standin-quota"},
        {"well-known file under CLOUDSDK_CONFIG", false, false, true, true, true, "standin-quota"},
        {"metadata server last", false, false, false, false, true, "standin-metadata-project"},
        {"nothing anywhere", false, false, false, false, false, ""},
    };
    auto inline_doc = nlohmann::json::parse(sa);
    inline_doc["project_id"] = "inline-project";
    for (const auto& c : cases) {
        EnvGuard env;
        if (c.named_file) {
            write_file(env.home() / "named.json", sa);
            setenv("GOOGLE_APPLICATION_CREDENTIALS", (env.home() / "named.json").c_str(), 1);
        }
        if (c.inline_json) {
            setenv("GOOGLE_APPLICATION_CREDENTIALS_JSON", inline_doc.dump().c_str(), 1);
        }
        if (c.well_known) {
            auto dir = c.cloudsdk ? env.home() / "sdk" : env.home() / ".config" / "gcloud";
            write_file(dir / "application_default_credentials.json", user);
            if (c.cloudsdk) setenv("CLOUDSDK_CONFIG", (env.home() / "sdk").c_str(), 1);
        }
        setenv("GCE_METADATA_HOST",
               c.metadata ? s.metadata_host().c_str()
                          : ("127.0.0.1:" + std::to_string(closed_port())).c_str(),
               1);
        if (c.expected_project.empty()) {
            std::string msg = error_of([] { g::find_default_credentials(); }, g::ErrorKind::Auth);
            EXPECT_NE(msg.find("no default credentials found: neither "
                               "GOOGLE_APPLICATION_CREDENTIALS nor "
                               "GOOGLE_APPLICATION_CREDENTIALS_JSON is set"),
                      std::string::npos)
                << c.name;
            continue;
        }
        auto found = g::find_default_credentials();
        EXPECT_EQ(found.project.value_or(""), c.expected_project) << c.name;
    }
}

TEST(DefaultCredentials, BadNamedFileStopsTheSearch) {
    EnvGuard env;
    setenv("GCE_METADATA_HOST", BqStandIn::get().metadata_host().c_str(), 1);
    setenv("GOOGLE_APPLICATION_CREDENTIALS", (env.home() / "missing.json").c_str(), 1);
    std::string msg = error_of([] { g::find_default_credentials(); }, g::ErrorKind::Credentials);
    EXPECT_NE(msg.find("missing.json: No such file or directory"), std::string::npos) << msg;
}

TEST(DefaultCredentials, BadInlineJsonStopsTheSearch) {
    EnvGuard env;
    setenv("GCE_METADATA_HOST", BqStandIn::get().metadata_host().c_str(), 1);
    for (const char* doc : {"{\"type\": \"service_account\"", "[]"}) {
        setenv("GOOGLE_APPLICATION_CREDENTIALS_JSON", doc, 1);
        std::string msg =
            error_of([] { g::find_default_credentials(); }, g::ErrorKind::Credentials);
        EXPECT_EQ(msg.rfind("GOOGLE_APPLICATION_CREDENTIALS_JSON: ", 0), 0u) << msg;
        EXPECT_EQ(msg.substr(37),
                  error_of([&] { g::parse_credentials(doc); }, g::ErrorKind::Credentials));
    }
}

TEST(TokenFlows, EachCredentialKindReachesTheRestApi) {
    auto& s = BqStandIn::get();
    s.use_endpoints();
    std::string project = "flows", dataset = bp_test::unique("auth");
    s.control("POST", "dataset", {{"project", project}, {"dataset", dataset}});
    auto stats = [&] { return s.control("GET", "stats")["tokens"]; };

    auto call_twice = [&](const g::ClientConfig& cfg) {
        g::RestClient rest(cfg.rest_url, cfg.rest_tokens);
        for (int i = 0; i < 2; ++i) {
            try {
                rest.tables_get(project, dataset, "absent");
                ADD_FAILURE() << "table should be missing";
            } catch (const g::GoogleError& e) {
                EXPECT_EQ(e.code(), 404) << e.what();  // authorized: the table lookup answered
            }
        }
    };

    auto sa = g::parse_credentials(sa_doc("flows"));
    auto user = g::parse_credentials(user_doc("flows"));
    int metadata_before = stats()["metadata"];
    call_twice(g::client_config(sa));
    call_twice(g::client_config(user));
    {
        EnvGuard env;
        setenv("GCE_METADATA_HOST", s.metadata_host().c_str(), 1);
        call_twice(g::default_client_config().config);
    }
    auto after = stats();
    // One token each: the second call of each client used the cached token.
    EXPECT_EQ(after["jwt"][std::get<g::ServiceAccountKey>(sa).client_email], 1);
    EXPECT_EQ(after["refresh"][std::get<g::AuthorizedUser>(user).client_id], 1);
    EXPECT_EQ(after["metadata"].get<int>() - metadata_before, 1);

    // The assertion the token endpoint verified: issuer, audience and the seven REST scopes.
    nlohmann::json last;
    for (const auto& r : s.control("GET", "requests")) {
        if (r.contains("claims") &&
            r["claims"]["iss"] == std::get<g::ServiceAccountKey>(sa).client_email) {
            last = r;
        }
    }
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(last["claims"]["aud"], s.http_url() + "/token");
    EXPECT_EQ(last["kid"], "standin-key-1");
    std::string scopes = " " + last["claims"]["scope"].get<std::string>() + " ";
    for (const char* sc :
         {"bigquery", "bigquery.insertdata", "cloud-platform", "cloud-platform.read-only",
          "devstorage.full_control", "devstorage.read_only", "devstorage.read_write"}) {
        EXPECT_NE(scopes.find(std::string(" https://www.googleapis.com/auth/") + sc + " "),
                  std::string::npos)
            << sc;
    }
}

TEST(TokenFlows, ShortLivedTokensAreFetchedAgain) {
    auto& s = BqStandIn::get();
    auto user = std::get<g::AuthorizedUser>(g::parse_credentials(user_doc("short-lived")));
    auto cfg = g::client_config(user);
    cfg.rest_tokens->token();
    cfg.rest_tokens->token();
    EXPECT_EQ(s.control("GET", "stats")["tokens"]["refresh"][user.client_id], 2);
}

TEST(TokenFlows, RefusedAssertionIsAnAuthErrorWithoutSecrets) {
    auto& s = BqStandIn::get();
    s.use_endpoints();
    std::string doc = s.read("service_account_other_key.json");
    auto creds = g::parse_credentials(doc);
    auto cfg = g::client_config(creds);
    g::RestClient rest(cfg.rest_url, cfg.rest_tokens);
    std::string msg = error_of([&] { rest.tables_get("p", "d", "t"); }, g::ErrorKind::Auth);
    EXPECT_EQ(msg, "token request to " + s.http_url() +
                       "/token failed: 400 Bad Request: invalid_grant (Invalid JWT Signature.)");
    EXPECT_EQ(msg.find("eyJ"), std::string::npos);  // no assertion

    auto user = std::get<g::AuthorizedUser>(g::parse_credentials(s.read("authorized_user.json")));
    user.refresh_token = "wrong-refresh-token";
    auto ucfg = g::client_config(user);
    msg = error_of([&] { ucfg.rest_tokens->token(); }, g::ErrorKind::Auth);
    EXPECT_EQ(msg.find("wrong-refresh-token"), std::string::npos);
    EXPECT_EQ(msg.find(user.client_secret), std::string::npos);
    EXPECT_NE(msg.find("invalid_grant"), std::string::npos);
}

TEST(TokenFlows, StorageTokenIsSelfSignedForTheStorageAudience) {
    auto& s = BqStandIn::get();
    auto cfg = g::client_config(g::parse_credentials(s.read("service_account.json")));
    std::string token = cfg.storage_tokens->token();
    auto dot = token.find('.');
    auto claims = nlohmann::json::parse(
        b64url_decode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1)));
    EXPECT_EQ(claims["aud"], "https://bigquerystorage.googleapis.com/");
    EXPECT_EQ(claims["scope"],
              "https://www.googleapis.com/auth/bigquery "
              "https://www.googleapis.com/auth/bigquery.insertdata "
              "https://www.googleapis.com/auth/cloud-platform");
    EXPECT_EQ(claims["sub"], claims["iss"]);
}

// A token endpoint or REST call whose answer never ends fails once it passes the limit of a
// service answer, and is not asked again: the same answer would come back.
TEST(TokenFlows, AnswersThatNeverEndAreNotAskedAgain) {
    using testing_http::MiniServer;
    using testing_http::SeenRequest;
    const std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string token = MiniServer::answer(200, R"({"access_token":"t","expires_in":3600})");
    struct Case {
        const char* name;
        bool token_endless;  // else the table lookup's answer never ends
        g::ErrorKind kind;
        std::string error;  // "{base}" is the server's URL
    } cases[] = {
        {"token endpoint", true, g::ErrorKind::Auth,
         "token request to {base}/token failed: the answer is larger than the 16 MiB limit of a "
         "service answer (POST {base}/token)"},
        {"tables.get", false, g::ErrorKind::TooLarge,
         "the answer is larger than the 16 MiB limit of a service answer (GET "
         "{base}/projects/p/datasets/d/tables/t)"},
    };
    for (const auto& c : cases) {
        std::atomic<std::size_t> sent{0};
        const auto endless_here = [&](const SeenRequest& r) {
            return c.token_endless == (r.target == "/token");
        };
        MiniServer server([&](const SeenRequest& r) { return endless_here(r) ? endless : token; },
                          [&](const SeenRequest& r, const MiniServer::Send& send) {
                              if (endless_here(r)) {
                                  MiniServer::long_body(std::size_t{256} << 20, true, sent)(r,
                                                                                            send);
                              }
                          });
        const std::string base = server.url("");
        g::AuthorizedUser user{"id", "secret", "refresh", base + "/token", std::nullopt};
        g::RestClient rest(base, g::client_config(user).rest_tokens);
        std::string want = c.error;
        for (auto at = want.find("{base}"); at != std::string::npos; at = want.find("{base}"))
            want.replace(at, 6, base);
        EXPECT_EQ(error_of([&] { rest.tables_get("p", "d", "t"); }, c.kind), want) << c.name;
        EXPECT_EQ(server.requests().size(), c.token_endless ? 1u : 2u) << c.name;
        EXPECT_LT(sent.load(), std::size_t{64} << 20) << c.name;
    }
}
