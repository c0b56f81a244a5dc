// The binding cookies: one per login started, named after its AuthnRequest
// ID, so that logins started in several tabs at once each keep their own,
// and holding when it was started, so that the SSO start keeps the newest few.
// Only a start opened as a page sets or removes any: a page that embeds
// starts (images, frames) cannot push out the cookie of a login in flight.
//
// The IdP's POST to the callback is a cross-site request, which does not
// carry a SameSite=Lax cookie (the host's session cookie, by Pyramid's
// default), so the binding has cookies of its own: SameSite=None; Secure
// (over https, and on loopback hosts, which browsers treat as secure), short
// lived and HttpOnly. Their path is the folder of the callback's path, which
// holds the SSO start's too where the routes are "/login/saml/{idp_id}" and
// "/login/saml/{idp_id}/callback". Over plain http to any other host browsers
// refuse SameSite=None without Secure: there they are set without a SameSite
// attribute, and browsers apply their default.
#include "quarvel/auth/login_binding.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {
namespace {

constexpr std::string_view cookie_prefix = "quarvel_saml_request_";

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
    return std::string(cookie_prefix) + id;
}

// localhost and its subdomains, 127.x.y.z and [::1], with or without a port.
bool is_loopback_host(std::string_view host) {
    if (host.substr(0, 5) == "[::1]") {
        return host.size() == 5 || host[5] == ':';
    }
    const std::string_view name = host.substr(0, host.find(':'));
    constexpr std::string_view localhost = "localhost";
    const bool is_localhost = name == localhost || (name.size() > localhost.size() + 1 &&
                                                    name.substr(name.size() - localhost.size() - 1) == ".localhost");
    const bool is_127 = name.substr(0, 4) == "127." && name.find_first_not_of("0123456789.") == std::string_view::npos;
    return is_localhost || is_127;
}

// The folder of `acs_url`'s path, with every byte a cookie attribute cannot
// hold percent-encoded.
std::string cookie_path(py::handle acs_url) {
    py::object path = py::module_::import("urllib.parse").attr("urlsplit")(acs_url).attr("path");
    const std::string encoded = py::cast<std::string>(percent_encoded(path, KeptBytes::cookie_attribute));
    const std::size_t last_slash = encoded.rfind('/');
    return last_slash == std::string::npos || last_slash == 0 ? "/" : encoded.substr(0, last_slash);
}

py::str set_cookie(py::handle raw_request, const std::string &name, const std::string &value, const std::string &path,
                   int max_age) {
    std::string cookie = name + "=" + value + "; Path=" + path + "; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
    const bool https = py::cast<std::string>(text_of(raw_request.attr("scheme"_name))) == "https";
    if (https || is_loopback_host(py::cast<std::string>(text_of(raw_request.attr("host"_name))))) {
        cookie += "; Secure; SameSite=None";
    }
    return py::str(cookie);
}

std::string checked_cookie_name(py::handle request_id) {
    const std::optional<std::string> name = cookie_name(request_id);
    if (!name) {
        raise_value_error(join_texts({py::str("AuthnRequest ID unfit for a cookie name: "),
                                      bounded_text(text_of(request_id), quoted_relay_state_limit)}));
    }
    return *name;
}

// The binding cookies the browser sent, oldest first: (started at, name).
// One without a start time, or with one older than the max age at `now`,
// counts as started at 0.
std::vector<std::pair<long long, std::string>> binding_cookies(py::handle raw_request, long long now) {
    std::vector<std::pair<long long, std::string>> found;
    for (py::handle item : call_method(raw_request.attr("cookies"_name), "items"_name)) {
        auto [name, value] = unpack_pair(item);
        if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(value.ptr())) {
            continue;
        }
        const std::string name_text = py::cast<std::string>(name);
        if (name_text.compare(0, cookie_prefix.size(), cookie_prefix) != 0) {
            continue;
        }
        const std::string value_text = py::cast<std::string>(value);
        const bool digits = !value_text.empty() && value_text.size() < 19 &&
                            value_text.find_first_not_of("0123456789") == std::string::npos;
        const long long started = digits ? std::stoll(value_text) : 0;
        found.emplace_back(started < now - binding_cookie_max_age_seconds ? 0 : started, name_text);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

void require_opened_as_page(py::handle raw_request) {
    py::object destination =
        call_method(raw_request.attr("headers"_name), "get"_name, {"Sec-Fetch-Dest"_name, py::none()});
    if (destination.is_none()) {
        return;
    }
    PyObject *text = destination.ptr();
    bool is_page = is_ready_text(text) &&
                   PyUnicode_GET_LENGTH(text) == static_cast<Py_ssize_t>(page_fetch_destination.size());
    for (Py_ssize_t i = 0; is_page && i < PyUnicode_GET_LENGTH(text); ++i) {
        is_page = ascii_lower(PyUnicode_READ_CHAR(text, i)) == static_cast<Py_UCS4>(page_fetch_destination[i]);
    }
    if (!is_page) {
        raise_value_error(py::str("SAML login refused: it was not opened as a page"));
    }
}

bool was_started_here(py::handle raw_request, py::handle request_id) {
    const std::optional<std::string> name = cookie_name(request_id);
    return name && is_true(call_method(raw_request.attr("cookies"_name), "get"_name, {py::str(*name), ""_name}));
}

py::list binding_cookies_for_start(py::handle raw_request, py::handle acs_url, py::handle request_id) {
    const std::string name = checked_cookie_name(request_id);
    const std::string path = cookie_path(acs_url);
    const auto now = static_cast<long long>(std::time(nullptr));
    const auto started = binding_cookies(raw_request, now);
    // Those past the newest few, leaving room for the new one, and the lapsed
    // ones, which sort first.
    const std::size_t past_kept = started.size() >= binding_cookies_kept ? started.size() - binding_cookies_kept + 1 : 0;
    const auto lapsed = static_cast<std::size_t>(
        std::count_if(started.begin(), started.end(), [](const auto &cookie) { return cookie.first == 0; }));
    const std::size_t dropped = std::min(std::max(past_kept, lapsed), binding_cookie_removals_most);
    py::list cookies;
    for (std::size_t i = 0; i < dropped; ++i) {
        cookies.append(set_cookie(raw_request, started[i].second, "", path, 0));
    }
    cookies.append(set_cookie(raw_request, name, std::to_string(now), path, binding_cookie_max_age_seconds));
    return cookies;
}

py::str binding_cookie_removal(py::handle raw_request, py::handle acs_url, py::handle request_id) {
    return set_cookie(raw_request, checked_cookie_name(request_id), "", cookie_path(acs_url), 0);
}

}  // namespace quarvel
