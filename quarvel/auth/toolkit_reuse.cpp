#include "quarvel/auth/toolkit_reuse.h"

#include <atomic>
#include <optional>
#include <string>

namespace quarvel {
namespace {

// The toolkit's functions this was written for, by the SHA-256 of the source
// of their code and of every function they wrap (python3-saml 1.12.0, as
// every supported interpreter imports it).
struct ToolkitFunction {
    const char *owner;  // a module global naming the toolkit's class
    const char *name;
    const char *source_digest;
};
constexpr ToolkitFunction expected_shape[] = {
    {"OneLogin_Saml2_Auth", "__init__", "4541ff1c2bd42ac96fe6a158d1dc20e0994fa9d41475c043a292c6b39ba418d7"},
    {"OneLogin_Saml2_XML", "validate_xml", "fad614e8d5aea9effe2fa773ae4780dd1a34a4be7c258ab45b4fa0898068d54e"},
    {"OneLogin_Saml2_XML", "query", "79a3cc93b5511c8ddfc03802b09f2883528fb7627663f8908510d20f20e778bb"},
    {"OneLogin_Saml2_Utils", "validate_node_sign", "25dde191da28735712b6678bf46a45f174c468d8a504ee12cb04dacd6c947827"},
    {"OneLogin_Saml2_Utils", "validate_binary_sign", "08fcc8a75698b2352eab452cace14084ed026db7080c0d254022472a3ee4cb57"},
};

// Bounds of what is kept: a few settings mappings and IdP certificates per
// IdP record, the toolkit's own XPath expressions (some fifty; an operator's
// entity ID can add more), its two schemas.
constexpr Py_ssize_t most_settings = 64;
constexpr Py_ssize_t most_keys = 64;
constexpr Py_ssize_t most_expressions_per_thread = 96;
constexpr Py_ssize_t most_schemas_per_thread = 8;

// One host's settings per process: the last SAML section read decides.
std::atomic<bool> reuse_enabled{true};

bool reuse_on() { return reuse_enabled.load(std::memory_order_relaxed); }

// Keeps `value` under `key` in `kept`, emptied first when it holds `most`.
void keep(py::handle kept, py::handle key, py::handle value, Py_ssize_t most) {
    if (PyDict_Size(kept.ptr()) >= most) {
        PyDict_Clear(kept.ptr());
    }
    if (PyDict_SetItem(kept.ptr(), key.ptr(), value.ptr()) < 0) {
        throw_current_error();
    }
}

// This thread's dict `name` of compiled objects. lxml's schemas and XPath
// evaluators each keep state of their own while they run (an error log, a
// lock), so each thread compiles its own and nothing compiled is shared.
py::object thread_kept(const ModuleGlobals &globals, py::handle name) {
    py::object slot = globals["_toolkit_work"_name];
    if (std::optional<py::object> kept = attribute_entry(slot, name)) {
        return std::move(*kept);
    }
    py::dict fresh;
    py::setattr(slot, name, fresh);
    return std::move(fresh);
}

bool is_text_or_bytes(py::handle value) { return PyUnicode_CheckExact(value.ptr()) || PyBytes_CheckExact(value.ptr()); }

// --- the settings object ----------------------------------------------------

// The record's settings, or the toolkit's settings object built from them
// when they can be reused: a plain dict, handed to the toolkit Auth that was
// checked at import. The object is built from a private copy of a snapshot
// of the dict, and reused while the dict equals that snapshot: the toolkit
// completes the dicts it is built from with its defaults, and an edit made
// while it builds (by another thread) must not end up in the snapshot
// without being in the object. Settings that cannot be copied or compared
// go to the toolkit as they are, as they always did.
py::object reused_settings(const ModuleGlobals &globals, py::handle idp_config) {
    py::object settings = get_item(idp_config, "settings"_name);
    if (!reuse_on() || !PyDict_CheckExact(settings.ptr()) ||
        !globals["OneLogin_Saml2_Auth"_name].is(globals["_reusable_auth"_name])) {
        return settings;
    }
    py::object kept = globals["_toolkit_settings"_name];
    py::object key = steal_or_throw(PyLong_FromVoidPtr(settings.ptr()));
    py::object snapshot;
    try {
        if (std::optional<py::object> entry = dict_entry(kept, key)) {
            if (get_item(*entry, py::int_(0)).is(settings) && is_equal(get_item(*entry, py::int_(1)), settings)) {
                return get_item(*entry, py::int_(2));
            }
        }
        snapshot = call(globals["deepcopy"_name], {settings});
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        return settings;
    }
    py::object built = call(globals["OneLogin_Saml2_Settings"_name], {call(globals["deepcopy"_name], {snapshot})});
    // The entry holds the mapping, so no other mapping can take its address
    // while it is kept.
    keep(kept, key, py::make_tuple(settings, snapshot, built), most_settings);
    return built;
}

// --- compiled schemas ---------------------------------------------------------

// The toolkit's schema class: called with the schema file it has just parsed,
// it answers with that file's schema, compiled once per thread.
py::object compiled_schema(const ModuleGlobals &globals, py::object schema_tree) {
    py::object compile = globals["_toolkit_schema_class"_name];
    if (!reuse_on()) {
        return call(compile, {schema_tree});
    }
    py::object location = py::getattr(py::getattr(schema_tree, "docinfo", py::none()), "URL", py::none());
    if (!PyUnicode_CheckExact(location.ptr())) {
        return call(compile, {schema_tree});
    }
    py::object kept = thread_kept(globals, "schemas"_name);
    if (std::optional<py::object> schema = dict_entry(kept, location)) {
        return std::move(*schema);
    }
    py::object schema = call(compile, {schema_tree});
    keep(kept, location, schema, most_schemas_per_thread);
    return schema;
}

// --- compiled XPath -----------------------------------------------------------

// `expression` compiled with the toolkit's namespaces, once per thread; none
// for one that does not compile, which the toolkit's own query then reports
// as it always has.
std::optional<py::object> compiled_expression(const ModuleGlobals &globals, py::handle expression) {
    py::object kept = thread_kept(globals, "expressions"_name);
    if (std::optional<py::object> compiled = dict_entry(kept, expression)) {
        return compiled;
    }
    py::object namespaces = globals["OneLogin_Saml2_Constants"_name].attr("NSMAP");
    py::object compiled;
    try {
        compiled = globals["XPath"_name](expression, py::arg("namespaces") = namespaces);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, globals["XPathError"_name])) {
            throw;
        }
        return std::nullopt;
    }
    if (PyDict_Size(kept.ptr()) < most_expressions_per_thread) {
        keep(kept, expression, compiled, most_expressions_per_thread);
    }
    return compiled;
}

// The toolkit's OneLogin_Saml2_XML.query(dom, query, context, tagid).
py::object query(const ModuleGlobals &globals, py::object dom, py::object expression, py::object context,
                 py::object tagid) {
    py::object source = context.is_none() ? dom : context;
    const int element = PyObject_IsInstance(source.ptr(), globals["XMLElement"_name].ptr());
    if (element < 0) {
        throw_current_error();
    }
    std::optional<py::object> compiled;
    if (reuse_on() && element == 1 && PyUnicode_CheckExact(expression.ptr())) {
        compiled = compiled_expression(globals, expression);
    }
    if (!compiled) {
        return call(globals["_toolkit_query"_name], {dom, expression, context, tagid});
    }
    if (tagid.is_none()) {
        return (*compiled)(source);
    }
    return (*compiled)(source, py::arg("tagid") = tagid);
}

// --- IdP keys -----------------------------------------------------------------

// xmlsec.Key.from_memory(cert, CERT_PEM, None), read once per certificate
// of the settings (`kept`); a certificate taken from a message is read each
// time, so that no stranger's variant of it takes a place. A signature
// context takes a duplicate of the key it is given, so one key serves every
// thread.
py::object certificate_key(const ModuleGlobals &globals, py::handle cert, bool kept_for_settings) {
    auto read = [&] {
        return call_method(globals["XMLSecKey"_name], "from_memory"_name, {cert, globals["XMLSecCertPEM"_name], py::none()});
    };
    if (!reuse_on() || !kept_for_settings || !is_text_or_bytes(cert)) {
        return read();
    }
    py::object kept = globals["_idp_keys"_name];
    if (std::optional<py::object> key = dict_entry(kept, cert)) {
        return std::move(*key);
    }
    py::object key = read();
    keep(kept, cert, key, most_keys);
    return key;
}

bool is_missing(py::handle cert) { return cert.is_none() || is_equal(cert, ""_name); }

// The toolkit's validate_node_sign, undecorated, step for step; only the
// certificate's key is the one read before.
py::object validate_node_sign(const ModuleGlobals &globals, py::object signature_node, py::object elem,
                              py::object cert, py::object fingerprint, py::object fingerprint_algorithm,
                              py::object validate_cert, py::object debug) {
    if (!reuse_on()) {
        return call(globals["_toolkit_validate_node_sign"_name].attr("__wrapped__"),
                    {signature_node, elem, cert, fingerprint, fingerprint_algorithm, validate_cert, debug});
    }
    py::object xml = globals["OneLogin_Saml2_XML"_name];
    py::object utils = globals["OneLogin_Saml2_Utils"_name];
    bool cert_from_message = false;
    if (is_missing(cert) && is_true(fingerprint)) {
        py::object nodes = call_method(xml, "query"_name,
                                       {signature_node, "//ds:Signature/ds:KeyInfo/ds:X509Data/ds:X509Certificate"_name});
        if (py::len(nodes) > 0) {
            py::object value = call_method(xml, "element_text"_name, {get_item(nodes, py::int_(0))});
            py::object formatted = call_method(utils, "format_cert"_name, {value});
            if (is_equal(fingerprint,
                         call_method(utils, "calculate_x509_fingerprint"_name, {formatted, fingerprint_algorithm}))) {
                cert = formatted;
                cert_from_message = true;
            }
        }
    }
    if (is_missing(cert)) {
        py::object error = globals["OneLogin_Saml2_Error"_name];
        raise_exception(call(error, {"Could not validate node signature: No certificate provided."_name,
                                     error.attr("CERT_NOT_FOUND")}));
    }
    py::object context;
    if (is_true(validate_cert)) {
        py::object manager = call(globals["XMLSecKeysManager"_name], {});
        call_method(manager, "load_cert_from_memory"_name,
                    {cert, globals["XMLSecCertPEM"_name], globals["XMLSecKeyDataType"_name].attr("TRUSTED")});
        context = call(globals["XMLSecSignatureContext"_name], {manager});
    } else {
        context = call(globals["XMLSecSignatureContext"_name], {});
        py::setattr(context, "key", certificate_key(globals, cert, !cert_from_message));
    }
    call_method(context, "set_enabled_key_data"_name, {py::make_tuple(globals["XMLSecKeyData"_name].attr("X509"))});
    try {
        call_method(context, "verify"_name, {signature_node});
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        py::object error = globals["OneLogin_Saml2_ValidationError"_name];
        raise_exception(call(error, {"Signature validation failed. SAML Response rejected. %s"_name,
                                     error.attr("INVALID_SIGNATURE"), py::str(failure.value())}),
                        &failure);
    }
    return py::bool_(true);
}

// The toolkit's validate_binary_sign (a signed query's signature), step for
// step; only the certificate's key is the one read before.
py::object validate_binary_sign(const ModuleGlobals &globals, py::object signed_query, py::object signature,
                                py::object cert, py::object algorithm, py::object debug) {
    if (!reuse_on()) {
        return call(globals["_toolkit_validate_binary_sign"_name],
                    {signed_query, signature, cert, algorithm, debug});
    }
    py::object to_bytes = globals["toolkit_to_bytes"_name];
    try {
        call(globals["XMLSecEnableDebugTrace"_name], {debug});
        py::object context = call(globals["XMLSecSignatureContext"_name], {});
        py::setattr(context, "key", certificate_key(globals, cert, true));
        py::object transforms = globals["_binary_sign_transforms"_name];
        py::object transform = call_method(transforms, "get"_name, {algorithm, globals["XMLSecTransform"_name].attr("RSA_SHA1")});
        call_method(context, "verify_binary"_name, {call(to_bytes, {signed_query}), transform, call(to_bytes, {signature})});
        return py::bool_(true);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, globals["XMLSecError"_name])) {
            throw;
        }
        if (is_true(debug)) {
            call(import_name("builtins", "print"), {failure.value()});
        }
        return py::bool_(false);
    }
}

// --- installation -------------------------------------------------------------

// The toolkit's own `name` of `owner`: as the class has it, or as a previous
// load of this module kept it aside before replacing it; None where the
// class has no such attribute.
py::object toolkit_attribute(py::handle owner, const char *name) {
    const std::string kept_name = std::string("_quarvel_toolkit_") + name;
    return py::getattr(owner, kept_name.c_str(), py::getattr(owner, name, py::none()));
}

// Keeps the toolkit's own `name` on the class as `_quarvel_toolkit_<name>`,
// where a second load of this module finds it, and returns it.
py::object keep_toolkit_attribute(py::handle owner, const char *name) {
    const std::string kept_name = std::string("_quarvel_toolkit_") + name;
    if (!py::hasattr(owner, kept_name.c_str())) {
        py::setattr(owner, kept_name.c_str(), get_item(owner.attr("__dict__"), py::str(name)));
    }
    return owner.attr(kept_name.c_str());
}

// Whether `function`'s code, and that of each function it wraps in turn
// (`__wrapped__`), is the source of `digest`. The code itself is read, not
// what `inspect` unwraps it to, so that a wrapper installed over the
// toolkit's function counts as a change.
bool has_expected_source(py::handle function, const char *digest) {
    constexpr int most_wrapped = 4;
    try {
        py::object get_source = import_name("inspect", "getsource");
        py::list sources;
        py::object current = py::reinterpret_borrow<py::object>(function);
        for (int level = 0; level < most_wrapped; ++level) {
            sources.append(call(get_source, {current.attr("__code__")}));
            if (!py::hasattr(current, "__wrapped__")) {
                py::object text = joined(sources, "\n");
                py::object hashed = call(import_name("hashlib", "sha256"), {call_method(text, "encode"_name, {"utf-8"_name})});
                return is_equal(call_method(hashed, "hexdigest"_name), py::str(digest));
            }
            current = current.attr("__wrapped__");
        }
        return false;
    } catch (py::error_already_set &failure) {
        // No code or no source to read (a toolkit installed without it): not the one expected.
        if (!is_any_kind(failure, {PyExc_AttributeError, PyExc_OSError, PyExc_TypeError})) {
            throw;
        }
        return false;
    }
}

bool toolkit_has_expected_shape(const ModuleGlobals &globals) {
    for (const ToolkitFunction &function : expected_shape) {
        py::object owner = globals[py::str(function.owner)];
        if (!has_expected_source(toolkit_attribute(owner, function.name), function.source_digest)) {
            return false;
        }
    }
    return true;
}

py::object static_method(py::handle function) { return call(import_name("builtins", "staticmethod"), {function}); }

void install_replacements(py::module_ &module, const ModuleGlobals &globals) {
    py::object xml = globals["OneLogin_Saml2_XML"_name];
    py::object utils = globals["OneLogin_Saml2_Utils"_name];
    module.attr("_toolkit_schema_class") = keep_toolkit_attribute(xml, "_schema_class");
    module.attr("_toolkit_query") = keep_toolkit_attribute(xml, "query");
    module.attr("_toolkit_validate_node_sign") = keep_toolkit_attribute(utils, "validate_node_sign");
    module.attr("_toolkit_validate_binary_sign") = keep_toolkit_attribute(utils, "validate_binary_sign");

    py::object constants = globals["OneLogin_Saml2_Constants"_name];
    py::object transform = globals["XMLSecTransform"_name];
    py::dict transforms;
    for (const char *name : {"DSA_SHA1", "RSA_SHA1", "RSA_SHA256", "RSA_SHA384", "RSA_SHA512"}) {
        transforms[constants.attr(name)] = transform.attr(name);
    }
    module.attr("_binary_sign_transforms") = transforms;

    module.def(
        "_compiled_schema", [globals](py::object schema_tree) { return compiled_schema(globals, schema_tree); },
        "The toolkit's schema class: the schema of the parsed schema file `schema_tree`, compiled once per thread.",
        py::arg("schema_tree"));
    module.def(
        "_query",
        [globals](py::object dom, py::object expression, py::object context, py::object tagid) {
            return query(globals, dom, expression, context, tagid);
        },
        "The toolkit's OneLogin_Saml2_XML.query, with each expression compiled once per thread.", py::arg("dom"),
        py::arg("query"), py::arg("context") = py::none(), py::arg("tagid") = py::none());
    module.def(
        "_validate_node_sign",
        [globals](py::object signature_node, py::object elem, py::object cert, py::object fingerprint,
                  py::object fingerprint_algorithm, py::object validate_cert, py::object debug) {
            return validate_node_sign(globals, signature_node, elem, cert, fingerprint, fingerprint_algorithm,
                                      validate_cert, debug);
        },
        "The toolkit's OneLogin_Saml2_Utils.validate_node_sign, undecorated, with each certificate's key read once.",
        py::arg("signature_node"), py::arg("elem"), py::arg("cert") = py::none(), py::arg("fingerprint") = py::none(),
        py::arg("fingerprintalg") = "sha1", py::arg("validatecert") = false, py::arg("debug") = false);
    module.def(
        "_validate_binary_sign",
        [globals](py::object signed_query, py::object signature, py::object cert, py::object algorithm,
                  py::object debug) { return validate_binary_sign(globals, signed_query, signature, cert, algorithm, debug); },
        "The toolkit's OneLogin_Saml2_Utils.validate_binary_sign, with each certificate's key read once.",
        py::arg("signed_query"), py::arg("signature"), py::arg("cert") = py::none(),
        py::arg("algorithm") = constants.attr("RSA_SHA1"), py::arg("debug") = false);

    py::setattr(xml, "_schema_class", static_method(module.attr("_compiled_schema")));
    py::setattr(xml, "query", static_method(module.attr("_query")));
    // Decorated as the toolkit's is, so that raise_exceptions means what it did.
    py::object decorate = import_name("onelogin.saml2.utils", "return_false_on_exception");
    py::setattr(utils, "validate_node_sign", static_method(call(decorate, {module.attr("_validate_node_sign")})));
    py::setattr(utils, "validate_binary_sign", static_method(module.attr("_validate_binary_sign")));
}

}  // namespace

py::object toolkit_auth(const ModuleGlobals &globals, py::handle request, py::handle idp_config) {
    return call(globals["OneLogin_Saml2_Auth"_name], {request, reused_settings(globals, idp_config)});
}

void set_toolkit_reuse(py::handle saml_section) {
    // Only False turns it off: any other value is the start-up checks' to report.
    reuse_enabled.store(entry_or(saml_section, "toolkit_caches"_name, py::bool_(true)).ptr() != Py_False,
                        std::memory_order_relaxed);
}

void define_toolkit_reuse(py::module_ &module, const ModuleGlobals &globals) {
    module.attr("_toolkit_settings") = py::dict();
    module.attr("_idp_keys") = py::dict();
    module.attr("_toolkit_work") = call(import_name("threading", "local"), {});
    module.attr("_reusable_auth") = py::none();
    module.attr("TOOLKIT_REUSE") = py::tuple();
    if (!toolkit_has_expected_shape(globals)) {
        call_method(globals["logger"_name], "info"_name,
                    {"SAML: the toolkit is not the version this add-on reuses the work of; it runs its own code"_name});
        return;
    }
    install_replacements(module, globals);
    module.attr("_reusable_auth") = globals["OneLogin_Saml2_Auth"_name];
    module.attr("TOOLKIT_REUSE") =
        py::make_tuple("settings objects", "compiled schemas", "compiled XPath expressions", "IdP keys");
}

}  // namespace quarvel
