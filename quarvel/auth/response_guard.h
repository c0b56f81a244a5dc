// The check a posted SAML response passes before the toolkit sees it.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// A posted SAMLResponse of more characters than this is refused unread,
// unless the IdP record sets its own limit.
constexpr Py_ssize_t default_max_saml_response_size = 1024 * 1024;

// Raises ValueError for a posted response that the toolkit must not be
// handed: over `size_limit` characters, not XML, or signed or encrypted in a
// form SAML does not use. The toolkit's lxml and libxmlsec dereference URIs,
// run transforms and decrypt before any signature is known to be good, so
// everything they would act on is decided here, on the document as the
// toolkit's own parser reads it, and again on the decrypted assertion when
// the SP holds a decryption key. A request without a posted response is left
// to the toolkit, which reports it in its own words.
void refuse_hostile_response(const ModuleGlobals &globals, py::handle saml_auth, py::handle request,
                             py::handle size_limit);

// Whether `error` is of a kind that the toolkit, its XML parser or its xmlsec
// binding raise for a malformed response.
bool is_malformed_response_error(const ModuleGlobals &globals, const py::error_already_set &error);

}  // namespace quarvel
