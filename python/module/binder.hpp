// Argument binding and value conversion shared by `sync` and every descriptor constructor.
//
// Every function returning bool returns false with a Python exception set.
#pragma once

#include "python/module/py.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bpy {

// A Python-visible parameter list: the first `positional` names may be given by position (or
// by keyword), the rest by keyword only; the first `required` names must be given.
struct Signature {
    const char* display;  // how messages name the callable, e.g. "sync()"
    std::vector<const char*> names;
    size_t positional;
    size_t required;
};

// Names of the expected kinds in the type-mismatch message.
inline constexpr const char* kTextKind = "str";
inline constexpr const char* kFlagKind = "bool";
inline constexpr const char* kMapKind = "dict";
inline constexpr const char* kSequenceKind = "Sequence";

// Sets TypeError "'<type of obj>' object cannot be converted to '<kind>'".
bool raise_mismatch(PyObject* obj, const char* kind);
std::string mismatch_text(PyObject* obj, const char* kind);

// Replaces a pending TypeError or OverflowError by one of the same class with the text
// "argument '<name>': <message>", keeping its cause; any other pending error is left as it is.
// Always returns false.
bool prefix_argument_error(const char* name);

// Raw conversions (no parameter prefix). Used directly where the binding layer's error must
// name no parameter.
bool convert_text(PyObject* obj, std::string& out);
// An integer (anything with __index__) from 0 to `max`; outside it, OverflowError
// "<value> is out of range (0 to <max>)". convert_count: to the 64-bit maximum.
bool convert_count(PyObject* obj, uint64_t& out);
bool convert_bounded(PyObject* obj, uint64_t max, uint64_t& out);
bool convert_fraction(PyObject* obj, double& out);
bool convert_flag(PyObject* obj, bool& out);
bool convert_text_list(PyObject* obj, std::vector<std::string>& out);  // obj not None
bool convert_text_map(PyObject* obj, std::vector<std::pair<std::string, std::string>>& out);

// Bound arguments of one call: borrowed references, null where a parameter was not given.
class BoundArgs {
  public:
    // Binds positional and keyword arguments by the rules of the signature.
    bool bind(const Signature& sig, PyObject* args, PyObject* kwargs);

    const char* name(size_t i) const { return sig_->names[i]; }
    PyObject* raw(size_t i) const { return slots_[i]; }
    // The given object, or null when omitted or None.
    PyObject* object(size_t i) const { return is_none(i) ? nullptr : slots_[i]; }
    bool is_none(size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }

    // Each conversion takes `dflt` when the parameter was not given; None is refused by the
    // non-optional kinds like any other wrong type.
    bool text(size_t i, std::string& out, const char* dflt = nullptr);
    bool opt_text(size_t i, std::optional<std::string>& out);
    bool count(size_t i, uint64_t& out, uint64_t dflt,
               uint64_t max = std::numeric_limits<uint64_t>::max());
    bool opt_count(size_t i, std::optional<uint64_t>& out);
    bool u32(size_t i, uint32_t& out, uint32_t dflt);
    bool opt_u16(size_t i, std::optional<uint16_t>& out);
    bool fraction(size_t i, double& out, double dflt);
    bool flag(size_t i, bool& out, bool dflt);
    bool text_list(size_t i, std::vector<std::string>& out);
    bool text_map(size_t i, std::vector<std::pair<std::string, std::string>>& out);

    bool fail(size_t i) const { return prefix_argument_error(name(i)); }

  private:
    const Signature* sig_ = nullptr;
    std::vector<PyObject*> slots_;
};

}  // namespace bpy
