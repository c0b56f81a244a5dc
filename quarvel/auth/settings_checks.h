// Start-up checks of what the add-on reads from the host's SAML section and
// IdP records: values of the exact type each entry takes, keys it does not
// know (a misspelt key would otherwise be silently ignored), a replay store
// that answers, and the host's choice to refuse start-up over invalid IdPs.
#pragma once

#include "quarvel/interop.h"

#include <optional>

namespace quarvel {

// Each raises ValueError("<name> must be ...") unless `value` is of its kind:
// a whole number of at least 1 (and at most `most` where given), True or
// False, a non-empty str, a list of non-empty str.
void require_whole_number(py::handle value, const char *name, std::optional<long long> most = std::nullopt);
void require_flag(py::handle value, const char *name);
void require_text(py::handle value, const char *name);
void require_texts(py::handle value, const char *name);

// A WARNING record for each key of the IdP record `idp_config` that the
// add-on does not read, naming the nearest one it does.
void warn_of_unknown_idp_keys(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config);

// Records the SAML section's mistakes: an ERROR for a flag that is not True
// or False and for a replay store that is malformed or does not answer, a
// WARNING for each key it does not know. Changes nothing.
void check_saml_section(const ModuleGlobals &globals, py::handle saml_section, py::handle replay_cache);

// Raises ValueError unless `replay_cache` is a replay store the callback can
// use and, where it can be asked, answers (see replay_store.h).
void check_replay_cache(const ModuleGlobals &globals, py::handle replay_cache);

// Raises ValueError naming the IdP ids `invalid` when there are any and the
// SAML section's `fail_on_invalid_idp` is true.
void refuse_start_with_invalid_idps(py::handle saml_section, py::handle invalid);

// Publishes check_replay_cache.
void define_settings_checks(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
