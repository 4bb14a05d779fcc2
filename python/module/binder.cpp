/*
 * Turns the positional and keyword arguments of a Python call into C++ values. BoundArgs::bind
 * first places each given object, borrowed, into one slot per signature name, raising the
 * interpreter's usual TypeErrors for surplus, unknown, repeated or missing arguments. The typed
 * accessors then read one slot each, taking the default when the slot is null, and hand the object
 * to a raw convert_ function. When a conversion fails, fail() rewrites a pending TypeError or
 * OverflowError so that its text names the parameter. The slots and the signature pointer are
 * valid only while the call's argument tuple, dict and Signature live.
 */
#include "python/module/binder.hpp"

#include <fmt/format.h>

#include <limits>

namespace bpy {

// Returns the text alone, without setting an exception; an int given where a str is expected reads
// "'int' object cannot be converted to 'str'".
std::string mismatch_text(PyObject* obj, const char* kind) {
    return fmt::format("'{}' object cannot be converted to '{}'", type_name_of(obj), kind);
}

// Always returns false, so a converter can fail in one statement; the TypeError is set only when
// the message string could be made.
bool raise_mismatch(PyObject* obj, const char* kind) {
    Ref msg(new_str(mismatch_text(obj, kind)));
    if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
    return false;
}

bool prefix_argument_error(const char* name) {
    // With nothing pending there is nothing to rename, and false still reports the failed
    // conversion.
    if (PyErr_Occurred() == nullptr) return false;
    // A wrong type and a number out of range both name the parameter, keeping their class.
    PyObject* cls = nullptr;
    // PyErr_ExceptionMatches also matches subclasses, but the replacement is built from the base
    // class in cls, so a subclass becomes a plain TypeError or OverflowError. A UnicodeEncodeError
    // from a lone surrogate is neither, so it passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError))
        cls = PyExc_TypeError;
    else if (PyErr_ExceptionMatches(PyExc_OverflowError))
        cls = PyExc_OverflowError;
    else
        return false;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // Fetch takes the pending error out of the interpreter, and Normalize turns a bare type and
    // message into an instance. That way str() below reads its message and PyException_GetCause
    // has an exception object to query.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The Refs own the three fetched references and release the original exception when the
    // function returns, on every path.
    Ref old_type(type), old_value(value), old_tb(tb);

    // Example: TypeError "'int' object cannot be converted to 'str'" for parameter host becomes
    // "argument 'host': 'int' object cannot be converted to 'str'".
    std::string text = fmt::format("argument '{}': {}", name,
                                   old_value ? str_of(old_value.get()).value_or("") : "");
    Ref msg(new_str(text));
    if (!msg) return false;
    Ref exc(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
    if (!exc) return false;
    // Only the explicit __cause__ is carried over; GetCause returns a new reference that SetCause
    // consumes, so no extra decref is needed.
    if (old_value) {
        PyObject* cause = PyException_GetCause(old_value.get());       // new reference or null
        if (cause != nullptr) PyException_SetCause(exc.get(), cause);  // steals
    }
    PyErr_SetObject(cls, exc.get());
    return false;
}

// --- raw conversions --------------------------------------------------------------------------

bool convert_text(PyObject* obj, std::string& out) {
    // Only str and its subclasses pass; bytes and None get the str mismatch.
    if (!PyUnicode_Check(obj)) return raise_mismatch(obj, kTextKind);
    // Strict UTF-8: a lone surrogate raises the interpreter's encoding error as it is.
    Ref bytes(PyUnicode_AsUTF8String(obj));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return false;
    // out is written only after every step has succeeded, so a failed conversion leaves it as it
    // was.
    out.assign(data, static_cast<size_t>(len));
    return true;
}

bool convert_count(PyObject* obj, uint64_t& out) {
    return convert_bounded(obj, std::numeric_limits<uint64_t>::max(), out);
}

bool convert_bounded(PyObject* obj, uint64_t max, uint64_t& out) {
    // PyNumber_Index accepts int and anything with __index__, and raises TypeError for float or
    // str, so 3.0 is refused rather than truncated.
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    // overflow becomes 1 above LLONG_MAX and -1 below LLONG_MIN, with v then -1 and no error set;
    // failure is signalled only by an error set alongside -1.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred() != nullptr) return false;
    std::string shown;  // the value, when it is short enough to show
    // Within long long range a value is accepted when 0 <= v <= max. With max 65535, the value
    // 70000 gives "70000 is out of range (0 to 65535)" and -5 gives "-5 is out of range (0 to
    // 65535)".
    if (overflow == 0) {
        if (v >= 0 && static_cast<unsigned long long>(v) <= max) {
            out = static_cast<uint64_t>(v);
            return true;
        }
        shown = std::to_string(v);
    } else if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        // An all-ones result is also the legitimate value 2**64-1, so only the pending error marks
        // a value past 64 bits; that error is cleared and replaced by the message below.
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
        } else if (u <= max) {
            out = static_cast<uint64_t>(u);
            return true;
        } else {
            shown = std::to_string(u);
        }
    }
    // shown stays empty past 64 bits in either direction, that is, when the unsigned read failed
    // or overflow was -1, because no fixed-width type holds the number.
    if (shown.empty()) shown = "a value beyond 64 bits";
    const std::string text = fmt::format("{} is out of range (0 to {})", shown, max);
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    return false;
}

bool convert_fraction(PyObject* obj, double& out) {
    // PyFloat_AsDouble takes a float or any object with __float__; since -1.0 is a real result
    // too, only a pending error marks failure.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred() != nullptr) return false;
    out = v;
    return true;
}

namespace {

// NumPy's boolean scalar, recognised by name so that NumPy need not be imported.
bool is_numpy_bool(PyObject* obj) {
    // The attribute is read from the type, so an instance attribute named __module__ cannot make
    // an object pass as a NumPy scalar.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref module(PyObject_GetAttrString(type, "__module__"));
    // A missing __module__ only means "not NumPy"; the error is cleared so that the caller raises
    // its own mismatch.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return false;
    std::string name = type_name(type);
    return name == "bool_" || name == "bool";
}

}  // namespace

bool convert_flag(PyObject* obj, bool& out) {
    // Only the two singletons pass directly, so 1, 0 and None are refused rather than read for
    // their truth.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (!is_numpy_bool(obj)) return raise_mismatch(obj, kFlagKind);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    // __bool__ is looked up on the type and called with obj as its one argument, so an attribute
    // on the instance plays no part.
    Ref method(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
        PyErr_Clear();
        std::string text = fmt::format(
            "object of type '{}' does not define a '__bool__' conversion", type_name(type));
        Ref msg(new_str(text));
        if (msg) PyErr_SetObject(PyExc_TypeError, msg.get());
        return false;
    }
    Ref result(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!result) return false;
    // The truth of the returned value is taken, so a result that is not itself a bool still yields
    // a flag; a failing truth test gives -1 with the error set.
    int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool convert_text_list(PyObject* obj, std::vector<std::string>& out) {
    // A str is a sequence of one-character str, so without this check "ab" would pass as ['a',
    // 'b'].
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted where a list of str is expected");
        return false;
    }
    // Dicts and objects without the sequence protocol, such as sets and generators, get the
    // Sequence mismatch.
    if (PyDict_Check(obj) || !PySequence_Check(obj)) return raise_mismatch(obj, kSequenceKind);
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    // Items are collected in a local vector, so out keeps its old contents when any item fails.
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item(PySequence_GetItem(obj, i));
        if (!item) return false;
        std::string s;
        // A non-str item raises the str mismatch, which does not give the item's index.
        if (!convert_text(item.get(), s)) return false;
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return true;
}

bool convert_text_map(PyObject* obj, std::vector<std::pair<std::string, std::string>>& out) {
    if (!PyDict_Check(obj)) return raise_mismatch(obj, kMapKind);
    std::vector<std::pair<std::string, std::string>> pairs;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed keys and values in insertion order, and the pairs keep that
    // order; the first non-str key or value stops the loop with the str mismatch.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k, v;
        if (!convert_text(key, k) || !convert_text(value, v)) return false;
        pairs.emplace_back(std::move(k), std::move(v));
    }
    out = std::move(pairs);
    return true;
}

// --- binding ----------------------------------------------------------------------------------

namespace {

bool raise_text(PyObject* exc_type, const std::string& text) {
    Ref msg(new_str(text));
    if (msg) PyErr_SetObject(exc_type, msg.get());
    return false;
}

}  // namespace

bool BoundArgs::bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
    sig_ = &sig;
    // There is one slot per name, all null at first; null marks an omitted parameter, which the
    // accessors tell apart from a given None.
    slots_.assign(sig.names.size(), nullptr);

    // A null args tuple counts as no positional arguments; PyTuple_Size returns -1 with an error
    // set for a non-tuple.
    Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    // Example: Postgres, with positional 1, called with three positionals raises
    // "Postgres.__new__() takes 1 positional arguments but 3 were given".
    if (static_cast<size_t>(given) > sig.positional) {
        return raise_text(
            PyExc_TypeError,
            fmt::format("{} takes {} positional arguments but {} {} given", sig.display,
                        sig.positional, given, given == 1 ? "was" : "were"));
    }
    for (Py_ssize_t i = 0; i < given; ++i)
        slots_[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Each keyword is found by a linear scan over all names, so it may also fill a slot that
        // accepts positions; a slot already filled by position raises the multiple-values error.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.display);
                return false;
            }
            size_t found = sig.names.size();
            for (size_t j = 0; j < sig.names.size(); ++j) {
                if (PyUnicode_CompareWithASCIIString(key, sig.names[j]) == 0) {
                    found = j;
                    break;
                }
            }
            if (found == sig.names.size()) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                             sig.display, key);
                return false;
            }
            if (slots_[found] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             sig.display, sig.names[found]);
                return false;
            }
            slots_[found] = value;
        }
    }

    // Only the first `required` names are checked, so required parameters must come first in
    // names.
    std::vector<const char*> missing;
    for (size_t j = 0; j < sig.required; ++j)
        if (slots_[j] == nullptr) missing.push_back(sig.names[j]);
    // The list follows Python's own wording: one name gives 'a', two give 'a' and 'b', and three
    // give 'a', 'b', and 'c', because for three names j=1 adds ", " and j=2 adds ", and ".
    if (!missing.empty()) {
        std::string list;
        for (size_t j = 0; j < missing.size(); ++j) {
            if (j > 0) {
                if (missing.size() > 2) list += ",";
                list += j + 1 == missing.size() ? " and " : " ";
            }
            list += "'" + std::string(missing[j]) + "'";
        }
        return raise_text(
            PyExc_TypeError,
            fmt::format("{} missing {} required {} {}: ", sig.display, missing.size(), "positional",
                        missing.size() == 1 ? "argument" : "arguments") +
                list);
    }
    return true;
}

bool BoundArgs::text(size_t i, std::string& out, const char* dflt) {
    // An omitted parameter takes dflt, or empty text when dflt is null; a given None reaches
    // convert_text and is refused like any other non-str, with fail naming the parameter.
    if (slots_[i] == nullptr) {
        out = dflt != nullptr ? dflt : "";
        return true;
    }
    return convert_text(slots_[i], out) || fail(i);
}

bool BoundArgs::opt_text(size_t i, std::optional<std::string>& out) {
    if (is_none(i)) {
        out.reset();
        return true;
    }
    std::string s;
    if (!convert_text(slots_[i], s)) return fail(i);
    out = std::move(s);
    return true;
}

// An omitted parameter takes dflt without checking it against max; a given value must lie between
// 0 and max.
bool BoundArgs::count(size_t i, uint64_t& out, uint64_t dflt, uint64_t max) {
    if (slots_[i] == nullptr) {
        out = dflt;
        return true;
    }
    return convert_bounded(slots_[i], max, out) || fail(i);
}

bool BoundArgs::opt_count(size_t i, std::optional<uint64_t>& out) {
    if (is_none(i)) {
        out.reset();
        return true;
    }
    uint64_t v = 0;
    if (!convert_count(slots_[i], v)) return fail(i);
    out = v;
    return true;
}

bool BoundArgs::u32(size_t i, uint32_t& out, uint32_t dflt) {
    if (slots_[i] == nullptr) {
        out = dflt;
        return true;
    }
    uint64_t v = 0;
    // The bound keeps the cast below lossless; 4294967296 is refused with an OverflowError that
    // names the parameter.
    if (!convert_bounded(slots_[i], std::numeric_limits<uint32_t>::max(), v)) return fail(i);
    out = static_cast<uint32_t>(v);
    return true;
}

bool BoundArgs::opt_u16(size_t i, std::optional<uint16_t>& out) {
    if (is_none(i)) {
        out.reset();
        return true;
    }
    uint64_t v = 0;
    // 65536 fails with "argument '<name>': 65536 is out of range (0 to 65535)", so the cast below
    // never truncates.
    if (!convert_bounded(slots_[i], std::numeric_limits<uint16_t>::max(), v)) return fail(i);
    out = static_cast<uint16_t>(v);
    return true;
}

bool BoundArgs::fraction(size_t i, double& out, double dflt) {
    if (slots_[i] == nullptr) {
        out = dflt;
        return true;
    }
    return convert_fraction(slots_[i], out) || fail(i);
}

bool BoundArgs::flag(size_t i, bool& out, bool dflt) {
    if (slots_[i] == nullptr) {
        out = dflt;
        return true;
    }
    return convert_flag(slots_[i], out) || fail(i);
}

bool BoundArgs::text_list(size_t i, std::vector<std::string>& out) {
    // out is cleared first, so None or an omitted parameter yields an empty value. A failed
    // conversion leaves it empty too, because the converters assign only on success.
    out.clear();
    if (is_none(i)) return true;
    return convert_text_list(slots_[i], out) || fail(i);
}

bool BoundArgs::text_map(size_t i, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    if (is_none(i)) return true;
    return convert_text_map(slots_[i], out) || fail(i);
}

}  // namespace bpy
