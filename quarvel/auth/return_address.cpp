// The same-site rule for relay states, shared by the login's return address
// and the logout's.
#include "quarvel/auth/return_address.h"

namespace quarvel {
namespace {

bool has_text_prefix_ignoring_ascii_case(PyObject *text, Py_ssize_t offset, PyObject *prefix) {
    const Py_ssize_t prefix_length = PyUnicode_GET_LENGTH(prefix);
    if (PyUnicode_GET_LENGTH(text) - offset < prefix_length) {
        return false;
    }
    for (Py_ssize_t i = 0; i < prefix_length; ++i) {
        if (ascii_lower(PyUnicode_READ_CHAR(text, offset + i)) != ascii_lower(PyUnicode_READ_CHAR(prefix, i))) {
            return false;
        }
    }
    return true;
}

// A relay state is followed only to an address on this same site: a path
// ("/..." but not "//...", which browsers read as another host), or
// "http(s)://" + this request's host + the end or "/", "?", "#". Decided on
// the text, not by parsing: URL parsers and browsers disagree on texts such as
// "https://this.host\@other/". Backslashes and control characters are never
// followed, since browsers drop or reinterpret them.
bool is_on_this_site(py::handle relay_state, py::handle host) {
    PyObject *text = relay_state.ptr();
    if (!is_ready_text(text)) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c == '\\' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    if (length > 0 && PyUnicode_READ_CHAR(text, 0) == '/') {
        return length == 1 || PyUnicode_READ_CHAR(text, 1) != '/';
    }
    if (!is_ready_text(host.ptr()) || PyUnicode_GET_LENGTH(host.ptr()) == 0) {
        return false;
    }
    for (const char *scheme : {"http://", "https://"}) {
        py::str scheme_text(scheme);
        if (!has_text_prefix_ignoring_ascii_case(text, 0, scheme_text.ptr())) {
            continue;
        }
        const Py_ssize_t host_start = PyUnicode_GET_LENGTH(scheme_text.ptr());
        if (!has_text_prefix_ignoring_ascii_case(text, host_start, host.ptr())) {
            return false;
        }
        const Py_ssize_t host_end = host_start + PyUnicode_GET_LENGTH(host.ptr());
        if (host_end == length) {
            return true;
        }
        const Py_UCS4 next = PyUnicode_READ_CHAR(text, host_end);
        return next == '/' || next == '?' || next == '#';
    }
    return false;
}

}  // namespace

py::object followed_return_address(const ModuleGlobals &globals, py::handle saml_auth, py::handle request,
                                   py::handle relay_state) {
    py::handle root = "/"_name;
    // Not text (a file upload, say): no address to follow, as when empty.
    if (!PyUnicode_Check(relay_state.ptr()) || PyUnicode_GET_LENGTH(relay_state.ptr()) == 0) {
        return call_method(saml_auth, "redirect_to"_name, {root});
    }
    py::object self_url = call_method(globals["OneLogin_Saml2_Utils"_name], "get_self_url"_name, {request});
    if (!is_true(self_url) ||
        is_equal(self_url, relay_state)) {
        return call_method(saml_auth, "redirect_to"_name, {root});
    }
    if (!is_on_this_site(relay_state, get_item(request, "http_host"_name))) {
        call_method(globals["logger"_name], "error"_name,
                    {py::str("Return address refused as off-site: %r"),
                     bounded_text(relay_state, quoted_relay_state_limit)});
        return call_method(saml_auth, "redirect_to"_name, {root});
    }
    try {
        // Sent as browsers send a link with such characters: a Location
        // header holds ASCII only.
        return call_method(saml_auth, "redirect_to"_name, {percent_encoded(relay_state, KeptBytes::ascii)});
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, globals["OneLogin_Saml2_Error"_name])) {
            throw;
        }
        log_record(globals, "error"_name, "%s", {text_of(refused.value())});
    }
    return call_method(saml_auth, "redirect_to"_name, {root});
}

}  // namespace quarvel
