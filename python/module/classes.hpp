// The eleven classes of the module: identities, type objects and the object layout they share.
#pragma once

#include "python/module/py.hpp"

#include <memory>

namespace bpy {

enum class ClassId {
    Postgres,
    MySQL,
    BigQuery,
    CleverTap,
    AppsFlyer,
    HttpApi,
    ClickHouse,
    S3Archive,
    Progress,
    StagedInfo,
    TransferResult,
};
inline constexpr int kClassCount = 11;

// What a class contributes to its type object.
struct ClassDef {
    const char* name;
    const char* signature;  // null for the result classes
    const char* doc;
    PyType_Slot* slots;  // without Py_tp_doc; terminated by {0, nullptr}
    int basicsize;
};

const ClassDef& class_def(ClassId id);  // defined next to each class's code

// The type object, building it on first use (lock held). Null with the exception set when
// building fails.
PyTypeObject* class_type(ClassId id);
// The type object if it exists already (else null, no exception).
PyTypeObject* existing_type(ClassId id);

bool is_instance(PyObject* obj, ClassId id);

// Every class's instance holds one C++ value behind a pointer, owned by the object.
template <class T>
struct Holder {
    PyObject_HEAD T* value;
};

template <class T>
T& value_of(PyObject* obj) {
    return *reinterpret_cast<Holder<T>*>(obj)->value;
}

template <class T>
void dealloc_holder(PyObject* self) {
    delete reinterpret_cast<Holder<T>*>(self)->value;
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types own their type
}

// Makes a new instance of `type` that owns `value`. Null with the exception set on failure.
template <class T>
PyObject* wrap_value(PyTypeObject* type, std::unique_ptr<T> value) {
    if (type == nullptr) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) return nullptr;
    reinterpret_cast<Holder<T>*>(obj)->value = value.release();
    return obj;
}

template <class T>
PyObject* wrap_value(ClassId id, std::unique_ptr<T> value) {
    return wrap_value(class_type(id), std::move(value));
}

}  // namespace bpy
