// The binding cookie.
//
// The IdP's POST to the callback is a cross-site request, which does not
// carry a SameSite=Lax cookie (the host's session cookie, by Pyramid's
// default), so the binding has a cookie of its own: SameSite=None; Secure
// (over https, and on loopback hosts, which browsers treat as secure), short
// lived, HttpOnly, and sent only to the callback's path. Over plain http to
// any other host browsers refuse SameSite=None without Secure: there it is
// set without a SameSite attribute, and browsers apply their default.
#include "quarvel/auth/login_binding.h"

#include <algorithm>
#include <string_view>

namespace quarvel {
namespace {

constexpr std::string_view id_characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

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

std::vector<std::string> started_requests(py::handle raw_request) {
    py::object value =
        call_method(raw_request.attr("cookies"_name), "get"_name, {py::str(binding_cookie_name), ""_name});
    std::vector<std::string> requests;
    if (!PyUnicode_Check(value.ptr())) {
        return requests;
    }
    const std::string text = py::cast<std::string>(value);
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string id = text.substr(start, end - start);
        if (!id.empty() && id.find_first_not_of(id_characters) == std::string::npos) {
            requests.push_back(id);
        }
        start = end + 1;
    }
    return requests;
}

py::str binding_cookie(py::handle raw_request, py::handle acs_url, const std::string &request_id, bool added) {
    std::vector<std::string> requests = started_requests(raw_request);
    requests.erase(std::remove(requests.begin(), requests.end(), request_id), requests.end());
    if (added && !request_id.empty() && request_id.find_first_not_of(id_characters) == std::string::npos) {
        requests.push_back(request_id);
    }
    const std::size_t first = requests.size() > binding_cookie_requests ? requests.size() - binding_cookie_requests : 0;
    std::string value;
    for (std::size_t i = first; i < requests.size(); ++i) {
        value += (value.empty() ? "" : ".") + requests[i];
    }
    std::string cookie = std::string(binding_cookie_name) + "=" + value + "; Path=" + cookie_path(acs_url) +
                         "; Max-Age=" + std::to_string(value.empty() ? 0 : binding_cookie_max_age_seconds) +
                         "; HttpOnly";
    const bool https = py::cast<std::string>(text_of(raw_request.attr("scheme"_name))) == "https";
    if (https || is_loopback_host(py::cast<std::string>(text_of(raw_request.attr("host"_name))))) {
        cookie += "; Secure; SameSite=None";
    }
    return py::str(cookie);
}

}  // namespace quarvel
