// The `metadata` entry of an IdP record: checked, fetched within its limits,
// vouched for by read_idp_metadata, and kept as a backup.
#include "quarvel/auth/metadata_source.h"

#include "quarvel/auth/metadata_fetch.h"
#include "quarvel/auth/settings_checks.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quarvel {
namespace {

// The defaults fill in for missing keys and pass through the same checks as written values, so
// each has to stay within its own limit below.
constexpr long default_timeout_seconds = 5;
constexpr long long most_timeout_seconds = 300;
constexpr long default_min_refresh_seconds = 600;
constexpr long default_max_refresh_seconds = 4 * 3600;
// One cap for both min_refresh and max_refresh: 7 * 24 * 3600 is 604800 seconds.
constexpr long long most_refresh_seconds = 7 * 24 * 3600;
constexpr long long default_max_bytes = 4LL * 1024 * 1024;
// What scripts/idp-settings reads at most: room for a federation's aggregate.
constexpr long long most_max_bytes = 64LL * 1024 * 1024;
constexpr std::initializer_list<const char *> known_keys = {
    "url", "file", "signer_certs", "entity_id", "backup_file", "timeout", "max_bytes", "min_refresh", "max_refresh"};

// A misspelt key such as "signer_cert" is refused here, not silently ignored with a default in its
// place.
void require_known_keys(py::handle entry) {
    for (py::handle key : call_method(entry, "keys"_name)) {
        // The type test comes first because PyUnicode_CompareWithASCIIString accepts only a str; a
        // key such as the int 1 is reported as unknown without being compared.
        if (!PyUnicode_Check(key.ptr()) ||
            std::none_of(known_keys.begin(), known_keys.end(), [&](const char *known) {
                return PyUnicode_CompareWithASCIIString(key.ptr(), known) == 0;
            })) {
            raise_value_error(join_texts({py::str("metadata has an unknown key "), repr_of(key)}));
        }
    }
}

void require_http_url(const ModuleGlobals &globals, py::handle url) {
    // `handled` is the Python error that led to the refusal, or null when a check here found the
    // fault itself. The code after each call relies on this not returning.
    auto refuse = [](const py::error_already_set *handled) {
        raise_value_error(py::str("metadata.url must be an http:// or https:// URL"), handled);
    };
    if (!PyUnicode_Check(url.ptr())) {
        refuse(nullptr);
    }
    py::object parts;
    try {
        parts = call(globals["urlsplit"_name], {url});
        // urlsplit leaves the port unparsed until it is read, so a port of 99999 gets past the
        // call above and raises only here. The value itself is not needed.
        py::getattr(parts, "port"_name);  // raises ValueError for one out of range
    } catch (py::error_already_set &unreadable) {
        if (!is_kind(unreadable, PyExc_ValueError)) {
            throw;
        }
        refuse(&unreadable);
    }
    py::object scheme = call_method(parts.attr("scheme"_name), "lower"_name);
    if (!(is_equal(scheme, py::str("http")) || is_equal(scheme, py::str("https"))) ||
        parts.attr("hostname"_name).is_none()) {
        refuse(nullptr);
    }
    // The fetch would not send them, and every record names the URL.
    if (contains(parts.attr("netloc"_name), py::str("@"))) {
        raise_value_error(py::str("metadata.url must not hold a user name or password"));
    }
}

// The (name, PEM) pairs of the signer_certs list, each one a certificate.
py::list signers_of(const ModuleGlobals &globals, py::handle certs) {
    require_texts(certs, "metadata.signer_certs");
    // An empty list is refused instead of being taken as if signer_certs were not given, which for
    // a file would mean no signers.
    if (py::len(certs) == 0) {
        raise_value_error(py::str("metadata.signer_certs must hold at least one certificate"));
    }
    py::list signers;
    Py_ssize_t index = 0;
    for (py::handle pem : certs) {
        // The name carries the position counted from 0, so a bad second certificate is reported as
        // metadata.signer_certs[1].
        py::str name("signer_certs[" + std::to_string(index++) + "]");
        try {
            // The key object is dropped: loading it only proves that the text parses. The list
            // keeps the PEM text, and an error other than XMLSecError passes through unchanged.
            call_method(globals["XMLSecKey"_name], "from_memory"_name, {pem, globals["XMLSecCertPEM"_name], py::none()});
        } catch (py::error_already_set &unreadable) {
            if (!is_kind(unreadable, globals["XMLSecError"_name])) {
                throw;
            }
            raise_value_error(join_texts({py::str("metadata."), name, py::str(" is not a PEM certificate")}),
                              &unreadable);
        }
        signers.append(py::make_tuple(name, pem));
    }
    return signers;
}

// `value` as seconds: an int or a float above 0 and at most `most`.
double seconds_of(py::handle value, const char *name, long long most) {
    // The exact type tests keep out bool, a subclass of int, so True is not taken as 1 second. NaN
    // fails both comparisons and infinity fails the upper one; 0.5 passes.
    const bool is_number = (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr())) &&
                           compares(value, Py_GT, py::int_(0)) && compares(value, Py_LE, py::int_(most));
    if (!is_number) {
        raise_value_error(py::str(std::string(name) + " must be a number of seconds above 0 and at most " +
                                  std::to_string(most)));
    }
    return py::cast<double>(value);
}

}  // namespace

// Either returns a source whose entry passed all the checks below or throws; the fetching code
// relies on this and does not check the entry again.
MetadataSource metadata_source_of(const ModuleGlobals &globals, py::handle entry) {
    if (!PyDict_Check(entry.ptr())) {
        raise_value_error(py::str("metadata must be a dict"));
    }
    require_known_keys(entry);
    // The initialiser goes by position, so its order must follow the fields of MetadataSource. The
    // bare None holds the place of the signers until their certificates have been checked.
    MetadataSource source{entry_or(entry, "url"_name, py::none()),
                          entry_or(entry, "file"_name, py::none()),
                          py::none(),
                          entry_or(entry, "entity_id"_name, py::none()),
                          entry_or(entry, "backup_file"_name, py::none()),
                          entry_or(entry, "timeout"_name, py::int_(default_timeout_seconds)),
                          entry_or(entry, "max_bytes"_name, py::int_(default_max_bytes))};
    // The two are equal both when neither is given and when both are, so exactly one remains
    // afterwards; fetched() and location() look at url alone to tell which.
    if (source.url.is_none() == source.file.is_none()) {
        raise_value_error(py::str("metadata must have one of url and file"));
    }
    if (!source.url.is_none()) {
        require_http_url(globals, source.url);
    } else {
        require_text(source.file, "metadata.file");
    }
    // Certificates are optional for a local file but are checked just as strictly when given; a
    // URL must have them.
    py::object certs = entry_or(entry, "signer_certs"_name, py::none());
    if (!certs.is_none()) {
        source.signers = signers_of(globals, certs);
    } else if (!source.url.is_none()) {
        raise_value_error(py::str("metadata.signer_certs is required with metadata.url"));
    }
    // The pairs only borrow their values, which `source` keeps alive throughout the loop.
    for (auto [value, name] : {std::pair<py::handle, const char *>{source.entity_id, "metadata.entity_id"},
                               {source.backup_file, "metadata.backup_file"}}) {
        if (!value.is_none()) {
            require_text(value, name);
        }
    }
    // Called for the check alone: the source keeps the timeout as the Python number it was given,
    // while the two refresh limits below are stored as doubles.
    seconds_of(source.timeout, "metadata.timeout", most_timeout_seconds);
    require_whole_number(source.max_bytes, "metadata.max_bytes", most_max_bytes);
    source.min_refresh_seconds = seconds_of(entry_or(entry, "min_refresh"_name, py::int_(default_min_refresh_seconds)),
                                            "metadata.min_refresh", most_refresh_seconds);
    source.max_refresh_seconds = seconds_of(entry_or(entry, "max_refresh"_name, py::int_(default_max_refresh_seconds)),
                                            "metadata.max_refresh", most_refresh_seconds);
    // The defaults take part in this: min_refresh of 20000 on its own is refused, as max_refresh
    // is then 14400, and so is max_refresh of 300 on its own, against a min_refresh of 600.
    if (source.min_refresh_seconds > source.max_refresh_seconds) {
        raise_value_error(py::str("metadata.min_refresh must be at most metadata.max_refresh"));
    }
    return source;
}

namespace {

// `data` (bytes) unless larger than `max_bytes` or blank.
py::object within_size(const ModuleGlobals &globals, py::handle location, py::handle data, py::handle max_bytes) {
    // Data of exactly max_bytes passes; one byte more is refused.
    if (compares(py::int_(py::len(data)), Py_GT, max_bytes)) {
        refuse_metadata(globals, {location, py::str(" is larger than "), max_bytes, py::str(" bytes")});
    }
    // strip is used only for the test, so a file of just spaces and newlines counts as empty,
    // while other data is returned with its surrounding whitespace intact.
    if (!is_true(call_method(data, "strip"_name))) {
        refuse_metadata(globals, {location, py::str(" is empty")});
    }
    return py::reinterpret_borrow<py::object>(data);
}

// An OSError's strerror, or its text where it has none.
py::object os_error_text(const py::error_already_set &error) {
    // strerror is None on an OSError made from a single message, hence the fallback to the error's
    // text.
    py::object strerror = py::getattr(error.value(), "strerror"_name, py::none());
    return is_true(strerror) ? strerror : py::object(text_of(error.value()));
}

// `status` is a result of os.stat or os.fstat. Both describe the target of a symbolic link, so a
// link to a regular file is accepted.
bool is_regular_file(const ModuleGlobals &globals, py::handle status) {
    return is_true(call(globals["S_ISREG"_name], {status.attr("st_mode")}));
}

// The file's bytes, read only when it is a regular file: a FIFO or a device
// would hold start-up or never end, and opening one can have effects of its
// own, so one is never opened; a file swapped for one meanwhile is opened
// without blocking and refused.
py::object read_file(const ModuleGlobals &globals, py::handle path, py::handle max_bytes) {
    py::object os = globals["os"_name];
    auto refuse_irregular = [&] {
        refuse_metadata(globals, {py::str("cannot read "), path, py::str(": it is not a regular file")});
    };
    py::object data;
    try {
        if (!is_regular_file(globals, call(os.attr("stat"), {path}))) {
            refuse_irregular();
        }
        py::object flags = os.attr("O_RDONLY");
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one; O_NOCTTY keeps
        // a terminal from becoming this process's controlling terminal.
        for (const char *flag : {"O_NONBLOCK", "O_NOCTTY"}) {
            flags = steal_or_throw(PyNumber_Or(flags.ptr(), os.attr(flag).ptr()));
        }
        py::object descriptor = call(os.attr("open"), {path, flags});
        py::object stream;
        try {
            // The path may name another file by now, so the test is repeated on the descriptor,
            // which stays with the file that was opened.
            if (!is_regular_file(globals, call(os.attr("fstat"), {descriptor}))) {
                refuse_irregular();
            }
            stream = call(os.attr("fdopen"), {descriptor, py::str("rb")});
        } catch (py::error_already_set &) {
            // Until fdopen succeeds nothing else owns the descriptor. Afterwards the stream does,
            // and closing the stream closes it, so the two clean-ups must stay separate.
            call(os.attr("close"), {descriptor});
            throw;
        }
        try {
            // One byte above the limit is enough to detect an oversized file without reading it
            // all: with max_bytes 100, a file of 5000 bytes yields 101, which within_size refuses.
            data = call_method(stream, "read"_name, {steal_or_throw(PyNumber_Add(max_bytes.ptr(), py::int_(1).ptr()))});
        } catch (py::error_already_set &) {
            call_method(stream, "close"_name);
            throw;
        }
        call_method(stream, "close"_name);
    } catch (py::error_already_set &unreadable) {
        if (!is_kind(unreadable, PyExc_OSError)) {
            throw;
        }
        refuse_metadata(globals, {py::str("cannot read "), path, py::str(": "), os_error_text(unreadable)},
                        &unreadable);
    }
    return within_size(globals, path, data, max_bytes);
}

py::object fetched(const ModuleGlobals &globals, const MetadataSource &source) {
    if (source.url.is_none()) {
        return read_file(globals, source.file, source.max_bytes);
    }
    return within_size(globals, source.url, fetched_over_http(globals, source.url, source.timeout, source.max_bytes),
                       source.max_bytes);
}

// Fresh data and backups both come through here, so a backup faces the same signers and entity_id.
// The clock is called for each reading, so an old backup is judged by the time it is read.
MetadataReading read_at_present(const ModuleGlobals &globals, const MetadataSource &source, py::handle data) {
    py::object redirect = globals["OneLogin_Saml2_Constants"_name].attr("BINDING_HTTP_REDIRECT");
    return read_idp_metadata(globals, data, source.signers, source.entity_id, redirect, redirect,
                             call(globals["metadata_clock"_name]));
}

// A new backup is readable by all, as the metadata is public; a rewritten
// one keeps the mode and, where this process may set it, the owner it had.
constexpr int new_backup_mode = 0644;

void take_over_mode_and_owner(const ModuleGlobals &globals, py::handle path, py::handle temporary) {
    py::object os = globals["os"_name];
    py::object earlier;
    try {
        earlier = call(os.attr("stat"), {path});
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_FileNotFoundError)) {
            throw;
        }
        // mkstemp creates its file for the owner alone, so a first backup needs its mode set
        // explicitly; chmod is not narrowed by the umask.
        call(os.attr("chmod"), {temporary, py::int_(new_backup_mode)});
        return;
    }
    // S_IMODE drops the file type bits, turning 0100640 into 0640. The mode is set before the
    // owner because a process may not be allowed to change it once the file belongs to someone
    // else.
    call(os.attr("chmod"), {temporary, call(globals["S_IMODE"_name], {earlier.attr("st_mode")})});
    try {
        call(os.attr("chown"), {temporary, earlier.attr("st_uid"), earlier.attr("st_gid")});
    } catch (py::error_already_set &not_allowed) {
        // Where ownership cannot be given, the backup is still replaced and belongs to this
        // process's user.
        if (!is_kind(not_allowed, PyExc_PermissionError)) {
            throw;
        }
    }
}

// The rename made durable; a folder that cannot be synced leaves it as the
// file system keeps it.
void sync_folder(const ModuleGlobals &globals, py::handle directory) {
    // By the time this runs the new file is already in place, so an OSError here is dropped and
    // not reported as a failed backup.
    py::object os = globals["os"_name];
    try {
        py::object descriptor = call(os.attr("open"), {directory, os.attr("O_RDONLY")});
        try {
            call(os.attr("fsync"), {descriptor});
        } catch (py::error_already_set &) {
            call(os.attr("close"), {descriptor});
            throw;
        }
        call(os.attr("close"), {descriptor});
    } catch (py::error_already_set &unsynced) {
        if (!is_kind(unsynced, PyExc_OSError)) {
            throw;
        }
    }
}

// `data` written to `path` whole or not at all: into a file of its own
// beside it, then renamed over it.
void replace_file(const ModuleGlobals &globals, py::handle path, py::handle data) {
    py::object os = globals["os"_name];
    // abspath goes first because dirname of a bare file name is empty. The temporary file has to
    // share the target's folder, since a rename cannot cross file systems.
    py::object directory = call(os.attr("path").attr("dirname"), {call(os.attr("path").attr("abspath"), {path})});
    auto [descriptor, temporary] = unpack_pair(globals["mkstemp"_name](
        py::arg("dir") = directory, py::arg("prefix") = ".metadata-", py::arg("suffix") = ".tmp"));
    try {
        py::object stream = call(os.attr("fdopen"), {descriptor, py::str("wb")});
        try {
            call_method(stream, "write"_name, {data});
            call_method(stream, "flush"_name);
            // flush hands Python's buffer to the system and fsync puts it on disk. Both precede
            // the rename, or a crash could leave the final name on incomplete contents.
            call(os.attr("fsync"), {call_method(stream, "fileno"_name)});
        } catch (py::error_already_set &) {
            call_method(stream, "close"_name);
            throw;
        }
        call_method(stream, "close"_name);
        // Done before the rename, so the backup never appears under its final name with the
        // temporary file's mode.
        take_over_mode_and_owner(globals, path, temporary);
        call(os.attr("replace"), {temporary, path});
    } catch (py::error_already_set &) {
        // The rename is the last step of the try block, so on any error caught here the temporary
        // file still has its own name, and the earlier backup is untouched.
        call(os.attr("unlink"), {temporary});
        throw;
    }
    // Kept outside the try block: the temporary name is gone after the rename, and the handler's
    // unlink would fail on it.
    sync_folder(globals, directory);
}

}  // namespace

py::object MetadataSource::location() const { return url.is_none() ? file : url; }

// The raw bytes are returned beside the reading so that they can be kept as a backup. If the
// reading throws, the caller gets neither, so bytes that did not pass are not handed on.
FetchedMetadata fetched_metadata(const ModuleGlobals &globals, const MetadataSource &source) {
    py::object data = fetched(globals, source);
    return {data, read_at_present(globals, source, data)};
}

// The source must have a backup_file: None is not checked for here.
MetadataReading backed_up_metadata(const ModuleGlobals &globals, const MetadataSource &source) {
    return read_at_present(globals, source, read_file(globals, source.backup_file, source.max_bytes));
}

void keep_backup(const ModuleGlobals &globals, py::handle idp_id, py::handle backup_file, py::handle data) {
    if (backup_file.is_none()) {
        return;
    }
    try {
        replace_file(globals, backup_file, data);
    } catch (py::error_already_set &failure) {
        // Failing to write the backup costs only a warning, and the one already there stays;
        // errors other than OSError still reach the caller.
        if (!is_kind(failure, PyExc_OSError)) {
            throw;
        }
        log_record(globals, "warning"_name, "Saml IDP %s metadata backup %s is not rewritten: %s",
                   {idp_id, backup_file, error_summary(failure)});
    }
}

// Builds a new dict and leaves `written` unchanged, so the same written settings can be combined
// again with a later reading.
py::dict settings_with(const ModuleGlobals &globals, py::handle written, const MetadataReading &reading) {
    py::dict settings;
    call_method(settings, "update"_name, {written});
    // The metadata's idp replaces a written one whole, with no merging. The deep copy keeps later
    // changes to these settings out of the reading.
    settings["idp"_name] = call(globals["deepcopy"_name], {get_item(reading.settings, "idp"_name)});
    const std::optional<py::object> security = dict_entry(reading.settings, "security"_name);
    if (security) {
        // After the update above, settings still shares its security dict with `written`, so the
        // merge needs a dict of its own. The metadata wins on a shared key: written {a: 1, b: 2}
        // with metadata {b: 3} gives {a: 1, b: 3}.
        py::dict merged;
        call_method(merged, "update"_name, {entry_or(written, "security"_name, py::dict())});
        call_method(merged, "update"_name, {*security});
        settings["security"_name] = merged;
    }
    return settings;
}

}  // namespace quarvel
