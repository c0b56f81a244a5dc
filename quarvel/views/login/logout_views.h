// The single logout views and what a login remembers for them in the session.
#pragma once

#include "quarvel/interop.h"

namespace quarvel::views {

// The session keys: the login that logout needs (a dict of "idp_id" and the
// entries of SamlIDPConfig.get_logout_data) and the logout this browser
// started (a dict of "idp_id" and "request_id", the LogoutRequest's ID).
constexpr const char *saml_login_session_key = "quarvel.saml.login";
constexpr const char *saml_logout_session_key = "quarvel.saml.logout";

// Remembers in the (renewed) session of `request` what logging out of the
// IdP `idp_id` needs.
void remember_saml_login(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                         const py::object &logout_data);

py::object saml_logout_view(const ModuleGlobals &globals, py::object view, py::object context, py::object request);
py::object saml_sls_view(const ModuleGlobals &globals, py::object view, py::object context, py::object request);

}  // namespace quarvel::views
