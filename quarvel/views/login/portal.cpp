// quarvel.views.login.portal: the SSO start and assertion consumer views, and
// the login-failed redirect they share.
#include "quarvel/interop.h"

#include <optional>
#include <string>

namespace {

using namespace quarvel;

constexpr const char *login_failed_url = "/login/callback/failed";

// UTF-8 bytes, with everything but letters, digits and "-._~" written as
// %XX in upper-case hex, so that any query parser gives the text back.
py::str percent_encoded(py::handle text) {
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
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(byte));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex_digits[byte >> 4]);
            encoded.push_back(hex_digits[byte & 0x0F]);
        }
    }
    return py::str(encoded);
}

py::object login_failed(const ModuleGlobals &globals, py::object idp_id, py::object desc) {
    py::str location = join_texts({globals["LOGIN_FAILED_URL"], py::str("?idp_id="), percent_encoded(text_of(idp_id)),
                                   py::str("&error_description="), percent_encoded(text_of(desc))});
    return globals["HTTPFound"](location);
}

// Runs `guarded`. A ValueError raised by it gives the login-failed redirect;
// any other error passes on unchanged.
template <class Guarded>
std::optional<py::object> login_failure(const ModuleGlobals &globals, const py::object &idp_id, Guarded &&guarded) {
    try {
        guarded();
        return std::nullopt;
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_ValueError)) {
            throw;
        }
        return globals["login_failed"](idp_id, caught_exception(failure));
    }
}

py::object registry_settings(const py::object &request) { return request.attr(name("registry")).attr(name("settings")); }

py::object load_idp_config(const ModuleGlobals &globals, const py::object &auth_settings, const py::object &idp_id) {
    return globals["SamlAuthLoader"](auth_settings).attr(name("load_by_id"))(idp_id);
}

py::object saml_sso_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                         py::object request) {
    py::object auth_settings = get_item(registry_settings(request), "auth_settings");
    py::object idp_id = get_item(request.attr(name("matchdict")), "idp_id");
    py::object idp_config;
    if (auto failed = login_failure(globals, idp_id, [&] { idp_config = load_idp_config(globals, auth_settings, idp_id); })) {
        return *failed;
    }
    py::object return_to_url = request.attr(name("params")).attr(name("get"))("return_to", "/");
    py::object response;
    if (auto failed = login_failure(globals, idp_id, [&] {
            py::object login_url =
                globals["SamlIDPConfig"].attr(name("generate_login_url"))(idp_config, request, return_to_url);
            response = globals["HTTPFound"](login_url);
        })) {
        return *failed;
    }
    return response;
}

py::object saml_callback_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                              py::object request) {
    py::object config_storage = get_item(get_item(registry_settings(request), "qvl_settings"), "config_storage");
    py::object auth_settings = get_item(registry_settings(request), "auth_settings");
    py::object idp_id = get_item(request.attr(name("matchdict")), "idp_id");
    py::object idp_config;
    if (auto failed = login_failure(globals, idp_id, [&] { idp_config = load_idp_config(globals, auth_settings, idp_id); })) {
        return *failed;
    }
    py::object users = config_storage.attr(name("users"));
    py::object saml = globals["SamlIDPConfig"](idp_config, request, users);
    if (auto failed = login_failure(globals, idp_id, [&] { saml.attr(name("process_saml_response"))(); })) {
        return *failed;
    }
    py::object user_id;
    if (auto failed = login_failure(globals, idp_id, [&] { user_id = saml.attr(name("get_user_id"))(); })) {
        return *failed;
    }
    py::object response = globals["HTTPFound"](saml.attr(name("get_return_to_url"))());
    request.attr(name("session")).attr(name("invalidate"))();
    py::object login_headers = globals["remember"](request, user_id);
    response.attr(name("headerlist")).attr(name("extend"))(login_headers);
    return response;
}

// Pyramid writes attributes onto the view callables it registers (and so do
// venusian's decorators), which a builtin function refuses. Each view is
// therefore published as the one instance of a small class of its own, whose
// `__call__(context, request)` is the C++ view: it takes attributes, and
// Pyramid's inspection sees a view of context and request.
template <auto View>
void define_view(py::module_ &module, const ModuleGlobals &globals, const char *name, const char *doc,
                 CallSite site = {}) {
    ClassBuilder view_class(globals, name, doc);
    view_class.method<View>("__call__", doc, {"context", "request"}, site);
    py::object published = view_class.get()();
    published.attr("__name__") = py::str(name);
    published.attr("__qualname__") = py::str(name);
    module.attr(name) = published;
}

}  // namespace

QUARVEL_MODULE(portal, module) {
    py::options options;
    options.disable_function_signatures();
    module.doc() = "Login views of the quarvel server's SAML single sign-on.";
    module.attr(name("SamlAuthLoader")) = import_name("quarvel.auth.saml", "SamlAuthLoader");
    module.attr(name("SamlIDPConfig")) = import_name("quarvel.auth.saml", "SamlIDPConfig");
    module.attr(name("HTTPFound")) = import_name("pyramid.httpexceptions", "HTTPFound");
    module.attr(name("remember")) = import_name("pyramid.security", "remember");
    module.attr(name("logger")) = py::module_::import("logging").attr(name("getLogger"))("quarvel");
    module.attr(name("LOGIN_FAILED_URL")) = py::str(login_failed_url);
    const ModuleGlobals globals(module);
    define_function<&login_failed>(module, globals, "login_failed",
                                   "Redirect to the login-failed page carrying the IdP identifier and the error text.",
                                   {"idp_id", "desc"});
    define_view<&saml_sso_view>(module, globals, "saml_sso_view",
                                "SSO start: redirects the browser to the identity provider's login page.");
    define_view<&saml_callback_view>(module, globals, "saml_callback_view",
                                     "Assertion consumer: validates the IdP's response and logs the matched user in.");
}
