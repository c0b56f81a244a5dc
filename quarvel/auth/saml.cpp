// quarvel.auth.saml: the SAML service provider. Looks identity providers up
// in the host's authentication settings, builds login URLs, validates the
// IdP's response through the OneLogin toolkit, maps it to one server user,
// works out the return address, and validates IdP configurations.
#include "quarvel/auth/assertion_decryption.h"
#include "quarvel/auth/certificate_expiry.h"
#include "quarvel/auth/login_binding.h"
#include "quarvel/auth/replay_store.h"
#include "quarvel/auth/response_guard.h"
#include "quarvel/auth/markup_scan.h"
#include "quarvel/auth/return_address.h"
#include "quarvel/auth/settings_checks.h"
#include "quarvel/auth/single_logout.h"
#include "quarvel/auth/sp_metadata.h"
#include "quarvel/auth/toolkit_errors.h"
#include "quarvel/auth/toolkit_reuse.h"
#include "quarvel/interop.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace {

using namespace quarvel;

// ---------------------------------------------------------------------------
// SamlAuthLoader

void loader_initialize(const ModuleGlobals &, py::object self, py::object auth_settings) {
    py::setattr(self, "idps"_name, py::dict());
    py::object saml_section;
    try {
        saml_section = get_item(get_item(auth_settings, "authentication_policies"_name), "saml"_name);
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_KeyError)) {
            throw;
        }
        raise_value_error(py::str("SAML is not configured"), &missing);
    }
    py::setattr(self, "saml_settings"_name, saml_section);
    py::setattr(self, "idp_configs"_name, get_item(saml_section, "identity_providers"_name));
    py::setattr(self, "saml_enabled"_name, get_item(saml_section, "enabled"_name));
    py::setattr(self, "replay_cache"_name, entry_or(saml_section, "replay_cache"_name, py::none()));
    set_toolkit_reuse(saml_section);
}

py::object load_by_id(const ModuleGlobals &, py::object self, py::object idp_id) {
    if (!is_true(self.attr("saml_enabled"_name))) {
        raise_value_error(py::str("SAML is disabled"));
    }
    py::object idp_config;
    try {
        idp_config = get_item(self.attr("idp_configs"_name), idp_id);
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_KeyError)) {
            throw;
        }
        raise_value_error(py::str("IDP is not found"), &missing);
    }
    if (!is_true(get_item(idp_config, "enabled"_name))) {
        raise_value_error(join_texts({py::str("Identity provider \""), idp_id, py::str("\" is disabled")}));
    }
    return idp_config;
}

// The error report of a failed check: the traceback formatter's text for the
// error, limited to its innermost entry.
py::str innermost_error_report(const py::error_already_set &error) {
    py::object trace = error.trace() ? error.trace() : py::none();
    py::object lines =
        call_method(py::module_::import("traceback"), "format_exception"_name,
                    {error.type(), error.value(), trace, py::int_(-1)});
    return joined(lines);
}

// Whether the enabled IdP record passes its checks; one that does not is
// disabled in the host's settings, then logged.
bool is_valid_idp(const ModuleGlobals &globals, py::handle self, py::handle idp_id, py::handle idp_config) {
    try {
        warn_of_unknown_idp_keys(globals, idp_id, idp_config);
        call_method(globals["SamlIDPConfig"_name], "validate_idp_config"_name, {idp_config});
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        get_item(self.attr("idp_configs"_name), idp_id)["enabled"_name] = py::bool_(false);
        call_method(globals["logger"_name], "error"_name,
                    {join_texts({py::str("Saml IDP "), idp_id, py::str(" config is invalid\n"),
                                 innermost_error_report(failure)})});
        return false;
    }
    return true;
}

void validate_all(const ModuleGlobals &globals, py::object self) {
    py::object logger = globals["logger"_name];
    if (!is_true(self.attr("saml_enabled"_name))) {
        call_method(logger, "debug"_name, {"SAML disabled"_name});
        return;
    }
    check_saml_section(globals, self.attr("saml_settings"_name), self.attr("replay_cache"_name));
    py::object idp_configs = self.attr("idp_configs"_name);
    if (idp_configs.is_none()) {
        self.attr("saml_settings"_name)["identity_providers"] = py::dict();
        return;
    }
    py::list invalid;
    for (py::handle item : call_method(idp_configs, "items"_name)) {
        auto [idp_id, idp_config] = unpack_pair(item);
        if (!is_true(get_item(idp_config, "enabled"_name))) {
            call_method(logger, "debug"_name, {join_texts({py::str("SAML idp "), idp_id, py::str(" is disabled")})});
            continue;
        }
        if (!is_valid_idp(globals, self, idp_id, idp_config)) {
            invalid.append(idp_id);
            continue;
        }
        self.attr("idps"_name)[idp_id] = idp_config;
        report_certificate_expiry(globals, idp_id, idp_config);
    }
    refuse_start_with_invalid_idps(self.attr("saml_settings"_name), invalid);
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: the toolkit request record and the login URL

py::object map_pyramid_to_saml_request(const ModuleGlobals &, py::object request) {
    // Sized for its six entries up front, as a dict display is.
    auto record = py::reinterpret_steal<py::dict>(steal_or_throw(_PyDict_NewPresized(6)).release());
    record["https"_name] = is_equal(request.attr("scheme"_name), "https"_name) ? "on"_name : "off"_name;
    record["http_host"_name] = request.attr("host"_name);
    record["script_name"_name] = request.attr("path"_name);
    record["request_uri"_name] = request.attr("path"_name);
    record["get_data"_name] = call_method(request.attr("GET"_name), "copy"_name);
    record["post_data"_name] = call_method(request.attr("POST"_name), "copy"_name);
    return std::move(record);
}

// The toolkit object that made the login URL, and the URL.
std::pair<py::object, py::object> login_request(const ModuleGlobals &globals, py::handle idp_config,
                                                py::handle raw_request, py::handle return_to_url) {
    py::object request = call_method(globals["SamlIDPConfig"_name], "map_pyramid_to_saml_request"_name, {raw_request});
    return built_from_settings(globals, [&] {
        py::object auth = toolkit_auth(globals, request, idp_config);
        py::object login_url = call_method(auth, "login"_name, {return_to_url});
        return std::make_pair(std::move(auth), std::move(login_url));
    });
}

py::object generate_login_url(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                              py::object return_to_url) {
    return login_request(globals, idp_config, raw_request, return_to_url).second;
}

// Where the IdP posts its answer: the assertion consumer URL of the toolkit's settings.
py::object assertion_consumer_url(py::handle saml_auth) {
    py::object sp_data = call_method(call_method(saml_auth, "get_settings"_name), "get_sp_data"_name);
    return get_item(get_item(sp_data, "assertionConsumerService"_name), "url"_name);
}

py::object generate_login(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                          py::object return_to_url) {
    require_opened_as_page(raw_request);  // before the toolkit is asked, and before any cookie
    auto [auth, login_url] = login_request(globals, idp_config, raw_request, return_to_url);
    py::object request_id = call_method(auth, "get_last_request_id"_name);
    return py::make_tuple(login_url, binding_cookies_for_start(raw_request, assertion_consumer_url(auth), request_id));
}

// Defaults of the optional IdP record entries.
constexpr long default_max_assertion_age_seconds = 3600;
constexpr long long max_assertion_age_seconds = 366LL * 24 * 3600;

py::object max_saml_response_size(py::handle idp_config) {
    return entry_or(idp_config, "max_saml_response_size"_name, py::int_(default_max_saml_response_size));
}

py::object max_assertion_age(py::handle idp_config) {
    return entry_or(idp_config, "max_assertion_age"_name, py::int_(default_max_assertion_age_seconds));
}

py::object allow_unsolicited(py::handle idp_config) {
    return entry_or(idp_config, "allow_unsolicited"_name, py::bool_(true));
}

py::object allow_unsigned_logout_requests(py::handle idp_config) {
    return entry_or(idp_config, "allow_unsigned_logout_requests"_name, py::bool_(false));
}

void validate_idp_config(const ModuleGlobals &globals, py::object idp_config) {
    py::dict placeholder_request;
    placeholder_request["https"] = py::str("on");
    for (const char *key : {"http_host", "script_name", "request_uri", "get_data", "post_data"}) {
        placeholder_request[key] = py::str("");
    }
    py::object auth = toolkit_auth(globals, placeholder_request, idp_config);
    call_method(auth, "login"_name);
    // Where the settings sign LogoutRequests, a key that cannot sign shows
    // here rather than at a user's sign-out.
    if (!call_method(auth, "get_slo_url"_name).is_none()) {
        call_method(auth, "logout"_name, {py::none(), "validation"_name});
    }
    require_whole_number(max_saml_response_size(idp_config), "max_saml_response_size");
    require_whole_number(max_assertion_age(idp_config), "max_assertion_age", max_assertion_age_seconds);
    require_flag(allow_unsigned_logout_requests(idp_config), "allow_unsigned_logout_requests");
    require_flag(get_item(idp_config, "enabled"_name), "enabled");
    require_flag(allow_unsolicited(idp_config), "allow_unsolicited");
    require_text(get_item(idp_config, "saml_auth_attribute"_name), "saml_auth_attribute");
    require_text(get_item(idp_config, "user_config_attribute"_name), "user_config_attribute");
    require_texts(entry_or(idp_config, "released_attributes"_name, py::list()), "released_attributes");
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: one IdP's answer to one request

void idp_config_initialize(const ModuleGlobals &globals, py::object self, py::object idp_config,
                           py::object raw_request, py::object users) {
    py::setattr(self, "users"_name, users);
    py::setattr(self, "saml_auth_attribute"_name, get_item(idp_config, "saml_auth_attribute"_name));
    py::setattr(self, "user_config_attribute"_name, get_item(idp_config, "user_config_attribute"_name));
    py::setattr(self, "raw_request"_name, raw_request);
    py::setattr(self, "request"_name, call_method(self, "map_pyramid_to_saml_request"_name, {raw_request}));
    py::setattr(self, "saml_auth"_name, toolkit_auth(globals, self.attr("request"_name), idp_config));
    py::setattr(self, "max_saml_response_size"_name, max_saml_response_size(idp_config));
    py::setattr(self, "allow_unsolicited"_name, allow_unsolicited(idp_config));
    py::setattr(self, "max_assertion_age"_name, max_assertion_age(idp_config));
    py::setattr(self, "allow_unsigned_logout_requests"_name, allow_unsigned_logout_requests(idp_config));
}

py::object check_posted_response(const ModuleGlobals &globals, py::object self) {
    const std::optional<PostedResponse> posted = refuse_hostile_response(
        globals, self.attr("saml_auth"_name), self.attr("request"_name), self.attr("max_saml_response_size"_name));
    if (!posted) {
        return py::none();
    }
    return py::make_tuple(posted->in_response_to, posted->issue_instant, posted->not_on_or_after,
                          posted->handed_assertion);
}

// The AuthnRequest ID the response answers, when this browser started that
// login; None for an unsolicited response, where the IdP record allows them.
py::object answered_login(py::handle self, py::handle in_response_to) {
    if (in_response_to.is_none()) {
        if (!is_true(self.attr("allow_unsolicited"_name))) {
            raise_value_error(py::str("SAML Response refused: this identity provider's responses must answer "
                                      "a login started here"));
        }
        return py::none();
    }
    if (!was_started_here(self.attr("raw_request"_name), in_response_to)) {
        raise_value_error(py::str("SAML Response refused: it answers a login that was not started in this browser"));
    }
    return py::reinterpret_borrow<py::object>(in_response_to);
}

void process_saml_response(const ModuleGlobals &globals, py::object self) {
    const HandedAssertionScope handed_assertion(globals);
    py::object posted = call_method(self, "_check_posted_response"_name);
    // What the check read of the posted response; `absent` when nothing was posted.
    auto fact = [&posted](long index, py::object absent) {
        return posted.is_none() ? absent : get_item(posted, py::int_(index));
    };
    py::object in_response_to = fact(0, py::none());
    py::object request_id = answered_login(self, in_response_to);
    hand_to_toolkit(globals, fact(3, py::none()));
    try {
        if (request_id.is_none()) {
            call_method(self.attr("saml_auth"_name), "process_response"_name);
        } else {
            call_method(self.attr("saml_auth"_name), "process_response"_name, {request_id});
        }
    } catch (py::error_already_set &failure) {
        if (!is_malformed_message_error(globals, failure)) {
            throw;
        }
        raise_value_error(caught_exception(failure), &failure);
    }
    py::object errors = call_method(self.attr("saml_auth"_name), "get_errors"_name);
    if (is_true(errors)) {
        py::list message;
        message.append(text_of(call_method(self.attr("saml_auth"_name), "get_last_error_reason"_name)));
        message.append(py::str(" "));
        for (py::handle code : errors) {
            message.append(text_of(code));
        }
        raise_value_error(joined(message));
    }
    if (!is_true(call_method(self.attr("saml_auth"_name), "is_authenticated"_name))) {
        raise_value_error(py::str("Not authenticated"));
    }
    refuse_replayed_assertion(globals, self.attr("saml_auth"_name), self.attr("replay_cache"_name),
                              self.attr("max_assertion_age"_name), fact(1, py::none()), fact(2, py::list()));
    if (!request_id.is_none()) {
        py::setattr(self, "binding_cookie"_name,
                    binding_cookie_removal(self.attr("raw_request"_name),
                                           assertion_consumer_url(self.attr("saml_auth"_name)), request_id));
    }
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: user mapping
//
// The scan reads one attribute of every user record, so it is the hot loop of
// a login on a large user table. Plain ASCII values are stripped, lower-cased
// and compared on the string's own bytes; every other text goes through str's
// own strip and lower, so results are always those of Python's rules.

constexpr bool is_ascii_space(Py_UCS4 c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

std::uint64_t ascii_word(const Py_UCS1 *bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// ascii_lower of eight ASCII bytes at once: a byte's top bit is set by adding
// 0x3F where it is at least 'A' and by adding 0x25 where it is above 'Z'
// (no byte carries into the next, since ASCII bytes are below 0x80).
std::uint64_t lowered_ascii_word(const Py_UCS1 *bytes) {
    constexpr std::uint64_t top_bits = 0x8080808080808080ULL;
    const std::uint64_t word = ascii_word(bytes);
    const std::uint64_t upper = (word + 0x3F3F3F3F3F3F3F3FULL) & ~(word + 0x2525252525252525ULL) & top_bits;
    return word | (upper >> 2);
}

class UserMatcher {
  public:
    UserMatcher(py::object wanted, py::object attribute_name)
        : wanted_(std::move(wanted)), attribute_name_(std::move(attribute_name)) {
        wanted_is_exact_text_ = PyUnicode_CheckExact(wanted_.ptr()) && is_ready_text(wanted_.ptr());
        if (wanted_is_exact_text_ && PyUnicode_IS_ASCII(wanted_.ptr())) {
            wanted_ascii_ = PyUnicode_1BYTE_DATA(wanted_.ptr());
            wanted_length_ = PyUnicode_GET_LENGTH(wanted_.ptr());
        }
    }

    // Whether the normalised `value` of `user_id`'s record equals the wanted value.
    bool matches(PyObject *user_id, PyObject *value) const {
        if (!is_ready_text(value)) {
            raise_error(PyExc_TypeError, join_texts({py::str("Attribute "), attribute_name_, py::str(" of user "),
                                                     user_id, py::str(" is not text")}));
        }
        if (PyUnicode_IS_ASCII(value)) {
            if (wanted_is_exact_text_) {
                return matches_ascii(value);
            }
            return equals_wanted(lowered_ascii(value));
        }
        return equals_wanted(normalised_by_str_rules(value));
    }

    // The same answer for a value that can be decided on its own bytes,
    // without running any Python code; nothing for any other value.
    std::optional<bool> matches_by_bytes(PyObject *value) const {
        if (!wanted_is_exact_text_ || !PyUnicode_CheckExact(value) || !PyUnicode_IS_READY(value) ||
            !PyUnicode_IS_ASCII(value)) {
            return std::nullopt;
        }
        return matches_ascii(value);
    }

  private:
    // The ASCII text of `value` without Python's leading and trailing white space.
    static std::pair<const Py_UCS1 *, Py_ssize_t> stripped_ascii(PyObject *value) {
        const Py_UCS1 *text = PyUnicode_1BYTE_DATA(value);
        Py_ssize_t begin = 0;
        Py_ssize_t end = PyUnicode_GET_LENGTH(value);
        while (begin < end && is_ascii_space(text[begin])) {
            ++begin;
        }
        while (end > begin && is_ascii_space(text[end - 1])) {
            --end;
        }
        return {text + begin, end - begin};
    }

    // Eight bytes at a time, then byte by byte: one predictable test per word
    // instead of a loop that leaves at the first differing character.
    bool matches_ascii(PyObject *value) const {
        const auto [text, length] = stripped_ascii(value);
        if (wanted_ascii_ == nullptr || length != wanted_length_) {
            return false;
        }
        Py_ssize_t i = 0;
        for (; i + 8 <= length; i += 8) {
            if (lowered_ascii_word(text + i) != ascii_word(wanted_ascii_ + i)) {
                return false;
            }
        }
        for (; i < length; ++i) {
            if (ascii_lower(text[i]) != wanted_ascii_[i]) {
                return false;
            }
        }
        return true;
    }

    static py::object lowered_ascii(PyObject *value) {
        const auto [text, length] = stripped_ascii(value);
        py::object lowered = steal_or_throw(PyUnicode_New(length, 127));
        Py_UCS1 *target = PyUnicode_1BYTE_DATA(lowered.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            target[i] = static_cast<Py_UCS1>(ascii_lower(text[i]));
        }
        return lowered;
    }

    // str.strip and str.lower of the str type itself, so a subclass's
    // overrides play no part.
    static py::object normalised_by_str_rules(PyObject *value) {
        py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
        return call_method(str_type, "lower"_name, {call_method(str_type, "strip"_name, {value})});
    }

    // `normalised == wanted`, by the interpreter's comparison rules.
    bool equals_wanted(const py::object &normalised) const {
        if (wanted_is_exact_text_) {
            return PyUnicode_Compare(normalised.ptr(), wanted_.ptr()) == 0;
        }
        return is_equal(normalised, wanted_);
    }

    py::object wanted_;
    py::object attribute_name_;
    bool wanted_is_exact_text_ = false;
    const Py_UCS1 *wanted_ascii_ = nullptr;
    Py_ssize_t wanted_length_ = 0;
};

// Counts the users whose record matches and keeps the first of them.
class MatchedUsers {
  public:
    void add(PyObject *user_id) {
        if (count_++ == 0) {
            first_ = py::reinterpret_borrow<py::object>(user_id);
        }
    }

    py::object single_user_id() const {
        if (count_ == 0) {
            raise_value_error(py::str("User not found for the SAML response."));
        }
        if (count_ > 1) {
            raise_value_error(py::str("More than one user found for the SAML response."));
        }
        return first_;
    }

  private:
    Py_ssize_t count_ = 0;
    py::object first_;
};

#if PY_VERSION_HEX < 0x030B0000
// Before 3.11 an instance keeps its attributes in a dict of its own, so on a
// table larger than the caches every record read is a chain of misses, and
// every reference count touched is one more line written. Records of a plain
// class are therefore read straight from their attribute dict, without
// touching a reference count: that read runs no Python code, so nothing it
// borrows can go away meanwhile.
class PlainRecords {
  public:
    explicit PlainRecords(PyObject *attribute_name) : attribute_name_(attribute_name) {}

    // The attribute, borrowed, when `record` is an instance of the plain
    // class last learnt and its own dict holds it; nullptr for any other
    // record, which leaves it to the full attribute read.
    PyObject *attribute_of(PyObject *record) {
        PyTypeObject *type = Py_TYPE(record);
        if (type != plain_type_ || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
            type->tp_version_tag != plain_version_) {
            return nullptr;
        }
        PyObject *dict = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(record) + type->tp_dictoffset);
        // A split table, which every instance of a class starts with, holds
        // text keys only: looking a text up in it compares no other object.
        if (dict == nullptr || !PyDict_CheckExact(dict)) {
            return nullptr;
        }
        auto *table = reinterpret_cast<PyDictObject *>(dict);
        if (table->ma_values == nullptr) {
            return nullptr;
        }
        // A split table's values are dense, in the order of its shared keys.
        if (table->ma_keys == shared_keys_) {
            return shared_index_ < table->ma_used ? table->ma_values[shared_index_] : nullptr;
        }
        PyObject *value = PyDict_GetItemWithError(dict, attribute_name_);
        if (value == nullptr && PyErr_Occurred()) {
            throw_current_error();
        }
        learn_place(table, value);
        return value;
    }

    // Learns whether `type` is plain: the generic attribute read, the dict at
    // a fixed offset, and nothing of that name on the class, which the dict
    // would then not decide alone. Looking on the class can run code (a key
    // of its own there compared with the name), so it is asked only while
    // the record is held; the answer is kept while the class's version tag
    // says it is unchanged.
    void learn(PyTypeObject *type) {
        // Any other name could run code of its own when compared.
        if (!PyUnicode_CheckExact(attribute_name_) || type->tp_getattro != PyObject_GenericGetAttr ||
            type->tp_dictoffset <= 0 || _PyType_Lookup(type, attribute_name_) != nullptr ||
            !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            return;
        }
        plain_type_ = type;
        plain_version_ = type->tp_version_tag;
    }

  private:
    // Where the attribute sits among the shared keys of `table`, sought once
    // per scan by walking the table in order. Shared keys only ever grow at
    // their end, so the place holds for every table on them; `table` is held
    // to the end of the scan, and with it the keys, whose address no other
    // keys can take meanwhile. (Letting go of it earlier could free it, and
    // run code, in the midst of a read that must run none.)
    void learn_place(PyDictObject *table, PyObject *value) {
        if (place_sought_) {
            return;
        }
        place_sought_ = true;
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *entry_value = nullptr;
        while (value != nullptr && PyDict_Next(reinterpret_cast<PyObject *>(table), &position, &key, &entry_value)) {
            if (key == attribute_name_ && entry_value == value && table->ma_values[position - 1] == value) {
                place_table_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(table));
                shared_keys_ = table->ma_keys;
                shared_index_ = position - 1;
                return;
            }
        }
    }

    PyObject *attribute_name_;
    PyTypeObject *plain_type_ = nullptr;
    unsigned int plain_version_ = 0;
    bool place_sought_ = false;
    py::object place_table_;
    PyDictKeysObject *shared_keys_ = nullptr;
    Py_ssize_t shared_index_ = 0;
};
#else
// From 3.11 an instance's attributes sit in the object itself, where the
// generic attribute read already goes straight; every record takes it.
class PlainRecords {
  public:
    explicit PlainRecords(PyObject * /*attribute_name*/) {}
    PyObject *attribute_of(PyObject * /*record*/) const { return nullptr; }
    void learn(PyTypeObject * /*type*/) {}
};
#endif

class UserScan {
  public:
    UserScan(py::object attribute_name, const UserMatcher &matcher)
        : attribute_name_(std::move(attribute_name)), matcher_(matcher) {
        if (PyUnicode_CheckExact(attribute_name_.ptr())) {
            PyObject *interned = attribute_name_.release().ptr();
            PyUnicode_InternInPlace(&interned);  // steals and returns a reference
            attribute_name_ = py::reinterpret_steal<py::object>(interned);
        }
    }

    MatchedUsers run(py::handle users) {
        MatchedUsers matched;
        if (PyDict_CheckExact(users.ptr())) {
            scan_dict(users.ptr(), matched);
        } else {
            for (py::handle item : call_method(users, "items"_name)) {
                auto [user_id, user_config] = unpack_pair(item);
                visit(user_id.ptr(), user_config.ptr(), matched);
            }
        }
        return matched;
    }

  private:
    // Walks the dict's own entries. A record read can run arbitrary code, so
    // each pair is held while it is visited and a change of size fails as
    // dict iteration does; only a plain record, whose read runs none, is
    // decided without either.
    void scan_dict(PyObject *users, MatchedUsers &matched) {
        const Py_ssize_t size = PyDict_GET_SIZE(users);
        Py_ssize_t position = 0;
        PyObject *user_id = nullptr;      // borrowed
        PyObject *user_config = nullptr;  // borrowed
        PlainRecords plain_records(attribute_name_.ptr());
        while (PyDict_Next(users, &position, &user_id, &user_config)) {
            if (auto matches = matches_plainly(plain_records, user_config)) {
                if (*matches) {
                    matched.add(user_id);
                }
                continue;
            }
            py::object held_id = py::reinterpret_borrow<py::object>(user_id);
            py::object held_config = py::reinterpret_borrow<py::object>(user_config);
            plain_records.learn(Py_TYPE(user_config));
            visit(user_id, user_config, matched);
            if (PyDict_GET_SIZE(users) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw_current_error();
            }
        }
    }

    std::optional<bool> matches_plainly(PlainRecords &plain_records, PyObject *user_config) const {
        PyObject *value = plain_records.attribute_of(user_config);
        return value == nullptr ? std::nullopt : matcher_.matches_by_bytes(value);
    }

    void visit(PyObject *user_id, PyObject *user_config, MatchedUsers &matched) {
        PyObject *value = PyObject_GetAttr(user_config, attribute_name_.ptr());
        if (value == nullptr) {
            py::error_already_set missing;
            if (!is_kind(missing, PyExc_AttributeError)) {
                throw missing;
            }
            raise_value_error(join_texts({py::str("Missing expected attribute "), attribute_name_,
                                          py::str(" in user config")}),
                              &missing);
        }
        py::object held_value = py::reinterpret_steal<py::object>(value);
        if (matcher_.matches(user_id, value)) {
            matched.add(user_id);
        }
    }

    py::object attribute_name_;
    const UserMatcher &matcher_;
};

py::object get_user_id(const ModuleGlobals &, py::object self) {
    py::object attributes = call_method(self.attr("saml_auth"_name), "get_attributes"_name);
    py::object nameid = call_method(self.attr("saml_auth"_name), "get_nameid"_name);
    attributes["NameID"_name] = nameid;
    return call_method(self, "_get_mapped_user_id"_name, {attributes});
}

py::object get_mapped_user_id(const ModuleGlobals &globals, py::object self, py::object attributes) {
    call_method(globals["logger"_name], "debug"_name, {"%s"_name, attributes});
    py::object saml_auth_attribute = self.attr("saml_auth_attribute"_name);
    py::object saml_auth_attr_value;
    try {
        saml_auth_attr_value = get_item(attributes, saml_auth_attribute);
    } catch (py::error_already_set &missing) {
        if (!is_kind(missing, PyExc_KeyError)) {
            throw;
        }
        raise_value_error(join_texts({py::str("Missing expected attribute "), saml_auth_attribute,
                                      py::str(" in SAML response.")}),
                          &missing);
    }
    if (PyList_Check(saml_auth_attr_value.ptr())) {
        if (PyList_GET_SIZE(saml_auth_attr_value.ptr()) == 0) {
            raise_value_error(join_texts({py::str("Empty expected attribute "), saml_auth_attribute,
                                          py::str(" value in SAML response.")}));
        }
        saml_auth_attr_value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(saml_auth_attr_value.ptr(), 0));
    }
    py::object user_config_attribute = self.attr("user_config_attribute"_name);
    UserMatcher matcher(saml_auth_attr_value, user_config_attribute);
    return UserScan(user_config_attribute, matcher).run(self.attr("users"_name)).single_user_id();
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: the return-to address

py::object get_return_to_url(const ModuleGlobals &globals, py::object self) {
    py::object relay_state = call_method(self.attr("raw_request"_name).attr("POST"_name), "get"_name, {"RelayState"_name, ""_name});
    return followed_return_address(globals, self.attr("saml_auth"_name), self.attr("request"_name), relay_state);
}

// ---------------------------------------------------------------------------
// Module

void define_saml_auth_loader(py::module_ &module, const ModuleGlobals &globals) {
    ClassBuilder(globals, "SamlAuthLoader",
                 "Registry of the identity providers configured in the host's authentication settings.")
        .initializer<&loader_initialize>("Reads the SAML section of `auth_settings`.", {"auth_settings"})
        .method<&load_by_id>("load_by_id", "Returns the host's record of the enabled identity provider `idp_id`.",
                             {"idp_id"})
        .method<&validate_all>("validate_all",
                               "Checks the SAML section and tries every enabled identity provider's settings; "
                               "disables and logs the broken ones, warns of unknown keys and of certificates that "
                               "expire. Raises ValueError after that when any was broken and the section's "
                               "fail_on_invalid_idp is true.")
        .finish(module);
}

void define_saml_idp_config(py::module_ &module, const ModuleGlobals &globals) {
    ClassBuilder(globals, "SamlIDPConfig", "One identity provider's SAML exchange for one web request.")
        .attribute("saml_auth_attribute", py::none())
        .attribute("user_config_attribute", py::none())
        .attribute("replay_cache", py::none())
        .attribute("binding_cookie", py::none())
        .attribute("allow_unsigned_logout_requests", py::bool_(false))
        .initializer<&idp_config_initialize>(
            "Binds the IdP record, the web request and the user table to a toolkit object.",
            {"idp_config", "raw_request", "users"})
        .static_method<&generate_login_url>("generate_login_url",
                                            "Returns the IdP login URL that carries `return_to_url` as relay state.",
                                            {"idp_config", "raw_request", "return_to_url"})
        .static_method<&generate_login>(
            "generate_login",
            "Returns (login URL, Set-Cookie values): the URL as generate_login_url gives it, and the cookies that "
            "bind the login to this browser. Raises ValueError for a start not opened as a page (Sec-Fetch-Dest).",
            {"idp_config", "raw_request", "return_to_url"})
        .static_method<&validate_idp_config>(
            "validate_idp_config",
            "Raises unless the toolkit can build a login request from the IdP's settings and every entry the "
            "add-on reads has its type (flags True or False, numbers whole, attribute names non-empty texts).",
            {"idp_config"})
        .static_method<&map_pyramid_to_saml_request>(
            "map_pyramid_to_saml_request", "Returns the toolkit's request record describing a Pyramid request.",
            {"request"})
        .method<&check_posted_response>(
            "_check_posted_response",
            "Raises ValueError for a posted response the toolkit must not be handed (see the response guard); "
            "returns (InResponseTo, IssueInstant, the bearer confirmations' NotOnOrAfter, what to hand the "
            "toolkit's decryption or None) of one that passes, None when nothing is posted.")
        .method<&process_saml_response>(
            "process_saml_response",
            "Has the toolkit check the posted response; raises ValueError unless it is authenticated.")
        .method<&get_user_id>("get_user_id", "Returns the id of the one user the response maps to.")
        .method<&get_mapped_user_id>("_get_mapped_user_id",
                                     "Returns user_id whose saml attribute matches mapped value", {"attributes"})
        .method<&get_return_to_url>("get_return_to_url", "Returns the address to send the browser to after login.")
        .method<&get_logout_data>("get_logout_data",
                                  "Returns what a LogoutRequest for the login of the accepted response names: a dict "
                                  "of name_id, name_id_format, name_id_nq, name_id_spnq and session_index.")
        .static_method<&generate_logout>(
            "generate_logout",
            "Returns (logout URL, LogoutRequest ID) for the login of `logout_data`, with `return_to_url` as relay "
            "state; (return address, None) when `logout_data` is None or the IdP has no logout service.",
            {"idp_config", "raw_request", "return_to_url", "logout_data"})
        .method<&process_logout_message>(
            "process_logout_message",
            "Checks the IdP's LogoutResponse (answering `logout_request_id`) or LogoutRequest (naming the login of "
            "`logout_data`) in the query; returns (address, ends_login), raises ValueError when refused.",
            {"logout_data", "logout_request_id"})
        .static_method<&generate_metadata>(
            "generate_metadata",
            "Returns the SP metadata of the IdP record's settings, checked by the toolkit, as bytes.",
            {"idp_config"})
        .finish(module);
}

void define_markup_checks(py::module_ &module) {
    module.def(
        "check_markup",
        [](py::object data, py::object subject, std::uint64_t c14n_work_budget) {
            if (!PyBytes_Check(data.ptr())) {
                throw py::type_error("check_markup takes bytes");
            }
            refuse_unparseable_markup(data, py::cast<std::string>(text_of(subject)).c_str(), MarkupKind::document,
                                      {}, c14n_work_budget);
        },
        "check_markup(data, subject, c14n_work_budget=DEFAULT_C14N_WORK_BUDGET)\n\nRaises ValueError(\"<subject> "
        "refused: <reason>\") unless the bytes `data` pass the markup scan that every SAML message from outside "
        "passes before any parser reads it; `c14n_work_budget` bounds the canonicalization work it may ask for "
        "(the default, about 30 ms of it, is a message's).",
        py::arg("data"), py::arg("subject"), py::arg("c14n_work_budget") = default_c14n_work_budget);
    module.attr("DEFAULT_C14N_WORK_BUDGET") = py::int_(default_c14n_work_budget);
    module.def(
        "_scan_markup", [](py::object data, bool content) { return markup_scan_report(data, content); },
        "_scan_markup(data, content=False)\n\nThe markup scan of the bytes `data` (a document, or element content "
        "with `content`): a dict of its refusal (None or the reason) and what it counted.",
        py::arg("data"), py::arg("content") = false);
}

}  // namespace

QUARVEL_MODULE(saml, module) {
    py::options options;
    options.disable_function_signatures();
    module.doc() = "SAML 2.0 service provider for the quarvel server.";
    module.attr("OneLogin_Saml2_Auth") = import_name("onelogin.saml2.auth", "OneLogin_Saml2_Auth");
    module.attr("OneLogin_Saml2_Utils") = import_name("onelogin.saml2.utils", "OneLogin_Saml2_Utils");
    module.attr("OneLogin_Saml2_Error") = import_name("onelogin.saml2.errors", "OneLogin_Saml2_Error");
    module.attr("OneLogin_Saml2_XML") = import_name("onelogin.saml2.xml_utils", "OneLogin_Saml2_XML");
    module.attr("OneLogin_Saml2_Constants") = import_name("onelogin.saml2.constants", "OneLogin_Saml2_Constants");
    module.attr("toolkit_to_bytes") = import_name("onelogin.saml2.compat", "to_bytes");
    module.attr("OneLogin_Saml2_Response") = import_name("onelogin.saml2.response", "OneLogin_Saml2_Response");
    module.attr("OneLogin_Saml2_Settings") = import_name("onelogin.saml2.settings", "OneLogin_Saml2_Settings");
    module.attr("OneLogin_Saml2_Logout_Request") =
        import_name("onelogin.saml2.logout_request", "OneLogin_Saml2_Logout_Request");
    module.attr("OneLogin_Saml2_ValidationError") =
        import_name("onelogin.saml2.errors", "OneLogin_Saml2_ValidationError");
    module.attr("XMLSyntaxError") = import_name("lxml.etree", "XMLSyntaxError");
    module.attr("XPath") = import_name("lxml.etree", "XPath");
    module.attr("XPathError") = import_name("lxml.etree", "XPathError");
    module.attr("XMLSecError") = import_name("xmlsec", "Error");
    module.attr("XMLSecKeysManager") = import_name("xmlsec", "KeysManager");
    module.attr("XMLSecKey") = import_name("xmlsec", "Key");
    module.attr("XMLSecPEM") = import_name("xmlsec", "KeyFormat").attr("PEM");
    module.attr("XMLSecCertPEM") = import_name("xmlsec", "KeyFormat").attr("CERT_PEM");
    module.attr("XMLSecKeyDataType") = import_name("xmlsec", "KeyDataType");
    module.attr("XMLSecSignatureContext") = import_name("xmlsec", "SignatureContext");
    module.attr("XMLSecTransform") = import_name("xmlsec", "Transform");
    module.attr("XMLSecEncryptionContext") = import_name("xmlsec", "EncryptionContext");
    module.attr("XMLSecKeyData") = import_name("xmlsec", "KeyData");
    module.attr("XMLSecEnableDebugTrace") = import_name("xmlsec", "enable_debug_trace");
    module.attr("XMLElement") = import_name("lxml.etree", "_Element");
    module.attr("tostring") = import_name("lxml.etree", "tostring");
    module.attr("decompressobj") = import_name("zlib", "decompressobj");
    module.attr("deepcopy") = import_name("copy", "deepcopy");
    module.attr("ZlibError") = import_name("zlib", "error");
    // libxmlsec's URI loaders are process-wide: without them no reference,
    // retrieval method or cipher reference can open a file or a socket, while
    // same-document references, all that SAML uses, work as before.
    call_method(py::module_::import("xmlsec"), "cleanup_callbacks"_name);
    module.attr("_replay_cache_clients"_name) = py::dict();
    module.attr("logger"_name) = call_method(py::module_::import("logging"), "getLogger"_name, {"quarvel"_name});
    const ModuleGlobals globals(module);
    define_saml_auth_loader(module, globals);
    define_saml_idp_config(module, globals);
    define_markup_checks(module);
    define_decryption_hand_off(module, globals);
    define_toolkit_reuse(module, globals);
    define_settings_checks(module, globals);
    define_certificate_expiry(module, globals);
}
