// The replay cache: which assertions have been used to log in, until they
// expire, on a store shared by every thread of the process or, through Redis,
// by every worker process and machine.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// Entries the embedded store holds at most; past that it refuses new ones
// (fails closed) until some expire.
constexpr std::size_t embedded_replay_store_capacity = 100000;

// Seconds a Redis client made from a URL waits to connect, and for an answer.
constexpr double redis_timeout_seconds = 2.0;

// Records the assertion that `saml_auth` has just accepted as used, for as
// long as it could be accepted again: until the latest NotOnOrAfter of its
// bearer confirmations (`not_on_or_after`, texts, and the one the toolkit
// accepted) or, without one, `max_assertion_age` seconds after its
// `issue_instant` (refused when older, or issued in the future), with the
// toolkit's clock drift. Raises ValueError when it was used before, and,
// after one error record, when the store cannot answer. `replay_cache` is
// None for the embedded store, a "redis://", "rediss://" or "unix://" URL,
// or a client object with redis-py's `set(key, value, nx=True,
// px=milliseconds)`.
void refuse_replayed_assertion(const ModuleGlobals &globals, py::handle saml_auth, py::handle replay_cache,
                               py::handle max_assertion_age, py::handle issue_instant, py::handle not_on_or_after);

// The client of the replay store `replay_cache` when it is a URL, made on
// first use and shared (the store itself otherwise). Raises what redis-py
// raises for a URL it cannot use.
py::object redis_client(const ModuleGlobals &globals, py::handle replay_cache);

}  // namespace quarvel
