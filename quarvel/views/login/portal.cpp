// quarvel.views.login.portal: the SSO start and assertion consumer views, the
// logout views, the SP metadata view, and the login-failed redirect they share.
#include "quarvel/interop.h"
#include "quarvel/views/login/logout_views.h"
#include "quarvel/views/login/metadata_view.h"
#include "quarvel/views/login/released_attributes.h"
#include "quarvel/views/login/view_support.h"

#include <tuple>

namespace {

using namespace quarvel;
using namespace quarvel::views;

// Published as the module global LOGIN_FAILED_URL; login_failed reads that global and not this
// constant.
constexpr const char *login_failed_url = "/login/callback/failed";

// Both values are percent-encoded with only unreserved characters kept, so text inside them cannot
// end a parameter or start another: an idp_id of "a&b" gives
// "/login/callback/failed?idp_id=a%26b&error_description=...".
py::object login_failed(const ModuleGlobals &globals, py::object idp_id, py::object desc) {
    py::str encoded_idp_id = percent_encoded(text_of(idp_id), KeptBytes::unreserved);
    // Bounded before it is encoded: a cut made afterwards could split a "%26" in the middle. The
    // limit therefore applies to the readable text, and the encoded form may be longer.
    py::str encoded_description =
        percent_encoded(bounded_text(text_of(desc), quoted_message_limit), KeptBytes::unreserved);
    py::str location = join_texts({globals["LOGIN_FAILED_URL"_name], py::str("?idp_id="), encoded_idp_id,
                                   py::str("&error_description="), encoded_description});
    return call(globals["HTTPFound"_name], {location});
}

py::object saml_sso_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                         py::object request) {
    py::object auth_settings = get_item(registry_settings(request), "auth_settings"_name);
    py::object idp_id = route_idp_id(request);
    py::object idp_config;
    // The lookup hands its result back through idp_config, which may be used only once no failure
    // response came back. The refusal leaves user_id at its default None, as nobody has signed in
    // yet.
    if (auto failed = failed_idp_lookup(globals, auth_settings, idp_id, {login_refused_text}, idp_config)) {
        return *failed;
    }
    py::object return_to_url = call_method(request.attr("params"_name), "get"_name, {"return_to"_name, "/"_name});
    py::object response;
    // The lambda fills response by reference. If building it fails halfway, for instance at the
    // second cookie, the half-made response is dropped and the failure's response is returned
    // instead.
    if (auto failed = login_failure(globals, idp_id, {login_refused_text}, [&] {
            auto [login_url, binding_cookies] = unpack_pair(
                call_method(globals["SamlIDPConfig"_name], "generate_login"_name, {idp_config, request, return_to_url}));
            response = call(globals["HTTPFound"_name], {login_url});
            // One header per cookie, because several cookies cannot be joined into a single
            // Set-Cookie value.
            for (py::handle cookie : binding_cookies) {
                append_header(response, "Set-Cookie", cookie);
            }
        })) {
        return *failed;
    }
    return response;
}

// The steps go from checking to committing: the IdP record, the SAML response, then the user and
// attributes. Each can return early, and this view invalidates the session and remembers the user
// only after all of them have passed.
py::object saml_callback_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                              py::object request) {
    py::object config_storage = get_item(get_item(registry_settings(request), "qvl_settings"_name), "config_storage"_name);
    py::object auth_settings = get_item(registry_settings(request), "auth_settings"_name);
    py::object idp_id = route_idp_id(request);
    py::object loader;
    py::object idp_config;
    // Keeps the loader as well as the IdP's settings, since its replay_cache is needed further
    // down.
    if (auto failed = login_failure(globals, idp_id, {login_refused_text}, [&] {
            std::tie(loader, idp_config) = load_idp_config(globals, auth_settings, idp_id);
        })) {
        return *failed;
    }
    py::object users = config_storage.attr("users"_name);
    py::object saml = call(globals["SamlIDPConfig"_name], {idp_config, request, users});
    // Has to be set before process_saml_response runs. The saml object is made anew for each
    // request, so the cache comes from the loader.
    py::setattr(saml, "replay_cache"_name, loader.attr("replay_cache"_name));
    if (auto failed = login_failure(globals, idp_id, {login_refused_text},
                                    [&] { call_method(saml, "process_saml_response"_name); })) {
        return *failed;
    }
    py::object user_id;
    py::object released_attributes;
    // Read under the guard and before the session is touched, so a refusal here leaves the
    // browser's present session as it was.
    if (auto failed = login_failure(globals, idp_id, {login_refused_text}, [&] {
            user_id = call_method(saml, "get_user_id"_name);
            released_attributes = call_method(saml, "get_released_attributes"_name);
        })) {
        return *failed;
    }
    py::object response = call(globals["HTTPFound"_name], {call_method(saml, "get_return_to_url"_name)});
    py::object logout_data = call_method(saml, "get_logout_data"_name);
    // Empties the session of whatever it held before this login. It must precede the calls below
    // that store the login and the released attributes, or it would wipe their entries.
    call_method(request.attr("session"_name), "invalidate"_name);
    // remember() only returns headers; without copying them onto the response the browser would
    // not receive them.
    extend_headers(response, call(globals["remember"_name], {request, user_id}));
    remember_saml_login(globals, request, idp_id, logout_data);  // after a remember() that may renew the session
    remember_released_attributes(globals, request, idp_id, user_id, released_attributes);
    py::object binding_cookie = saml.attr("binding_cookie"_name);
    if (!binding_cookie.is_none()) {
        append_header(response, "Set-Cookie", binding_cookie);  // the answered login is used up
    }
    // Last, so that the record is written only for a login whose every step went through.
    log_login(globals, idp_id, user_id, call_method(saml, "get_assertion_id"_name));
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
    // The instance is published, not the class: calling the class would construct an object
    // instead of running the view.
    py::object published = call(view_class.get());
    // An instance does not inherit `__name__` or `__qualname__` from its class, so code that reads
    // them from a view, as from a function, needs them set here.
    published.attr("__name__") = py::str(name);
    published.attr("__qualname__") = py::str(name);
    module.attr(name) = published;
}

}  // namespace

// The views find their collaborators by these global names, including views defined in other
// files, so renaming one here means changing each lookup of it.
QUARVEL_MODULE(portal, module) {
    py::options options;
    // Holds only while `options` lives, so it stays a local of the whole module body.
    options.disable_function_signatures();
    module.doc() = "Login and logout views of the quarvel server's SAML single sign-on, and its SP metadata.";
    module.attr("SamlAuthLoader"_name) = import_name("quarvel.auth.saml", "SamlAuthLoader");
    module.attr("SamlIDPConfig"_name) = import_name("quarvel.auth.saml", "SamlIDPConfig");
    module.attr("HTTPFound"_name) = import_name("pyramid.httpexceptions", "HTTPFound");
    module.attr("remember"_name) = import_name("pyramid.security", "remember");
    module.attr("forget"_name) = import_name("pyramid.security", "forget");
    module.attr("Response"_name) = import_name("pyramid.response", "Response");
    // logging returns the same object for the same name, so this is the logger whose handlers
    // quarvel.journal gives its filter.
    module.attr("logger"_name) = call_method(py::module_::import("logging"), "getLogger"_name, {"quarvel"_name});
    // Used for the assertion digest in the login's record.
    module.attr("sha256"_name) = import_name("hashlib", "sha256");
    module.attr("json_dumps"_name) = import_name("json", "dumps");
    module.attr("LOGIN_FAILED_URL"_name) = py::str(login_failed_url);
    // The code that stores a session entry and the code that reads it back both take the key from
    // these globals, which keeps them in step.
    module.attr("SAML_LOGIN_SESSION_KEY"_name) = py::str(saml_login_session_key);
    module.attr("SAML_LOGOUT_SESSION_KEY"_name) = py::str(saml_logout_session_key);
    module.attr("SAML_ATTRIBUTES_SESSION_KEY"_name) = py::str(saml_attributes_session_key);
    const ModuleGlobals globals(module);
    define_function<&login_failed>(module, globals, "login_failed",
                                   "Redirect to the login-failed page carrying the IdP identifier and the error text.",
                                   {"idp_id", "desc"});
    define_view<&saml_sso_view>(module, globals, "saml_sso_view",
                                "SSO start: redirects the browser to the identity provider's login page.");
    define_view<&saml_callback_view>(module, globals, "saml_callback_view",
                                     "Assertion consumer: validates the IdP's response and logs the matched user in.");
    define_view<&saml_logout_view>(module, globals, "saml_logout_view",
                                   "Sign-out: forgets the login here and sends the browser to the IdP's logout.");
    define_view<&saml_sls_view>(module, globals, "saml_sls_view",
                                "Single logout service: ends a logout started here, or answers the IdP's own.");
    // Unlike the login views it answers failures with plain 404 or 500 texts, not with the
    // login-failed redirect.
    define_view<&saml_metadata_view>(module, globals, "saml_metadata_view",
                                     "Serves the SP metadata of the IdP record, checked by the toolkit.");
}
