// What every quarvel extension module needs: Python errors by kind, module
// globals looked up at call time, text building, and Python-visible classes
// assembled from C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// "name"_name: the interned str for a name written in the source, made once
// per literal and kept in a static of its own next to the code that uses it:
// lookups with it compare by identity and never hash anew. (A string-literal
// operator template, which GCC and Clang both provide.)
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-string-literal-operator-template"
#endif
template <typename Char, Char... Text>
py::handle operator""_name() {
    static constexpr Char text[] = {Text..., '\0'};
    static PyObject *const interned = [] {
        PyObject *made = PyUnicode_InternFromString(text);
        if (made == nullptr) {
            throw_current_error();
        }
        return made;  // lives as long as the process
    }();
    return interned;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// target.<name>() from a destructor: an error it raises is reported as
// unraisable, never let loose.
inline void call_method_from_destructor(py::handle target, const char *name) noexcept {
    PyObject *result = PyObject_CallMethod(target.ptr(), name, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable(target.ptr());
    }
    Py_XDECREF(result);
}

// The one place where a caught error is tested for a kind; subclasses match.
inline bool is_kind(const py::error_already_set &error, py::handle kind) {
    return error.matches(kind);
}

inline bool is_any_kind(const py::error_already_set &error, std::initializer_list<py::handle> kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](py::handle kind) { return is_kind(error, kind); });
}

// Truth test by Python's rules; an error of the test itself propagates.
inline bool is_true(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw_current_error();
    }
    return truth != 0;
}

// The truth of `left <op> right` (Py_LT, Py_LE, Py_EQ, ...) by Python's
// rules; an error of the comparison propagates.
inline bool compares(py::handle left, int operation, py::handle right) {
    return is_true(steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), operation)));
}

// `left == right` by Python's rules.
inline bool is_equal(py::handle left, py::handle right) { return compares(left, Py_EQ, right); }

// `key in container`; an error of the test itself propagates.
inline bool contains(py::handle container, py::handle key) {
    const int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) {
        throw_current_error();
    }
    return found == 1;
}

// `callable(*args)` and `target.method(*args)`, called as the interpreter's
// own bytecode calls: no argument tuple, no bound method. Arguments converted
// to handles where the call is written stay alive for the whole expression.
inline py::object call(py::handle callable, std::initializer_list<py::handle> args = {}) {
    PyObject *stack[8] = {nullptr};  // stack[0] is free for the callee to use
    if (args.size() > 7) {
        throw std::length_error("call: too many arguments");
    }
    std::transform(args.begin(), args.end(), stack + 1, [](py::handle arg) { return arg.ptr(); });
#if PY_VERSION_HEX >= 0x03090000
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
#else
    py::tuple positional(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        positional[i] = py::reinterpret_borrow<py::object>(stack[i + 1]);
    }
    return steal_or_throw(PyObject_Call(callable.ptr(), positional.ptr(), nullptr));
#endif
}

inline py::object call_method(py::handle target, py::handle method, std::initializer_list<py::handle> args = {}) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject *stack[9] = {nullptr, target.ptr()};  // stack[0] is free for the callee to use
    if (args.size() > 7) {
        throw std::length_error("call_method: too many arguments");
    }
    std::transform(args.begin(), args.end(), stack + 2, [](py::handle arg) { return arg.ptr(); });
    return steal_or_throw(PyObject_VectorcallMethod(method.ptr(), stack + 1,
                                                    (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    return call(steal_or_throw(PyObject_GetAttr(target.ptr(), method.ptr())), args);
#endif
}

// `value[key]` through the mapping protocol, so any mapping type works.
inline py::object get_item(py::handle mapping, py::handle key) {
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// `dict[key]` of a dict, or nothing when it has no such entry.
inline std::optional<py::object> dict_entry(py::handle dict, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw_current_error();
        }
        return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// `target.name`, or nothing when it has no such attribute.
inline std::optional<py::object> attribute_entry(py::handle target, py::handle name) {
    PyObject *value = PyObject_GetAttr(target.ptr(), name.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    py::error_already_set missing;
    if (!is_kind(missing, PyExc_AttributeError)) {
        throw missing;
    }
    return std::nullopt;
}

// `mapping[key]`, or `fallback` when the mapping has no such entry.
inline py::object entry_or(py::handle mapping, py::handle key, py::object fallback) {
    try {
        return get_item(mapping, key);
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_KeyError)) {
            throw;
        }
        return fallback;
    }
}

// Whether `value` is a str, made ready for reading its characters where the
// interpreter still has unready ones (before 3.12).
inline bool is_ready_text(PyObject *value) {
    if (!PyUnicode_Check(value)) {
        return false;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(value) < 0) {
        throw_current_error();
    }
#endif
    return true;
}

constexpr Py_UCS4 ascii_lower(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// `text` equals `lower` (lower-case ASCII) but for the case of its ASCII letters.
inline bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char c, char wanted) {
               return ascii_lower(static_cast<unsigned char>(c)) == static_cast<unsigned char>(wanted);
           });
}

// str(value): the text form the messages are built from.
inline py::str text_of(py::handle value) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Str(value.ptr())).release());
}

// repr(value).
inline py::str repr_of(py::handle value) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Repr(value.ptr())).release());
}

// separator.join(texts), for texts that already are str.
inline py::str joined(py::handle texts, const char *separator = "") {
    return py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_Join(py::str(separator).ptr(), texts.ptr())).release());
}

// Fixed texts and values joined without separators, each value in its text form.
inline py::str join_texts(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle part : parts) {
        texts.append(text_of(part));
    }
    return joined(texts);
}

// Texts quoted from outside (a posted relay state, a toolkit message quoting
// a posted field) are cut to these lengths where they reach a log record or
// a redirect address.
constexpr Py_ssize_t quoted_relay_state_limit = 200;
constexpr Py_ssize_t quoted_message_limit = 1000;

// `text` cut to `limit` characters and an ellipsis when longer; anything but
// a str is returned as it is.
inline py::object bounded_text(py::handle text, Py_ssize_t limit) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= limit) {
        return py::reinterpret_borrow<py::object>(text);
    }
    py::object head = steal_or_throw(PyUnicode_Substring(text.ptr(), 0, limit));
    return steal_or_throw(PyUnicode_Concat(head.ptr(), py::str("\u2026").ptr()));
}

// The characters a log record must not hold as they are: a line break
// would start a record of its own, and the others drive a terminal.
constexpr bool is_control_character(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// `text` as a log record may quote it: bounded as bounded_text bounds it,
// each control character written as its escape (\n, \x1b, \u2028).
// Anything but a str is returned as it is.
inline py::object loggable_text(py::handle text, Py_ssize_t limit) {
    py::object bounded = bounded_text(text, limit);
    if (!is_ready_text(bounded.ptr())) {
        return bounded;
    }
    const int kind = PyUnicode_KIND(bounded.ptr());
    const void *data = PyUnicode_DATA(bounded.ptr());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(bounded.ptr());
    Py_ssize_t first = 0;
    while (first < length && !is_control_character(PyUnicode_READ(kind, data, first))) {
        ++first;
    }
    if (first == length) {
        return bounded;
    }
    std::u32string escaped;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_control_character(c)) {
            escaped.push_back(c);
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            escaped += U'\\';
            escaped += c == '\n' ? U'n' : c == '\r' ? U'r' : U't';
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, c < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
        escaped.append(escape, escape + std::strlen(escape));
    }
    return steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, escaped.data(),
                                                    static_cast<Py_ssize_t>(escaped.size())));
}

// "<error kind>: <its text>" for a log record, the text as loggable_text gives it.
inline py::object error_summary(const py::error_already_set &error) {
    py::object kind = error.type().attr("__name__"_name);
    return join_texts({kind, py::str(": "), loggable_text(text_of(error.value()), quoted_message_limit)});
}

// Which bytes `percent_encoded` leaves as they are: the unreserved ones
// (letters, digits, "-._~"), for a value any query parser gives back; all of
// ASCII, for an address that keeps its own syntax, as browsers send a link
// with other characters; or the printable ASCII a cookie attribute can hold
// (no blank, ";", ",", '"' or "\\").
enum class KeptBytes { unreserved, ascii, cookie_attribute };

inline bool is_kept(unsigned char byte, KeptBytes kept) {
    switch (kept) {
    case KeptBytes::unreserved:
        return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               byte == '-' || byte == '.' || byte == '_' || byte == '~';
    case KeptBytes::ascii:
        return byte < 0x80;
    case KeptBytes::cookie_attribute:
        return byte > 0x20 && byte < 0x7F && byte != ';' && byte != ',' && byte != '"' && byte != '\\';
    }
    return false;
}

// The UTF-8 bytes of `text`, each byte not kept written as %XX (upper-case hex).
inline py::str percent_encoded(py::handle text, KeptBytes kept) {
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        throw_current_error();
    }
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (is_kept(byte, kept)) {
            encoded.push_back(static_cast<char>(byte));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex_digits[byte >> 4]);
            encoded.push_back(hex_digits[byte & 0x0F]);
        }
    }
    return py::str(encoded);
}

// The caught error as `except ... as e` sees it: the exception object, with
// its traceback attached.
inline py::object caught_exception(const py::error_already_set &error) {
    if (error.trace()) {
        PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    }
    return error.value();
}

// Raises the exception object `error`. Raised while `handled` is being dealt
// with, it records that as its context, as a raise inside an except block does.
[[noreturn]] inline void raise_exception(py::object error, const py::error_already_set *handled = nullptr) {
    if (handled != nullptr) {
        PyException_SetContext(error.ptr(), caught_exception(*handled).release().ptr());
    }
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    PyErr_Restore(type.inc_ref().ptr(), error.release().ptr(), nullptr);
    throw_current_error();
}

// Raises `kind(argument)`, as raise_exception does.
[[noreturn]] inline void raise_error(py::handle kind, py::handle argument,
                                     const py::error_already_set *handled = nullptr) {
    raise_exception(steal_or_throw(PyObject_CallFunctionObjArgs(kind.ptr(), argument.ptr(), nullptr)), handled);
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

    py::object operator[](py::handle global) const {
        PyObject *value = PyDict_GetItemWithError(namespace_.ptr(), global.ptr());  // borrowed
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%S' is not defined", global.ptr());
            }
            throw_current_error();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The dotted module path recorded at load ("quarvel.auth.saml"), for
    // class and function `__module__`.
    py::object module_name() const { return (*this)["__name__"_name]; }

  private:
    py::dict namespace_;
};

// One record of the module's `logger`: `logger.<level>(text, *args)`, each
// text argument as loggable_text gives it, with `user_id` unless it is None.
inline void log_record(const ModuleGlobals &globals, py::handle level, const char *text,
                       std::initializer_list<py::handle> args, py::handle user_id = py::none()) {
    py::list positional;
    positional.append(py::str(text));
    for (py::handle arg : args) {
        positional.append(loggable_text(arg, quoted_message_limit));
    }
    py::dict keywords;
    if (!user_id.is_none()) {
        py::dict extra;
        extra["user_id"_name] = user_id;
        keywords["extra"_name] = extra;
    }
    py::object method = steal_or_throw(PyObject_GetAttr(globals["logger"_name].ptr(), level.ptr()));
    steal_or_throw(PyObject_Call(method.ptr(), py::tuple(positional).ptr(), keywords.ptr()));
}

// ---------------------------------------------------------------------------
// Python-visible functions implemented in C++.
//
// An implementation is a plain function `Result f(const ModuleGlobals &,
// py::object...)`. The interpreter calls it through its fast calling
// convention (METH_FASTCALL | METH_KEYWORDS) via a trampoline made for it at
// compile time, without pybind11's dispatcher, whose cost exceeds the work of
// many of these functions. Each implementation is bound once.

// Where the binding is written: the traceback entry an escaping error gains
// names it, as a Python frame would name its def.
struct CallSite {
    const char *file = __builtin_FILE();
    int line = __builtin_LINE();
};

struct FunctionSpec {
    FunctionSpec(const ModuleGlobals &globals, std::string qualified_name, std::string doc,
                 std::initializer_list<const char *> parameters, CallSite site)
        : globals(globals), qualified_name(std::move(qualified_name)), doc(std::move(doc)),
          parameters(parameters), site(site) {}

    ModuleGlobals globals;
    std::string qualified_name;
    std::string doc;
    std::vector<const char *> parameters;  // after self, for methods
    CallSite site;
    PyMethodDef definition{};
};

// Fills `slots` (borrowed) from the call's positional and keyword arguments;
// false, with the interpreter's TypeError set, for a call that does not fit.
inline bool bind_arguments(const FunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject **slots) {
    const char *name = spec.qualified_name.c_str();
    const auto count = static_cast<Py_ssize_t>(spec.parameters.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", name, count,
                     count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    std::copy(args, args + nargs, slots);
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = 0;
        while (index < count && PyUnicode_CompareWithASCIIString(keyword, spec.parameters[index]) != 0) {
            ++index;
        }
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, keyword);
            return false;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name,
                         spec.parameters[index]);
            return false;
        }
        slots[index] = args[nargs + k];
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (slots[index] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", name,
                         spec.parameters[index], index + 1);
            return false;
        }
    }
    return true;
}

// Sets the Python error for the C++ exception being handled and adds the
// function's traceback entry.
inline void report_escaping_error(const FunctionSpec &spec) noexcept {
    try {
        throw;
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (const py::builtin_exception &error) {
        error.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    _PyTraceback_Add(spec.qualified_name.c_str(), spec.site.file, spec.site.line);
}

template <class Implementation>
struct ImplementationTraits;

template <class Result, class... Args>
struct ImplementationTraits<Result (*)(const ModuleGlobals &, Args...)> {
    using result = Result;
    static constexpr std::size_t arity = sizeof...(Args);
};

template <auto Implementation>
inline FunctionSpec *spec_of = nullptr;

template <auto Implementation, bool WithSelf, std::size_t... I>
PyObject *invoke(const FunctionSpec &spec, PyObject *self, PyObject *const *slots, std::index_sequence<I...>) {
    auto argument = [&](std::size_t i) {
        return py::reinterpret_borrow<py::object>(WithSelf ? (i == 0 ? self : slots[i - 1]) : slots[i]);
    };
    if constexpr (std::is_void_v<typename ImplementationTraits<decltype(Implementation)>::result>) {
        Implementation(spec.globals, argument(I)...);
        Py_RETURN_NONE;
    } else {
        return Implementation(spec.globals, argument(I)...).release().ptr();
    }
}

template <auto Implementation, bool WithSelf>
PyObject *fast_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    constexpr std::size_t arity = ImplementationTraits<decltype(Implementation)>::arity;
    const FunctionSpec &spec = *spec_of<Implementation>;
    PyObject *slots[arity + 1] = {};
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) {
        return nullptr;
    }
    try {
        return invoke<Implementation, WithSelf>(spec, self, slots, std::make_index_sequence<arity>());
    } catch (...) {
        report_escaping_error(spec);
        return nullptr;
    }
}

// The definition of `Implementation` as a Python function called `name`. Its
// docstring carries the text signature the way CPython's builtins do, so
// `inspect.signature` (and Pyramid's view inspection) reads the parameters.
template <auto Implementation, bool WithSelf>
PyMethodDef *function_definition(const ModuleGlobals &globals, std::string qualified_name, const char *name,
                                 const char *doc, std::initializer_list<const char *> parameters, CallSite site) {
    constexpr std::size_t arity = ImplementationTraits<decltype(Implementation)>::arity;
    if (parameters.size() + (WithSelf ? 1 : 0) != arity) {
        throw std::logic_error(std::string(name) + ": the parameter names do not match the implementation");
    }
    std::string signature = WithSelf ? "$self" : "";
    for (const char *parameter : parameters) {
        signature += (signature.empty() ? "" : ", ") + std::string(parameter);
    }
    // Lives as long as the process: the interpreter keeps pointers into it.
    auto *spec = new FunctionSpec(globals, std::move(qualified_name),
                                  std::string(name) + "(" + signature + ")\n--\n\n" + doc, parameters, site);
    spec->definition = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                  &fast_call<Implementation, WithSelf>)),
                        METH_FASTCALL | METH_KEYWORDS, spec->doc.c_str()};
    spec_of<Implementation> = spec;
    return &spec->definition;
}

template <auto Implementation>
py::object free_function(const ModuleGlobals &globals, std::string qualified_name, const char *name,
                         const char *doc, std::initializer_list<const char *> parameters, CallSite site) {
    PyMethodDef *definition =
        function_definition<Implementation, false>(globals, std::move(qualified_name), name, doc, parameters, site);
    return steal_or_throw(PyCFunction_NewEx(definition, nullptr, globals.module_name().ptr()));
}

// Defines a module-level function.
template <auto Implementation>
void define_function(py::module_ &module, const ModuleGlobals &globals, const char *name, const char *doc,
                     std::initializer_list<const char *> parameters = {}, CallSite site = {}) {
    module.attr(name) = free_function<Implementation>(globals, name, name, doc, parameters, site);
}

// Builds a Python class whose methods are C++ functions. The class is a real
// `type(name, bases, namespace)` instance: ordinary `__dict__`, class
// attributes, and Python base classes all behave as for a class statement.
// Methods are method descriptors, which the interpreter calls without
// building a bound method.
class ClassBuilder {
  public:
    ClassBuilder(const ModuleGlobals &globals, const char *name, const char *doc, py::tuple bases = py::tuple())
        : globals_(globals), name_(name) {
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

    template <auto Implementation>
    ClassBuilder &initializer(const char *doc, std::initializer_list<const char *> parameters, CallSite site = {}) {
        return method<Implementation>("__init__", doc, parameters, site);
    }

    template <auto Implementation>
    ClassBuilder &method(const char *name, const char *doc, std::initializer_list<const char *> parameters = {},
                         CallSite site = {}) {
        return raw_method(
            function_definition<Implementation, true>(globals_, qualified(name), name, doc, parameters, site));
    }

    template <auto Implementation>
    ClassBuilder &static_method(const char *name, const char *doc, std::initializer_list<const char *> parameters,
                                CallSite site = {}) {
        py::object function = free_function<Implementation>(globals_, qualified(name), name, doc, parameters, site);
        return install(name, steal_or_throw(PyStaticMethod_New(function.ptr())));
    }

    // Installs a method given as a raw C function: a method descriptor.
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
    std::string qualified(const char *name) const { return std::string(name_) + "." + name; }

    ClassBuilder &install(const char *name, py::object callable) {
        py::setattr(class_, name, std::move(callable));
        return *this;
    }

    ModuleGlobals globals_;
    const char *name_;
    py::object class_;
};

}  // namespace quarvel
