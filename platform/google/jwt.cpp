/*
 * Signs RS256 JSON Web Tokens. RsaSigner loads an RSA private key from PEM through OpenSSL and
 * makes raw SHA-256 signatures. jwt_signing_input encodes the header and claims, and sign_jwt
 * appends the encoded signature. The key lives behind the Key struct, whose destructor frees the
 * EVP_PKEY.
 */
#include "platform/google/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "platform/google/error.hpp"
#include "platform/text/text.hpp"

namespace brindlepot::google {

struct RsaSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

RsaSigner::RsaSigner(std::string_view pem) : key_(std::make_unique<Key>()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio) {
        // No passphrase callback: an encrypted key must fail, not prompt on a terminal.
        key_->pkey = PEM_read_bio_PrivateKey(
            bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        // The BIO is freed once read. If it could not be created, pkey stays null and the check
        // below throws.
        BIO_free(bio);
    }
    // A readable key of any other type is rejected as well, since the header always says RS256.
    if (!key_->pkey || EVP_PKEY_get_base_id(key_->pkey) != EVP_PKEY_RSA) {
        throw GoogleError(ErrorKind::Auth,
                          "invalid private key: the credentials' private_key is not an RSA key "
                          "in PEM form");
    }
}

RsaSigner::~RsaSigner() = default;

std::string RsaSigner::sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig;
    size_t len = 0;
    // Two-call pattern: with a null buffer EVP_DigestSign only reports the maximum signature
    // length in len. The second call writes the signature and sets len to its actual size, which
    // the second resize trims to.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        sig.resize(len);
    }
    // The context is freed before the possible throw, so a failed signing does not leak it.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw GoogleError(ErrorKind::Auth, "signing the token assertion failed");
    return sig;
}

std::string jwt_signing_input(const JwtClaims& claims, std::string_view key_id) {
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id.empty()) header["kid"] = key_id;
    // ordered_json keeps insertion order, so the claims serialize exactly in the order set below,
    // and the signature covers those bytes.
    nlohmann::ordered_json body;
    body["iss"] = claims.iss;
    if (!claims.scope.empty()) body["scope"] = claims.scope;
    body["aud"] = claims.aud;
    if (!claims.sub.empty()) body["sub"] = claims.sub;
    body["iat"] = claims.iat;
    body["exp"] = claims.exp;
    return text::base64_encode(header.dump(), true) + "." + text::base64_encode(body.dump(), true);
}

std::string sign_jwt(const JwtClaims& claims, std::string_view key_id, const RsaSigner& key) {
    std::string input = jwt_signing_input(claims, key_id);
    std::string sig = key.sign(input);
    input.push_back('.');
    input += text::base64_encode(sig, true);
    return input;
}

}  // namespace brindlepot::google
