// The attributes an IdP record releases to the host, read from the toolkit's
// reading of the accepted response.
#include "quarvel/auth/released_attributes.h"
#include "quarvel/auth/settings_checks.h"

namespace quarvel {
namespace {

// The texts among an attribute's values: the toolkit gives a nested NameID
// as a dict, which the host is not handed.
py::list text_values(py::handle values) {
    py::list texts;
    for (py::handle value : values) {
        if (PyUnicode_Check(value.ptr())) {
            texts.append(value);
        }
    }
    return texts;
}

// The values of the attribute `name`, or None where the response has none.
py::object attribute_values(py::handle saml_auth, py::handle attributes, py::handle name) {
    if (is_equal(name, "NameID"_name)) {
        py::object name_id = call_method(saml_auth, "get_nameid"_name);
        return name_id.is_none() ? name_id : text_values(py::make_tuple(name_id));
    }
    py::object values = entry_or(attributes, name, py::none());
    return values.is_none() ? values : text_values(values);
}

}  // namespace

py::object released_attribute_names(py::handle idp_config) {
    return entry_or(idp_config, "released_attributes"_name, py::none());
}

void require_attribute_names(py::handle names) {
    if (!names.is_none()) {
        require_texts(names, "released_attributes");
    }
}

py::object get_released_attributes(const ModuleGlobals &, py::object self) {
    py::object names = self.attr("released_attributes"_name);
    require_attribute_names(names);
    if (names.is_none()) {
        return names;
    }
    py::object saml_auth = self.attr("saml_auth"_name);
    py::object attributes = call_method(saml_auth, "get_attributes"_name);
    py::dict released;
    for (py::handle name : names) {
        py::object values = attribute_values(saml_auth, attributes, name);
        if (!values.is_none()) {
            released[name] = values;
        }
    }
    return std::move(released);
}

}  // namespace quarvel
