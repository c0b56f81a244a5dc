// Where the browser goes at the end of a login or a logout: the relay state
// it carried, when that is on this same site.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// The toolkit's redirect address (`saml_auth.redirect_to`) for `relay_state`
// when it is an address on the site of `request` (the toolkit's request
// record) other than this request's own, its non-ASCII characters
// percent-encoded as browsers send such a link; for anything else, "/". An
// off-site relay state and the toolkit's refusal of one each get an error
// record, their texts bounded.
py::object followed_return_address(const ModuleGlobals &globals, py::handle saml_auth, py::handle request,
                                   py::handle relay_state);

}  // namespace quarvel
