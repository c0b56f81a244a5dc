// A metadata document fetched over HTTP or HTTPS within a deadline: the
// whole exchange, redirects included, ends by then, however slowly the
// other end sends.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// The body of a 200 answer to a GET of `url` (http or https), following at
// most a few redirects to http or https URLs, its certificate verified for
// https; read until it ends or passes `max_bytes`, all within `timeout`
// seconds. Raises MetadataRefused("cannot fetch <url>: ...") otherwise.
py::object fetched_over_http(const ModuleGlobals &globals, py::handle url, py::handle timeout, py::handle max_bytes);

}  // namespace quarvel
