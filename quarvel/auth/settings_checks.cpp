// Start-up checks of the SAML section and the IdP records.
#include "quarvel/auth/settings_checks.h"

#include "quarvel/auth/replay_store.h"

#include <string>

namespace quarvel {
namespace {

// What the add-on reads; any other key is a mistake it reports.
constexpr std::initializer_list<const char *> known_section_keys = {
    "enabled", "identity_providers", "replay_cache", "toolkit_caches", "fail_on_invalid_idp"};
// A newly supported IdP setting has to be listed here too, or warn_of_unknown_idp_keys reports it
// as ignored although it is read.
constexpr std::initializer_list<const char *> known_idp_keys = {
    "enabled", "saml_auth_attribute", "user_config_attribute", "settings", "max_saml_response_size",
    "allow_unsolicited", "max_assertion_age", "allow_unsigned_logout_requests", "released_attributes", "metadata"};

// The section keys whose values must be real booleans. Each also stands in known_section_keys;
// otherwise a flag set correctly would still be warned of as unknown.
constexpr const char *section_flags[] = {"enabled", "toolkit_caches", "fail_on_invalid_idp"};

// Length counts characters without trimming, so " " passes and "" does not. The type test comes
// first because PyUnicode_GET_LENGTH is valid only on a str.
bool is_nonempty_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// "<where>: unknown key 'x' is ignored; did you mean 'y'?", the question only
// where difflib finds a known key close enough.
py::str unknown_key_message(py::handle where, py::handle key, py::handle known) {
    py::list message;
    message.append(join_texts({where, py::str(": unknown key "), repr_of(key), py::str(" is ignored")}));
    // difflib compares sequences, so a key such as 5 gets the plain message without a suggestion.
    if (PyUnicode_Check(key.ptr())) {
        // The 1 asks for the single best match. The result is a list, empty when nothing is close
        // enough, hence the truth test before item 0 is taken.
        py::object nearest = call(import_name("difflib", "get_close_matches"), {key, known, py::int_(1)});
        if (is_true(nearest)) {
            message.append(join_texts({py::str("; did you mean "), repr_of(get_item(nearest, py::int_(0))),
                                       py::str("?")}));
        }
    }
    return joined(message);
}

// Logs one warning for each unknown key and never raises. With where "SAML section", the key
// "enabeld" gives "SAML section: unknown key 'enabeld' is ignored; did you mean 'enabled'?".
void warn_of_unknown_keys(const ModuleGlobals &globals, py::handle where, py::handle mapping,
                          std::initializer_list<const char *> known_keys) {
    py::list known;
    for (const char *key : known_keys) {
        known.append(py::str(key));
    }
    for (py::handle key : call_method(mapping, "keys"_name)) {
        if (!contains(known, key)) {
            call_method(globals["logger"_name], "warning"_name, {unknown_key_message(where, key, known)});
        }
    }
}

// Runs `check`; a ValueError it raises becomes the ERROR record "<prefix><its text>".
template <class Check>
void record_refusal(const ModuleGlobals &globals, const char *prefix, Check check) {
    try {
        check();
    } catch (py::error_already_set &refused) {
        // Only a refused value is turned into a log record; any other error propagates to the
        // caller.
        if (!is_kind(refused, PyExc_ValueError)) {
            throw;
        }
        call_method(globals["logger"_name], "error"_name, {join_texts({py::str(prefix), refused.value()})});
    }
}

bool is_redis_url(py::handle text) {
    return is_true(call_method(text, "startswith"_name, {py::make_tuple("redis://", "rediss://", "unix://")}));
}

// Whether `target.name` is callable; an error other than AttributeError propagates.
bool has_callable(py::handle target, py::handle name) {
    std::optional<py::object> found = attribute_entry(target, name);
    return found && PyCallable_Check(found->ptr()) != 0;
}

}  // namespace

// Without `most` only the lower bound applies. With most = 10, the values 1 and 10 pass, while 0
// and 11 raise "must be a whole number from 1 to 10".
void require_whole_number(py::handle value, const char *name, std::optional<long long> most) {
    // The exact type test keeps out True, which is an int subclass and would otherwise count as 1.
    // It also runs before the comparisons, so these only ever see plain ints.
    if (!PyLong_CheckExact(value.ptr()) || compares(value, Py_LT, py::int_(1)) ||
        (most && compares(value, Py_GT, py::int_(*most)))) {
        raise_value_error(py::str(std::string(name) + " must be a whole number " +
                                  (most ? "from 1 to " + std::to_string(*most) : std::string("of at least 1"))));
    }
}

// Accepts only the two bool objects; 0, 1 and "true" are refused, however they would behave in a
// truth test.
void require_flag(py::handle value, const char *name) {
    if (!PyBool_Check(value.ptr())) {
        raise_value_error(py::str(std::string(name) + " must be True or False"));
    }
}

void require_text(py::handle value, const char *name) {
    if (!is_nonempty_text(value)) {
        raise_value_error(py::str(std::string(name) + " must be a non-empty text"));
    }
}

void require_texts(py::handle value, const char *name) {
    // An empty list passes, since the loop then finds nothing to refuse. A tuple or a list
    // subclass fails here, and the loop, whose macros need a list, is skipped.
    bool all_texts = PyList_CheckExact(value.ptr());
    // Indexed, not iterated: a text check runs no Python code, so the list cannot change meanwhile.
    for (Py_ssize_t i = 0; all_texts && i < PyList_GET_SIZE(value.ptr()); ++i) {
        all_texts = is_nonempty_text(PyList_GET_ITEM(value.ptr(), i));
    }
    if (!all_texts) {
        raise_value_error(py::str(std::string(name) + " must be a list of non-empty texts"));
    }
}

void warn_of_unknown_idp_keys(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config) {
    warn_of_unknown_keys(globals, join_texts({py::str("Saml IDP "), idp_id}), idp_config, known_idp_keys);
}

// Checks in rising order of cost: the shape of the value, then building a client from it, then a
// ping. The first two fail as "malformed", the last as "does not answer".
void check_replay_cache(const ModuleGlobals &globals, py::handle replay_cache) {
    if (replay_cache.is_none()) {
        return;
    }
    // Neither the value nor redis-py's parse of it is quoted: a URL may hold a password.
    if (PyUnicode_Check(replay_cache.ptr())) {
        if (!is_redis_url(replay_cache)) {
            raise_value_error(py::str("replay_cache is malformed: a text that is not a redis://, rediss:// or "
                                      "unix:// URL"));
        }
    } else if (!has_callable(replay_cache, "set"_name)) {
        // Names only the type of the value, in keeping with the rule above that the value itself
        // is not quoted.
        raise_value_error(join_texts({py::str("replay_cache is malformed: "),
                                      py::str(Py_TYPE(replay_cache.ptr())->tp_name),
                                      py::str(" is neither None, a redis://, rediss:// or unix:// URL, nor a "
                                              "client with set()")}));
    }
    py::object client;
    try {
        client = redis_client(globals, replay_cache);
    } catch (py::error_already_set &failure) {
        // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they pass
        // through instead of being reported as a bad setting.
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        raise_value_error(join_texts({py::str("replay_cache is malformed: "), error_summary(failure)}), &failure);
    }
    // A client of the host's own may have no ping: its set() is all the callback needs.
    if (!has_callable(client, "ping"_name)) {
        return;
    }
    try {
        // The reply is not looked at; the check fails only if the call raises.
        call_method(client, "ping"_name);
    } catch (py::error_already_set &failure) {
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        raise_value_error(join_texts({py::str("replay_cache does not answer: "), error_summary(failure)}), &failure);
    }
}

// Reports problems to the log instead of raising ValueError, so one bad setting does not hide the
// next.
void check_saml_section(const ModuleGlobals &globals, py::handle saml_section, py::handle replay_cache) {
    warn_of_unknown_keys(globals, py::str("SAML section"), saml_section, known_section_keys);
    for (const char *flag : section_flags) {
        // Wrapped once per flag: two malformed flags give two error records, and the replay cache
        // is still checked afterwards.
        record_refusal(globals, "SAML section is invalid: ", [&] {
            // An absent flag takes its default, which passes.
            require_flag(entry_or(saml_section, py::str(flag), py::bool_(false)), flag);
        });
    }
    // The short prefix completes the message raised by the check, as in "SAML replay_cache does
    // not answer: ...".
    record_refusal(globals, "SAML ", [&] { check_replay_cache(globals, replay_cache); });
}

// Unlike check_saml_section, this raises, and only if `invalid` is non-empty and
// fail_on_invalid_idp is set. An absent flag counts as False, so invalid IdPs alone do not stop
// the start.
void refuse_start_with_invalid_idps(py::handle saml_section, py::handle invalid) {
    if (!is_true(invalid) || !is_true(entry_or(saml_section, "fail_on_invalid_idp"_name, py::bool_(false)))) {
        return;
    }
    py::list names;
    for (py::handle idp_id : invalid) {
        // Ids are turned into text before joining; "a" and "b" end the message with "config: a,
        // b".
        names.append(text_of(idp_id));
    }
    py::object listed = joined(names, ", ");
    raise_value_error(join_texts({py::str("SAML start-up refused: invalid identity provider config: "), listed}));
}

// Python code calling the function registered here gets the ValueError itself, not the log record
// that check_saml_section makes of it.
void define_settings_checks(py::module_ &module, const ModuleGlobals &globals) {
    define_function<&check_replay_cache>(
        module, globals, "check_replay_cache",
        "Raises ValueError(\"replay_cache is malformed: ...\" or \"replay_cache does not answer: ...\") unless "
        "`replay_cache` is None, a redis://, rediss:// or unix:// URL, or a client with set(), and, where it has "
        "ping(), answers it.",
        {"replay_cache"});
}

}  // namespace quarvel
