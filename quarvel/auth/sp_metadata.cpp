// The SP metadata is made by the toolkit, from the same settings that every
// login and logout of the IdP record uses, so what the IdP loads describes
// what this SP does.
#include "quarvel/auth/sp_metadata.h"

namespace quarvel {

py::object generate_metadata(const ModuleGlobals &globals, py::object idp_config) {
    // Settings for the SP side only: the metadata describes no IdP.
    py::object settings = call(globals["OneLogin_Saml2_Settings"_name],
                               {get_item(idp_config, "settings"_name), py::none(), py::bool_(true)});
    py::object metadata = call_method(settings, "get_sp_metadata"_name);
    // This toolkit gives bytes, older ones text; its check takes either.
    py::object errors = call_method(settings, "validate_metadata"_name, {metadata});
    if (is_true(errors)) {
        py::list texts;
        for (py::handle error : errors) {
            texts.append(text_of(error));
        }
        raise_value_error(
            join_texts({py::str("SP metadata is invalid: "), joined(texts, ", ")}));
    }
    if (PyUnicode_Check(metadata.ptr())) {
        return call_method(metadata, "encode"_name, {"utf-8"_name});
    }
    return metadata;
}

}  // namespace quarvel
