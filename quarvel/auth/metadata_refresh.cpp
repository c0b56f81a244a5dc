// Metadata sources kept fresh: each refreshed when its interval is up, on a
// threading.Timer whose wait runs in Python (an interpreter that ends during
// the wait has no C++ frame to unwind), one round at a time.
#include "quarvel/auth/metadata_refresh.h"

#include "quarvel/auth/certificate_expiry.h"
#include "quarvel/auth/metadata_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace quarvel {

struct RefreshedSource {
    py::object idp_id;
    py::object record;
    py::object written;  // the record's settings as the operator wrote them
    py::object location;
    py::object backup_file;
    py::object last_fetch = py::none();  // the last good fetch from the source
    py::object last_attempt = py::none();
    py::object reading = py::none();      // the settings the metadata in use gave
    py::object valid_until = py::none();  // of the metadata in use
    py::object next_refresh = py::none();
    py::object last_error = py::none();
    long failures = 0;
    bool from_backup = false;
    // Disabled for want of metadata that passes: a good refresh enables it.
    bool held_off = false;
};

namespace {

// The longest the thread sleeps: a wall clock set back or forward is
// noticed within it.
constexpr double longest_sleep_seconds = 3600;
// Retries after a failure start here (or at min_refresh, if less) and
// double, up to max_refresh.
constexpr double first_retry_seconds = 60;
constexpr const char *thread_name = "quarvel-saml-metadata-refresh";

constexpr const char *refused_text = "Saml IDP %s metadata from %s refused: %s; the IdP is disabled";
constexpr const char *both_refused_text =
    "Saml IDP %s metadata from %s refused: %s; its backup %s refused too: %s; the IdP is disabled";
constexpr const char *backup_used_text = "Saml IDP %s metadata from %s refused: %s; its backup %s is used";
constexpr const char *unsigned_text =
    "Saml IDP %s metadata from %s is not checked for a signature: it has no signer_certs";
constexpr const char *loaded_text = "Saml IDP %s metadata from %s loaded: %s; next refresh in %s s";
constexpr const char *refreshed_text = "Saml IDP %s metadata from %s refreshed: %s; next refresh in %s s";
constexpr const char *refresh_refused_text = "Saml IDP %s metadata from %s refused: %s; %s; next try in %s s";
constexpr const char *expired_text =
    "Saml IDP %s metadata from %s is past its validUntil %s and no fresh copy passed; the IdP is disabled until one "
    "does";

// Never destroyed: their Python references must outlive no interpreter.
RefreshedSources &registry() {
    static auto *sources = new RefreshedSources();
    return *sources;
}

py::object &waiting_timer() {
    static auto *timer = new py::object(py::none());
    return *timer;
}

py::object &round_lock() {
    static auto *lock = new py::object(py::none());
    return *lock;
}

// Held while a round runs: the thread's and refresh_metadata()'s never overlap.
class RoundHeld {
  public:
    RoundHeld() : lock_(round_lock()) { call_method(lock_, "acquire"_name); }
    ~RoundHeld() {
        PyObject *released = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (released == nullptr) {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        Py_XDECREF(released);
    }
    RoundHeld(const RoundHeld &) = delete;
    RoundHeld &operator=(const RoundHeld &) = delete;

  private:
    py::object lock_;
};

py::object present(const ModuleGlobals &globals) { return call(globals["metadata_clock"_name]); }

py::object later(const ModuleGlobals &globals, py::handle moment, double seconds) {
    py::object delta = globals["datetime"_name].attr("timedelta")(py::arg("seconds") = seconds);
    return steal_or_throw(PyNumber_Add(moment.ptr(), delta.ptr()));
}

double seconds_between(py::handle from, py::handle to) {
    return py::cast<double>(call_method(steal_or_throw(PyNumber_Subtract(to.ptr(), from.ptr())), "total_seconds"_name));
}

bool is_reached(py::handle moment, py::handle now) {
    return is_true(steal_or_throw(PyObject_RichCompare(now.ptr(), moment.ptr(), Py_GE)));
}

py::str seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds == std::floor(seconds) && seconds < 1e15 ? "%.0f" : "%.3g", seconds);
    return py::str(text);
}

py::object moment_text(py::handle moment) { return call_method(moment, "isoformat"_name, {}); }

py::str valid_until_phrase(py::handle moment) { return join_texts({py::str("valid until "), moment_text(moment)}); }

double refresh_interval(const MetadataSource &source, const MetadataReading &reading,
                        py::handle now) {
    double seconds = reading.cache_duration_seconds.value_or(source.max_refresh_seconds);
    if (!reading.valid_until.is_none()) {
        // Well before it expires, so that a failed refresh has retries left.
        seconds = std::min(seconds, 0.75 * seconds_between(now, reading.valid_until));
    }
    return std::clamp(seconds, source.min_refresh_seconds, source.max_refresh_seconds);
}

double retry_delay(const MetadataSource &source, long failures) {
    const double first = std::min(first_retry_seconds, source.min_refresh_seconds);
    return std::min(first * std::ldexp(1.0, static_cast<int>(std::min(failures - 1, 30L))),
                    source.max_refresh_seconds);
}

// A refusal's reason: MetadataRefused's own text, else the error's kind and text.
py::object reason_of(const ModuleGlobals &globals, const py::error_already_set &refused) {
    return is_kind(refused, globals["MetadataRefused"_name]) ? py::object(text_of(refused.value()))
                                                              : error_summary(refused);
}

// Raises MetadataRefused unless the record with `settings` in place of its
// own passes the start-up check of an IdP record.
void require_toolkit_accepts(const ModuleGlobals &globals, py::handle record, py::handle settings) {
    py::dict candidate;
    call_method(candidate, "update"_name, {record});
    candidate["settings"_name] = settings;
    try {
        call_method(globals["SamlIDPConfig"_name], "validate_idp_config"_name, {candidate});
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        refuse_metadata(globals, {py::str("the settings it makes are refused: "), error_summary(refused)}, &refused);
    }
}

// The settings swapped in whole, in one store: a request that has taken
// the record's settings finishes on them. True when this enabled the IdP.
bool adopt(RefreshedSource &state, py::handle settings, const MetadataReading &reading, py::handle now,
           bool from_backup) {
    state.record["settings"_name] = settings;
    state.reading = reading.settings;
    state.valid_until = reading.valid_until;
    state.from_backup = from_backup;
    if (!from_backup) {
        state.last_fetch = py::reinterpret_borrow<py::object>(now);
        state.failures = 0;
        state.last_error = py::none();
    }
    if (!state.held_off) {
        return false;
    }
    state.record["enabled"_name] = py::bool_(true);
    state.held_off = false;
    return true;
}

py::str refreshed_phrase(py::handle valid_until, bool changed, bool enabled) {
    py::list parts;
    parts.append(py::str(changed ? "its settings changed" : "its settings are unchanged"));
    if (!valid_until.is_none()) {
        parts.append(valid_until_phrase(valid_until));
    }
    if (enabled) {
        parts.append(py::str("the IdP is enabled again"));
    }
    return joined(parts, ", ");
}

void report_new_certificates(const ModuleGlobals &globals, const RefreshedSource &state) {
    try {
        report_certificate_expiry(globals, state.idp_id, state.record);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        log_record(globals, "error"_name, "Saml IDP %s: certificate expiry not checked: %s",
                   {state.idp_id, error_summary(failure)});
    }
}

// What a failed refresh leaves in use, said for its record; with no
// metadata in use, the backup is tried as at start-up.
py::str after_refusal(const ModuleGlobals &globals, RefreshedSource &state, const std::optional<MetadataSource> &source,
                      py::handle now) {
    if (!state.held_off) {
        return state.valid_until.is_none()
                   ? py::str("the metadata in use is kept")
                   : join_texts({py::str("the metadata in use is kept, "), valid_until_phrase(state.valid_until)});
    }
    if (!source || source->backup_file.is_none()) {
        return py::str("the IdP stays disabled");
    }
    try {
        const MetadataReading reading = backed_up_metadata(globals, *source);
        py::dict settings = settings_with(globals, state.written, reading);
        require_toolkit_accepts(globals, state.record, settings);
        adopt(state, settings, reading, now, true);
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        return join_texts({py::str("its backup "), source->backup_file, py::str(" refused too: "),
                           bounded_text(reason_of(globals, refused), quoted_message_limit),
                           py::str("; the IdP stays disabled")});
    }
    return join_texts({py::str("its backup "), source->backup_file, py::str(" is used; the IdP is enabled again")});
}

void refresh(const ModuleGlobals &globals, RefreshedSource &state, py::handle now) {
    state.last_attempt = py::reinterpret_borrow<py::object>(now);
    std::optional<MetadataSource> source;
    try {
        source = metadata_source_of(globals, get_item(state.record, "metadata"_name));
        const FetchedMetadata fetched = fetched_metadata(globals, *source);
        py::dict settings = settings_with(globals, state.written, fetched.reading);
        require_toolkit_accepts(globals, state.record, settings);
        const bool changed = !is_equal(fetched.reading.settings, state.reading);
        const bool enabled = adopt(state, settings, fetched.reading, now, false);
        keep_backup(globals, state.idp_id, *source, fetched.data);
        const double interval = refresh_interval(*source, fetched.reading, now);
        state.next_refresh = later(globals, now, interval);
        log_record(globals, "info"_name, refreshed_text,
                   {state.idp_id, state.location, refreshed_phrase(state.valid_until, changed, enabled),
                    seconds_text(interval)});
        if (changed) {
            report_new_certificates(globals, state);
        }
        return;
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        state.last_error = bounded_text(reason_of(globals, refused), quoted_message_limit);
    }
    ++state.failures;
    const double delay = source ? retry_delay(*source, state.failures) : longest_sleep_seconds;
    state.next_refresh = later(globals, now, delay);
    log_record(globals, "error"_name, refresh_refused_text,
               {state.idp_id, state.location, state.last_error, after_refusal(globals, state, source, now),
                seconds_text(delay)});
}

void disable_when_expired(const ModuleGlobals &globals, RefreshedSource &state, py::handle now) {
    if (state.held_off || state.valid_until.is_none() || !is_reached(state.valid_until, now)) {
        return;
    }
    state.record["enabled"_name] = py::bool_(false);
    state.held_off = true;
    log_record(globals, "error"_name, expired_text, {state.idp_id, state.location, moment_text(state.valid_until)});
}

// The refresh thread's next wake-up: when the first refresh is due or the
// first metadata in use expires. No sources, no thread.
void schedule_round(const ModuleGlobals &globals) {
    py::object previous = waiting_timer();
    waiting_timer() = py::none();
    if (!previous.is_none()) {
        call_method(previous, "cancel"_name);
    }
    // A copy: the Python code run below lets another thread replace the registry.
    const RefreshedSources sources = registry();
    if (sources.empty()) {
        return;
    }
    py::object now = present(globals);
    double delay = longest_sleep_seconds;
    for (const auto &state : sources) {
        delay = std::min(delay, seconds_between(now, state->next_refresh));
        if (!state->held_off && !state->valid_until.is_none()) {
            delay = std::min(delay, seconds_between(now, state->valid_until));
        }
    }
    py::object next = globals["Timer"_name](std::max(delay, 0.0), globals["refresh_metadata"_name]);
    py::setattr(next, "daemon"_name, py::bool_(true));
    py::setattr(next, "name"_name, py::str(thread_name));
    call_method(next, "start"_name);
    waiting_timer() = next;
}

void refresh_due_sources(const ModuleGlobals &globals) {
    RoundHeld held;
    const RefreshedSources sources = registry();
    for (const auto &state : sources) {
        py::object now = present(globals);
        if (is_reached(state->next_refresh, now)) {
            refresh(globals, *state, now);
        }
        disable_when_expired(globals, *state, now);
    }
}

// The thread's next round is scheduled whatever this one raised.
void refresh_round(const ModuleGlobals &globals) {
    try {
        refresh_due_sources(globals);
    } catch (py::error_already_set &) {
        schedule_round(globals);
        throw;
    }
    schedule_round(globals);
}

py::object status_of(const RefreshedSource &state) {
    py::dict status;
    status["idp"_name] = state.idp_id;
    status["source"_name] = state.location;
    status["backup_file"_name] = state.backup_file;
    status["enabled"_name] = entry_or(state.record, "enabled"_name, py::none());
    status["from_backup"_name] = py::bool_(state.from_backup);
    status["last_fetch"_name] = state.last_fetch;
    status["last_attempt"_name] = state.last_attempt;
    status["valid_until"_name] = state.valid_until;
    status["next_refresh"_name] = state.next_refresh;
    status["failures"_name] = py::int_(state.failures);
    status["last_error"_name] = state.last_error;
    return std::move(status);
}

void after_fork_in_child(const ModuleGlobals &globals) {
    // The parent's thread is not in the child, and its lock may have been
    // held by a round there.
    round_lock() = globals["Lock"_name]();
    waiting_timer() = py::none();
    schedule_round(globals);
}

}  // namespace

bool load_metadata_source(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config,
                          RefreshedSources &sources) {
    py::object entry = entry_or(idp_config, "metadata"_name, py::none());
    if (entry.is_none()) {
        return true;
    }
    const MetadataSource source = metadata_source_of(globals, entry);
    auto state = std::make_shared<RefreshedSource>();
    state->idp_id = py::reinterpret_borrow<py::object>(idp_id);
    state->record = py::reinterpret_borrow<py::object>(idp_config);
    py::dict written;
    call_method(written, "update"_name, {get_item(idp_config, "settings"_name)});
    state->written = written;
    state->location = source.location();
    state->backup_file = source.backup_file;
    sources.push_back(state);
    py::object now = present(globals);
    state->last_attempt = now;
    try {
        const FetchedMetadata fetched = fetched_metadata(globals, source);
        adopt(*state, settings_with(globals, written, fetched.reading), fetched.reading, now, false);
        keep_backup(globals, idp_id, source, fetched.data);
        const double interval = refresh_interval(source, fetched.reading, now);
        state->next_refresh = later(globals, now, interval);
        log_record(globals, "info"_name, loaded_text,
                   {idp_id, state->location,
                    fetched.reading.valid_until.is_none() ? py::str("it has no validUntil")
                                                          : valid_until_phrase(fetched.reading.valid_until),
                    seconds_text(interval)});
        if (source.signers.is_none()) {
            log_record(globals, "warning"_name, unsigned_text, {idp_id, state->location});
        }
        return true;
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, globals["MetadataRefused"_name])) {
            throw;
        }
        state->last_error = bounded_text(text_of(refused.value()), quoted_message_limit);
    }
    state->failures = 1;
    state->next_refresh = later(globals, now, retry_delay(source, 1));
    if (source.backup_file.is_none()) {
        log_record(globals, "error"_name, refused_text, {idp_id, state->location, state->last_error});
        return false;
    }
    try {
        const MetadataReading reading = backed_up_metadata(globals, source);
        adopt(*state, settings_with(globals, written, reading), reading, now, true);
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, globals["MetadataRefused"_name])) {
            throw;
        }
        log_record(globals, "error"_name, both_refused_text,
                   {idp_id, state->location, state->last_error, source.backup_file, text_of(refused.value())});
        return false;
    }
    log_record(globals, "error"_name, backup_used_text, {idp_id, state->location, state->last_error, source.backup_file});
    return true;
}

void keep_fresh(const ModuleGlobals &globals, RefreshedSources sources) {
    for (const auto &state : sources) {
        state->held_off = !is_true(get_item(state->record, "enabled"_name));
    }
    registry() = std::move(sources);
    schedule_round(globals);
}

void define_metadata_refresh(py::module_ &module, const ModuleGlobals &globals) {
    module.attr("Timer") = import_name("threading", "Timer");
    module.attr("Lock") = import_name("threading", "Lock");
    round_lock() = globals["Lock"_name]();
    module.def(
        "refresh_metadata", [globals]() { refresh_round(globals); },
        "refresh_metadata()\n\nRefreshes, in the calling thread, every IdP metadata source whose refresh is due "
        "by metadata_clock(), and disables the IdPs whose metadata in use has passed its validUntil; then "
        "schedules the refresh thread's next round. The thread calls it; a test moves the clock and calls it.");
    module.def(
        "metadata_status",
        [globals]() {
            py::list states;
            const RefreshedSources sources = registry();
            for (const auto &state : sources) {
                states.append(status_of(*state));
            }
            return states;
        },
        "metadata_status()\n\nOne dict per IdP whose settings come from a metadata source, as the last start-up "
        "validation of this process found them: idp, source, backup_file, enabled, from_backup, last_fetch, "
        "last_attempt, valid_until, next_refresh (aware datetimes or None), failures, last_error (text or None).");
    globals["os"_name].attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([globals]() { after_fork_in_child(globals); }));
}

}  // namespace quarvel
