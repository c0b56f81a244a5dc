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

// Records `key` as used until `expires_at` (seconds since the epoch, on the
// clock `now` was read from). True for the first use; false when the key is
// already recorded and has not expired. `store` is None for the embedded
// store, a "redis://", "rediss://" or "unix://" URL, or a client object with
// redis-py's `set(key, value, nx=True, px=milliseconds)`. Raises ValueError,
// after one error record, when the store cannot answer.
bool record_first_use(const ModuleGlobals &globals, py::handle store, const std::string &key, double now,
                      double expires_at);

}  // namespace quarvel
