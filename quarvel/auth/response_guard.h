// The check a posted SAML response passes before the toolkit sees it.
#pragma once

#include "quarvel/interop.h"

#include <optional>

namespace quarvel {

// A posted SAMLResponse of more characters than this is refused unread,
// unless the IdP record sets its own limit.
constexpr Py_ssize_t default_max_saml_response_size = 1024 * 1024;

// What the callback needs of a posted response that passed the guard, read
// from the document the toolkit goes on to check (the decrypted one, where the
// SP decrypts): the AuthnRequest ID it answers (its assertion's bearer
// SubjectConfirmationData's InResponseTo, else the Response's; None for an
// unsolicited response), its assertion's IssueInstant (None when absent) and
// its bearer confirmations' NotOnOrAfter.
struct PostedResponse {
    py::object in_response_to = py::none();
    py::object issue_instant = py::none();
    py::list not_on_or_after;  // of each bearer confirmation that has one: the replay window covers the latest
};

// Raises ValueError for a posted response that the toolkit must not be
// handed: over `size_limit` characters, not XML, signed or encrypted in a
// form SAML does not use, or naming more than one AuthnRequest it answers.
// The toolkit's lxml and libxmlsec dereference URIs, run transforms and
// decrypt before any signature is known to be good, so everything they would
// act on is decided here, on the document as the toolkit's own parser reads
// it, and again on the decrypted assertion when the SP holds a decryption
// key. Nothing when no response is posted: the toolkit reports that in its
// own words.
std::optional<PostedResponse> refuse_hostile_response(const ModuleGlobals &globals, py::handle saml_auth,
                                                      py::handle request, py::handle size_limit);

// Whether `error` is of a kind that the toolkit, its XML parser or its xmlsec
// binding raise for a malformed response.
bool is_malformed_response_error(const ModuleGlobals &globals, const py::error_already_set &error);

}  // namespace quarvel
