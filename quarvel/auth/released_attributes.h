// The attributes of an accepted response that the IdP record releases to the
// host: its `released_attributes` names them; without it nothing is kept.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// The IdP record's `released_attributes`, or None where it has none.
py::object released_attribute_names(py::handle idp_config);

// Raises ValueError unless `names` is None or a list of texts.
void require_attribute_names(py::handle names);

// SamlIDPConfig.get_released_attributes: {name: [text, ...]} of the named
// attributes that the accepted response carries, in the record's order
// ("NameID" names the subject's NameID); None where the record names none.
py::object get_released_attributes(const ModuleGlobals &globals, py::object self);

}  // namespace quarvel
