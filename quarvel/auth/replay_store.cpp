// The replay stores: one embedded in the process, and Redis.
#include "quarvel/auth/replay_store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarvel {
namespace {

constexpr const char *unavailable = "SAML Response refused: the replay check could not be made, try again later";

// Used keys and when each expires, in this process. Thread-safe, and it never
// calls into Python, so its lock is never held while waiting for the GIL.
class EmbeddedReplayStore {
  public:
    enum class Outcome { first_use, replayed, full };

    Outcome record(const std::string &key, double now, double expires_at) {
        std::lock_guard<std::mutex> lock(mutex_);
        drop_expired(now);
        if (expiries_.count(key) != 0) {
            return Outcome::replayed;
        }
        if (expiries_.size() >= embedded_replay_store_capacity) {
            return Outcome::full;
        }
        expiries_.emplace(key, expires_at);
        by_expiry_.emplace(expires_at, key);
        return Outcome::first_use;
    }

  private:
    void drop_expired(double now) {
        while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
            expiries_.erase(by_expiry_.begin()->second);
            by_expiry_.erase(by_expiry_.begin());
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::string, double> expiries_;
    std::multimap<double, std::string> by_expiry_;
};

EmbeddedReplayStore &embedded_store() {
    static EmbeddedReplayStore store;  // C++ data only: it may outlive the interpreter
    return store;
}

[[noreturn]] void fail_closed(const ModuleGlobals &globals, py::handle why) {
    call_method(globals["logger"_name], "error"_name, {py::str("SAML replay cache unavailable: %s"), why});
    raise_value_error(py::str(unavailable));
}

}  // namespace

// The client for a URL is made once and shared: redis-py's clients keep a
// thread-safe pool of connections.
py::object redis_client(const ModuleGlobals &globals, py::handle store) {
    if (!PyUnicode_Check(store.ptr())) {
        return py::reinterpret_borrow<py::object>(store);
    }
    py::object clients = globals["_replay_cache_clients"_name];
    if (std::optional<py::object> known = dict_entry(clients, store)) {
        return std::move(*known);
    }
    py::object from_url = py::module_::import("redis").attr("Redis").attr("from_url");
    // A unix socket connects at once or not at all: redis-py takes no connect timeout for it.
    const bool unix_socket = is_true(call_method(store, "startswith"_name, {"unix://"_name}));
    py::object client = unix_socket ? from_url(store, py::arg("socket_timeout") = redis_timeout_seconds)
                                    : from_url(store, py::arg("socket_timeout") = redis_timeout_seconds,
                                               py::arg("socket_connect_timeout") = redis_timeout_seconds);
    return call_method(clients, "setdefault"_name, {store, client});
}

namespace {

// One round trip: SET key NX PX ttl answers whether it was new.
bool record_in_redis(const ModuleGlobals &globals, py::handle store, const std::string &key, double now,
                     double expires_at) {
    // Clamped, so that no window converts out of range: a key outlives its assertion by a millisecond at most.
    const auto ttl_ms = static_cast<long long>(std::clamp(std::ceil((expires_at - now) * 1000.0), 1.0, 1.0e15));
    try {
        py::object client = redis_client(globals, store);
        return is_true(client.attr("set")(py::str(key), py::str("1"), py::arg("nx") = true, py::arg("px") = ttl_ms));
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        fail_closed(globals, error_summary(failure));
    }
}

// The toolkit's allowance for clocks that disagree (its ALLOWED_CLOCK_DRIFT).
constexpr double clock_drift_seconds = 300;

// Until when the accepted assertion could be accepted again: the latest of
// its bearer confirmations' NotOnOrAfter, else the maximum assertion age after its
// IssueInstant, each with the clock drift; an assertion already past that,
// or issued beyond the drift in the future, is refused.
double replay_window_end(const ModuleGlobals &globals, py::handle saml_auth, py::handle max_assertion_age,
                         py::handle issue_instant, py::handle not_on_or_after, double now) {
    py::object accepted_until = call_method(saml_auth, "get_last_assertion_not_on_or_after"_name);
    if (!accepted_until.is_none()) {
        // Any other bearer confirmation may keep the assertion acceptable for longer.
        double latest = py::cast<double>(accepted_until);
        for (py::handle text : not_on_or_after) {
            latest = std::max(latest, py::cast<double>(call_method(globals["OneLogin_Saml2_Utils"_name],
                                                                   "parse_SAML_to_time"_name, {text})));
        }
        return latest + clock_drift_seconds;
    }
    if (issue_instant.is_none()) {
        raise_value_error(py::str("SAML Response refused: its assertion has no IssueInstant"));
    }
    const double issued =
        py::cast<double>(call_method(globals["OneLogin_Saml2_Utils"_name], "parse_SAML_to_time"_name, {issue_instant}));
    if (issued > now + clock_drift_seconds) {
        raise_value_error(py::str("SAML Response refused: its assertion was issued in the future"));
    }
    const double window_end = issued + py::cast<double>(max_assertion_age) + clock_drift_seconds;
    if (window_end <= now) {
        raise_value_error(py::str("SAML Response refused: its assertion is older than the maximum assertion age"));
    }
    return window_end;
}

// The replay cache's key of the accepted assertion: a digest of the IdP's
// entity id and the assertion's ID, so that keys are short whatever the IdP sends.
std::string replay_key(py::handle saml_auth) {
    py::object idp_data = call_method(call_method(saml_auth, "get_settings"_name), "get_idp_data"_name);
    py::str used = join_texts({get_item(idp_data, "entityId"_name), py::str("\n"),
                               call_method(saml_auth, "get_last_assertion_id"_name)});
    py::object digest = py::module_::import("hashlib").attr("sha256")(call_method(used, "encode"_name));
    return "quarvel:saml:assertion:" + py::cast<std::string>(call_method(digest, "hexdigest"_name));
}

// Records `key` as used until `expires_at` (seconds since the epoch, on the
// clock `now` was read from): true for its first use, false for a key that is
// recorded and has not expired.
bool record_first_use(const ModuleGlobals &globals, py::handle store, const std::string &key, double now,
                      double expires_at) {
    if (!store.is_none()) {
        return record_in_redis(globals, store, key, now, expires_at);
    }
    switch (embedded_store().record(key, now, expires_at)) {
    case EmbeddedReplayStore::Outcome::first_use:
        return true;
    case EmbeddedReplayStore::Outcome::replayed:
        return false;
    case EmbeddedReplayStore::Outcome::full:
        break;
    }
    fail_closed(globals, join_texts({py::str("the embedded store holds "),
                                     py::int_(embedded_replay_store_capacity),
                                     py::str(" assertions that have not expired")}));
}

}  // namespace

void refuse_replayed_assertion(const ModuleGlobals &globals, py::handle saml_auth, py::handle replay_cache,
                               py::handle max_assertion_age, py::handle issue_instant, py::handle not_on_or_after) {
    const double now = py::cast<double>(call_method(globals["OneLogin_Saml2_Utils"_name], "now"_name));
    const double window_end =
        replay_window_end(globals, saml_auth, max_assertion_age, issue_instant, not_on_or_after, now);
    if (!record_first_use(globals, replay_cache, replay_key(saml_auth), now, window_end)) {
        raise_value_error(py::str("SAML Response refused: its assertion was already used"));
    }
}

}  // namespace quarvel
