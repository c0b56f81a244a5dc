// The operator's records of logins, refusals and sign-outs.
#include "quarvel/views/login/login_records.h"

namespace quarvel::views {
namespace {

constexpr const char *login_text = "SAML login: IdP %s signed in user %s (assertion %s)";
constexpr const char *sign_out_text = "SAML sign-out: IdP %s: user %s signed out here";
constexpr const char *sign_out_asking_idp_text =
    "SAML sign-out: IdP %s: user %s signed out here; logout request sent to the IdP";
constexpr const char *sign_out_confirmed_text = "SAML sign-out: IdP %s confirmed the sign-out";
constexpr const char *idp_logout_text = "SAML logout: IdP %s signed out user %s";
constexpr const char *idp_logout_of_no_login_text =
    "SAML logout: IdP %s: logout request answered; it names no login here";

// Hex digits of the SHA-256 of the assertion's ID in a login's record: enough
// to tell logins apart and to match an ID from the IdP's log, without writing
// the ID itself here.
constexpr Py_ssize_t assertion_digest_length = 12;

py::object assertion_digest(const ModuleGlobals &globals, const py::object &assertion_id) {
    py::object encoded = steal_or_throw(PyUnicode_AsUTF8String(text_of(assertion_id).ptr()));
    py::object digest = call_method(call(globals["sha256"_name], {encoded}), "hexdigest"_name);
    return steal_or_throw(PyUnicode_Substring(digest.ptr(), 0, assertion_digest_length));
}

}  // namespace

void log_refusal(const ModuleGlobals &globals, const Refusal &refusal, const py::object &idp_id,
                 const py::error_already_set &failure) {
    log_record(globals, "warning"_name, refusal.text, {idp_id, text_of(failure.value())}, refusal.user_id);
}

void log_login(const ModuleGlobals &globals, const py::object &idp_id, const py::object &user_id,
               const py::object &assertion_id) {
    log_record(globals, "info"_name, login_text, {idp_id, user_id, assertion_digest(globals, assertion_id)}, user_id);
}

void log_sign_out(const ModuleGlobals &globals, const py::object &idp_id, const py::object &user_id, bool idp_asked) {
    log_record(globals, "info"_name, idp_asked ? sign_out_asking_idp_text : sign_out_text, {idp_id, user_id}, user_id);
}

void log_accepted_logout_message(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                                 const py::object &user_id, bool ends_login) {
    // A LogoutResponse when the query holds a SAMLResponse, as SamlIDPConfig reads them.
    if (contains(request.attr("GET"_name), "SAMLResponse"_name)) {
        log_record(globals, "info"_name, sign_out_confirmed_text, {idp_id}, user_id);
    } else if (ends_login) {
        log_record(globals, "info"_name, idp_logout_text, {idp_id, user_id}, user_id);
    } else {
        log_record(globals, "info"_name, idp_logout_of_no_login_text, {idp_id}, user_id);
    }
}

py::object signed_in_user(const py::object &request) {
    return attribute_entry(request, "authenticated_userid"_name).value_or(py::none());
}

}  // namespace quarvel::views
