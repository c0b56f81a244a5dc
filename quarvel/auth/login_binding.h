// The browser binding of a login: the SSO start remembers, in a cookie of the
// browser that started it, the ID of the AuthnRequest it sent to the IdP; the
// callback accepts an answer to that request only from that browser, once.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

constexpr std::size_t binding_cookies_kept = 5;  // logins started at once: one per tab
constexpr int binding_cookie_max_age_seconds = 600;

// Whether `raw_request`'s browser holds the binding cookie of `request_id`.
bool was_started_here(py::handle raw_request, py::handle request_id);

// The Set-Cookie values that give the browser of `raw_request` the binding
// cookie of `request_id`, for the callback at `acs_url`, and take away its
// oldest ones past the newest few.
py::list binding_cookies_for_start(py::handle raw_request, py::handle acs_url, py::handle request_id);

// The Set-Cookie value that takes the binding cookie of `request_id` away.
py::str binding_cookie_removal(py::handle raw_request, py::handle acs_url, py::handle request_id);

}  // namespace quarvel
