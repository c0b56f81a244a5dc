// Which errors of the toolkit, and of the libraries it calls, mean what: an
// IdP record whose settings are broken, or a malformed message from outside.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// Runs `build`, which has the toolkit build a message from an IdP record's
// settings. The errors it raises for broken settings (python-xmlsec's for a
// key it cannot sign with) become ValueError("Invalid configuration: …");
// any other passes on unchanged.
template <class Build>
auto built_from_settings(const ModuleGlobals &globals, Build &&build) -> decltype(build()) {
    try {
        return build();
    } catch (py::error_already_set &failure) {
        if (!is_any_kind(failure, {PyExc_KeyError, PyExc_AttributeError, globals["OneLogin_Saml2_Error"_name],
                                   globals["XMLSecError"_name]})) {
            throw;
        }
        raise_value_error(join_texts({py::str("Invalid configuration: "), failure.value()}), &failure);
    }
}

// Whether `error` is of a kind that the toolkit, its XML parser or its xmlsec
// binding raise for a malformed message.
inline bool is_malformed_message_error(const ModuleGlobals &globals, const py::error_already_set &error) {
    return is_any_kind(error, {globals["OneLogin_Saml2_Error"_name], globals["OneLogin_Saml2_ValidationError"_name],
                               globals["XMLSecError"_name], globals["XMLSyntaxError"_name]});
}

// Whether `error`, raised while the toolkit reads or decrypts a message from
// outside, is the message's fault: the kinds above, and the KeyError,
// TypeError and IndexError that its decryption, python-xmlsec and its
// reading of a status without a value raise on some content.
inline bool is_unreadable_message_error(const ModuleGlobals &globals, const py::error_already_set &error) {
    return is_malformed_message_error(globals, error) ||
           is_any_kind(error, {PyExc_KeyError, PyExc_TypeError, PyExc_IndexError});
}

}  // namespace quarvel
