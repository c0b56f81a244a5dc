#include "quarvel/auth/assertion_decryption.h"
#include "quarvel/auth/lxml_tree.h"

#include <optional>
#include <string_view>

namespace quarvel {
namespace {

constexpr const char *encrypted_key_tag = "{http://www.w3.org/2001/04/xmlenc#}EncryptedKey";
constexpr std::string_view xmlenc = "http://www.w3.org/2001/04/xmlenc#";
constexpr std::string_view xmldsig = "http://www.w3.org/2000/09/xmldsig#";

// The block ciphers an assertion is encrypted with, by the key data
// python-xmlsec makes their session keys as.
constexpr std::string_view aes_algorithms[] = {
    "http://www.w3.org/2001/04/xmlenc#aes128-cbc",  "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
    "http://www.w3.org/2001/04/xmlenc#aes256-cbc",  "http://www.w3.org/2009/xmlenc11#aes128-gcm",
    "http://www.w3.org/2009/xmlenc11#aes192-gcm",   "http://www.w3.org/2009/xmlenc11#aes256-gcm",
};
constexpr std::string_view triple_des_algorithm = "http://www.w3.org/2001/04/xmlenc#tripledes-cbc";

[[noreturn]] void refuse_undecryptable(const char *undecryptable, const char *why) {
    raise_value_error(join_texts({py::str(undecryptable), py::str(why)}));
}

// A KeysManager holding the SP's decryption key `pem`, made once per key:
// making one loads the system's certificate store, reading the key costs
// half a millisecond.
py::object decryption_keys(const ModuleGlobals &globals, py::handle pem) {
    constexpr Py_ssize_t most_keys = 16;  // an SP key or two per IdP record
    py::object known = globals["_decryption_keys"_name];
    if (std::optional<py::object> manager = dict_entry(known, pem)) {
        return std::move(*manager);
    }
    py::object manager = call(globals["XMLSecKeysManager"_name], {});
    call_method(manager, "add_key"_name,
                {call_method(globals["XMLSecKey"_name], "from_memory"_name, {pem, globals["XMLSecPEM"_name], py::none()})});
    if (PyDict_Size(known.ptr()) >= most_keys) {
        PyDict_Clear(known.ptr());
    }
    if (PyDict_SetItem(known.ptr(), pem.ptr(), manager.ptr()) < 0) {
        throw_current_error();
    }
    return manager;
}

// An EncryptedData's EncryptionMethod and CipherValue where libxmlsec reads
// them: the method only as the first child, then a KeyInfo perhaps, then the
// CipherData, whose first child the CipherValue must be. Each nothing where
// libxmlsec finds none (and so fails).
struct EncryptedDataParts {
    const xmlNode *method = nullptr;
    const xmlNode *cipher_value = nullptr;
};

// The first child of an EncryptedData or EncryptedKey after its
// EncryptionMethod, which libxmlsec reads only as the first.
const xmlNode *after_encryption_method(const xmlNode *encrypted) {
    const xmlNode *first = element_from(encrypted->children);
    return is_named(first, xmlenc, "EncryptionMethod") ? element_from(first->next) : first;
}

EncryptedDataParts parts_as_libxmlsec_reads(const xmlNode *data) {
    EncryptedDataParts parts;
    const xmlNode *first = element_from(data->children);
    parts.method = is_named(first, xmlenc, "EncryptionMethod") ? first : nullptr;
    const xmlNode *at = after_encryption_method(data);
    if (is_named(at, xmldsig, "KeyInfo")) {
        at = element_from(at->next);
    }
    if (is_named(at, xmlenc, "CipherData")) {
        const xmlNode *value = element_from(at->children);
        parts.cipher_value = is_named(value, xmlenc, "CipherValue") ? value : nullptr;
    }
    return parts;
}

std::optional<std::string> encryption_algorithm(const xmlNode *data) {
    const xmlNode *method = parts_as_libxmlsec_reads(data).method;
    return method == nullptr ? std::nullopt : attribute_of(method, "Algorithm");
}

py::object session_key_data(const ModuleGlobals &globals, py::handle encrypted_data, const char *undecryptable) {
    const std::optional<std::string> algorithm = encryption_algorithm(element_node(encrypted_data));
    if (algorithm) {
        for (const std::string_view aes : aes_algorithms) {
            if (*algorithm == aes) {
                return globals["XMLSecKeyData"_name].attr("AES");
            }
        }
        if (*algorithm == triple_des_algorithm) {
            return globals["XMLSecKeyData"_name].attr("DES");
        }
    }
    refuse_undecryptable(undecryptable, "its EncryptionMethod is none of AES and Triple DES");
}

// A context that decrypts with `session_key` alone, looking at no KeyInfo.
py::object session_context(const ModuleGlobals &globals, py::handle key_data, py::handle session_key) {
    py::object context = call(globals["XMLSecEncryptionContext"_name], {});
    py::setattr(context, "key",
                call_method(globals["XMLSecKey"_name], "from_binary_data"_name, {key_data, session_key}));
    return context;
}

// Empties the KeyInfo where libxmlsec reads an EncryptedKey's (its first
// child, or its second after the EncryptionMethod). The key to decrypt with
// is the SP's, the one key of the KeysManager, which libxmlsec falls back on
// when the KeyInfo names no key of its own; reading it would only parse the
// sender's certificates and look their issuers up in the system's store
// (some 0.4 ms) before any signature is known good. The KeyInfo itself
// stays, so that libxmlsec refuses what follows it as it would (a second
// KeyInfo, say).
void empty_key_info(py::handle encrypted_key) {
    const xmlNode *key_info = after_encryption_method(element_node(encrypted_key));
    if (is_named(key_info, xmldsig, "KeyInfo")) {
        call_method(element_object(encrypted_key, key_info), "clear"_name);
    }
}

// The session key of the first EncryptedKey of `key_info` that the SP key
// decrypts, as libxmlsec tries them. Each is decrypted as a copy without
// Type, so that its plaintext is returned, never parsed, and without its
// KeyInfo.
py::object unwrapped_session_key(const ModuleGlobals &globals, py::handle key_info, py::handle pem,
                                 const char *undecryptable) {
    py::object keys = decryption_keys(globals, pem);
    std::optional<py::error_already_set> last_failure;
    for (py::handle child : key_info) {
        if (!is_equal(child.attr("tag"_name), py::str(encrypted_key_tag))) {
            continue;
        }
        py::object encrypted_key = call(globals["deepcopy"_name], {child});
        call_method(encrypted_key.attr("attrib"_name), "pop"_name, {"Type"_name, py::none()});
        empty_key_info(encrypted_key);
        try {
            py::object session_key = call_method(call(globals["XMLSecEncryptionContext"_name], {keys}),
                                                 "decrypt"_name, {encrypted_key});
            if (PyBytes_Check(session_key.ptr())) {
                return session_key;
            }
        } catch (py::error_already_set &failure) {
            if (!is_kind(failure, globals["XMLSecError"_name])) {
                throw;
            }
            last_failure.emplace(std::move(failure));
        }
    }
    if (last_failure) {
        throw std::move(*last_failure);
    }
    refuse_undecryptable(undecryptable, "its KeyInfo holds no EncryptedKey for the SP's key");
}

py::object handed_assertion_slot(const ModuleGlobals &globals) { return globals["_handed_assertion"_name]; }

// The toolkit's decrypt_element(encrypted_data, key, debug, inplace). Its
// first call after the guard handed it a session key must be for the
// EncryptedData that key was handed for, with the same SP key, and decrypts
// with it; any other is refused. Calls with nothing handed (an EncryptedID
// read once the assertion's signature has verified, any other user of the
// toolkit) reach the toolkit's own.
py::object decrypt_element(const ModuleGlobals &globals, py::handle encrypted_data, py::handle key, py::handle debug,
                           py::handle inplace) {
    py::object slot = handed_assertion_slot(globals);
    py::object handed = py::getattr(slot, "value", py::none());
    if (!handed.is_none()) {
        py::setattr(slot, "value", py::none());
        const int element = PyObject_IsInstance(encrypted_data.ptr(), globals["XMLElement"_name].ptr());
        if (element < 0) {
            throw_current_error();
        }
        if (element == 1 && is_equal(get_item(handed, py::int_(0)), key) &&
            is_equal(get_item(handed, py::int_(1)), encrypted_data_identity(encrypted_data))) {
            call(globals["XMLSecEnableDebugTrace"_name], {debug});  // as the toolkit's own does
            py::object target = is_true(inplace) ? py::reinterpret_borrow<py::object>(encrypted_data)
                                                 : call(globals["deepcopy"_name], {encrypted_data});
            py::object context = session_context(globals, get_item(handed, py::int_(2)), get_item(handed, py::int_(3)));
            return call_method(context, "decrypt"_name, {target});
        }
        // Not the assertion the guard decrypted and scanned: its plaintext
        // is parsed by nobody.
        raise_error(globals["OneLogin_Saml2_ValidationError"_name],
                    py::str("SAML Response refused: its encrypted assertion is not the one the response guard "
                            "decrypted"));
    }
    return call(globals["_toolkit_decrypt_element"_name], {encrypted_data, key, debug, inplace});
}

}  // namespace

DecryptedAssertion decrypt_assertion(const ModuleGlobals &globals, py::handle encrypted_data, py::handle key_info,
                                     py::handle pem, const char *undecryptable) {
    DecryptedAssertion decrypted;
    decrypted.key_data = session_key_data(globals, encrypted_data, undecryptable);
    decrypted.session_key = unwrapped_session_key(globals, key_info, pem, undecryptable);
    decrypted.plaintext = call_method(session_context(globals, decrypted.key_data, decrypted.session_key),
                                      "decrypt"_name, {encrypted_data});
    return decrypted;
}

py::object encrypted_data_identity(py::handle encrypted_data) {
    const xmlNode *data = element_node(encrypted_data);
    auto optional_text = [](const std::optional<std::string> &text) {
        return text ? py::object(py::bytes(*text)) : py::object(py::none());
    };
    const xmlNode *cipher_value = parts_as_libxmlsec_reads(data).cipher_value;
    return py::make_tuple(
        optional_text(attribute_of(data, "Type")), optional_text(encryption_algorithm(data)),
        optional_text(cipher_value == nullptr ? std::nullopt : std::optional<std::string>(text_content(cipher_value))));
}

py::object hand_over(py::handle pem, py::handle identity, const DecryptedAssertion &decrypted) {
    return py::make_tuple(pem, identity, decrypted.key_data, decrypted.session_key);
}

void hand_to_toolkit(const ModuleGlobals &globals, py::handle handed) {
    py::setattr(handed_assertion_slot(globals), "value", handed);
}

void forget_handed_assertion(const ModuleGlobals &globals) {
    py::setattr(handed_assertion_slot(globals), "value", py::none());
}

HandedAssertionScope::HandedAssertionScope(const ModuleGlobals &globals) : globals_(globals) {
    forget_handed_assertion(globals_);
}

HandedAssertionScope::~HandedAssertionScope() {
    // Runs while an error may be on its way out: that error is held by its
    // error_already_set, and one raised here is dropped, not let loose.
    try {
        forget_handed_assertion(globals_);
    } catch (py::error_already_set &) {
    }
}

void define_decryption_hand_off(py::module_ &module, const ModuleGlobals &globals) {
    module.attr("_handed_assertion") = call(import_name("threading", "local"), {});
    module.attr("_decryption_keys") = py::dict();
    py::object utils = globals["OneLogin_Saml2_Utils"_name];
    // The toolkit's own, kept on its class so that a second load of this
    // module wraps it rather than the wrapper.
    if (!py::hasattr(utils, "_quarvel_toolkit_decrypt_element")) {
        py::setattr(utils, "_quarvel_toolkit_decrypt_element", utils.attr("decrypt_element"));
    }
    module.attr("_toolkit_decrypt_element") = utils.attr("_quarvel_toolkit_decrypt_element");
    module.def(
        "_decrypt_element",
        [globals](py::object encrypted_data, py::object key, py::object debug, py::object inplace) {
            return decrypt_element(globals, encrypted_data, key, debug, inplace);
        },
        "The toolkit's OneLogin_Saml2_Utils.decrypt_element, with the session key the response guard unwrapped "
        "for the same EncryptedData.",
        py::arg("encrypted_data"), py::arg("key"), py::arg("debug") = false, py::arg("inplace") = false);
    py::setattr(utils, "decrypt_element", call(import_name("builtins", "staticmethod"), {module.attr("_decrypt_element")}));
}

}  // namespace quarvel
