// The service provider's metadata for one IdP record, as the IdP's operator
// loads it.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// SamlIDPConfig.generate_metadata(idp_config): the SP metadata that the
// toolkit makes from the record's settings (signed when they say
// `security.signMetadata`), as UTF-8 bytes, once the toolkit's own metadata
// check has found nothing wrong with it. Settings that cannot make it raise
// the toolkit's error; metadata the check faults raises ValueError naming
// the faults.
py::object generate_metadata(const ModuleGlobals &globals, py::object idp_config);

}  // namespace quarvel
