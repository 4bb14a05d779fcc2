/*
 * Defines the read-only Python classes that carry progress, staging context and the final summary
 * of a transfer. Each factory copies a plain value struct into a heap holder that `wrap_value`
 * attaches to a new instance. The getters and repr slots unwrap it with `value_of` inside
 * `guarded`, so C++ failures surface as Python exceptions. Each class's `tp_new` always raises
 * TypeError, which leaves the factories as the only way to create instances. `result_class_def`
 * hands the slot tables to the class registry as `ClassDef` records chosen by `ClassId`.
 */
#include "python/module/results.hpp"

#include "python/module/classes.hpp"
#include "python/module/text_forms.hpp"

#include <memory>

namespace bpy {

PyObject* new_progress(const ProgressValues& v) {
    // The copy is owned by the unique_ptr until `wrap_value` takes it;
    // `dealloc_holder<ProgressValues>` in `progress_slots` is the matching release.
    return wrap_value(ClassId::Progress, std::make_unique<ProgressValues>(v));
}

PyObject* new_staged_info(const StagedValues& v) {
    return wrap_value(ClassId::StagedInfo, std::make_unique<StagedValues>(v));
}

PyObject* new_transfer_result(const ResultValues& v) {
    return wrap_value(ClassId::TransferResult, std::make_unique<ResultValues>(v));
}

namespace {

// Converting from unsigned keeps the full 64-bit range, so a count above the signed maximum still
// comes out as a positive Python int.
PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

template <class T, std::string (*Fn)(const T&)>
PyObject* repr_slot(PyObject* self) {
    // `guarded` marks the entry and turns a C++ exception from the formatter into a Python
    // exception, giving a null result.
    return guarded<PyObject*>(nullptr,
                              [&]() -> PyObject* { return new_str(Fn(value_of<T>(self))); });
}

template <const char* Name>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    // `Name` is a constant array with static storage, so each class gets its own slot function
    // with its class name fixed in the message.
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", Name);
    return nullptr;
}

// A getter slot reading one field; Get maps the stored value to a new Python object.
template <class T, PyObject* (*Get)(const T&)>
PyObject* getter(PyObject* self, void*) {
    // `Get` is a captureless lambda turned into a function pointer, so each table entry
    // instantiates a distinct getter with no closure state.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return Get(value_of<T>(self)); });
}

// Each name serves both as the class name in its `ClassDef` and as the template argument of
// `no_constructor`.
constexpr char kProgress[] = "Progress";
constexpr char kStagedInfo[] = "StagedInfo";
constexpr char kTransferResult[] = "TransferResult";

// The entries have no setter, so assigning any of these attributes from Python fails. The all-null
// entry ends the table.
PyGetSetDef progress_getset[] = {
    {"rows_read", getter<ProgressValues, [](const ProgressValues& v) { return u64(v.rows_read); }>,
     nullptr, nullptr, nullptr},
    {"rows_written",
     getter<ProgressValues, [](const ProgressValues& v) { return u64(v.rows_written); }>, nullptr,
     nullptr, nullptr},
    {"bytes_written",
     getter<ProgressValues, [](const ProgressValues& v) { return u64(v.bytes_written); }>, nullptr,
     nullptr, nullptr},
    {"elapsed_secs",
     getter<ProgressValues,
            [](const ProgressValues& v) { return PyFloat_FromDouble(v.elapsed_secs); }>,
     nullptr, nullptr, nullptr},
    {"rows_per_sec",
     getter<ProgressValues,
            [](const ProgressValues& v) { return PyFloat_FromDouble(v.rows_per_sec); }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef staged_getset[] = {
    {"staging_table",
     getter<StagedValues, [](const StagedValues& v) { return new_str(v.staging_table); }>, nullptr,
     nullptr, nullptr},
    {"database", getter<StagedValues, [](const StagedValues& v) { return new_str(v.database); }>,
     nullptr, nullptr, nullptr},
    {"dest_kind", getter<StagedValues, [](const StagedValues& v) { return new_str(v.dest_kind); }>,
     nullptr, nullptr, nullptr},
    {"rows_written",
     getter<StagedValues, [](const StagedValues& v) { return u64(v.rows_written); }>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef result_getset[] = {
    {"rows_read", getter<ResultValues, [](const ResultValues& v) { return u64(v.rows_read); }>,
     nullptr, nullptr, nullptr},
    {"rows_written",
     getter<ResultValues, [](const ResultValues& v) { return u64(v.rows_written); }>, nullptr,
     nullptr, nullptr},
    {"bytes_written",
     getter<ResultValues, [](const ResultValues& v) { return u64(v.bytes_written); }>, nullptr,
     nullptr, nullptr},
    {"duration_secs",
     getter<ResultValues,
            [](const ResultValues& v) { return PyFloat_FromDouble(v.duration_secs); }>,
     nullptr, nullptr, nullptr},
    {"new_watermark",
     getter<ResultValues,
            [](const ResultValues& v) -> PyObject* {
                // An absent watermark reads as None, and a present one becomes a str.
                if (!v.new_watermark) Py_RETURN_NONE;
                return new_str(*v.new_watermark);
            }>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each slot array ends with the `{0, nullptr}` sentinel that the type-creation call looks for.
PyType_Slot progress_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor<kProgress>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<ProgressValues, format_progress>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_holder<ProgressValues>)},
    {Py_tp_getset, progress_getset},
    {0, nullptr},
};

PyType_Slot staged_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor<kStagedInfo>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<StagedValues, format_staged>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_holder<StagedValues>)},
    {Py_tp_getset, staged_getset},
    {0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor<kTransferResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<ResultValues, format_result>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_holder<ResultValues>)},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

// All three classes get this one instance size, taken from `Holder<int>`.
constexpr int kHolderSize = static_cast<int>(sizeof(Holder<int>));

}  // namespace

const ClassDef& result_class_def(ClassId id);

const ClassDef& result_class_def(ClassId id) {
    // These function-local statics are built on the first call and live for the rest of the
    // process, so the returned references stay valid.
    static const ClassDef progress{kProgress, nullptr,
                                   "Live progress passed to an `on_progress` callback.",
                                   progress_slots, kHolderSize};
    static const ClassDef staged{
        kStagedInfo, nullptr,
        "Context passed to a `validate=` staged-validation callback: the per-run\n"
        "staging table (fully loaded, not yet promoted) and where it lives.",
        staged_slots, kHolderSize};
    static const ClassDef result{kTransferResult, nullptr, "Summary returned by `sync`.",
                                 result_slots, kHolderSize};
    switch (id) {
        case ClassId::Progress:
            return progress;
        case ClassId::StagedInfo:
            return staged;
        // The default branch covers `TransferResult` and also any other id, which therefore gets
        // the `TransferResult` definition.
        default:
            return result;
    }
}

}  // namespace bpy
