// The released attributes in the session, bounded.
#include "quarvel/views/login/released_attributes.h"

#include "quarvel/views/login/login_records.h"

namespace quarvel::views {
namespace {

constexpr const char *left_out_text = "SAML login: IdP %s: released attributes left out, over %s characters: %s";

Py_ssize_t json_length(const ModuleGlobals &globals, py::handle value) {
    return static_cast<Py_ssize_t>(py::len(call(globals["json_dumps"_name], {value})));
}

// The characters of the session's JSON before the attributes go in; a value
// that JSON cannot write counts as its repr does.
Py_ssize_t session_length(const ModuleGlobals &globals, const py::object &request) {
    py::dict contents(request.attr("session"_name));
    return static_cast<Py_ssize_t>(
        py::len(globals["json_dumps"_name](contents, py::arg("default") = import_name("builtins", "repr"))));
}

}  // namespace

void remember_released_attributes(const ModuleGlobals &globals, const py::object &request, const py::object &idp_id,
                                  const py::object &user_id, const py::object &released) {
    if (released.is_none()) {
        return;
    }
    py::dict kept;
    py::list left_out;
    const Py_ssize_t limit =
        std::min(released_attributes_size_limit, session_size_budget - session_length(globals, request));
    Py_ssize_t length = 2;  // "{}"
    for (py::handle item : call_method(released, "items"_name)) {
        auto [name, values] = unpack_pair(item);
        // json.dumps writes `"name": [...]`, and ", " before every entry but the first.
        const Py_ssize_t entry = json_length(globals, name) + 2 + json_length(globals, values) + (kept.empty() ? 0 : 2);
        if (length + entry > limit) {
            left_out.append(name);
            continue;
        }
        length += entry;
        kept[name] = values;
    }
    request.attr("session"_name)[globals["SAML_ATTRIBUTES_SESSION_KEY"_name]] = kept;
    if (!left_out.empty()) {
        log_record(globals, "warning"_name, left_out_text,
                   {idp_id, py::int_(std::max<Py_ssize_t>(limit, 0)), joined(left_out, ", ")},
                   user_id);
    }
}

}  // namespace quarvel::views
