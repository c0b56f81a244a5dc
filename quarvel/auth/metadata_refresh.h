// IdP records whose settings come from their `metadata` source: loaded at
// start-up, then kept fresh by one background thread per process, off every
// request's path (docs/idp-metadata.md, "Kept fresh").
#pragma once

#include "quarvel/interop.h"

#include <memory>
#include <vector>

namespace quarvel {

struct RefreshedSource;
using RefreshedSources = std::vector<std::shared_ptr<RefreshedSource>>;

// At start-up: the record's settings made from its `metadata` source, else
// from its backup file, and the record added to `sources`. True when the
// record has no source or its settings were made; false after an ERROR
// record saying why neither could be used. Raises ValueError for a
// malformed `metadata` entry, and the record is not added.
bool load_metadata_source(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config,
                          RefreshedSources &sources);

// After start-up validation: `sources` become the ones this process keeps
// fresh, in place of any before; those whose IdP ended disabled wait for a
// good refresh to enable it. The refresh thread is (re)scheduled.
void keep_fresh(const ModuleGlobals &globals, RefreshedSources sources);

// Publishes refresh_metadata and metadata_status.
void define_metadata_refresh(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
