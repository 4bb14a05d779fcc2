/*
 * Implements checked reads over a parsed REST answer. Answer requires its document to be an
 * object, and root() wraps that document in an AnswerValue with an empty path. Every typed read
 * goes through member(), which first requires the current value to be an object and treats absent
 * and null the same. It then compares the JSON kind with the one wanted. All failures funnel into
 * answer_error, which throws a Transport GoogleError naming the call and the dotted path built by
 * path_of.
 */
#include "platform/google/answer.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/google/error.hpp"

namespace brindlepot::google {

namespace {

using nlohmann::json;

// Any kind without its own case, such as binary or discarded, is reported as "binary".
std::string_view kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        case json::value_t::null:
            return "null";
        default:
            return "binary";
    }
}

[[noreturn]] void answer_error(std::string_view call, std::string_view detail) {
    throw GoogleError(ErrorKind::Transport,
                      fmt::format("bigquery {}: unexpected answer: {}", call, detail));
}

}  // namespace

Answer::Answer(json doc, std::string_view call) : doc_(std::move(doc)), call_(call) {
    if (!doc_.is_object()) {
        answer_error(call_, fmt::format("the answer is {}, expected an object", kind_of(doc_)));
    }
}

// The root value has an empty path, so its errors name "the answer": with path "schema" and
// problem "is null" the text ends "schema is null".
void AnswerValue::fail(std::string_view problem) const {
    answer_error(call_, fmt::format("{} {}", path_.empty() ? "the answer" : path_, problem));
}

void AnswerValue::expect_object() const {
    if (!value_->is_object()) fail(fmt::format("is {}, expected an object", kind_of(*value_)));
}

// Builds child paths: "schema" with key "fields" gives "schema.fields", and a root value gives
// just "fields".
std::string AnswerValue::path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void AnswerValue::wrong_type(const json& found, std::string_view key,
                             std::string_view wanted) const {
    answer_error(call_, fmt::format("{} is {}, expected {}", path_of(key), kind_of(found), wanted));
}

// Throws before the lookup when this value is not an object. A member holding JSON null comes back
// as nullopt, exactly like a missing one.
std::optional<AnswerValue> AnswerValue::member(std::string_view key) const {
    expect_object();
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return AnswerValue(*it, call_, path_of(key));
}

std::optional<AnswerValue> AnswerValue::object(std::string_view key) const {
    auto m = member(key);
    if (m && !m->raw().is_object()) wrong_type(m->raw(), key, "an object");
    return m;
}

// Elements get indexed paths such as "schema.fields[0]". Null elements are kept as values, unlike
// null members.
std::optional<std::vector<AnswerValue>> AnswerValue::array(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::nullopt;
    if (!m->raw().is_array()) wrong_type(m->raw(), key, "an array");
    std::vector<AnswerValue> out;
    out.reserve(m->raw().size());
    for (size_t i = 0; i < m->raw().size(); ++i) {
        out.emplace_back(m->raw()[i], call_, fmt::format("{}[{}]", m->path_, i));
    }
    return out;
}

std::optional<std::string> AnswerValue::text(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::nullopt;
    if (!m->raw().is_string()) wrong_type(m->raw(), key, "a string");
    return m->raw().get<std::string>();
}

std::optional<bool> AnswerValue::flag(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::nullopt;
    if (!m->raw().is_boolean()) wrong_type(m->raw(), key, "a boolean");
    return m->raw().get<bool>();
}

// nlohmann stores non-negative integers as unsigned, so a negative number falls through to
// wrong_type.
std::optional<uint64_t> AnswerValue::count(std::string_view key) const {
    auto m = member(key);
    if (!m) return std::nullopt;
    const json& v = m->raw();
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_string()) {
        const std::string& digits = v.get_ref<const std::string&>();
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole string must be digits: "42" gives 42, while "", "4x", "-1" and a value above
        // UINT64_MAX (out of range) all fail.
        if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) return n;
        m->fail("is a string that is not an unsigned integer");
    }
    // Floats, booleans and other kinds end here; fail above never returns, so a bad string never
    // reaches this line.
    wrong_type(v, key, "an unsigned integer");
}

void AnswerValue::absent(std::string_view key, std::string_view wanted) const {
    answer_error(call_, fmt::format("{} is absent, expected {}", path_of(key), wanted));
}

// A wrong type already throws inside object(), and absent() never returns, so the dereference runs
// only when a value is present.
AnswerValue AnswerValue::required_object(std::string_view key) const {
    auto o = object(key);
    if (!o) absent(key, "an object");
    return std::move(*o);
}

std::string AnswerValue::required_text(std::string_view key) const {
    auto t = text(key);
    if (!t) absent(key, "a string");
    return std::move(*t);
}

}  // namespace brindlepot::google
