// An IdP record's `metadata` source: where its toolkit settings' `idp` block
// and `security` keys come from at start-up, instead of being written in the
// record (docs/idp-metadata.md, "The record's metadata key").
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// Makes the record's settings["idp"] (and the `security` keys the metadata
// implies) from its `metadata` source: fetched or read within its limits,
// read as idp_settings_from_metadata reads it, then the backup file
// rewritten; failing that, from the backup file read the same way. True when
// the record has no source or its settings were made; false after an ERROR
// record saying why neither could be used. Raises ValueError for a
// malformed `metadata` entry.
bool load_metadata_source(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config);

}  // namespace quarvel
