// The browser binding of a login: the SSO start remembers, in a cookie of the
// browser that started it, the IDs of the AuthnRequests it sent to the IdP;
// the callback accepts an answer to one of them only from that browser.
#pragma once

#include "quarvel/interop.h"

#include <string>
#include <vector>

namespace quarvel {

constexpr const char *binding_cookie_name = "quarvel_saml_requests";
constexpr std::size_t binding_cookie_requests = 5;  // logins started at once, one per tab
constexpr int binding_cookie_max_age_seconds = 600;

// The AuthnRequest IDs the binding cookie of `raw_request` names, oldest
// first. Only toolkit-made IDs (letters, digits, "_", "-") are kept.
std::vector<std::string> started_requests(py::handle raw_request);

// The Set-Cookie value for the binding cookie of the callback at `acs_url`
// after `request_id` is added to (`added`) or taken from the requests that
// `raw_request`'s browser started.
py::str binding_cookie(py::handle raw_request, py::handle acs_url, const std::string &request_id, bool added);

}  // namespace quarvel
