// http.client driven by hand rather than urllib: urllib's timeout bounds
// each receive, not the exchange, and a sender that drips a byte at a time
// keeps it waiting for ever. Here a watchdog shuts the socket down at the
// deadline, which ends any receive at once.
#include "quarvel/auth/metadata_fetch.h"

#include "quarvel/auth/idp_metadata.h"

#include <algorithm>

namespace quarvel {
namespace {

// One read returns after at most one receive of this size, so that the
// deadline is looked at between receives.
constexpr long read_chunk_bytes = 64 * 1024;
constexpr int most_redirects = 5;
constexpr long redirect_statuses[] = {301, 302, 303, 307, 308};
constexpr const char *accepted_types = "application/samlmetadata+xml, application/xml, text/xml";
constexpr const char *user_agent = "quarvel-saml-metadata";

double monotonic_now(const ModuleGlobals &globals) { return py::cast<double>(call(globals["monotonic"_name])); }

[[noreturn]] void refuse_fetch(const ModuleGlobals &globals, py::handle url, py::handle why,
                               const py::error_already_set *handled = nullptr) {
    refuse_metadata(globals, {py::str("cannot fetch "), url, py::str(": "), why}, handled);
}

[[noreturn]] void refuse_slow(const ModuleGlobals &globals, py::handle url, py::handle timeout) {
    refuse_fetch(globals, url, join_texts({py::str("it took more than "), timeout, py::str(" seconds")}));
}

// Ends a blocked receive of the connection's socket when its time is up.
void shut_down(const ModuleGlobals &globals, py::handle connection) {
    py::object socket = py::getattr(connection, "sock"_name, py::none());
    if (socket.is_none()) {
        return;
    }
    try {
        call_method(socket, "shutdown"_name, {globals["SHUT_RDWR"_name]});
    } catch (py::error_already_set &closed) {
        if (!is_kind(closed, PyExc_OSError)) {
            throw;
        }
    }
}

// A timer thread that shuts the connection down after `seconds`, cancelled
// when the exchange ends first.
class Watchdog {
  public:
    Watchdog(const ModuleGlobals &globals, py::handle connection, double seconds) {
        py::object watched = py::reinterpret_borrow<py::object>(connection);
        timer_ = globals["Timer"_name](seconds, py::cpp_function([globals, watched]() { shut_down(globals, watched); }));
        py::setattr(timer_, "daemon"_name, py::bool_(true));
        py::setattr(timer_, "name"_name, py::str("quarvel-saml-metadata-fetch-deadline"));
        call_method(timer_, "start"_name);
    }
    ~Watchdog() { call_method_from_destructor(timer_, "cancel"); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    py::object timer_;
};

// A redirect's target that is not for this fetch (the URL itself was
// checked with the settings).
[[noreturn]] void refuse_location(const ModuleGlobals &globals, py::handle url, py::handle location,
                                  const py::error_already_set *handled = nullptr) {
    refuse_fetch(globals, url,
                 join_texts({py::str("it redirects to "), location, py::str(", which is not an http or https URL")}),
                 handled);
}

// The parts of `location` (the URL asked for, or a redirect's target), an
// http or https URL with a host.
py::object http_parts(const ModuleGlobals &globals, py::handle url, py::handle location) {
    try {
        py::object parts = call(globals["urlsplit"_name], {location});
        py::object scheme = call_method(parts.attr("scheme"_name), "lower"_name);
        if (!(is_equal(scheme, py::str("http")) || is_equal(scheme, py::str("https"))) ||
            parts.attr("hostname"_name).is_none()) {
            refuse_location(globals, url, location);
        }
        py::getattr(parts, "port"_name);  // raises ValueError for one out of range
        return parts;
    } catch (py::error_already_set &unreadable) {
        if (!is_kind(unreadable, PyExc_ValueError) || is_kind(unreadable, globals["MetadataRefused"_name])) {
            throw;
        }
        refuse_location(globals, url, location, &unreadable);
    }
}

py::object connection_to(const ModuleGlobals &globals, py::handle parts, double seconds) {
    py::object host = parts.attr("hostname"_name);
    py::object port = parts.attr("port"_name);
    if (is_equal(call_method(parts.attr("scheme"_name), "lower"_name), py::str("https"))) {
        return globals["HTTPSConnection"_name](host, port, py::arg("timeout") = seconds,
                                               py::arg("context") = call(globals["create_default_context"_name]));
    }
    return globals["HTTPConnection"_name](host, port, py::arg("timeout") = seconds);
}

py::object answer_to_get(py::handle connection, py::handle parts) {
    py::object path = parts.attr("path"_name);
    py::object target = is_true(path) ? path : py::object(py::str("/"));
    if (is_true(parts.attr("query"_name))) {
        target = join_texts({target, py::str("?"), parts.attr("query"_name)});
    }
    py::dict headers;
    headers["Accept"] = py::str(accepted_types);
    headers["User-Agent"] = py::str(user_agent);
    call_method(connection, "request"_name, {py::str("GET"), target, py::none(), headers});
    return call_method(connection, "getresponse"_name);
}

// The body of `response`, read until it ends or passes `max_bytes`.
py::object body_of(const ModuleGlobals &globals, py::handle url, py::handle response, py::handle max_bytes,
                   double deadline, py::handle timeout) {
    py::list chunks;
    long long total = 0;
    const long long most = py::cast<long long>(max_bytes);
    while (total <= most) {
        if (monotonic_now(globals) > deadline) {
            refuse_slow(globals, url, timeout);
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

bool is_redirect(long status) {
    return std::find(std::begin(redirect_statuses), std::end(redirect_statuses), status) !=
           std::end(redirect_statuses);
}

// Where a redirect goes, resolved against the URL it answered.
py::object redirect_target(const ModuleGlobals &globals, py::handle url, py::handle location, py::handle response,
                           long status) {
    py::object header = call_method(response, "getheader"_name, {py::str("Location")});
    if (header.is_none()) {
        refuse_fetch(globals, url, py::str("it answered " + std::to_string(status) + " without a Location"));
    }
    return call(globals["urljoin"_name], {location, header});
}

void close(py::handle connection) {
    if (!connection.is_none()) {
        call_method(connection, "close"_name);
    }
}

}  // namespace

py::object fetched_over_http(const ModuleGlobals &globals, py::handle url, py::handle timeout, py::handle max_bytes) {
    const double deadline = monotonic_now(globals) + py::cast<double>(timeout);
    py::object location = py::reinterpret_borrow<py::object>(url);
    for (int redirects = 0; redirects <= most_redirects; ++redirects) {
        py::object parts = http_parts(globals, url, location);
        const double remaining = deadline - monotonic_now(globals);
        if (remaining <= 0) {
            refuse_slow(globals, url, timeout);
        }
        py::object connection = py::none();
        py::object next = py::none();
        py::object body;
        try {
            connection = connection_to(globals, parts, remaining);
            Watchdog watchdog(globals, connection, remaining);
            py::object response = answer_to_get(connection, parts);
            const long status = py::cast<long>(response.attr("status"_name));
            if (is_redirect(status)) {
                next = redirect_target(globals, url, location, response, status);
            } else if (status != 200) {
                refuse_fetch(globals, url, join_texts({py::str("it answered "), py::int_(status), py::str(" "),
                                                       response.attr("reason"_name)}));
            } else {
                body = body_of(globals, url, response, max_bytes, deadline, timeout);
            }
        } catch (py::error_already_set &failure) {
            close(connection);
            if (is_kind(failure, globals["MetadataRefused"_name]) ||
                !is_any_kind(failure, {PyExc_OSError, PyExc_ValueError, globals["HTTPException"_name]})) {
                throw;
            }
            if (monotonic_now(globals) >= deadline) {
                refuse_slow(globals, url, timeout);
            }
            refuse_fetch(globals, url, error_summary(failure), &failure);
        }
        close(connection);
        if (next.is_none()) {
            return body;
        }
        location = next;
    }
    refuse_fetch(globals, url, py::str("it redirects more than " + std::to_string(most_redirects) + " times"));
}

}  // namespace quarvel
