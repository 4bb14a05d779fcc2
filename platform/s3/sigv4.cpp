/*
 * Implements AWS Signature Version 4 for header-based signing on top of OpenSSL SHA-256 and HMAC.
 * sign_v4 builds the canonical request from the method, URI, canonical query, canonical headers
 * and payload hash, then hashes it into the string to sign. It derives the signing key by chaining
 * HMACs over day, region, service and "aws4_request", and forms the Authorization value. The
 * client also calls canonical_query, sha256_hex and amz_date directly, so the values it sends
 * match the ones signed.
 */
#include "platform/s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "platform/text/text.hpp"

namespace brindlepot::s3 {

namespace {

// Writes two lower-case hex digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string to_hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// Returns the raw digest bytes rather than hex so that the result can key the next HMAC in the
// chain. An OpenSSL failure throws.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Drops leading and trailing spaces and tabs and turns each inner run into one space, so "  a \t b
// " gives "a b".
std::string trim_collapse(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    enc.reserve(query.size());
    for (const auto& [k, v] : query)
        enc.emplace_back(text::percent_encode(k), text::percent_encode(v));
    // Pairs are encoded before sorting, so the order follows the encoded bytes, by name then
    // value. {uploadId=x, partNumber=2} gives "partNumber=2&uploadId=x".
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += v;
    }
    return out;
}

std::string sha256_hex(std::span<const uint8_t> data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), md);
    return to_hex(md, sizeof md);
}

std::string amz_date(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r yields UTC whatever the local zone is; the 16-character result fits buf.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

Signature sign_v4(const SigningRequest& req, const Credentials& creds, std::string_view region,
                  std::string_view service, std::string_view date) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : req.headers) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers.emplace_back(std::move(lower), trim_collapse(value));
    }
    // The stable sort compares names only, so repeated headers keep their given order for the
    // comma join below.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string canonical_headers, signed_headers;
    for (size_t i = 0; i < headers.size(); ++i) {
        // A repeat removes the previous line's newline and appends a comma and its value, so its
        // name appears only once in SignedHeaders.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Repeated header: values joined by commas on one line.
            canonical_headers.pop_back();
            canonical_headers += "," + headers[i].second + "\n";
            continue;
        }
        canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
        if (!signed_headers.empty()) signed_headers.push_back(';');
        signed_headers += headers[i].first;
    }

    Signature s;
    s.canonical_request = req.method + "\n" + req.canonical_uri + "\n" +
                          canonical_query(req.query) + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + req.payload_hash;

    // The scope day is the first eight characters of the date, in YYYYMMDD form.
    std::string day(date.substr(0, 8));
    std::string scope =
        day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    s.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + scope + "\n" +
                       sha256_hex(s.canonical_request);

    // Each HMAC output becomes the key for the next step; the final key signs the string to sign.
    std::string key = hmac("AWS4" + creds.secret_access_key, day);
    key = hmac(key, region);
    key = hmac(key, service);
    key = hmac(key, "aws4_request");
    std::string raw = hmac(key, s.string_to_sign);
    s.signature = to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    s.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                      ",SignedHeaders=" + signed_headers + ",Signature=" + s.signature;
    return s;
}

}  // namespace brindlepot::s3
