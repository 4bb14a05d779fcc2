// JSON Web Tokens signed with RS256 (RSASSA-PKCS1-v1_5 over SHA-256), as Google's OAuth2
// service-account flow and self-signed service tokens take them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brindlepot::google {

// An RSA private key read from PEM (PKCS#8 or PKCS#1). Throws GoogleError{Auth} when the PEM
// holds no usable RSA key; the text names no part of the key.
class RsaSigner {
  public:
    explicit RsaSigner(std::string_view pem);
    ~RsaSigner();
    RsaSigner(const RsaSigner&) = delete;
    RsaSigner& operator=(const RsaSigner&) = delete;

    // The raw PKCS#1 v1.5 SHA-256 signature of `data`. Thread-safe.
    std::string sign(std::string_view data) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
};

struct JwtClaims {
    std::string iss;
    std::string scope;  // space-separated; left out when empty
    std::string aud;
    std::string sub;  // left out when empty
    int64_t iat = 0;  // seconds since the epoch
    int64_t exp = 0;
};

// base64url(header) "." base64url(claims): the header is {"alg":"RS256","typ":"JWT"} plus "kid"
// when `key_id` is not empty; the claims in the order iss, scope, aud, sub, iat, exp.
std::string jwt_signing_input(const JwtClaims& claims, std::string_view key_id);

// The signed token: signing input "." base64url(signature).
std::string sign_jwt(const JwtClaims& claims, std::string_view key_id, const RsaSigner& key);

}  // namespace brindlepot::google
