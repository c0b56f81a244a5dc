// The binding cookies: one per login started, named after its AuthnRequest
// ID, so that logins started in several tabs at once each keep their own.
//
// The IdP's POST to the callback is a cross-site request, which does not
// carry a SameSite=Lax cookie (the host's session cookie, by Pyramid's
// default), so the binding has cookies of its own: SameSite=None; Secure
// (over https, and on loopback hosts, which browsers treat as secure), short
// lived, HttpOnly, and sent only to the callback's path. Over plain http to
// any other host browsers refuse SameSite=None without Secure: there they are
// set without a SameSite attribute, and browsers apply their default.
#include "quarvel/auth/login_binding.h"

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {
namespace {

constexpr const char *cookie_prefix = "quarvel_saml_request_";

// The cookie name for `request_id`; nothing for an ID that is not a
// toolkit-made one (letters, digits, "_", "-"), which no cookie names.
std::optional<std::string> cookie_name(py::handle request_id) {
    if (!PyUnicode_Check(request_id.ptr())) {
        return std::nullopt;
    }
    const std::string id = py::cast<std::string>(request_id);
    constexpr std::string_view id_characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    if (id.empty() || id.size() > 200 || id.find_first_not_of(id_characters) != std::string::npos) {
        return std::nullopt;
    }
    return cookie_prefix + id;
}

bool is_loopback_host(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    const std::size_t name_end = host.front() == '[' ? host.find(']') + 1 : host.find(':');
    const std::string_view name = host.substr(0, name_end);
    return name == "localhost" || name == "[::1]" || name.substr(0, 4) == "127.";
}

// The path of `acs_url`, with every byte a cookie attribute cannot hold
// percent-encoded.
std::string cookie_path(py::handle acs_url) {
    py::object path = py::module_::import("urllib.parse").attr("urlsplit")(acs_url).attr("path");
    const std::string encoded = py::cast<std::string>(percent_encoded(path, KeptBytes::cookie_attribute));
    return encoded.empty() ? "/" : encoded;
}

}  // namespace

bool was_started_here(py::handle raw_request, py::handle request_id) {
    const std::optional<std::string> name = cookie_name(request_id);
    return name && is_true(call_method(raw_request.attr("cookies"_name), "get"_name, {py::str(*name), ""_name}));
}

py::str binding_cookie(py::handle raw_request, py::handle acs_url, py::handle request_id, bool started) {
    const std::optional<std::string> name = cookie_name(request_id);
    if (!name) {
        raise_error(PyExc_ValueError, join_texts({py::str("AuthnRequest ID unfit for a cookie name: "),
                                                  bounded_text(text_of(request_id), quoted_relay_state_limit)}));
    }
    std::string cookie = *name + (started ? "=1" : "=") + "; Path=" + cookie_path(acs_url) +
                         "; Max-Age=" + std::to_string(started ? binding_cookie_max_age_seconds : 0) + "; HttpOnly";
    const bool https = py::cast<std::string>(text_of(raw_request.attr("scheme"_name))) == "https";
    if (https || is_loopback_host(py::cast<std::string>(text_of(raw_request.attr("host"_name))))) {
        cookie += "; Secure; SameSite=None";
    }
    return py::str(cookie);
}

}  // namespace quarvel
