/*
 * Checks TLS material given as PEM files with OpenSSL and re-encodes it into fresh files in a
 * private temporary directory. tls_connector is the entry point. It starts from the system root
 * bundle and, if a CA file is given, writes the system bundle plus the file's certificates as
 * root.crt. With a client pair it checks that the leaf certificate matches the key and writes the
 * re-encoded chain and key. TlsFiles owns that directory: writing creates it on first use, a move
 * hands it over, and destruction removes it with everything in it.
 */
#include "engine/source/tls.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/text/file.hpp"

namespace brindlepot::source {
namespace {

// name is the PEM label, such as "CERTIFICATE", and der is the block's decoded body.
struct PemBlock {
    std::string name;
    std::string der;
};

std::string openssl_error_text() {
    // Takes the most recent queued code and empties OpenSSL's thread error queue, so a later check
    // does not report a stale error.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Reads the whole file; the error text is the operating system's, or says that it is no regular
// file (a FIFO would block the open).
std::string read_file(const std::string& kind, const std::string& path) {
    try {
        return text::read_regular_file(path);
    } catch (const text::FileReadError& e) {
        throw EtlError::config(fmt::format("failed to open {} '{}': {}", kind, path, e.what()));
    }
}

// Every PEM block of the text, in order. A malformed block is a parse failure.
std::vector<PemBlock> read_pem_blocks(const std::string& kind, const std::string& path,
                                      const std::string& text) {
    // The memory BIO reads from text's own buffer, so text must outlive the loop.
    std::vector<PemBlock> blocks;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    // Clears old errors so the end-of-input test below sees only this loop's failure.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
            const unsigned long code = ERR_peek_last_error();
            // PEM_read_bio reports normal end of input as "no start line". Any other error is a
            // malformed block. Text with no block at all returns an empty vector.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            throw EtlError::config(
                fmt::format("failed to parse {} '{}': {}", kind, path, openssl_error_text()));
        }
        // Copies the label and body before the OpenSSL-allocated buffers are freed.
        blocks.push_back({name, std::string(reinterpret_cast<char*>(data), len)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

// Re-encodes a block with an empty header. The output is fresh PEM made from the parsed bytes
// alone, not the caller's original text.
std::string to_pem(const PemBlock& block) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio(bio.get(), block.name.c_str(), "",
                  reinterpret_cast<const unsigned char*>(block.der.data()),
                  static_cast<long>(block.der.size()));
    char* ptr = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &ptr);
    return std::string(ptr, n);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Yields a null pointer when the DER does not parse as an X.509 certificate.
X509Ptr parse_cert(const PemBlock& block) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())), X509_free);
}

bool is_cert(const PemBlock& b) { return b.name == "CERTIFICATE"; }

// Only these three labels count as a private key. Any other label, such as an encrypted key, is
// not recognised.
bool is_private_key(const PemBlock& b) {
    return b.name == "RSA PRIVATE KEY" || b.name == "EC PRIVATE KEY" || b.name == "PRIVATE KEY";
}

// The system bundle's text, ending in a line break; empty when it cannot be read (missing, a
// directory, or a FIFO, which would wait for a writer).
std::string system_bundle_text(const std::string& path) {
    std::string bundle;
    try {
        bundle = text::read_regular_file(path);
    } catch (const text::FileReadError&) {
        return {};
    }
    // Ensures the appended certificates start on a line of their own.
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    return bundle;
}

// The system bundle followed by every certificate of the caller's CA file, each checked to parse.
std::string root_bundle_with(const std::string& system_bundle, const std::string& path) {
    // Reads and parses the caller's file first, so its errors surface whatever the state of the
    // system bundle. An unreadable system bundle leaves only the caller's certificates.
    const auto blocks = read_pem_blocks("ca_cert_file", path, read_file("ca_cert_file", path));
    std::string bundle = system_bundle_text(system_bundle);
    std::size_t certs = 0;
    for (const auto& block : blocks) {
        // Blocks other than certificates are skipped, but each certificate must parse.
        if (!is_cert(block)) continue;
        ++certs;
        if (!parse_cert(block)) {
            throw EtlError::config(
                fmt::format("invalid CA certificate in '{}': {}", path, openssl_error_text()));
        }
        bundle += to_pem(block);
    }
    if (certs == 0) {
        throw EtlError::config(
            fmt::format("ca_cert_file '{}' contained no PEM certificates", path));
    }
    return bundle;
}

// The client's certificate chain and private key as PEM texts.
struct ClientPair {
    std::string chain_pem;
    std::string key_pem;
};

// Every certificate of the file, leaf first; at least one.
std::vector<PemBlock> read_chain(const std::string& path) {
    auto blocks = read_pem_blocks("client_cert_file", path, read_file("client_cert_file", path));
    // Non-certificate blocks are dropped while the file order is kept, so front() is the leaf.
    std::erase_if(blocks, [](const PemBlock& b) { return !is_cert(b); });
    if (blocks.empty()) {
        throw EtlError::config(
            fmt::format("client_cert_file '{}' contained no PEM certificates", path));
    }
    return blocks;
}

// The file's first private key.
PemBlock read_private_key(const std::string& path) {
    auto blocks = read_pem_blocks("client_key_file", path, read_file("client_key_file", path));
    // Only the first private key in the file is used.
    const auto key = std::find_if(blocks.begin(), blocks.end(), is_private_key);
    if (key == blocks.end()) {
        throw EtlError::config(fmt::format("client_key_file '{}' contained no private key", path));
    }
    return std::move(*key);
}

// The pair must be usable: the leaf parses, the key parses and matches it.
void check_pair(const PemBlock& leaf_block, const std::string& key_pem) {
    // Each failure throws a configuration error that carries OpenSSL's reason.
    auto refuse = [](const std::string& why) {
        throw EtlError::config(fmt::format("invalid client certificate/key for mTLS: {}", why));
    };
    // Clears old errors so each refusal names this check's error.
    ERR_clear_error();
    auto leaf = parse_cert(leaf_block);
    if (!leaf) refuse(openssl_error_text());
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, const_cast<char*>("")),
        EVP_PKEY_free);
    if (!pkey) refuse(openssl_error_text());
    // A key that parses but belongs to another certificate is refused here.
    if (X509_check_private_key(leaf.get(), pkey.get()) != 1) refuse(openssl_error_text());
}

ClientPair read_client_pair(const std::string& cert_path, const std::string& key_path) {
    // The chain file is read before the key file, so a chain error is reported first. The checked
    // key is then paired with the chain's leaf.
    const std::vector<PemBlock> chain = read_chain(cert_path);
    ClientPair pair;
    pair.key_pem = to_pem(read_private_key(key_path));
    check_pair(chain.front(), pair.key_pem);
    for (const auto& b : chain) pair.chain_pem += to_pem(b);
    return pair;
}

}  // namespace

TlsFiles::TlsFiles(TlsFiles&& other) noexcept
    : root_cert(std::move(other.root_cert)),
      client_cert(std::move(other.client_cert)),
      client_key(std::move(other.client_key)),
      dir_(std::move(other.dir_)) {
    // Clearing the source's directory keeps its destructor from removing a directory that this
    // object now owns.
    other.dir_.clear();
}

TlsFiles& TlsFiles::operator=(TlsFiles&& other) noexcept {
    if (this != &other) {
        // Removes this object's own directory before taking over the other's.
        remove_all();
        root_cert = std::move(other.root_cert);
        client_cert = std::move(other.client_cert);
        client_key = std::move(other.client_key);
        dir_ = std::move(other.dir_);
        other.dir_.clear();
    }
    return *this;
}

TlsFiles::~TlsFiles() { remove_all(); }

void TlsFiles::remove_all() noexcept {
    if (dir_.empty()) return;
    std::error_code ec;
    // Errors are ignored because this runs from the destructor and the move assignment, which must
    // not throw.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
}

std::string TlsFiles::write_private(const std::string& name, const std::string& content) {
    // The directory is created on the first write. mkdtemp replaces the XXXXXX in templ in place
    // and makes the directory accessible to its owner only.
    if (dir_.empty()) {
        const auto base = std::filesystem::temp_directory_path() / "bp-tls-XXXXXX";
        std::string templ = base.string();
        if (!mkdtemp(templ.data())) {
            throw EtlError::config(
                fmt::format("failed to create a private TLS directory: {}", std::strerror(errno)));
        }
        dir_ = templ;
    }
    const std::string path = dir_ + "/" + name;
    // O_EXCL refuses a name that already exists, so each name can be written once per directory.
    // The file is readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw EtlError::config(
            fmt::format("failed to write private TLS file: {}", std::strerror(errno)));
    }
    std::size_t off = 0;
    // Loops because write may store fewer bytes than asked or be interrupted by a signal.
    while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw EtlError::config(
                fmt::format("failed to write private TLS file: {}", std::strerror(err)));
        }
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

std::string system_root_bundle() {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // A non-empty value of OpenSSL's certificate-file environment variable overrides the built-in
    // default path.
    return env && *env ? env : X509_get_default_cert_file();
}

std::string with_ca_advice(std::string text) {
    return with_untrusted_ca_advice(std::move(text), " (give the server's CA as ca_cert_file)");
}

TlsFiles tls_connector(const std::optional<std::string>& ca_cert_file,
                       const std::optional<std::string>& client_cert_file,
                       const std::optional<std::string>& client_key_file) {
    // Exactly one of the client cert and client key files is a configuration error.
    if (client_cert_file.has_value() != client_key_file.has_value()) {
        throw EtlError::config(
            "client_cert_file and client_key_file must be provided together for mTLS");
    }
    TlsFiles files;
    // Without ca_cert_file the root is the system bundle's path, and no file is written.
    files.root_cert = system_root_bundle();
    if (ca_cert_file) {
        files.root_cert =
            files.write_private("root.crt", root_bundle_with(files.root_cert, *ca_cert_file));
    }
    if (client_cert_file) {
        const ClientPair pair = read_client_pair(*client_cert_file, *client_key_file);
        files.client_cert = files.write_private("client.crt", pair.chain_pem);
        files.client_key = files.write_private("client.key", pair.key_pem);
    }
    return files;
}

}  // namespace brindlepot::source
