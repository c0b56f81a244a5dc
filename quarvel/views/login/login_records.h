// The records an operator reads on the "quarvel" logger: each login, each
// refused login or logout message, each sign-out. A record carries `user_id`
// (as `extra`) where the user is known, and quotes no more of a SAML message
// than the login-failed page does, bounded as the page's text is.
#pragma once

#include "quarvel/interop.h"

#include <initializer_list>

namespace quarvel::views {

// The texts of the refusals' records, given the IdP id and the page's message.
constexpr const char *login_refused_text = "SAML login refused: IdP %s: %s";
constexpr const char *logout_refused_text = "SAML logout refused: IdP %s: %s";
constexpr const char *sign_out_failed_text = "SAML sign-out: IdP %s: the IdP's logout was not started: %s";

// What a refusal's record says, and of whom (None: not known).
struct Refusal {
    const char *text;
    py::object user_id = py::none();
};

// The WARNING of a refusal that ends on the login-failed page with `failure`'s text.
void log_refusal(const ModuleGlobals &globals, const Refusal &refusal, const py::object &idp_id,
                 const py::error_already_set &failure);

// The INFO of a login: the IdP, the user, and a digest of the assertion's ID.
void log_login(const ModuleGlobals &globals, const py::object &idp_id, const py::object &user_id,
               const py::object &assertion_id);

// The INFO of a sign-out started here; `idp_asked`: a LogoutRequest went to the IdP.
void log_sign_out(const ModuleGlobals &globals, const py::object &idp_id, const py::object &user_id, bool idp_asked);

// The INFO of a logout message the single logout service accepted.
void log_accepted_logout_message(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                                 const py::object &user_id, bool ends_login);

// The host's signed-in user of `request` (its `authenticated_userid`), or
// None where the request has none.
py::object signed_in_user(const py::object &request);

}  // namespace quarvel::views
