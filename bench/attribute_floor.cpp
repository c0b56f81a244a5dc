// bench_attribute_floor: for the benchmark alone, never shipped. What the user
// scan cannot go below in C: a loop over the table's own entries that only
// fetches each record's attribute and lets go of it. The benchmark's records
// run no code when read, so nothing but the fetched value is held.
#include "quarvel/interop.h"

namespace {

using namespace quarvel;

void fetch_attributes(const ModuleGlobals &, py::object users, py::object name) {
    if (!PyDict_Check(users.ptr())) {
        throw py::type_error("fetch_attributes takes a dict");
    }
    Py_ssize_t position = 0;
    PyObject *user_id = nullptr;  // borrowed
    PyObject *record = nullptr;   // borrowed
    while (PyDict_Next(users.ptr(), &position, &user_id, &record)) {
        steal_or_throw(PyObject_GetAttr(record, name.ptr()));
    }
}

}  // namespace

QUARVEL_MODULE(bench_attribute_floor, module) {
    const ModuleGlobals globals(module);
    define_function<&fetch_attributes>(module, globals, "fetch_attributes",
                                       "Reads attribute `name` of every record of the dict `users`.",
                                       {"users", "name"});
}
