// JSON pages of the HTTP-API sources, walked with simdjson's on-demand parser.
//
// That parser picks its processor kernels when it is compiled, and it is built here for the AVX2
// generation of x86-64. Only the code between the target pragmas below is: the rest of the system
// (and the rest of this file) stays baseline x86-64, and the walk is reached only through a
// JsonPageReader, whose constructor checks the processor first. Every other header is included
// before the pragmas, so the inline functions and templates this file instantiates from them stay
// baseline code too: the linker keeps one copy of each for the whole extension, and an AVX2 copy
// would run unchecked wherever else they are called. tests/python/module/test_isa.py checks the
// built extension for this.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/error.hpp"
#include "engine/source/api/json_fault_spot.hpp"
#include "engine/source/api/json_members.hpp"
#include "engine/source/api/record_decoder.hpp"
#include "platform/text/json.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,pclmul,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,pclmul,popcnt")
#endif
// simdjson forces its functions inline, and some of them are called from standard templates that
// were defined (baseline) above, which cannot take AVX2 code inline: plain inline lets the
// compiler call those few. The walk is flattened instead, which inlines simdjson's iterators into
// it as forced inlining did.
#define simdjson_inline inline
#define SIMDJSON_BUILTIN_IMPLEMENTATION haswell
#include <simdjson.h>

namespace brindlepot::source::api {

namespace avx2 {

namespace od = simdjson::ondemand;

// A node of a path trie: the members below it, the columns whose path ends here, and for page
// paths the role of the value found here.
struct Node {
    std::string key;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> columns;
    int records = 0;  // 1: records here, 2: records here when an array
    int capture = -1;
    // On the way to the records (the records' node included): times met in the page being read.
    bool leads_to_records = false;
    std::uint32_t met = 0;
    // Member name met at each position of the last object walked here, and the child it named
    // (-1: none): records of one source mostly repeat their key order.
    std::vector<std::pair<std::string, int>> seen;
};

class Trie {
  public:
    static constexpr int kUnseen = -2;

    Trie() : nodes_(1) {}

    std::uint32_t add(const std::vector<std::string>& keys) {
        std::uint32_t at = 0;
        for (const auto& k : keys) {
            int found = -1;
            for (std::uint32_t c : nodes_[at].children)
                if (nodes_[c].key == k) found = static_cast<int>(c);
            if (found < 0) {
                found = static_cast<int>(nodes_.size());
                nodes_.push_back(Node{k, {}, {}, 0, -1, false, 0, {}});
                nodes_[at].children.push_back(static_cast<std::uint32_t>(found));
            }
            at = static_cast<std::uint32_t>(found);
        }
        return at;
    }

    Node& node(std::uint32_t i) { return nodes_[i]; }
    Node* root() { return &nodes_[0]; }

    // The child of `n` named `key` (the member at `position` of the object being walked).
    Node* child(Node* n, std::size_t position, std::string_view key) {
        if (n->children.empty()) return nullptr;
        if (position < n->seen.size() && n->seen[position].second != kUnseen &&
            n->seen[position].first == key) {
            const int c = n->seen[position].second;
            return c < 0 ? nullptr : &nodes_[static_cast<std::size_t>(c)];
        }
        return search(n, position, key);
    }

  private:
    // A name the position cache did not hold: seldom met, so kept out of the flattened walk.
    [[gnu::noinline]] Node* search(Node* n, std::size_t position, std::string_view key) {
        int found = -1;
        for (std::uint32_t c : n->children) {
            if (nodes_[c].key == key) {
                found = static_cast<int>(c);
                break;
            }
        }
        if (position < 64) {
            if (n->seen.size() <= position) n->seen.resize(position + 1, {std::string(), kUnseen});
            n->seen[position].first.assign(key);
            n->seen[position].second = found;
        }
        return found < 0 ? nullptr : &nodes_[static_cast<std::size_t>(found)];
    }

    std::vector<Node> nodes_;
};

// `at`: where in the page, when the caller knows.
[[noreturn]] void syntax(simdjson::error_code e, const char* at = nullptr) {
    throw JsonSyntaxError(simdjson::error_message(e), at);
}

template <class T>
T get(simdjson::simdjson_result<T>&& r) {
    T v;
    if (auto e = std::move(r).get(v)) syntax(e);
    return v;
}

void write_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// The closing quote of a JSON string whose content starts at `p`, or null when a backslash
// comes first. Eight bytes at a time: stage 1 found the closing quote, and the page has the
// parser's padding behind it, so no read leaves the buffer.
const char* plain_string_end(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (true) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t q = w ^ (kOnes * '"');
        const std::uint64_t b = w ^ (kOnes * '\\');
        // The lowest flagged byte is the first quote or backslash (only bytes above a true match
        // can be flagged falsely).
        const std::uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (hit != 0) {
            p += __builtin_ctzll(hit) / 8;
            return *p == '"' ? p : nullptr;
        }
        p += 8;
    }
}

// A member name: its bytes in the page when it holds no escape, else unescaped.
std::string_view key_of(od::field& field) {
    const char* begin = field.key().raw();
    if (const char* quote = plain_string_end(begin)) {
        return std::string_view(begin, static_cast<std::size_t>(quote - begin));
    }
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) syntax(e, begin - 1);
    return key;
}

// A string value's content: its bytes in the page when it holds no escape, else unescaped (which
// also checks the escapes). The page was checked for UTF-8 and raw control characters as a whole.
std::string_view string_of(od::value& v) {
    const char* begin = v.raw_json_token().data() + 1;
    if (const char* quote = plain_string_end(begin)) {
        return std::string_view(begin, static_cast<std::size_t>(quote - begin));
    }
    std::string_view s;
    if (auto e = v.get_string().get(s)) syntax(e, begin - 1);
    return s;
}

// Checks a number token against the JSON grammar. It is not converted: a number beyond the double
// range is valid JSON, which a text column keeps and a number column reads as NULL.
void check_number(std::string_view t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto digits = [&] {
        const std::size_t start = i;
        while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && t[i] == '-') ++i;
    if (i < n && t[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        syntax(simdjson::NUMBER_ERROR, t.data());
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (digits() == 0) syntax(simdjson::NUMBER_ERROR, t.data());
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) syntax(simdjson::NUMBER_ERROR, t.data());
    }
    if (i != n) syntax(simdjson::NUMBER_ERROR, t.data());
}

// What a value is, as a message names it.
std::string_view kind_name(od::json_type type) {
    switch (type) {
        case od::json_type::object:
            return "an object";
        case od::json_type::array:
            return "an array";
        case od::json_type::string:
            return "a string";
        case od::json_type::number:
            return "a number";
        case od::json_type::boolean:
            return "a boolean";
        case od::json_type::null:
            break;
    }
    return "null";
}

std::string_view trim_token(std::string_view t) {
    while (!t.empty() &&
           (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
        t.remove_suffix(1);
    return t;
}

// Pads the page for the parser, and gives the parser room for it. The pages of one read tend to
// grow by a few bytes each (longer ids, say); sized to the byte, the parser would make and fault
// in fresh buffers for nearly every page, so it gets a quarter more.
simdjson::padded_string_view prepare(od::parser& parser, std::string& body) {
    const std::size_t size = body.size();
    if (body.capacity() < size + simdjson::SIMDJSON_PADDING)
        body.reserve(size + simdjson::SIMDJSON_PADDING);
    if (parser.capacity() < size) {
        const std::size_t roomy = std::max(size, std::min(size + size / 4, parser.max_capacity()));
        // The walk bounds the depth itself; the parser's own bound (checked in debug builds) must
        // lie beyond it, counting the document's level.
        if (auto e = parser.allocate(roomy, text::kMaxJsonDepth + 2)) syntax(e);
    }
    return simdjson::padded_string_view(body.data(), size, body.capacity());
}

}  // namespace avx2

using namespace avx2;

struct JsonPageReader::Impl {
    Impl(PageLayout page_layout, const ApiBatcher& batcher);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::vector<PageCapture> read(
        std::string& body, ApiBatcher& batcher, std::vector<arrow::RecordBatch>& out,
        const std::function<void(std::vector<arrow::RecordBatch>&)>* early);
    std::optional<std::vector<PageCapture>> quick_pass(std::string& body);

    // A column's value in the record being walked; composite texts live in `scratch`.
    struct Slot {
        ApiValue::Kind kind = ApiValue::Kind::Null;
        bool in_scratch = false;
        const char* data = nullptr;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    PageLayout layout;
    od::parser parser;
    Trie columns;  // record paths
    Trie page;     // records and capture paths
    std::vector<Slot> slots;
    std::vector<ApiValue> values;
    std::string scratch;
    std::vector<PageCapture> captures;
    std::vector<std::uint32_t> records_path;  // page nodes leading to the records
    ApiBatcher* batcher = nullptr;
    std::vector<arrow::RecordBatch>* out = nullptr;
    const std::function<void(std::vector<arrow::RecordBatch>&)>* early = nullptr;
    // The page just read lacks the records path: what it holds instead (see records_missing).
    std::optional<std::string> missing;
    UnmatchedRecords unmatched;
    const char* record_at = nullptr;     // where the record being walked starts
    const char* unmatched_at = nullptr;  // where the page's first unmatched record starts
    bool in_record = false;
    std::size_t depth = 0;    // arrays and objects open around the value being walked
    bool check_only = false;  // the look-ahead pass: records are checked, not fed
    // Whether the page may hold escapes. Without a backslash anywhere, no name or string can be
    // wrong that the parser's first stage passed, so a name or string nobody reads is not looked
    // at: most of the look-ahead pass's time went there.
    bool escapes = true;
    bool look_ahead = false;  // the captures lie outside the records, so that pass finds them

    static std::vector<std::string> split_page_path(const std::string& path) {
        if (path.empty()) return {};  // the page itself
        return split_dotted_path(path);
    }

    void set(Node* col, ApiValue::Kind kind, std::string_view text) {
        for (std::uint32_t c : col->columns)
            slots[c] = Slot{kind, false, text.data(), 0, text.size()};
    }
    void set_scratch(Node* col, std::size_t offset) {
        for (std::uint32_t c : col->columns) {
            slots[c] = Slot{ApiValue::Kind::Text, true, nullptr, offset, scratch.size() - offset};
        }
    }
    void capture(Node* p, PageCapture::Kind kind, std::string_view text = {}) {
        if (p && p->capture >= 0) {
            auto& c = captures[static_cast<std::size_t>(p->capture)];
            c.kind = kind;
            c.text.assign(text);
        }
    }

    // A member on the way to the records met twice in one object: its first value may have fed
    // records already, which a later value cannot take back, so the page is refused.
    [[noreturn]] static void repeated(const Node& n) {
        throw JsonSyntaxError("member '" + n.key + "' on the records path appears more than once");
    }

    void begin_page() {
        captures.assign(layout.captures.size(), PageCapture{});
        unmatched = UnmatchedRecords{};
        in_record = false;
        depth = 0;
        for (std::uint32_t i : records_path) page.node(i).met = 0;
    }

    // One array or object open; the walk recurses per level, so the depth is bounded.
    struct Level {
        explicit Level(Impl& r) : r(r) {
            if (++r.depth > text::kMaxJsonDepth) {
                --r.depth;
                throw JsonSyntaxError(std::string(text::kJsonTooDeep));
            }
        }
        ~Level() { --r.depth; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        Impl& r;
    };

    // Walks one value. `col`: the record path node it stands at (or null); `pg`: the page path node
    // (or null); `write`: an enclosing column wants the compact text of this value. Flattened:
    // left to the inliner, simdjson's field iterator stays a call per member and the walk runs
    // about 40% slower.
    [[gnu::flatten]] void walk(od::value& v, Node* col, Node* pg, bool write) {
        if (pg && pg->records && !in_record) {
            records(v, pg);
            return;
        }
        const od::json_type type = get(v.type());
        switch (type) {
            case od::json_type::object: {
                const Level level(*this);
                const bool leaf = col && !col->columns.empty();
                const bool w = write || leaf;
                const std::size_t start = scratch.size();
                if (w) scratch.push_back('{');
                od::object obj = get(v.get_object());
                std::size_t position = 0;
                for (auto field_result : obj) {
                    // Taken in place: copying the field out of its result costs a store-forwarding
                    // stall per member.
                    if (auto e = field_result.error()) syntax(e);
                    auto&& field = std::move(field_result).value_unsafe();
                    const std::string_view key =
                        w || col || pg || escapes ? key_of(field) : std::string_view();
                    if (w) {
                        if (position != 0) scratch.push_back(',');
                        write_json_string(scratch, key);
                        scratch.push_back(':');
                    }
                    Node* cc = col ? columns.child(col, position, key) : nullptr;
                    Node* pc = pg ? page.child(pg, position, key) : nullptr;
                    if (pc && pc->leads_to_records && ++pc->met > 1) repeated(*pc);
                    ++position;
                    walk(field.value(), cc, pc, w);
                }
                if (w) scratch.push_back('}');
                if (leaf) set_scratch(col, start);
                capture(pg, PageCapture::Kind::Object);
                return;
            }
            case od::json_type::array: {
                const Level level(*this);
                const bool leaf = col && !col->columns.empty();
                const bool w = write || leaf;
                const std::size_t start = scratch.size();
                if (w) scratch.push_back('[');
                od::array arr = get(v.get_array());
                bool first = true;
                for (auto element : arr) {
                    if (auto err = element.error()) syntax(err);
                    auto&& e = std::move(element).value_unsafe();
                    if (w && !first) scratch.push_back(',');
                    first = false;
                    walk(e, nullptr, nullptr, w);
                }
                if (w) scratch.push_back(']');
                if (leaf) set_scratch(col, start);
                capture(pg, PageCapture::Kind::Array);
                return;
            }
            case od::json_type::string: {
                const bool leaf = col && !col->columns.empty();
                const bool wanted = write || leaf || (pg && pg->capture >= 0);
                if (!wanted) {
                    if (escapes) (void)string_of(v);  // validates its escapes, if any
                    return;
                }
                const std::string_view s = string_of(v);
                if (write) write_json_string(scratch, s);
                if (leaf) set(col, ApiValue::Kind::Text, s);
                capture(pg, PageCapture::Kind::String, s);
                return;
            }
            case od::json_type::number: {
                const std::string_view token = trim_token(v.raw_json_token());
                check_number(token);
                if (write) scratch.append(token);
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Number, token);
                capture(pg, PageCapture::Kind::Number, token);
                return;
            }
            case od::json_type::boolean: {
                const bool b = get(v.get_bool());
                const std::string_view text = b ? "true" : "false";
                if (write) scratch.append(text);
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Text, text);
                capture(pg, PageCapture::Kind::Bool, text);
                return;
            }
            case od::json_type::null: {
                if (!get(v.is_null())) syntax(simdjson::N_ATOM_ERROR);
                if (write) scratch.append("null");
                if (col && !col->columns.empty()) set(col, ApiValue::Kind::Null, "null");
                capture(pg, PageCapture::Kind::Null);
                return;
            }
        }
    }

    void begin_record() {
        for (auto& s : slots) s = Slot{};
        scratch.clear();
        in_record = true;
    }

    // Once per record, and large: kept out of the flattened walk.
    [[gnu::noinline]] void end_record(std::uint64_t position) {
        in_record = false;
        bool held = false;  // a column's path is in the record
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const Slot& s = slots[i];
            held |= s.in_scratch || s.data != nullptr;
            values[i].kind = s.kind;
            values[i].text =
                std::string_view(s.in_scratch ? scratch.data() + s.offset : s.data, s.size);
        }
        if (!held && ++unmatched.count == 1) {
            unmatched.first = position;
            unmatched_at = record_at;
        }
        if (auto batch = batcher->append_values(values)) {
            out->push_back(std::move(*batch));
            if (early) (*early)(*out);
        }
    }

    // A record that is no object, once the value itself has been checked: a value that does not
    // parse is that fault first.
    [[gnu::noinline, noreturn]] void not_a_record(od::value& v, od::json_type type,
                                                  std::uint64_t position) {
        const char* at = v.raw_json_token().data();
        in_record = true;
        walk(v, nullptr, nullptr, false);
        throw NotARecord(position, kind_name(type), at);
    }

    // `position`: the record's place among the page's records (1: the first).
    void record(od::value& v, Node* pg, std::uint64_t position) {
        const od::json_type type = get(v.type());
        if (type != od::json_type::object) not_a_record(v, type, position);
        if (check_only) {
            // The same walk without the columns: it meets every fault the full walk meets.
            in_record = true;
            walk(v, nullptr, pg, false);
            in_record = false;
            return;
        }
        begin_record();
        record_at = v.raw_json_token().data();
        walk(v, columns.root(), pg, false);
        end_record(position);
    }

    // The value at the records path.
    void records(od::value& v, Node* pg) {
        const od::json_type type = get(v.type());
        if (type == od::json_type::array) {
            const Level level(*this);
            od::array arr = get(v.get_array());
            std::uint64_t position = 0;
            for (auto element : arr) {
                if (auto e = element.error()) syntax(e);
                auto&& v_element = std::move(element).value_unsafe();
                record(v_element, nullptr, ++position);
            }
            return;
        }
        if (pg->records == 2 || type == od::json_type::null) {
            in_record = true;  // walk it only to validate (and for captures below it)
            walk(v, nullptr, pg, false);
            in_record = false;
            return;
        }
        record(v, pg, 1);
    }

    // What a page whose records path leads nowhere holds at its top level instead. A second pass
    // over the page, which only such a page (mostly a short error answer) costs.
    [[gnu::noinline]] void note_missing(std::string& body) {
        od::document doc = get(parser.iterate(prepare(parser, body)));
        const od::json_type type = get(doc.type());
        if (type != od::json_type::object) {
            missing = fmt::format("it is {}", kind_name(type));
            return;
        }
        missing = members_of(doc);
    }

    // What the page's first unmatched record holds: that record parsed alone, after the page.
    [[gnu::noinline]] void note_unmatched(std::string_view body) {
        const auto at = static_cast<std::size_t>(unmatched_at - body.data());
        std::string record(body.substr(at, object_end(body, at) - at));
        od::document doc = get(parser.iterate(prepare(parser, record)));
        unmatched.members = members_of(doc);
    }

    std::string members_of(od::document& doc) {
        od::object obj = get(doc.get_object());
        std::vector<std::string_view> names;
        std::size_t count = 0;
        for (auto field_result : obj) {
            if (auto e = field_result.error()) syntax(e);
            auto&& field = std::move(field_result).value_unsafe();
            if (names.size() < kListedMembers) names.push_back(key_of(field));
            ++count;
        }
        return members_text(names, count);
    }

    // Finds the captures outside the records, checking the whole page as the full walk does but
    // feeding no record. False when the page does not get through: the full walk then reports
    // the fault as it meets it.
    bool check_pass(od::document& doc, Node* root, std::string_view body) {
        check_only = true;
        escapes = body.find('\\') != std::string_view::npos;
        try {
            od::value v = get(doc.get_value());
            walk(v, nullptr, root, false);
            const char* rest = nullptr;
            if (doc.current_location().get(rest) == simdjson::SUCCESS)
                syntax(simdjson::TRAILING_CONTENT);
        } catch (const JsonSyntaxError&) {
            check_only = false;
            escapes = true;
            return false;
        }
        check_only = false;
        escapes = true;
        return true;
    }

    // A page that is a single scalar. Answers what it is when it stands where a record should:
    // the caller refuses it once the page is known to parse.
    std::optional<od::json_type> scalar_page(od::document& doc, Node* root) {
        const od::json_type type = get(doc.type());
        std::string_view text;
        PageCapture::Kind kind = PageCapture::Kind::Null;
        switch (type) {
            case od::json_type::string:
                text = get(doc.get_string());
                kind = PageCapture::Kind::String;
                break;
            case od::json_type::number:
                // Taken whole, so that what follows it is trailing content.
                text = trim_token(get(doc.raw_json()));
                check_number(text);
                kind = PageCapture::Kind::Number;
                break;
            case od::json_type::boolean:
                text = get(doc.get_bool()) ? "true" : "false";
                kind = PageCapture::Kind::Bool;
                break;
            default:
                if (!get(doc.is_null())) syntax(simdjson::N_ATOM_ERROR);
                break;
        }
        capture(root, kind, text);
        if (root->records == 1 && kind != PageCapture::Kind::Null) return type;
        return std::nullopt;
    }
};

JsonPageReader::Impl::Impl(PageLayout page_layout, const ApiBatcher& batcher)
    : layout(std::move(page_layout)) {
    Impl& r = *this;
    const auto& keys = batcher.path_keys();
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        r.columns.node(r.columns.add(keys[i])).columns.push_back(i);
    }
    r.slots.resize(keys.size());
    r.values.resize(keys.size());
    const auto records = Impl::split_page_path(r.layout.records_path.value_or(""));
    r.page.node(r.page.add(records)).records = r.layout.records_array_only ? 2 : 1;
    for (std::size_t n = 1; n <= records.size(); ++n) {
        const std::vector<std::string> to(records.begin(), records.begin() + n);
        r.records_path.push_back(r.page.add(to));
        r.page.node(r.records_path.back()).leads_to_records = true;
    }
    for (std::size_t i = 0; i < r.layout.captures.size(); ++i) {
        r.page.node(r.page.add(Impl::split_page_path(r.layout.captures[i]))).capture =
            static_cast<int>(i);
    }
    const Node& at = r.page.node(r.page.add(records));
    r.look_ahead = !records.empty() && at.children.empty() && at.capture < 0;
}

JsonPageReader::Impl::~Impl() = default;

std::vector<PageCapture> JsonPageReader::Impl::read(
    std::string& body, ApiBatcher& batcher, std::vector<arrow::RecordBatch>& out,
    const std::function<void(std::vector<arrow::RecordBatch>&)>* early) {
    Impl& r = *this;
    r.begin_page();
    r.batcher = &batcher;
    r.out = &out;
    r.early = early;
    od::document doc = get(r.parser.iterate(prepare(r.parser, body)));
    try {
        Node* root = r.page.root();
        bool scalar = false;
        if (auto e = doc.is_scalar().get(scalar)) syntax(e);
        std::optional<od::json_type> not_a_record;
        if (scalar) {
            not_a_record = r.scalar_page(doc, root);
        } else {
            od::value v = get(doc.get_value());
            r.walk(v, nullptr, root, false);
        }
        const char* rest = nullptr;
        if (doc.current_location().get(rest) == simdjson::SUCCESS)
            syntax(simdjson::TRAILING_CONTENT, rest);
        if (not_a_record) throw NotARecord(1, kind_name(*not_a_record), body.data());
    } catch (JsonSyntaxError& e) {
        // Else the parser's own position: the token it stopped at.
        const char* here = nullptr;
        if (!e.at && doc.current_location().get(here) == simdjson::SUCCESS) e.at = here;
        throw;
    }
    r.missing.reset();
    if (!r.records_path.empty() && r.page.node(r.records_path.back()).met == 0) {
        r.note_missing(body);
    }
    if (r.unmatched.count != 0) r.note_unmatched(body);
    return r.captures;
}

std::optional<std::vector<PageCapture>> JsonPageReader::Impl::quick_pass(std::string& body) {
    Impl& r = *this;
    if (!r.look_ahead) return std::nullopt;
    r.begin_page();
    od::document doc;
    try {
        if (r.parser.iterate(prepare(r.parser, body)).get(doc) != simdjson::SUCCESS)
            return std::nullopt;
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    }
    bool scalar = false;
    if (doc.is_scalar().get(scalar) != simdjson::SUCCESS || scalar) return std::nullopt;
    if (!r.check_pass(doc, r.page.root(), body)) return std::nullopt;
    return r.captures;
}

}  // namespace brindlepot::source::api

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace brindlepot::source::api {

namespace {

// The AVX2 generation of x86-64, with the operating system saving its registers.
bool avx2_generation() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("lzcnt");
}

}  // namespace

JsonPageReader::JsonPageReader(PageLayout layout, const ApiBatcher& batcher) {
    // The walk is built for the AVX2 generation (simdjson's on-demand parser picks its kernels at
    // compile time): refuse plainly rather than fault on an older processor. Nothing of it runs
    // before this check.
    if (!avx2_generation()) {
        throw EtlError::other(
            "reading JSON pages needs a processor with AVX2, BMI1, BMI2, LZCNT and PCLMUL");
    }
    impl_ = std::make_unique<Impl>(std::move(layout), batcher);
}

JsonPageReader::~JsonPageReader() = default;
JsonPageReader::JsonPageReader(JsonPageReader&&) noexcept = default;

std::vector<PageCapture> JsonPageReader::read(
    std::string& body, ApiBatcher& batcher, std::vector<arrow::RecordBatch>& out,
    const std::function<void(std::vector<arrow::RecordBatch>&)>* early) {
    try {
        return impl_->read(body, batcher, out, early);
    } catch (JsonSyntaxError& e) {
        const char* begin = body.data();
        const bool inside = e.at && e.at >= begin && e.at <= begin + body.size();
        FaultSpot spot = find_fault(
            body, inside ? static_cast<std::size_t>(e.at - begin) : std::string_view::npos);
        e.at = nullptr;
        e.offset = spot.offset;
        e.path = std::move(spot.path);
        throw;
    }
}

std::optional<std::vector<PageCapture>> JsonPageReader::look_ahead(std::string& body) {
    return impl_->quick_pass(body);
}

const std::optional<std::string>& JsonPageReader::records_missing() const { return impl_->missing; }

const UnmatchedRecords& JsonPageReader::unmatched() const { return impl_->unmatched; }

}  // namespace brindlepot::source::api
