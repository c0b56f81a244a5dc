// Single logout with the IdP over the HTTP-Redirect binding: what a login
// keeps for it, the SP's LogoutRequest, and the checks of the IdP's
// LogoutResponse and of its own LogoutRequest.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// SamlIDPConfig.get_logout_data(self): after an accepted response, what a
// LogoutRequest for this login names, as a dict: "name_id",
// "name_id_format", "name_id_nq", "name_id_spnq" and "session_index" (None
// where the response had none).
py::object get_logout_data(const ModuleGlobals &globals, py::object self);

// SamlIDPConfig.generate_logout(idp_config, raw_request, return_to_url,
// logout_data): (the IdP's logout URL carrying a LogoutRequest for
// `logout_data` and `return_to_url` as relay state, the request's ID); or,
// when `logout_data` is None or the IdP has no logout service, (the return
// address by the same-site rule, None). Broken settings raise ValueError.
py::object generate_logout(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                           py::object return_to_url, py::object logout_data);

// SamlIDPConfig.process_logout_message(self, logout_data,
// logout_request_id): checks the IdP's message in the query and returns
// (address, ends_login). A LogoutResponse must answer `logout_request_id`
// (the LogoutRequest this browser sent) with success: (its relay state by
// the same-site rule, False). A LogoutRequest must be signed (unless the
// record allows otherwise): (the IdP's address carrying the toolkit's
// LogoutResponse, whether it names the login of `logout_data`). Anything
// else raises ValueError, and hostile messages are refused before the
// toolkit sees them.
py::object process_logout_message(const ModuleGlobals &globals, py::object self, py::object logout_data,
                                  py::object logout_request_id);

}  // namespace quarvel
