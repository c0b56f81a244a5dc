// The SP metadata of one IdP record, for the IdP's operator to load. It is
// made by the toolkit from the record's settings and checked before it is
// served; a failure is the operator's to see in the log, never the client's.
#include "quarvel/views/login/metadata_view.h"

#include "quarvel/views/login/view_support.h"

namespace quarvel::views {
namespace {

constexpr const char *metadata_content_type = "application/samlmetadata+xml";
constexpr const char *no_such_idp = "Unknown or disabled SAML identity provider";
constexpr const char *metadata_unavailable = "SAML metadata unavailable";

py::object response_of(const ModuleGlobals &globals, py::handle body, int status, const char *content_type) {
    py::list headers;
    headers.append(py::make_tuple(py::str("Content-Type"), py::str(content_type)));
    return call(globals["Response"_name], {body, py::int_(status), headers});
}

py::object plain_text_response(const ModuleGlobals &globals, int status, const char *text) {
    return response_of(globals, py::bytes(text), status, "text/plain; charset=UTF-8");
}

}  // namespace

py::object saml_metadata_view(const ModuleGlobals &globals, py::object /*view*/, py::object /*context*/,
                              py::object request) {
    py::object auth_settings = get_item(registry_settings(request), "auth_settings"_name);
    py::object idp_id = route_idp_id(request);
    py::object idp_config;
    try {
        idp_config = load_idp_config(globals, auth_settings, idp_id).second;
    } catch (py::error_already_set &unknown) {
        if (!is_kind(unknown, PyExc_ValueError)) {
            throw;
        }
        return plain_text_response(globals, 404, no_such_idp);
    }
    py::object metadata;
    try {
        metadata = call_method(globals["SamlIDPConfig"_name], "generate_metadata"_name, {idp_config});
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        call_method(globals["logger"_name], "error"_name,
                    {py::str("SAML metadata of identity provider %s cannot be made: %s"), idp_id,
                     error_summary(failure)});
        return plain_text_response(globals, 500, metadata_unavailable);
    }
    return response_of(globals, metadata, 200, metadata_content_type);
}

}  // namespace quarvel::views
