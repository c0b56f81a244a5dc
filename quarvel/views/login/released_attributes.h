// The attributes an IdP record releases, kept in the session for the host.
#pragma once

#include "quarvel/interop.h"

namespace quarvel::views {

// The session key the host reads them under: {name: [text, ...]}.
constexpr const char *saml_attributes_session_key = "quarvel.saml.attributes";

// The most characters they take in the session as JSON (json.dumps), so that
// a cookie session stays well within a browser's 4096 bytes per cookie.
constexpr Py_ssize_t released_attributes_size_limit = 2048;
// The most characters of JSON the whole session, attributes included, is
// let grow to by them: Pyramid's signed cookie session refuses to send a
// cookie over 4064 bytes, its JSON signed and base64-encoded. Where the
// session's other contents (a long NameID, say) leave less than the limit
// above, the attributes get what is left.
constexpr Py_ssize_t session_size_budget = 2900;

// Keeps `released` (SamlIDPConfig.get_released_attributes; None: nothing to
// keep) in the session of `request`: each attribute whole, in order, while
// they fit; the ones that do not are left out, with one WARNING record.
void remember_released_attributes(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                                  const py::object &user_id, const py::object &released);

}  // namespace quarvel::views
