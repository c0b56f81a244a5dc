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

// CustomFieldsFillerFilter.filter, called by the interpreter directly as a
// method descriptor: this sits on the path of every log record.
PyObject *fill_custom_fields(PyObject * /*self*/, PyObject *record) {
    if (!has_user_id(record) && PyObject_SetAttr(record, "user_id"_name.ptr(), ""_name.ptr()) < 0) {
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyMethodDef filter_definition = {
    "filter", fill_custom_fields, METH_O,
    "filter($self, record)\n--\n\nGives `record` an empty `user_id` when it has none; always passes it on."};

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
        .raw_method(&filter_definition)
        .finish(module);
    define_function<&set_defaults_for_custom_fields>(
        module, globals, "set_defaults_for_custom_fields",
        "Adds one CustomFieldsFillerFilter to every handler of the \"quarvel\" logger.");
}
