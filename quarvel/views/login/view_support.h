// What the login views share: the host's settings, the IdP record of the
// route, the login-failed redirect for a refusal, and response headers.
#pragma once

#include "quarvel/interop.h"
#include "quarvel/views/login/login_records.h"

#include <optional>
#include <utility>

namespace quarvel::views {

// Runs `guarded`. A ValueError raised by it gives the login-failed redirect
// and the record of `refusal`; any other error passes on unchanged.
template <class Guarded>
std::optional<py::object> login_failure(const ModuleGlobals &globals, const py::object &idp_id,
                                        const Refusal &refusal, Guarded &&guarded) {
    try {
        guarded();
        return std::nullopt;
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_ValueError)) {
            throw;
        }
        log_refusal(globals, refusal, idp_id, failure);
        return call(globals["login_failed"_name], {idp_id, caught_exception(failure)});
    }
}

inline py::object registry_settings(const py::object &request) {
    return request.attr("registry"_name).attr("settings"_name);
}

inline py::object route_idp_id(const py::object &request) {
    return get_item(request.attr("matchdict"_name), "idp_id"_name);
}

// The loader over `auth_settings` and its record of the IdP `idp_id`.
inline std::pair<py::object, py::object> load_idp_config(const ModuleGlobals &globals, const py::object &auth_settings,
                                                         const py::object &idp_id) {
    py::object loader = call(globals["SamlAuthLoader"_name], {auth_settings});
    py::object idp_config = call_method(loader, "load_by_id"_name, {idp_id});
    return {std::move(loader), std::move(idp_config)};
}

// Sets `idp_config` to the record of the IdP `idp_id` in `auth_settings`;
// or, where SAML or that IdP is off or unknown, the login-failed redirect.
inline std::optional<py::object> failed_idp_lookup(const ModuleGlobals &globals, const py::object &auth_settings,
                                                   const py::object &idp_id, const Refusal &refusal,
                                                   py::object &idp_config) {
    return login_failure(globals, idp_id, refusal,
                         [&] { idp_config = load_idp_config(globals, auth_settings, idp_id).second; });
}

inline void append_header(const py::object &response, const char *name, py::handle value) {
    call_method(response.attr("headerlist"_name), "append"_name, {py::make_tuple(py::str(name), value)});
}

inline void extend_headers(const py::object &response, py::handle headers) {
    call_method(response.attr("headerlist"_name), "extend"_name, {headers});
}

}  // namespace quarvel::views
