// What every quarvel extension module needs: Python errors by kind, module
// globals looked up at call time, text building, and Python-visible classes
// assembled from C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#if PY_VERSION_HEX >= 0x030D0000
// Exported by every CPython 3.x; only its declaration moved to internal headers.
extern "C" void _PyTraceback_Add(const char *funcname, const char *filename, int lineno);
#endif

// Like PYBIND11_MODULE, except that an error raised while loading reaches the
// importer as it is: a name that cannot be bound fails the import with the
// ordinary ImportError and its message, not pybind11's "initialization failed".
#define QUARVEL_MODULE(name, variable)                                                                 \
    static ::pybind11::module_::module_def quarvel_module_def_##name;                                  \
    static void quarvel_define_##name(::pybind11::module_ &);                                          \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                             \
        PYBIND11_CHECK_PYTHON_VERSION                                                                  \
        PYBIND11_ENSURE_INTERNALS_READY                                                                \
        auto module = ::pybind11::module_::create_extension_module(#name, nullptr, &quarvel_module_def_##name); \
        try {                                                                                          \
            quarvel_define_##name(module);                                                             \
            return module.ptr();                                                                       \
        } catch (::pybind11::error_already_set & error) {                                              \
            error.restore();                                                                           \
        } catch (const std::exception &error) {                                                        \
            PyErr_SetString(PyExc_ImportError, error.what());                                          \
        }                                                                                              \
        return nullptr;                                                                                \
    }                                                                                                  \
    void quarvel_define_##name(::pybind11::module_ &(variable))

namespace quarvel {

namespace py = pybind11;

// Turns "the C API returned NULL with an error set" into a C++ exception that
// pybind11 restores unchanged at the Python boundary.
[[noreturn]] inline void throw_current_error() { throw py::error_already_set(); }

inline py::object steal_or_throw(PyObject *result) {
    if (result == nullptr) {
        throw_current_error();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The one place where a caught error is tested for a kind; subclasses match.
inline bool is_kind(const py::error_already_set &error, py::handle kind) {
    return error.matches(kind);
}

// Truth test by Python's rules; an error of the test itself propagates.
inline bool is_true(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw_current_error();
    }
    return truth != 0;
}

// `value[key]` through the mapping protocol, so any mapping type works.
inline py::object get_item(py::handle mapping, py::handle key) {
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

inline py::object get_item(py::handle mapping, const char *key) { return get_item(mapping, py::str(key)); }

// str(value): the text form the messages are built from.
inline py::str text_of(py::handle value) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Str(value.ptr())).release());
}

// Fixed texts and values joined without separators, each value in its text form.
inline py::str join_texts(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle part : parts) {
        texts.append(text_of(part));
    }
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Join(py::str("").ptr(), texts.ptr())).release());
}

// The caught error as `except ... as e` sees it: the exception object, with
// its traceback attached.
inline py::object caught_exception(const py::error_already_set &error) {
    if (error.trace()) {
        PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    }
    return error.value();
}

// Raises `kind(argument)`. Raised while `handled` is being dealt with, the new
// error records it as its context, as a raise inside an except block does.
[[noreturn]] inline void raise_error(py::handle kind, py::handle argument,
                                     const py::error_already_set *handled = nullptr) {
    py::object error = steal_or_throw(PyObject_CallFunctionObjArgs(kind.ptr(), argument.ptr(), nullptr));
    if (handled != nullptr) {
        PyException_SetContext(error.ptr(), caught_exception(*handled).release().ptr());
    }
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    PyErr_Restore(type.inc_ref().ptr(), error.release().ptr(), nullptr);
    throw_current_error();
}

[[noreturn]] inline void raise_value_error(py::handle argument, const py::error_already_set *handled = nullptr) {
    raise_error(PyExc_ValueError, argument, handled);
}

// `from module_path import name`: a name that cannot be bound fails the
// import with ImportError, as the statement does.
inline py::object import_name(const char *module_path, const char *name) {
    py::module_ module = py::module_::import(module_path);
    try {
        return module.attr(name);
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_AttributeError)) {
            throw;
        }
        raise_error(PyExc_ImportError, py::str("cannot import name '{}' from '{}'").format(name, module_path),
                    &missing);
    }
}

// `first, second = pair`, with the interpreter's own errors for other shapes.
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    }
    py::object values[2];
    py::iterator items = py::iter(pair);
    Py_ssize_t count = 0;
    for (; items != py::iterator::sentinel(); ++items) {
        if (count == 2) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw_current_error();
        }
        values[count++] = py::reinterpret_borrow<py::object>(*items);
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
        throw_current_error();
    }
    return {std::move(values[0]), std::move(values[1])};
}

// A module's namespace, held the way a Python function holds its globals:
// collaborators are fetched from it at every call, so replacing a module
// attribute (a host's wiring, a test's fake) is obeyed.
class ModuleGlobals {
  public:
    explicit ModuleGlobals(const py::module_ &module) : namespace_(module.attr("__dict__")) {}

    py::object operator[](const char *name) const {
        py::str key(name);
        PyObject *value = PyDict_GetItemWithError(namespace_.ptr(), key.ptr());  // borrowed
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            }
            throw_current_error();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The dotted module path recorded at load ("quarvel.auth.saml"), for
    // class and function `__module__`.
    py::object module_name() const { return (*this)["__name__"]; }

  private:
    py::dict namespace_;
};

// Where a Python-visible C++ function lives, for the traceback entry that an
// escaping error gains, as a Python frame would add one.
struct SourcePlace {
    const char *function;
    const char *file = __builtin_FILE();
    int line = __builtin_LINE();
};

// Runs `body`; an error leaving it gets a traceback entry naming `place`.
template <class Body>
decltype(auto) as_python_frame(const SourcePlace &place, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        error.restore();
        _PyTraceback_Add(place.function, place.file, place.line);
        throw_current_error();
    }
}

// Adapts `implementation(globals, args...)` into a Python-visible function
// body: the module's globals travel with it, and escaping errors gain a
// traceback entry for `place`.
template <class Result, class... Args>
auto python_function(const ModuleGlobals &globals, SourcePlace place,
                     Result (*implementation)(const ModuleGlobals &, Args...)) {
    return [globals, place, implementation](Args... args) -> Result {
        return as_python_frame(place, [&]() -> Result { return implementation(globals, std::move(args)...); });
    };
}

// A docstring that carries its signature the way CPython's own builtins do,
// so `inspect.signature` (and Pyramid's view inspection) can read it. The
// parameters are the names of the `py::arg`s the function is bound with.
template <class... Args>
std::string signed_doc(const char *name, const char *first, const char *doc, const Args &...args) {
    std::string parameters = first;
    ((parameters += (parameters.empty() ? "" : ", ") + std::string(args.name)), ...);
    return std::string(name) + "(" + parameters + ")\n--\n\n" + doc;
}

// Defines a module-level function with named arguments and a signed docstring.
template <class Function, class... Args>
void define_function(py::module_ &module, const char *name, Function &&function, const char *doc,
                     const Args &...args) {
    module.def(name, std::forward<Function>(function), signed_doc(name, "", doc, args...).c_str(), args...);
}

// Builds a Python class whose methods are C++ functions. The class is a real
// `type(name, bases, namespace)` instance: ordinary `__dict__`, class
// attributes, and Python base classes all behave as for a class statement.
class ClassBuilder {
  public:
    ClassBuilder(const ModuleGlobals &globals, const char *name, const char *doc, py::tuple bases = py::tuple())
        : name_(name) {
        py::dict namespace_;
        namespace_["__module__"] = globals.module_name();
        namespace_["__qualname__"] = py::str(name);
        namespace_["__doc__"] = py::str(doc);
        class_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, namespace_);
    }

    ClassBuilder &attribute(const char *name, py::object value) {
        py::setattr(class_, name, std::move(value));
        return *this;
    }

    // pybind11 takes any function registered under the name "__init__" for one
    // of its own constructors, so the initialiser is registered under another
    // name and then installed as `__init__`.
    template <class Function, class... Args>
    ClassBuilder &initializer(Function &&function, const char *doc, const Args &...args) {
        return install("__init__", make_method("_initialize", std::forward<Function>(function), doc, args...));
    }

    template <class Function, class... Args>
    ClassBuilder &method(const char *name, Function &&function, const char *doc, const Args &...args) {
        return install(name, make_method(name, std::forward<Function>(function), doc, args...));
    }

    template <class Function, class... Args>
    ClassBuilder &static_method(const char *name, Function &&function, const char *doc, const Args &...args) {
        py::cpp_function callable(std::forward<Function>(function), py::name(name), py::scope(class_),
                                  py::doc(signed_doc(name, "", doc, args...).c_str()), args...);
        return install(name, py::staticmethod(callable));
    }

    // Installs a method given as a raw C function, for paths where pybind11's
    // argument dispatch costs too much: a method descriptor, which the
    // interpreter calls without building a bound method.
    ClassBuilder &raw_method(PyMethodDef *definition) {
        auto *type = reinterpret_cast<PyTypeObject *>(class_.ptr());
        return install(definition->ml_name, steal_or_throw(PyDescr_NewMethod(type, definition)));
    }

    const py::object &get() const { return class_; }

    // Publishes the class in `module` and returns it.
    py::object finish(py::module_ &module) {
        module.attr(name_) = class_;
        return class_;
    }

  private:
    // "self" is a plain parameter of the text signature: the function is
    // wrapped as an instance method, which binds it as for a def.
    template <class Function, class... Args>
    py::object make_method(const char *name, Function &&function, const char *doc, const Args &...args) {
        return py::cpp_function(std::forward<Function>(function), py::name(name), py::is_method(class_),
                                py::doc(signed_doc(name, "self", doc, args...).c_str()), args...);
    }

    ClassBuilder &install(const char *name, py::object callable) {
        py::setattr(class_, name, std::move(callable));
        return *this;
    }

    const char *name_;
    py::object class_;
};

}  // namespace quarvel
