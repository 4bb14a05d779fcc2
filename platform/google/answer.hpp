// Checked reads of a REST answer. The service documents the type of every member it sends; an
// answer that breaks that (an array where an object belongs, a number for a name) fails the read
// with a Transport GoogleError "bigquery {call}: unexpected answer: {member} is {found}, expected
// {wanted}", the kind of an answer that is not JSON at all, so callers that retry unreadable
// answers retry these too and none of them is taken for a success. Absent and null members are
// one and the same: the JSON form of the service's messages may write a default either way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlepot::google {

// One value inside an answer, with the call that gave it and where it sits ("schema.fields[0]");
// it does not own the value. The member reads below fail unless this value is an object.
class AnswerValue {
  public:
    AnswerValue(const nlohmann::json& value, std::string_view call, std::string path)
        : value_(&value), call_(call), path_(std::move(path)) {}

    const nlohmann::json& raw() const { return *value_; }

    // The member whatever its type; nullopt when absent or null.
    std::optional<AnswerValue> member(std::string_view key) const;
    std::optional<AnswerValue> object(std::string_view key) const;
    // The elements of an array member, each of any type.
    std::optional<std::vector<AnswerValue>> array(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> flag(std::string_view key) const;
    // An unsigned integer, as a number or as decimal digits (how the service writes 64-bit ones).
    std::optional<uint64_t> count(std::string_view key) const;

    // Members the reader cannot do without: they fail when absent or null.
    AnswerValue required_object(std::string_view key) const;
    std::string required_text(std::string_view key) const;

    // Fails with "{this value} {problem}".
    [[noreturn]] void fail(std::string_view problem) const;

  private:
    void expect_object() const;
    std::string path_of(std::string_view key) const;
    [[noreturn]] void absent(std::string_view key, std::string_view wanted) const;
    [[noreturn]] void wrong_type(const nlohmann::json& found, std::string_view key,
                                 std::string_view wanted) const;

    const nlohmann::json* value_;
    std::string_view call_;
    std::string path_;
};

// The answer of one REST call ("tables.get", "jobs.insert", ...): a JSON object.
class Answer {
  public:
    // Fails unless `doc` is an object. `call` must outlive the answer (a literal).
    Answer(nlohmann::json doc, std::string_view call);

    AnswerValue root() const { return AnswerValue(doc_, call_, {}); }
    // The document itself, for a caller that sends it back (tables.patch) or looks at it whole.
    const nlohmann::json& doc() const { return doc_; }
    nlohmann::json& doc() { return doc_; }

  private:
    nlohmann::json doc_;
    std::string_view call_;
};

}  // namespace brindlepot::google
