// Module initialisation and registration of the fourteen public names.

#include "python/module/classes.hpp"
#include "python/module/py.hpp"
#include "python/module/sync.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#ifndef BP_VERSION
#error "BP_VERSION must be defined by the build"
#endif

namespace bpy {

const ClassDef& descriptor_class_def(ClassId id);
const ClassDef& result_class_def(ClassId id);

// The three result classes resolve through result_class_def, and every other id through
// descriptor_class_def.
const ClassDef& class_def(ClassId id) {
    switch (id) {
        case ClassId::Progress:
        case ClassId::StagedInfo:
        case ClassId::TransferResult:
            return result_class_def(id);
        default:
            return descriptor_class_def(id);
    }
}

namespace {

// Indexed by the ClassId value; an entry stays null until class_type first builds that class.
std::array<PyTypeObject*, kClassCount> types{};
// CPython 3.9 keeps pointing tp_name at the PyType_Spec's name, so the names must outlive the
// types.
std::array<std::string, kClassCount> spec_names;
std::array<std::string, kClassCount> docs;

// Copies the class's slot list, adds the docstring, creates a heap type, and renames it. The
// "Name(signature)\n--\n\n" prefix is the form from which CPython derives __text_signature__.
PyTypeObject* build_type(ClassId id) {
    const ClassDef& def = class_def(id);
    size_t i = static_cast<size_t>(id);
    spec_names[i] = std::string("builtins.") + def.name;
    docs[i] = def.signature != nullptr
                  ? std::string(def.name) + def.signature + "\n--\n\n" + def.doc
                  : std::string(def.doc);
    std::vector<PyType_Slot> slots;
    // The source list ends at the slot-0 sentinel; it is copied so that the doc slot and a new
    // sentinel can be appended.
    for (PyType_Slot* s = def.slots; s->slot != 0; ++s) slots.push_back(*s);
    slots.push_back({Py_tp_doc, const_cast<char*>(docs[i].c_str())});
    slots.push_back({0, nullptr});
    // No BASETYPE flag: the classes cannot be subclassed. No dict or weak-reference slots.
    PyType_Spec spec{spec_names[i].c_str(), def.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    Ref type(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    Ref bare(PyUnicode_FromString(def.name));
    // The "builtins." spec name makes __module__ "builtins"; __name__ is then reset to the bare
    // class name.
    if (!bare || PyObject_SetAttrString(type.get(), "__name__", bare.get()) != 0) return nullptr;
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyTypeObject* existing_type(ClassId id) { return types[static_cast<size_t>(id)]; }

PyTypeObject* class_type(ClassId id) {
    size_t i = static_cast<size_t>(id);
    // Built lazily on first request. The second check means that if an entry was stored while
    // build_type ran, the new type is released and the stored one kept, so callers see one type
    // per class.
    if (types[i] == nullptr) {
        PyTypeObject* built = build_type(id);
        if (built == nullptr) return nullptr;
        if (types[i] == nullptr)
            types[i] = built;  // kept for the life of the process
        else
            Py_DECREF(reinterpret_cast<PyObject*>(built));
    }
    return types[i];
}

// Uses existing_type, so it never builds a class; before a class exists, every object tests false.
bool is_instance(PyObject* obj, ClassId id) {
    PyTypeObject* type = existing_type(id);
    return type != nullptr && PyObject_TypeCheck(obj, type);
}

namespace {

// Appends `name` to `__all__` (made on first use), then sets the attribute. Steals `value`.
bool add_name(PyObject* module, const char* name, PyObject* value) {
    // Wrapping first releases `value` on every exit; a null value, from a failed creation passed
    // straight in, returns false with that exception still set.
    Ref owned(value);
    if (!owned) return false;
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing `__all__` counts as first use; any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
    return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

bool add_class(PyObject* module, ClassId id) {
    PyTypeObject* type = class_type(id);
    if (type == nullptr) {
        PyObject* exc_type = nullptr;
        PyObject* cause = nullptr;
        PyObject* tb = nullptr;
        // Replaces the failure with a RuntimeError naming the class and chains the original
        // exception instance as __cause__. The original type and traceback are dropped.
        PyErr_Fetch(&exc_type, &cause, &tb);
        PyErr_NormalizeException(&exc_type, &cause, &tb);
        Py_XDECREF(exc_type);
        Py_XDECREF(tb);
        Ref msg(PyUnicode_FromFormat("An error occurred while initializing class %s",
                                     class_def(id).name));
        Ref exc(msg ? PyObject_CallFunctionObjArgs(PyExc_RuntimeError, msg.get(), nullptr)
                    : nullptr);
        if (exc) {
            if (cause != nullptr) PyException_SetCause(exc.get(), cause);  // steals
            PyErr_SetObject(PyExc_RuntimeError, exc.get());
        } else {
            // If the RuntimeError cannot be made, the cause is released and the error from that
            // attempt stays set.
            Py_XDECREF(cause);
        }
        return false;
    }
    // add_name steals a reference while `types` keeps its own, so one is added here.
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    return add_name(module, class_def(id).name, reinterpret_cast<PyObject*>(type));
}

PyObject* version(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr,
                              []() -> PyObject* { return PyUnicode_FromString(BP_VERSION); });
}

PyMethodDef version_def{"version", version, METH_NOARGS,
                        "version()\n--\n\nReturn the package version compiled into the extension."};

PyModuleDef module_def{
    PyModuleDef_HEAD_INIT,
    "_brindlepot",
    "",
    0,  // with 0 the interpreter calls the init function again on re-import
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // Bound with the module as self and the module's name as __module__.
    return add_name(module, def->ml_name, PyCFunction_NewEx(def, module, module_name.get()));
}

PyObject* the_module = nullptr;
int64_t first_interpreter = -1;

PyObject* init_module() {
    // The first importing interpreter's id is recorded, and an import from any other interpreter
    // fails, even a later one.
    int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (first_interpreter == -1) {
        first_interpreter = interp;
    } else if (interp != first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "_brindlepot does not support sub-interpreters: it can be imported in "
                        "one interpreter per process only");
        return nullptr;
    }
    // A re-import returns the cached module with a new reference.
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    if (!init_panic_type()) return nullptr;

    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // Eleven classes, then sync, version and __version__, make the fourteen names; this order is
    // also the order of `__all__`.
    static constexpr ClassId order[] = {
        ClassId::Postgres,  ClassId::MySQL,      ClassId::BigQuery,       ClassId::CleverTap,
        ClassId::AppsFlyer, ClassId::HttpApi,    ClassId::ClickHouse,     ClassId::S3Archive,
        ClassId::Progress,  ClassId::StagedInfo, ClassId::TransferResult,
    };
    // On any failure Ref releases the half-built module, but types already built stay cached in
    // `types`.
    for (ClassId id : order)
        if (!add_class(module.get(), id)) return nullptr;
    if (!add_function(module.get(), sync_method_def())) return nullptr;
    if (!add_function(module.get(), &version_def)) return nullptr;
    if (!add_name(module.get(), "__version__", PyUnicode_FromString(BP_VERSION))) return nullptr;

    // One reference stays in the_module and one is returned to the interpreter.
    the_module = module.release();  // kept for the life of the process
    Py_INCREF(the_module);
    return the_module;
}

}  // namespace

}  // namespace bpy

// The entry point must be named PyInit_ followed by the module name "_brindlepot", hence the
// double underscore.
PyMODINIT_FUNC PyInit__brindlepot() {
    return bpy::guarded<PyObject*>(nullptr, [] { return bpy::init_module(); });
}
