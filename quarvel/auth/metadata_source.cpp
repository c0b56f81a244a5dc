// The `metadata` entry of an IdP record: checked, fetched within its limits,
// vouched for by read_idp_metadata, and kept as a backup.
#include "quarvel/auth/metadata_source.h"

#include "quarvel/auth/settings_checks.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quarvel {
namespace {

constexpr long default_timeout_seconds = 5;
constexpr long long most_timeout_seconds = 300;
constexpr long default_min_refresh_seconds = 600;
constexpr long default_max_refresh_seconds = 4 * 3600;
constexpr long long most_refresh_seconds = 7 * 24 * 3600;
constexpr long long default_max_bytes = 4LL * 1024 * 1024;
// What scripts/idp-settings reads at most: room for a federation's aggregate.
constexpr long long most_max_bytes = 64LL * 1024 * 1024;
// One read returns after at most one receive of this size, so that the
// deadline is looked at between receives of a slow sender.
constexpr long read_chunk_bytes = 64 * 1024;

constexpr std::initializer_list<const char *> known_keys = {
    "url", "file", "signer_certs", "entity_id", "backup_file", "timeout", "max_bytes", "min_refresh", "max_refresh"};
// Redirects may go to http and https only: there is no other handler.
constexpr std::initializer_list<const char *> opener_handlers = {
    "HTTPHandler", "HTTPSHandler", "HTTPRedirectHandler", "HTTPDefaultErrorHandler", "HTTPErrorProcessor",
    "UnknownHandler"};

void require_known_keys(py::handle entry) {
    for (py::handle key : call_method(entry, "keys"_name)) {
        if (!PyUnicode_Check(key.ptr()) ||
            std::none_of(known_keys.begin(), known_keys.end(), [&](const char *known) {
                return PyUnicode_CompareWithASCIIString(key.ptr(), known) == 0;
            })) {
            raise_value_error(join_texts({py::str("metadata has an unknown key "), repr_of(key)}));
        }
    }
}

void require_http_url(const ModuleGlobals &globals, py::handle url) {
    if (!PyUnicode_Check(url.ptr())) {
        raise_value_error(py::str("metadata.url must be an http:// or https:// URL"));
    }
    py::object parts = call(globals["urlsplit"_name], {url});
    py::object scheme = call_method(parts.attr("scheme"_name), "lower"_name);
    if (!(is_equal(scheme, py::str("http")) || is_equal(scheme, py::str("https"))) ||
        !is_true(parts.attr("netloc"_name))) {
        raise_value_error(py::str("metadata.url must be an http:// or https:// URL"));
    }
    // urllib would not send them, and every record names the URL.
    if (contains(parts.attr("netloc"_name), py::str("@"))) {
        raise_value_error(py::str("metadata.url must not hold a user name or password"));
    }
}

// The (name, PEM) pairs of the signer_certs list, each one a certificate.
py::list signers_of(const ModuleGlobals &globals, py::handle certs) {
    require_texts(certs, "metadata.signer_certs");
    if (py::len(certs) == 0) {
        raise_value_error(py::str("metadata.signer_certs must hold at least one certificate"));
    }
    py::list signers;
    Py_ssize_t index = 0;
    for (py::handle pem : certs) {
        py::str name("signer_certs[" + std::to_string(index++) + "]");
        try {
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
    const bool is_number = (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr())) &&
                           is_true(steal_or_throw(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_GT))) &&
                           is_true(steal_or_throw(PyObject_RichCompare(value.ptr(), py::int_(most).ptr(), Py_LE)));
    if (!is_number) {
        raise_value_error(py::str(std::string(name) + " must be a number of seconds above 0 and at most " +
                                  std::to_string(most)));
    }
    return py::cast<double>(value);
}

}  // namespace

MetadataSource metadata_source_of(const ModuleGlobals &globals, py::handle entry) {
    if (!PyDict_Check(entry.ptr())) {
        raise_value_error(py::str("metadata must be a dict"));
    }
    require_known_keys(entry);
    MetadataSource source{entry_or(entry, "url"_name, py::none()),
                          entry_or(entry, "file"_name, py::none()),
                          py::none(),
                          entry_or(entry, "entity_id"_name, py::none()),
                          entry_or(entry, "backup_file"_name, py::none()),
                          entry_or(entry, "timeout"_name, py::int_(default_timeout_seconds)),
                          entry_or(entry, "max_bytes"_name, py::int_(default_max_bytes))};
    if (source.url.is_none() == source.file.is_none()) {
        raise_value_error(py::str("metadata must have one of url and file"));
    }
    if (!source.url.is_none()) {
        require_http_url(globals, source.url);
    } else {
        require_text(source.file, "metadata.file");
    }
    py::object certs = entry_or(entry, "signer_certs"_name, py::none());
    if (!certs.is_none()) {
        source.signers = signers_of(globals, certs);
    } else if (!source.url.is_none()) {
        raise_value_error(py::str("metadata.signer_certs is required with metadata.url"));
    }
    for (auto [value, name] : {std::pair<py::handle, const char *>{source.entity_id, "metadata.entity_id"},
                               {source.backup_file, "metadata.backup_file"}}) {
        if (!value.is_none()) {
            require_text(value, name);
        }
    }
    seconds_of(source.timeout, "metadata.timeout", most_timeout_seconds);
    require_whole_number(source.max_bytes, "metadata.max_bytes", most_max_bytes);
    source.min_refresh_seconds = seconds_of(entry_or(entry, "min_refresh"_name, py::int_(default_min_refresh_seconds)),
                                            "metadata.min_refresh", most_refresh_seconds);
    source.max_refresh_seconds = seconds_of(entry_or(entry, "max_refresh"_name, py::int_(default_max_refresh_seconds)),
                                            "metadata.max_refresh", most_refresh_seconds);
    if (source.min_refresh_seconds > source.max_refresh_seconds) {
        raise_value_error(py::str("metadata.min_refresh must be at most metadata.max_refresh"));
    }
    return source;
}

namespace {

py::object compared(py::handle left, py::handle right, int operation) {
    return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), operation));
}

// `data` (bytes) unless larger than `max_bytes` or blank.
py::object within_size(const ModuleGlobals &globals, py::handle location, py::handle data, py::handle max_bytes) {
    if (is_true(compared(py::int_(py::len(data)), max_bytes, Py_GT))) {
        refuse_metadata(globals, {location, py::str(" is larger than "), max_bytes, py::str(" bytes")});
    }
    if (!is_true(call_method(data, "strip"_name))) {
        refuse_metadata(globals, {location, py::str(" is empty")});
    }
    return py::reinterpret_borrow<py::object>(data);
}

// An OSError's strerror, or its text where it has none.
py::object os_error_text(const py::error_already_set &error) {
    py::object strerror = py::getattr(error.value(), "strerror"_name, py::none());
    return is_true(strerror) ? strerror : py::object(text_of(error.value()));
}

// The file's bytes. Opened without blocking and read only when it is a
// regular file: a FIFO or a device would hold start-up or never end.
py::object read_file(const ModuleGlobals &globals, py::handle path, py::handle max_bytes) {
    py::object os = globals["os"_name];
    py::object data;
    try {
        py::object descriptor = call(os.attr("open"), {path, steal_or_throw(PyNumber_Or(
                                                               os.attr("O_RDONLY").ptr(), os.attr("O_NONBLOCK").ptr()))});
        py::object stream;
        try {
            if (!is_true(call(globals["S_ISREG"_name], {call(os.attr("fstat"), {descriptor}).attr("st_mode")}))) {
                refuse_metadata(globals, {py::str("cannot read "), path, py::str(": it is not a regular file")});
            }
            stream = call(os.attr("fdopen"), {descriptor, py::str("rb")});
        } catch (py::error_already_set &) {
            call(os.attr("close"), {descriptor});
            throw;
        }
        try {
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

py::object opener_of_http_only(const ModuleGlobals &globals) {
    py::object request_module = globals["urllib_request"_name];
    py::object opener = call(request_module.attr("OpenerDirector"_name));
    for (const char *handler : opener_handlers) {
        call_method(opener, "add_handler"_name, {call(request_module.attr(handler))});
    }
    return opener;
}

// The body of `response`, read until it ends, passes `max_bytes` or the deadline (on the monotonic clock) is past.
py::object body_before(const ModuleGlobals &globals, const MetadataSource &source, py::handle response, py::handle deadline) {
    py::list chunks;
    long long total = 0;
    const long long most = py::cast<long long>(source.max_bytes);
    while (total <= most) {
        if (is_true(compared(call(globals["monotonic"_name]), deadline, Py_GT))) {
            refuse_metadata(globals, {py::str("cannot fetch "), source.url, py::str(": it took more than "),
                                      source.timeout, py::str(" seconds")});
        }
        py::object chunk = call_method(response, "read1"_name, {py::int_(read_chunk_bytes)});
        if (py::len(chunk) == 0) {
            break;
        }
        total += static_cast<long long>(py::len(chunk));
        chunks.append(chunk);
    }
    return call_method(py::bytes(""), "join"_name, {chunks});
}

py::object downloaded(const ModuleGlobals &globals, const MetadataSource &source) {
    py::object deadline = steal_or_throw(PyNumber_Add(call(globals["monotonic"_name]).ptr(), source.timeout.ptr()));
    py::object response;
    py::object body;
    try {
        response = call_method(opener_of_http_only(globals), "open"_name, {source.url, py::none(), source.timeout});
        body = body_before(globals, source, response, deadline);
        call_method(response, "close"_name);
    } catch (py::error_already_set &failure) {
        if (response) {
            call_method(response, "close"_name);
        }
        if (!is_any_kind(failure, {PyExc_OSError, globals["HTTPException"_name]})) {
            throw;
        }
        refuse_metadata(globals, {py::str("cannot fetch "), source.url, py::str(": "), error_summary(failure)},
                        &failure);
    }
    return within_size(globals, source.url, body, source.max_bytes);
}

py::object fetched(const ModuleGlobals &globals, const MetadataSource &source) {
    return source.url.is_none() ? read_file(globals, source.file, source.max_bytes) : downloaded(globals, source);
}

MetadataReading read_at_present(const ModuleGlobals &globals, const MetadataSource &source, py::handle data) {
    py::object redirect = globals["OneLogin_Saml2_Constants"_name].attr("BINDING_HTTP_REDIRECT");
    return read_idp_metadata(globals, data, source.signers, source.entity_id, redirect, redirect,
                             call(globals["metadata_clock"_name]));
}

// `data` written to `path` whole or not at all: into a file of its own
// beside it, then renamed over it.
void replace_file(const ModuleGlobals &globals, py::handle path, py::handle data) {
    py::object os = globals["os"_name];
    py::object directory = call(os.attr("path").attr("dirname"), {call(os.attr("path").attr("abspath"), {path})});
    auto [descriptor, temporary] = unpack_pair(globals["mkstemp"_name](
        py::arg("dir") = directory, py::arg("prefix") = ".metadata-", py::arg("suffix") = ".tmp"));
    try {
        py::object stream = call(os.attr("fdopen"), {descriptor, py::str("wb")});
        try {
            call_method(stream, "write"_name, {data});
            call_method(stream, "flush"_name);
            call(os.attr("fsync"), {call_method(stream, "fileno"_name)});
        } catch (py::error_already_set &) {
            call_method(stream, "close"_name);
            throw;
        }
        call_method(stream, "close"_name);
        call(os.attr("replace"), {temporary, path});
    } catch (py::error_already_set &) {
        call(os.attr("unlink"), {temporary});
        throw;
    }
}

}  // namespace

py::object MetadataSource::location() const { return url.is_none() ? file : url; }

FetchedMetadata fetched_metadata(const ModuleGlobals &globals, const MetadataSource &source) {
    py::object data = fetched(globals, source);
    return {data, read_at_present(globals, source, data)};
}

MetadataReading backed_up_metadata(const ModuleGlobals &globals, const MetadataSource &source) {
    return read_at_present(globals, source, read_file(globals, source.backup_file, source.max_bytes));
}

void keep_backup(const ModuleGlobals &globals, py::handle idp_id, const MetadataSource &source, py::handle data) {
    if (source.backup_file.is_none()) {
        return;
    }
    try {
        replace_file(globals, source.backup_file, data);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_OSError)) {
            throw;
        }
        call_method(globals["logger"_name], "warning"_name,
                    {py::str("Saml IDP %s metadata backup %s is not rewritten: %s"),
                     loggable_text(idp_id, quoted_message_limit),
                     loggable_text(source.backup_file, quoted_message_limit), error_summary(failure)});
    }
}

py::dict settings_with(const ModuleGlobals &globals, py::handle written, const MetadataReading &reading) {
    py::dict settings;
    call_method(settings, "update"_name, {written});
    settings["idp"_name] = call(globals["deepcopy"_name], {get_item(reading.settings, "idp"_name)});
    const std::optional<py::object> security = dict_entry(reading.settings, "security"_name);
    if (security) {
        py::dict merged;
        call_method(merged, "update"_name, {entry_or(written, "security"_name, py::dict())});
        call_method(merged, "update"_name, {*security});
        settings["security"_name] = merged;
    }
    return settings;
}

}  // namespace quarvel
