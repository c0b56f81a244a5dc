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

// Held by start-up validation while it loads the sources and hands them
// over, and by each refresh round: no round writes into the records a
// start-up is loading, and rounds never overlap.
class RefreshesHeld {
  public:
    RefreshesHeld();
    ~RefreshesHeld();
    RefreshesHeld(const RefreshesHeld &) = delete;
    RefreshesHeld &operator=(const RefreshesHeld &) = delete;

  private:
    py::object lock_;
};

// At start-up, under RefreshesHeld: the record's settings made from its `metadata` source, else
// from its backup file, and the record added to `sources`. True when the
// record has no source or its settings were made; false after an ERROR
// record saying why neither could be used. Raises ValueError for a
// malformed `metadata` entry, and the record is not added. A start-up
// after another in this process takes the record's settings as the
// operator wrote them, not as the earlier one made them.
bool load_metadata_source(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config,
                          RefreshedSources &sources);

// Whether the record is disabled only because an earlier start-up or
// refresh found no metadata that passes; if so it is enabled again, to be
// validated anew.
bool restore_held_off_idp(py::handle idp_config);

// After start-up validation, under RefreshesHeld: `sources` become the ones this process keeps
// fresh, in place of any before; those whose IdP ended disabled wait for a
// good refresh to enable it, the others' backups are rewritten with what
// start-up fetched. The refresh thread is (re)scheduled.
void keep_fresh(const ModuleGlobals &globals, RefreshedSources sources);

// Publishes refresh_metadata and metadata_status.
void define_metadata_refresh(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
