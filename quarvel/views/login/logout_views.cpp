// Sign-out and the single logout service. Signing out always ends the login
// here first, whatever the IdP does next; a message from the IdP ends a
// login only once SamlIDPConfig has found that it names this browser's.
#include "quarvel/views/login/logout_views.h"

#include "quarvel/views/login/view_support.h"

#include <tuple>

namespace quarvel::views {
namespace {

// The session's entry under the key named by the module global `key`, when it
// belongs to the IdP `idp_id`; None otherwise.
py::object session_entry_of_idp(const ModuleGlobals &globals, const py::object &session, py::handle key,
                                const py::object &idp_id) {
    py::object entry = call_method(session, "get"_name, {globals[key]});
    if (entry.is_none()) {
        return entry;
    }
    py::object owner = call_method(entry, "get"_name, {"idp_id"_name});
    return is_equal(owner, idp_id) ? entry : py::none();
}

void remember_pending_logout(const ModuleGlobals &globals, const py::object &session, const py::object &idp_id,
                             const py::object &request_id) {
    py::dict pending;
    pending["idp_id"_name] = idp_id;
    pending["request_id"_name] = request_id;
    session[globals["SAML_LOGOUT_SESSION_KEY"_name]] = pending;
}

}  // namespace

void remember_saml_login(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                         const py::object &logout_data) {
    py::dict login;
    login["idp_id"_name] = idp_id;
    call_method(login, "update"_name, {logout_data});
    request.attr("session"_name)[globals["SAML_LOGIN_SESSION_KEY"_name]] = login;
}

py::object saml_logout_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                            py::object request) {
    py::object auth_settings = get_item(registry_settings(request), "auth_settings"_name);
    py::object idp_id = route_idp_id(request);
    py::object user_id = signed_in_user(request);  // before forget()
    py::object session = request.attr("session"_name);
    py::object login = session_entry_of_idp(globals, session, "SAML_LOGIN_SESSION_KEY"_name, idp_id);
    py::object logout_headers = call(globals["forget"_name], {request});
    call_method(session, "invalidate"_name);
    py::object response;
    bool idp_asked = false;
    if (auto failed = login_failure(globals, idp_id, {sign_out_failed_text, user_id}, [&] {
            // Read once signed out: a query WebOb cannot decode raises UnicodeDecodeError.
            py::object return_to_url =
                call_method(request.attr("params"_name), "get"_name, {"return_to"_name, "/"_name});
            py::object idp_config = load_idp_config(globals, auth_settings, idp_id).second;
            auto [address, request_id] = unpack_pair(call_method(
                globals["SamlIDPConfig"_name], "generate_logout"_name, {idp_config, request, return_to_url, login}));
            if (!request_id.is_none()) {
                remember_pending_logout(globals, session, idp_id, request_id);
            }
            response = call(globals["HTTPFound"_name], {address});
            idp_asked = !request_id.is_none();
        })) {
        response = *failed;
    }
    extend_headers(response, logout_headers);
    log_sign_out(globals, idp_id, user_id, idp_asked);
    return response;
}

py::object saml_sls_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                         py::object request) {
    py::object auth_settings = get_item(registry_settings(request), "auth_settings"_name);
    py::object idp_id = route_idp_id(request);
    py::object user_id = signed_in_user(request);
    const Refusal refusal{logout_refused_text, user_id};
    py::object idp_config;
    if (auto failed = failed_idp_lookup(globals, auth_settings, idp_id, refusal, idp_config)) {
        return *failed;
    }
    py::object session = request.attr("session"_name);
    py::object login = session_entry_of_idp(globals, session, "SAML_LOGIN_SESSION_KEY"_name, idp_id);
    py::object pending = session_entry_of_idp(globals, session, "SAML_LOGOUT_SESSION_KEY"_name, idp_id);
    py::object logout_request_id =
        pending.is_none() ? py::none() : call_method(pending, "get"_name, {"request_id"_name});
    py::object address;
    py::object ends_login;
    if (auto failed = login_failure(globals, idp_id, refusal, [&] {
            // The SLS maps no user: it needs no user table. Reading the query
            // raises UnicodeDecodeError where WebOb cannot decode it.
            py::object saml = call(globals["SamlIDPConfig"_name], {idp_config, request, py::none()});
            std::tie(address, ends_login) =
                unpack_pair(call_method(saml, "process_logout_message"_name, {login, logout_request_id}));
        })) {
        return *failed;
    }
    py::object response = call(globals["HTTPFound"_name], {address});
    if (is_true(ends_login)) {
        py::object logout_headers = call(globals["forget"_name], {request});
        call_method(session, "invalidate"_name);
        extend_headers(response, logout_headers);
    } else {
        call_method(session, "pop"_name, {globals["SAML_LOGOUT_SESSION_KEY"_name], py::none()});
    }
    log_accepted_logout_message(globals, request, idp_id, user_id, is_true(ends_login));
    return response;
}

}  // namespace quarvel::views
