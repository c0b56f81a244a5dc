// Work the toolkit redoes on every request although its inputs do not change
// from one request to the next: the settings object it builds from an IdP
// record, the protocol schema it compiles with its imports, the XPath
// expressions it compiles, the IdP certificate it reads into a key. Here each
// is made once and reused, with results that are the toolkit's own.
//
// The settings object is reused through the toolkit's own API (its Auth takes
// one in place of the dict), the compiled schemas through its schema-class
// hook; its query, validate_node_sign and validate_binary_sign are replaced
// for the process. All of it applies only to the toolkit version this was
// written for: at import each function involved is checked against the
// source it was written for, and where one differs the toolkit keeps its own
// code throughout. The SAML section's `toolkit_caches` (default True) turns
// the reuse off; the replaced functions then call the toolkit's own.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// The toolkit's OneLogin_Saml2_Auth for the request record `request` on the
// settings of `idp_config`: one settings object per record's settings
// mapping, built again whenever that mapping no longer equals what it was
// once built (an edit in place, a replaced mapping).
py::object toolkit_auth(const ModuleGlobals &globals, py::handle request, py::handle idp_config);

// Whether the process reuses the toolkit's work, from the SAML section's
// `toolkit_caches`.
void set_toolkit_reuse(py::handle saml_section);

// Checks the toolkit's shape, installs the replacements where it is the
// expected one, and publishes TOOLKIT_REUSE: the names of what is reused.
void define_toolkit_reuse(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
