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
    py::object settings_in_use = py::none();  // the settings dict put in the record
    py::object reading = py::none();          // what the metadata in use said
    py::object pending_backup = py::none();   // start-up's document, kept once the record passes
    py::object last_fetch = py::none();       // the last good fetch from the source
    py::object last_attempt = py::none();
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
// noticed within it, and a source whose entry no longer reads is tried
// again after it.
constexpr double longest_sleep_seconds = 3600;
// Retries after a failure start here (or at min_refresh, if less) and
// double, up to max_refresh; to min_refresh at most while the IdP is
// disabled for want of metadata.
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
constexpr const char *refresh_failed_text = "Saml IDP %s metadata refresh failed: %s; next try in %s s";
constexpr const char *expired_text =
    "Saml IDP %s metadata from %s is past its validUntil %s and no fresh copy passed; the IdP is disabled until one "
    "does";
constexpr const char *unscheduled_text =
    "SAML metadata refresh cannot be scheduled: %s; no refresh runs until the next start-up validation or "
    "refresh_metadata()";

// Never destroyed: their Python references are not dropped after the
// interpreter has ended.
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

// Counts the timers made: only the newest runs its round.
long &timer_generation() {
    static long generation = 0;
    return generation;
}

void refresh_round(const ModuleGlobals &globals, std::optional<long> generation);

py::object present(const ModuleGlobals &globals) { return call(globals["metadata_clock"_name]); }

py::object later(const ModuleGlobals &globals, py::handle moment, double seconds) {
    py::object delta = globals["datetime"_name].attr("timedelta")(py::arg("seconds") = seconds);
    return steal_or_throw(PyNumber_Add(moment.ptr(), delta.ptr()));
}

double seconds_between(py::handle from, py::handle to) {
    return py::cast<double>(call_method(steal_or_throw(PyNumber_Subtract(to.ptr(), from.ptr())), "total_seconds"_name));
}

py::str seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds == std::floor(seconds) && seconds < 1e15 ? "%.0f" : "%.3g", seconds);
    return py::str(text);
}

py::object moment_text(py::handle moment) { return call_method(moment, "isoformat"_name, {}); }

py::str valid_until_phrase(py::handle moment) { return join_texts({py::str("valid until "), moment_text(moment)}); }

double refresh_interval(const MetadataSource &source, const MetadataReading &reading, py::handle now) {
    double seconds = reading.cache_duration_seconds.value_or(source.max_refresh_seconds);
    if (!reading.valid_until.is_none()) {
        // Well before it expires, so that a failed refresh has retries left.
        seconds = std::min(seconds, 0.75 * seconds_between(now, reading.valid_until));
    }
    return std::clamp(seconds, source.min_refresh_seconds, source.max_refresh_seconds);
}

double retry_delay(const MetadataSource &source, long failures, bool held_off) {
    const double first = std::min(first_retry_seconds, source.min_refresh_seconds);
    const double delay =
        std::min(first * std::ldexp(1.0, static_cast<int>(std::min(failures - 1, 30L))), source.max_refresh_seconds);
    return held_off ? std::min(delay, source.min_refresh_seconds) : delay;
}

// A refusal's text for a record or the status: MetadataRefused's own, else
// the error's kind and text; bounded and escaped, as it may quote the
// document or the other end.
py::object refusal_text(const ModuleGlobals &globals, const py::error_already_set &refused) {
    py::object text = is_kind(refused, globals["MetadataRefused"_name]) ? py::object(text_of(refused.value()))
                                                                         : error_summary(refused);
    return loggable_text(text, quoted_message_limit);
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

struct Adopted {
    bool changed;  // the settings differ from those in use
    bool enabled;  // the IdP was held off and is enabled again
};

// The metadata's settings put in the record, a new dict swapped in whole
// in one store, unless they are what the record has: a request that has
// taken the record's settings finishes on them.
Adopted adopt(RefreshedSource &state, py::handle settings, const MetadataReading &reading, py::handle now,
              bool from_backup) {
    const bool changed = state.settings_in_use.is_none() || !is_equal(reading.settings, state.reading);
    if (changed) {
        state.record["settings"_name] = settings;
        state.settings_in_use = py::reinterpret_borrow<py::object>(settings);
        state.reading = reading.settings;
    }
    state.valid_until = reading.valid_until;
    state.from_backup = from_backup;
    if (!from_backup) {
        state.last_fetch = py::reinterpret_borrow<py::object>(now);
        state.failures = 0;
        state.last_error = py::none();
    }
    if (!state.held_off) {
        return {changed, false};
    }
    state.record["enabled"_name] = py::bool_(true);
    state.held_off = false;
    return {changed, true};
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
                           refusal_text(globals, refused), py::str("; the IdP stays disabled")});
    }
    return join_texts({py::str("its backup "), source->backup_file, py::str(" is used; the IdP is enabled again")});
}

void refresh(const ModuleGlobals &globals, RefreshedSource &state, py::handle now) {
    state.last_attempt = py::reinterpret_borrow<py::object>(now);
    std::optional<MetadataSource> source;
    std::optional<FetchedMetadata> fetched;
    py::dict settings;
    try {
        source = metadata_source_of(globals, get_item(state.record, "metadata"_name));
        fetched = fetched_metadata(globals, *source);
        settings = settings_with(globals, state.written, fetched->reading);
        require_toolkit_accepts(globals, state.record, settings);
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        state.last_error = refusal_text(globals, refused);
        ++state.failures;
        const double delay = source ? retry_delay(*source, state.failures, state.held_off) : longest_sleep_seconds;
        state.next_refresh = later(globals, now, delay);
        log_record(globals, "error"_name, refresh_refused_text,
                   {state.idp_id, state.location, state.last_error, after_refusal(globals, state, source, now),
                    seconds_text(delay)});
        return;
    }
    const Adopted adopted = adopt(state, settings, fetched->reading, now, false);
    const double interval = refresh_interval(*source, fetched->reading, now);
    state.next_refresh = later(globals, now, interval);
    keep_backup(globals, state.idp_id, state.backup_file, fetched->data);
    log_record(globals, "info"_name, refreshed_text,
               {state.idp_id, state.location, refreshed_phrase(state.valid_until, adopted.changed, adopted.enabled),
                seconds_text(interval)});
    if (adopted.changed) {
        report_certificate_expiry(globals, state.idp_id, state.record);
    }
}

void disable_when_expired(const ModuleGlobals &globals, RefreshedSource &state, py::handle now) {
    if (state.held_off || state.valid_until.is_none() || !compares(now, Py_GE, state.valid_until)) {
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
    // A timer that fired while this one was made finds itself superseded and
    // ends: one chain of rounds, whoever else calls refresh_metadata().
    const long generation = ++timer_generation();
    py::object next = globals["Timer"_name](
        std::max(delay, 0.0), py::cpp_function([globals, generation]() { refresh_round(globals, generation); }));
    py::setattr(next, "daemon"_name, py::bool_(true));
    py::setattr(next, "name"_name, py::str(thread_name));
    call_method(next, "start"_name);
    waiting_timer() = next;
}

// A round that cannot be scheduled (no thread can be started, the clock
// raises) says so once; refresh_metadata() or the next start-up
// validation schedules again.
void schedule_round_or_say_why(const ModuleGlobals &globals) noexcept {
    try {
        schedule_round(globals);
    } catch (py::error_already_set &unscheduled) {
        try {
            log_record(globals, "error"_name, unscheduled_text, {error_summary(unscheduled)});
        } catch (py::error_already_set &) {
        }
    } catch (const std::exception &unscheduled) {
        try {
            log_record(globals, "error"_name, unscheduled_text, {py::str(unscheduled.what())});
        } catch (py::error_already_set &) {
        }
    }
}

// One source's refresh, when due, and its expiry; any failure of its own is
// one record, and the others are refreshed all the same.
void refresh_when_due(const ModuleGlobals &globals, RefreshedSource &state) {
    py::object now = present(globals);
    try {
        if (compares(now, Py_GE, state.next_refresh)) {
            refresh(globals, state, now);
        }
        disable_when_expired(globals, state, now);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        state.next_refresh = later(globals, now, longest_sleep_seconds);
        log_record(globals, "error"_name, refresh_failed_text,
                   {state.idp_id, error_summary(failure), seconds_text(longest_sleep_seconds)});
    }
}

// The thread's round (its timer's `generation`) or refresh_metadata()'s;
// the next is scheduled whatever this one raised.
void refresh_round(const ModuleGlobals &globals, std::optional<long> generation) {
    try {
        RefreshesHeld held;
        if (generation && *generation != timer_generation()) {
            return;  // superseded while waiting for the round before
        }
        const RefreshedSources sources = registry();
        for (const auto &state : sources) {
            refresh_when_due(globals, *state);
        }
    } catch (...) {
        schedule_round_or_say_why(globals);
        throw;
    }
    schedule_round_or_say_why(globals);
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
    schedule_round_or_say_why(globals);
}

// This process's source of the record `idp_config`, from an earlier
// start-up validation.
std::shared_ptr<RefreshedSource> registered_source_of(py::handle idp_config) {
    for (const auto &state : registry()) {
        if (state->record.is(idp_config)) {
            return state;
        }
    }
    return nullptr;
}

// The record's settings as the operator wrote them: those an earlier
// start-up took them from while the record still holds what that start-up
// put there, else (a copy of) its own.
py::object written_settings_of(py::handle idp_config) {
    py::object settings = get_item(idp_config, "settings"_name);
    const std::shared_ptr<RefreshedSource> earlier = registered_source_of(idp_config);
    if (earlier && earlier->settings_in_use.is(settings)) {
        return earlier->written;
    }
    py::dict written;
    call_method(written, "update"_name, {settings});
    return std::move(written);
}

}  // namespace

RefreshesHeld::RefreshesHeld() : lock_(round_lock()) { call_method(lock_, "acquire"_name); }

RefreshesHeld::~RefreshesHeld() { call_method_from_destructor(lock_, "release"); }

bool restore_held_off_idp(py::handle idp_config) {
    const std::shared_ptr<RefreshedSource> earlier = registered_source_of(idp_config);
    if (!earlier || !earlier->held_off) {
        return false;
    }
    py::reinterpret_borrow<py::object>(idp_config)["enabled"_name] = py::bool_(true);
    return true;
}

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
    state->written = written_settings_of(idp_config);
    state->location = source.location();
    state->backup_file = source.backup_file;
    py::object now = present(globals);
    state->last_attempt = now;
    state->failures = 1;  // until the fetch below passes
    state->next_refresh = later(globals, now, retry_delay(source, 1, true));
    sources.push_back(state);
    try {
        const FetchedMetadata fetched = fetched_metadata(globals, source);
        adopt(*state, settings_with(globals, state->written, fetched.reading), fetched.reading, now, false);
        state->pending_backup = fetched.data;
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
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        state->last_error = refusal_text(globals, refused);
    }
    if (source.backup_file.is_none()) {
        log_record(globals, "error"_name, refused_text, {idp_id, state->location, state->last_error});
        return false;
    }
    try {
        const MetadataReading reading = backed_up_metadata(globals, source);
        adopt(*state, settings_with(globals, state->written, reading), reading, now, true);
    } catch (py::error_already_set &refused) {
        if (!is_kind(refused, PyExc_Exception)) {
            throw;
        }
        log_record(globals, "error"_name, both_refused_text,
                   {idp_id, state->location, state->last_error, source.backup_file, refusal_text(globals, refused)});
        return false;
    }
    log_record(globals, "error"_name, backup_used_text, {idp_id, state->location, state->last_error, source.backup_file});
    return true;
}

void keep_fresh(const ModuleGlobals &globals, RefreshedSources sources) {
    for (const auto &state : sources) {
        state->held_off = !is_true(get_item(state->record, "enabled"_name));
        // The backup holds only metadata whose settings passed.
        if (!state->held_off && !state->pending_backup.is_none()) {
            keep_backup(globals, state->idp_id, state->backup_file, state->pending_backup);
        }
        state->pending_backup = py::none();
    }
    registry() = std::move(sources);
    schedule_round_or_say_why(globals);
}

void define_metadata_refresh(py::module_ &module, const ModuleGlobals &globals) {
    module.attr("Timer") = import_name("threading", "Timer");
    module.attr("Lock") = import_name("threading", "Lock");
    round_lock() = globals["Lock"_name]();
    module.def(
        "refresh_metadata", [globals]() { refresh_round(globals, std::nullopt); },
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
        "metadata_status()\n\nOne dict per IdP whose settings come from a metadata source, of the last start-up "
        "validation of this process, as its refreshes left them: idp, source, backup_file, enabled, from_backup, last_fetch, "
        "last_attempt, valid_until, next_refresh (aware datetimes or None), failures, last_error (text or None).");
    globals["os"_name].attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([globals]() { after_fork_in_child(globals); }));
}

}  // namespace quarvel
