// TLS material for a relational source connection. The caller's certificate files are checked
// with OpenSSL first, then handed to the client library as private copies: a root bundle of the
// system roots plus the caller's CA certificates (the client libraries take one root file, which
// would otherwise replace the public roots), and the client chain and key (0600). The copies live
// in a private temporary directory that is removed when this object goes away.
#pragma once

#include <optional>
#include <string>

namespace brindlepot::source {

class TlsFiles {
  public:
    TlsFiles() = default;
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;
    TlsFiles(TlsFiles&& other) noexcept;
    TlsFiles& operator=(TlsFiles&& other) noexcept;
    ~TlsFiles();

    // Root bundle handed to the client (the system bundle when no CA file is given).
    std::string root_cert;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;

    // Creates the private directory on first use; returns the path of a new 0600 file.
    std::string write_private(const std::string& name, const std::string& content);

  private:
    void remove_all() noexcept;
    std::string dir_;
};

// Validates the caller's files and writes the private copies the client libraries connect with;
// despite its name it opens no connection itself. Throws configuration errors with the texts
// callers rely on ("failed to open ca_cert_file '...': ...", ...).
TlsFiles tls_connector(const std::optional<std::string>& ca_cert_file,
                       const std::optional<std::string>& client_cert_file,
                       const std::optional<std::string>& client_key_file);

// Path of the system's bundle of public roots.
std::string system_root_bundle();

// A client library's connection error text; when it says the server's certificate could not be
// verified, it also says how to trust the server's CA.
std::string with_ca_advice(std::string text);

}  // namespace brindlepot::source
