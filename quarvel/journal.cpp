// quarvel.journal: gives the records that the "quarvel" logger's handlers
// process a default `user_id`.
#include "quarvel/interop.h"

namespace {

using namespace quarvel;

// Whether `record` has a `user_id`, tested without creating an
// AttributeError; any failure to read it counts as absent.
bool has_user_id(PyObject *record) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(record, "user_id"_name.ptr(), &value);
#else
    const int found = _PyObject_LookupAttr(record, "user_id"_name.ptr(), &value);
#endif
    if (found < 0) {
        PyErr_Clear();
    }
    Py_XDECREF(value);
    return found > 0;
}

// CustomFieldsFillerFilter.filter on an instance: a function of the record
// alone, since the filter keeps no state. It sits on the path of every log
// record.
PyObject *fill_custom_fields(PyObject * /*unused*/, PyObject *record) {
    if (!has_user_id(record) && PyObject_SetAttr(record, "user_id"_name.ptr(), ""_name.ptr()) < 0) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

constexpr const char *filter_doc = "Gives `record` an empty `user_id` when it has none; always passes it on.";

// CustomFieldsFillerFilter.filter on the class, as a subclass calls it.
py::object fill_custom_fields_of(const ModuleGlobals & /*globals*/, py::object /*self*/, py::object record) {
    return steal_or_throw(fill_custom_fields(nullptr, record.ptr()));
}

// logging asks `hasattr(f, "filter")` and then calls `f.filter(record)` for
// every record; a method would be bound anew, an allocation, for each. This
// descriptor hands every instance the one shared function of the record and
// the class the (self, record) form, and leaves a subclass free to override.
struct SharedFilter {
    PyObject_HEAD
    PyObject *for_instances;
    PyObject *for_class;
};

PyObject *shared_filter_get(PyObject *self, PyObject *instance, PyObject * /*owner*/) {
    auto *shared = reinterpret_cast<SharedFilter *>(self);
    PyObject *form = instance == nullptr || instance == Py_None ? shared->for_class : shared->for_instances;
    Py_INCREF(form);
    return form;
}

void shared_filter_dealloc(PyObject *self) {
    auto *shared = reinterpret_cast<SharedFilter *>(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(shared->for_instances);
    Py_XDECREF(shared->for_class);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot shared_filter_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void *>(&shared_filter_get)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&shared_filter_dealloc)},
    {0, nullptr}};

PyType_Spec shared_filter_spec = {"quarvel.journal.SharedFilter", sizeof(SharedFilter), 0, Py_TPFLAGS_DEFAULT,
                                  shared_filter_slots};

py::object shared_filter(const ModuleGlobals &globals) {
    // Live as long as the process: the interpreter keeps pointers into them.
    static const std::string instance_doc = std::string("filter(record)\n--\n\n") + filter_doc;
    static PyMethodDef instance_definition = {"filter", fill_custom_fields, METH_O, instance_doc.c_str()};
    py::object for_instances =
        steal_or_throw(PyCFunction_NewEx(&instance_definition, nullptr, globals.module_name().ptr()));
    py::object for_class = free_function<&fill_custom_fields_of>(globals, "CustomFieldsFillerFilter.filter", "filter",
                                                                 filter_doc, {"self", "record"}, {});
    py::object type = steal_or_throw(PyType_FromSpec(&shared_filter_spec));
    // Made only here, filled at once: Python cannot make an empty one.
    reinterpret_cast<PyTypeObject *>(type.ptr())->tp_new = nullptr;
    py::object descriptor = steal_or_throw(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(type.ptr()), 0));
    auto *shared = reinterpret_cast<SharedFilter *>(descriptor.ptr());
    shared->for_instances = for_instances.release().ptr();
    shared->for_class = for_class.release().ptr();
    return descriptor;
}

void set_defaults_for_custom_fields(const ModuleGlobals &globals) {
    py::object filler = call(globals["CustomFieldsFillerFilter"_name]);
    py::object logger = call_method(globals["logging"_name], "getLogger"_name, {"quarvel"_name});
    for (py::handle handler : logger.attr("handlers"_name)) {
        call_method(handler, "addFilter"_name, {filler});
    }
}

}  // namespace

QUARVEL_MODULE(journal, module) {
    py::options options;
    options.disable_function_signatures();
    module.doc() = "Default custom fields for the quarvel server's log records.";
    // Made here, at load, so that the filter, which cannot raise a C++
    // error, only ever finds them made.
    "user_id"_name;
    ""_name;
    py::module_ logging = py::module_::import("logging");
    module.attr("logging") = logging;
    const ModuleGlobals globals(module);
    ClassBuilder(globals, "CustomFieldsFillerFilter", "Log filter giving every record a default `user_id` of \"\".",
                 py::make_tuple(logging.attr("Filter")))
        .attribute("filter", shared_filter(globals))
        .finish(module);
    define_function<&set_defaults_for_custom_fields>(
        module, globals, "set_defaults_for_custom_fields",
        "Adds one CustomFieldsFillerFilter to every handler of the \"quarvel\" logger.");
}
