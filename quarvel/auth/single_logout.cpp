// Single logout. The toolkit builds and checks the messages; what it leaves
// undone is done here: it inflates a message from the query without a bound
// and parses it, it accepts an unsigned LogoutRequest, a LogoutResponse that
// names no request, and a LogoutRequest for any user of the IdP.
#include "quarvel/auth/single_logout.h"

#include "quarvel/auth/markup_scan.h"
#include "quarvel/auth/response_guard.h"
#include "quarvel/auth/return_address.h"
#include "quarvel/auth/toolkit_errors.h"
#include "quarvel/auth/toolkit_reuse.h"

namespace quarvel {
namespace {

constexpr const char *logout_request_subject = "SAML LogoutRequest";
constexpr const char *logout_response_subject = "SAML LogoutResponse";

[[noreturn]] void refuse_logout(const char *subject, const char *reason) {
    refuse_message(subject, py::str(reason));
}

// The message's bytes, inflated as the toolkit inflates them (raw DEFLATE),
// but never past `size_limit` bytes: DEFLATE data inflates to up to a
// thousand times its size, a query within the limit to a gigabyte.
py::object bounded_inflation(const ModuleGlobals &globals, py::handle deflated, py::handle size_limit,
                             const char *subject) {
    const Py_ssize_t limit = size_limit_of(size_limit);
    py::object inflater = call(globals["decompressobj"_name], {py::int_(-15)});
    py::object inflated;
    try {
        // One byte past the limit tells a message of the limit's size from a larger one.
        inflated = call_method(inflater, "decompress"_name,
                               {deflated, py::int_(limit < PY_SSIZE_T_MAX ? limit + 1 : limit)});
    } catch (py::error_already_set &malformed) {
        if (!is_kind(malformed, globals["ZlibError"_name])) {
            throw;
        }
        refuse_message(subject, join_texts({py::str("it is not DEFLATE data: "), malformed.value()}), &malformed);
    }
    if (static_cast<Py_ssize_t>(py::len(inflated)) > limit) {
        refuse_message(subject, join_texts({py::str("it inflates to more than "), size_limit, py::str(" bytes")}));
    }
    if (!is_true(inflater.attr("eof"_name))) {
        refuse_logout(subject, "it is not DEFLATE data: the data ends early");
    }
    return inflated;
}

// Refuses, before the toolkit decodes it, a message from the query that is
// larger than the IdP's limit, not base64 or not DEFLATE data, that inflates
// past the limit, whose markup the response guard refuses unparsed, or that
// is not UTF-8.
void refuse_hostile_redirect_message(const ModuleGlobals &globals, py::handle message, py::handle size_limit,
                                     const char *subject) {
    refuse_oversized_message(message, size_limit, subject);
    py::object deflated;
    try {
        deflated = call_method(globals["OneLogin_Saml2_Utils"_name], "b64decode"_name, {message});
    } catch (py::error_already_set &undecodable) {
        if (!is_kind(undecodable, PyExc_ValueError)) {
            throw;
        }
        refuse_message(subject, join_texts({py::str("it is not base64: "), undecodable.value()}), &undecodable);
    }
    py::object inflated = bounded_inflation(globals, deflated, size_limit, subject);
    refuse_unparseable_markup(inflated, subject);
    refuse_non_utf8_bytes(inflated, subject);
}

// The toolkit's reading of the message in the query, leaving the session to
// the view (keep_local_session): its address for the browser, or None. Its
// refusals raise ValueError in its words.
py::object processed_by_toolkit(const ModuleGlobals &globals, py::handle auth, py::handle request_id,
                                const char *subject) {
    py::object address;
    try {
        address = call_method(auth, "process_slo"_name, {py::bool_(true), request_id});
    } catch (py::error_already_set &failure) {
        if (!is_unreadable_message_error(globals, failure)) {
            throw;
        }
        refuse_message(subject, text_of(failure.value()), &failure);
    }
    py::object errors = call_method(auth, "get_errors"_name);
    if (!is_true(errors)) {
        return address;
    }
    if (contains(errors, "logout_not_success"_name)) {
        refuse_logout(subject, "the identity provider did not log the user out");
    }
    py::object reason = call_method(auth, "get_last_error_reason"_name);
    refuse_message(subject, is_true(reason) ? text_of(reason) : joined(errors, ", "));
}

// A LogoutResponse ends the logout this browser started, and only that.
py::object finished_logout(const ModuleGlobals &globals, py::handle self, py::handle get_data,
                           py::handle logout_request_id) {
    constexpr const char *not_started_here = "it answers a logout that was not started in this browser";
    if (logout_request_id.is_none()) {
        refuse_logout(logout_response_subject, not_started_here);
    }
    py::object auth = self.attr("saml_auth"_name);
    processed_by_toolkit(globals, auth, logout_request_id, logout_response_subject);
    // The toolkit lets a response without InResponseTo pass.
    py::object document = call_method(globals["OneLogin_Saml2_XML"_name], "to_etree"_name,
                                      {call_method(auth, "get_last_response_xml"_name)});
    if (!is_equal(call_method(document, "get"_name, {"InResponseTo"_name}), logout_request_id)) {
        refuse_logout(logout_response_subject, not_started_here);
    }
    py::object relay_state = call_method(get_data, "get"_name, {"RelayState"_name, ""_name});
    return followed_return_address(globals, auth, self.attr("request"_name), relay_state);
}

// Whether the LogoutRequest the toolkit has just read names the login of
// `logout_data`: its NameID, and its session when it names any.
bool names_this_login(const ModuleGlobals &globals, py::handle auth, py::handle logout_data) {
    if (logout_data.is_none()) {
        return false;
    }
    py::object request_xml = call_method(auth, "get_last_request_xml"_name);
    py::handle reader = globals["OneLogin_Saml2_Logout_Request"_name];
    py::object name_id;
    py::object session_indexes;
    try {
        py::object sp_key = call_method(call_method(auth, "get_settings"_name), "get_sp_key"_name);
        name_id = call_method(reader, "get_nameid"_name, {request_xml, sp_key});
        session_indexes = call_method(reader, "get_session_indexes"_name, {request_xml});
    } catch (py::error_already_set &unreadable) {
        if (!is_unreadable_message_error(globals, unreadable)) {
            throw;
        }
        refuse_message(logout_request_subject, text_of(unreadable.value()), &unreadable);
    }
    if (!is_equal(name_id, call_method(logout_data, "get"_name, {"name_id"_name}))) {
        return false;
    }
    return !is_true(session_indexes) ||
           contains(session_indexes, call_method(logout_data, "get"_name, {"session_index"_name}));
}

bool carries_encrypted_name_id(const ModuleGlobals &globals, py::handle auth) {
    py::object document = call_method(globals["OneLogin_Saml2_XML"_name], "to_etree"_name,
                                      {call_method(auth, "get_last_request_xml"_name)});
    return is_true(call_method(globals["OneLogin_Saml2_XML"_name], "query"_name,
                               {document, py::str("/samlp:LogoutRequest/saml:EncryptedID")}));
}

// An IdP's LogoutRequest is answered only when the IdP signed it, and logs
// out this browser's login only when it names that login. One that names
// another login, or none (signed out here already), is answered all the
// same: this browser holds no session of it, and the IdP goes on with its
// other services instead of the browser stopping here.
py::object answered_logout_request(const ModuleGlobals &globals, py::handle self, py::handle get_data,
                                   py::handle logout_data) {
    // Only True itself allows it: a value of another type fails closed.
    if (self.attr("allow_unsigned_logout_requests"_name).ptr() != Py_True && !contains(get_data, "Signature"_name)) {
        refuse_logout(logout_request_subject, "it is not signed");
    }
    py::object auth = self.attr("saml_auth"_name);
    // Without an address to answer at, the toolkit would send its answer to
    // the relay state: wherever the message's sender chose.
    if (call_method(auth, "get_slo_response_url"_name).is_none()) {
        refuse_logout(logout_request_subject, "the identity provider's settings name no logout service to answer at");
    }
    py::object answer = processed_by_toolkit(globals, auth, py::none(), logout_request_subject);
    // Reading the NameID decrypts an EncryptedID: libxmlsec would run the
    // transforms and follow the references of a stranger's document.
    if (!contains(get_data, "Signature"_name) && carries_encrypted_name_id(globals, auth)) {
        refuse_logout(logout_request_subject, "it is not signed and carries an encrypted NameID");
    }
    return py::make_tuple(answer, py::bool_(names_this_login(globals, auth, logout_data)));
}

}  // namespace

py::object get_logout_data(const ModuleGlobals &, py::object self) {
    py::object auth = self.attr("saml_auth"_name);
    py::dict data;
    data["name_id"_name] = call_method(auth, "get_nameid"_name);
    data["name_id_format"_name] = call_method(auth, "get_nameid_format"_name);
    data["name_id_nq"_name] = call_method(auth, "get_nameid_nq"_name);
    data["name_id_spnq"_name] = call_method(auth, "get_nameid_spnq"_name);
    data["session_index"_name] = call_method(auth, "get_session_index"_name);
    return std::move(data);
}

py::object generate_logout(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                           py::object return_to_url, py::object logout_data) {
    py::object request = call_method(globals["SamlIDPConfig"_name], "map_pyramid_to_saml_request"_name, {raw_request});
    py::object auth = built_from_settings(globals, [&] {
        return toolkit_auth(globals, request, idp_config);
    });
    if (logout_data.is_none() || call_method(auth, "get_slo_url"_name).is_none()) {
        return py::make_tuple(followed_return_address(globals, auth, request, return_to_url), py::none());
    }
    auto entry = [&logout_data](py::handle key) { return call_method(logout_data, "get"_name, {key}); };
    py::object logout_url = built_from_settings(globals, [&] {
        return call_method(auth, "logout"_name,
                           {return_to_url, entry("name_id"_name), entry("session_index"_name), entry("name_id_nq"_name),
                            entry("name_id_format"_name), entry("name_id_spnq"_name)});
    });
    return py::make_tuple(logout_url, call_method(auth, "get_last_request_id"_name));
}

py::object process_logout_message(const ModuleGlobals &globals, py::object self, py::object logout_data,
                                  py::object logout_request_id) {
    py::object get_data = get_item(self.attr("request"_name), "get_data"_name);
    py::object size_limit = self.attr("max_saml_response_size"_name);
    // A response first, as the toolkit reads them.
    if (contains(get_data, "SAMLResponse"_name)) {
        refuse_hostile_redirect_message(globals, get_item(get_data, "SAMLResponse"_name), size_limit,
                                        logout_response_subject);
        return py::make_tuple(finished_logout(globals, self, get_data, logout_request_id), py::bool_(false));
    }
    if (contains(get_data, "SAMLRequest"_name)) {
        refuse_hostile_redirect_message(globals, get_item(get_data, "SAMLRequest"_name), size_limit,
                                        logout_request_subject);
        return answered_logout_request(globals, self, get_data, logout_data);
    }
    raise_value_error(py::str("SAML logout refused: the query holds neither a SAMLRequest nor a SAMLResponse "
                              "(HTTP-Redirect binding)"));
}

}  // namespace quarvel
