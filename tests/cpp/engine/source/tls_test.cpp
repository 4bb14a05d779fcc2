// TLS material checks of the relational source connections, on certificates made with the openssl
// tool.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/error.hpp"
#include "engine/source/tls.hpp"

namespace bp = brindlepot;
namespace src = brindlepot::source;
namespace fs = std::filesystem;

namespace {

// Builds once per suite a directory named by process id with two self-signed CAs, a client
// certificate signed by the first, an EC key and crafted files for each refusal; the static dir_
// is shared by every test in the suite and freed in TearDownTestSuite.
class TlsFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ =
            new fs::path(fs::temp_directory_path() / ("bp-tls-test-" + std::to_string(getpid())));
        fs::create_directories(*dir_);
        const std::string d = dir_->string();
        // Appended to every openssl command to silence its output.
        const std::string q = " >/dev/null 2>&1";
        auto run = [&](const std::string& cmd) {
            // ASSERT_EQ inside the lambda returns only from the lambda, so a failed command is
            // reported but the remaining setup steps still run.
            ASSERT_EQ(std::system((cmd + q).c_str()), 0) << cmd;
        };
        for (const char* ca : {"ca", "ca2"}) {
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + std::string(ca) +
                " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca + ".crt");
        }
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout " + d +
            "/client.key -out " + d + "/client.csr");
        run("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -days 1 -out " + d + "/client.crt");
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec.key");
        // two.crt holds both CA certificates back to back; only_key.pem holds a private key and no
        // certificate.
        write("two.crt", read("ca.crt") + read("ca2.crt"));
        write("only_key.pem", read("ca.key"));
        // garbage.crt frames text that is not base64; not_der.crt frames valid base64 whose bytes
        // are not a certificate, so the two fail at different steps.
        write("garbage.crt",
              "-----BEGIN CERTIFICATE-----\n@@@not base64@@@\n-----END CERTIFICATE-----\n");
        write("not_der.crt",
              "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n");
        // The two-key files differ only in which key comes first; client.key is the one that
        // matches client.crt.
        write("keys_right_first.pem", read("client.key") + read("ca.key"));
        write("keys_wrong_first.pem", read("ca.key") + read("client.key"));
        // Text before the PEM block, which the client certificate read must skip.
        write("cert_and_junk.pem", "junk before\n" + read("client.crt"));
        // A FIFO with no writer, for cases where such a file must be refused without being opened.
        ASSERT_EQ(::mkfifo(path("fifo.crt").c_str(), 0600), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static std::string path(const std::string& name) { return (*dir_ / name).string(); }
    static std::string read(const std::string& name) {
        std::ifstream f(path(name));
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(path(name)) << text;
    }
    // Returns the EtlError text of tls_connector, or "(ok)" when it succeeds; any other exception
    // passes through to the test.
    static std::string error_of(std::optional<std::string> ca, std::optional<std::string> cert,
                                std::optional<std::string> key) {
        try {
            src::tls_connector(ca, cert, key);
        } catch (const bp::EtlError& e) {
            return e.what();
        }
        return "(ok)";
    }
    static fs::path* dir_;
};
fs::path* TlsFiles::dir_ = nullptr;

}  // namespace

// Each case gives the leading part of the expected message; the cert/key pairing check comes
// before any file is opened, as a missing CA file beside an unpaired key shows, and each file
// error names its field, path and cause.
TEST_F(TlsFiles, RefusalsCarryTheFileAndTheCause) {
    const std::string cfg = "configuration error: ";
    struct Case {
        std::optional<std::string> ca, cert, key;
        std::string want;  // prefix of the error text
    } cases[] = {
        {std::nullopt, "/nope/c.crt", std::nullopt,
         cfg + "client_cert_file and client_key_file must be provided together for mTLS"},
        {"/nope/ca.crt", std::nullopt, "/nope/k.key",
         cfg + "client_cert_file and client_key_file must be provided together for mTLS"},
        {"/nope/ca.crt", std::nullopt, std::nullopt,
         cfg + "failed to open ca_cert_file '/nope/ca.crt': No such file or directory"},
        // Refused at once: opening a FIFO without a writer would wait for one.
        {path("fifo.crt"), std::nullopt, std::nullopt,
         cfg + "failed to open ca_cert_file '" + path("fifo.crt") + "': not a regular file"},
        {std::nullopt, path("client.crt"), "/dev/null",
         cfg + "failed to open client_key_file '/dev/null': not a regular file"},
        {path("only_key.pem"), std::nullopt, std::nullopt,
         cfg + "ca_cert_file '" + path("only_key.pem") + "' contained no PEM certificates"},
        {path("garbage.crt"), std::nullopt, std::nullopt,
         cfg + "failed to parse ca_cert_file '" + path("garbage.crt") + "': "},
        {path("not_der.crt"), std::nullopt, std::nullopt,
         cfg + "invalid CA certificate in '" + path("not_der.crt") + "': "},
        {std::nullopt, "/nope/c.crt", path("client.key"),
         cfg + "failed to open client_cert_file '/nope/c.crt': No such file or directory"},
        {std::nullopt, path("only_key.pem"), path("client.key"),
         cfg + "client_cert_file '" + path("only_key.pem") + "' contained no PEM certificates"},
        {std::nullopt, path("client.crt"), "/nope/k.key",
         cfg + "failed to open client_key_file '/nope/k.key': No such file or directory"},
        {std::nullopt, path("client.crt"), path("ca.crt"),
         cfg + "client_key_file '" + path("ca.crt") + "' contained no private key"},
        {std::nullopt, path("client.crt"), path("ca.key"),
         cfg + "invalid client certificate/key for mTLS: "},
        {std::nullopt, path("client.crt"), path("ec.key"),
         cfg + "invalid client certificate/key for mTLS: "},
        {std::nullopt, path("client.crt"), path("keys_wrong_first.pem"),
         cfg + "invalid client certificate/key for mTLS: "},
    };
    for (const auto& c : cases) {
        const std::string got = error_of(c.ca, c.cert, c.key);
        // The message may continue past the prefix with the library's reason; the size check only
        // demands that it is at least as long as the prefix.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
        EXPECT_GT(got.size(), c.want.size() - 1);
    }
}

// tls_connector writes the bundle and key copy into a private directory that is removed once the
// returned object is destroyed, which the inner scope ending before the existence check shows.
TEST_F(TlsFiles, PrivateCopiesForLibpq) {
    std::string dir;
    {
        auto files = src::tls_connector(path("two.crt"), path("cert_and_junk.pem"),
                                        path("keys_right_first.pem"));
        ASSERT_TRUE(files.client_cert && files.client_key);
        dir = fs::path(files.root_cert).parent_path().string();
        // The bundle holds the system roots and then both caller certificates.
        std::ifstream bundle(files.root_cert);
        std::ostringstream ss;
        ss << bundle.rdbuf();
        const std::string text = ss.str();
        std::ifstream sys(src::system_root_bundle());
        std::ostringstream sys_ss;
        sys_ss << sys.rdbuf();
        // rfind at position 0 checks that the bundle begins with the first 200 characters of the
        // system bundle.
        EXPECT_EQ(text.rfind(sys_ss.str().substr(0, 200), 0), 0u);
        EXPECT_NE(text.find(read("ca.crt")), std::string::npos);
        EXPECT_NE(text.find(read("ca2.crt")), std::string::npos);
        // The key copy is the first key block only, readable by the owner alone.
        struct stat st {};
        ASSERT_EQ(stat(files.client_key->c_str(), &st), 0);
        // The key copy is mode 0600 and its directory 0700, checked below.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream key(*files.client_key);
        std::ostringstream key_ss;
        key_ss << key.rdbuf();
        // Only the first key block of keys_right_first.pem is copied, so the trailing CA key is
        // left out.
        EXPECT_EQ(key_ss.str(), read("client.key"));
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Checked after the inner scope, once files has been destroyed.
    EXPECT_FALSE(fs::exists(dir));

    // Without a CA file the system bundle is used as it is and nothing is written.
    auto plain = src::tls_connector(std::nullopt, std::nullopt, std::nullopt);
    // Without a CA file, root_cert is the system bundle's own path and no client files are set.
    EXPECT_EQ(plain.root_cert, src::system_root_bundle());
    EXPECT_FALSE(plain.client_cert);
}

// A system bundle that cannot be read adds nothing: the caller's CA file is the whole bundle.
// A FIFO is not opened at all (it would wait for a writer).
TEST_F(TlsFiles, AnUnreadableSystemBundleIsLeftOut) {
    // The default certificate file is redirected through OpenSSL's environment variable; its prior
    // value is saved here and restored after the loop.
    const char* env = X509_get_default_cert_file_env();
    const char* was = std::getenv(env);
    const std::string saved = was ? was : "";
    // A FIFO, a missing path and the test directory itself; each time the written bundle must
    // equal ca.crt exactly.
    for (const std::string& sys : {path("fifo.crt"), std::string("/nope/system.pem"), path("")}) {
        ::setenv(env, sys.c_str(), 1);
        const auto files = src::tls_connector(path("ca.crt"), std::nullopt, std::nullopt);
        std::ifstream bundle(files.root_cert);
        std::ostringstream ss;
        ss << bundle.rdbuf();
        EXPECT_EQ(ss.str(), read("ca.crt")) << sys;
    }
    if (was) {
        ::setenv(env, saved.c_str(), 1);
    } else {
        ::unsetenv(env);
    }
}

// with_ca_advice appends the hint only to failures about an unverified or self-signed chain or a
// missing local issuer; other errors, including a failed server certificate validation, come back
// unchanged.
TEST(CaAdvice, OnlyAnUntrustedServerCertificateGetsIt) {
    const std::string advice = " (give the server's CA as ca_cert_file)";
    struct Case {
        std::string text;
        bool advised;
    };
    for (const auto& c : std::vector<Case>{
             {"connection to server at \"localhost\" (127.0.0.1), port 5432 failed: SSL error: "
              "certificate verify failed\n",
              true},
             {"TLS/SSL error: self-signed certificate in certificate chain", true},
             {"TLS/SSL error: self-signed certificate", true},
             {"TLS/SSL error: unable to get local issuer certificate", true},
             {"TLS/SSL error: Validation of SSL server certificate failed", false},
             {"ERROR 1045: Access denied for user 'mtls'@'localhost'", false},
         }) {
        std::string expected = c.text;
        if (c.advised) {
            while (expected.back() == '\n') expected.pop_back();
            expected += advice;
        }
        EXPECT_EQ(src::with_ca_advice(c.text), expected) << c.text;
    }
}
