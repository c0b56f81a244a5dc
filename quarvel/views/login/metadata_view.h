// The SP metadata view: what the IdP's operator loads into the IdP.
#pragma once

#include "quarvel/interop.h"

namespace quarvel::views {

py::object saml_metadata_view(const ModuleGlobals &globals, py::object view, py::object context, py::object request);

}  // namespace quarvel::views
