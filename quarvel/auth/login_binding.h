// The browser binding of a login: the SSO start remembers, in a cookie of the
// browser that started it, the ID of the AuthnRequest it sent to the IdP; the
// callback accepts an answer to that request only from that browser, once.
#pragma once

#include "quarvel/interop.h"

#include <cstddef>
#include <string_view>

namespace quarvel {

constexpr std::size_t binding_cookies_kept = 5;  // logins started at once: one per tab
constexpr int binding_cookie_max_age_seconds = 600;
// Removal Set-Cookie headers one SSO start sends at most, oldest first, so
// that a request carrying thousands of binding cookies does not get a header
// back for each. Those left over go at later starts, or lapse by themselves.
constexpr std::size_t binding_cookie_removals_most = 8;
// The Fetch Metadata destination of an SSO start opened as a page. Any other
// one (an image, a frame, a fetch) is a start some page embedded: a page
// could make five and push out the cookie of a login the user has open at
// the IdP. A framed login is refused by IdPs anyway.
constexpr std::string_view page_fetch_destination = "document";

// Refuses, with a ValueError, an SSO start that `raw_request`'s browser says
// (Sec-Fetch-Dest) was not opened as a page. Without that header (older
// browsers, other clients) the start goes ahead.
void require_opened_as_page(py::handle raw_request);

// Whether `raw_request`'s browser holds the binding cookie of `request_id`.
bool was_started_here(py::handle raw_request, py::handle request_id);

// The Set-Cookie values that give the browser of `raw_request` the binding
// cookie of `request_id`, for the callback at `acs_url`, and take away its
// oldest ones: those past the newest few, and any without a start time or
// with one older than the max age; at most a few at once.
py::list binding_cookies_for_start(py::handle raw_request, py::handle acs_url, py::handle request_id);

// The Set-Cookie value that takes the binding cookie of `request_id` away.
py::str binding_cookie_removal(py::handle raw_request, py::handle acs_url, py::handle request_id);

}  // namespace quarvel
