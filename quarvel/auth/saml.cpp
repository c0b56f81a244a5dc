// quarvel.auth.saml: the SAML service provider. Looks identity providers up
// in the host's authentication settings, builds login URLs, validates the
// IdP's response through the OneLogin toolkit, maps it to one server user,
// works out the return address, and validates IdP configurations.
#include "quarvel/auth/assertion_decryption.h"
#include "quarvel/auth/certificate_expiry.h"
#include "quarvel/auth/idp_metadata.h"
#include "quarvel/auth/login_binding.h"
#include "quarvel/auth/lxml_tree.h"
#include "quarvel/auth/replay_store.h"
#include "quarvel/auth/response_guard.h"
#include "quarvel/auth/markup_scan.h"
#include "quarvel/auth/metadata_refresh.h"
#include "quarvel/auth/released_attributes.h"
#include "quarvel/auth/return_address.h"
#include "quarvel/auth/settings_checks.h"
#include "quarvel/auth/single_logout.h"
#include "quarvel/auth/sp_metadata.h"
#include "quarvel/auth/toolkit_errors.h"
#include "quarvel/auth/toolkit_reuse.h"
#include "quarvel/auth/user_scan.h"
#include "quarvel/interop.h"

#include <cstdint>
#include <optional>

namespace {

using namespace quarvel;

// ---------------------------------------------------------------------------
// SamlAuthLoader

void loader_initialize(const ModuleGlobals &, py::object self, py::object auth_settings) {
    // Starts empty and is filled by validate_all with the providers that pass their checks.
    // load_by_id does not consult it; it reads idp_configs, the host's own records.
    py::setattr(self, "idps"_name, py::dict());
    py::object saml_section;
    // Both lookups share one try, so settings without "authentication_policies" and settings
    // without "saml" inside it end in the same "SAML is not configured" error.
    try {
        saml_section = get_item(get_item(auth_settings, "authentication_policies"_name), "saml"_name);
    } catch (py::error_already_set &missing) {
        // Just a missing key means "not configured". Another error, such as a TypeError from a
        // section that is no mapping, passes through unchanged and keeps its own message.
        if (!is_kind(missing, PyExc_KeyError)) {
            throw;
        }
        raise_value_error(py::str("SAML is not configured"), &missing);
    }
    // This is a reference to the host's section, not a copy. What validate_all and disable_idp
    // write through it or through idp_configs therefore changes the host's settings themselves.
    py::setattr(self, "saml_settings"_name, saml_section);
    // Read outside the try above: a section that exists but lacks "identity_providers" or
    // "enabled" raises the plain KeyError naming that key, not the "not configured" message.
    py::setattr(self, "idp_configs"_name, get_item(saml_section, "identity_providers"_name));
    py::setattr(self, "saml_enabled"_name, get_item(saml_section, "enabled"_name));
    // Optional, unlike the two entries above: None stands for a section without it.
    py::setattr(self, "replay_cache"_name, entry_or(saml_section, "replay_cache"_name, py::none()));
    // Comes last, so a section that lacks a required entry has already raised before the reuse
    // setting is touched.
    set_toolkit_reuse(saml_section);
}

// Looks at the host's settings anew on each call, so a change to a record's "enabled" takes effect
// at the next call. The checks run from the section's flag to the record to the record's own flag,
// each with its own message.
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
    // This is where validate_all's verdict takes effect: a provider that disable_idp switched off
    // still has its record, and is refused here as disabled rather than as not found.
    if (!is_true(get_item(idp_config, "enabled"_name))) {
        raise_value_error(join_texts({py::str("Identity provider \""), idp_id, py::str("\" is disabled")}));
    }
    // The record itself is returned, so a caller that changes it changes the host's settings.
    return idp_config;
}

// The error report of a failed check: the traceback formatter's text for the
// error, limited to its innermost entry.
py::str innermost_error_report(const py::error_already_set &error) {
    // An error raised from C++ with no Python frame beneath it has a null traceback; the formatter
    // must be given None in its place.
    py::object trace = error.trace() ? error.trace() : py::none();
    // A negative limit makes Python's traceback module keep entries from the inner end, so -1
    // leaves the one frame where the error arose. The lines come back as a list, each with its own
    // line ending, and are joined without a separator.
    py::object lines =
        call_method(py::module_::import("traceback"), "format_exception"_name,
                    {error.type(), error.value(), trace, py::int_(-1)});
    return joined(lines);
}

// Changes the host's record in place, which is how the result reaches load_by_id. The id must be a
// key of idp_configs, otherwise the lookup raises KeyError.
void disable_idp(py::handle self, py::handle idp_id) {
    get_item(self.attr("idp_configs"_name), idp_id)["enabled"_name] = py::bool_(false);
}

// Whether the enabled IdP record passes its checks, its settings made first
// from its metadata source where it has one; one that does not is disabled
// in the host's settings, then logged.
bool is_valid_idp(const ModuleGlobals &globals, py::handle self, py::handle idp_id, py::handle idp_config,
                  RefreshedSources &sources) {
    // The try spans all three steps, so an Exception from the key warnings or the metadata source
    // disables the provider just as a failed validation does, and does not stop the loop in
    // validate_all.
    try {
        warn_of_unknown_idp_keys(globals, idp_id, idp_config);
        // Must run before the validation below, which reads the settings this step makes. When it
        // returns false the provider is disabled without the "config is invalid" record that the
        // catch block writes.
        if (!load_metadata_source(globals, idp_id, idp_config, sources)) {
            disable_idp(self, idp_id);
            return false;
        }
        // Called through the Python class rather than as the C++ function, so a
        // validate_idp_config replaced on the class is the one that runs.
        call_method(globals["SamlIDPConfig"_name], "validate_idp_config"_name, {idp_config});
    } catch (py::error_already_set &failure) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception; they
        // pass through, and the provider stays enabled, since they say nothing about its settings.
        if (!is_kind(failure, PyExc_Exception)) {
            throw;
        }
        // Done before the logging, so the provider is off even if writing the record raises.
        disable_idp(self, idp_id);
        call_method(globals["logger"_name], "error"_name,
                    {join_texts({py::str("Saml IDP "), idp_id, py::str(" config is invalid\n"),
                                 innermost_error_report(failure)})});
        return false;
    }
    return true;
}

// Walks all providers once and sorts each into skipped, invalid or accepted. The metadata sources
// met on the way collect in `sources`, which is handed to keep_fresh only if the start-up is not
// refused at the end.
void validate_all(const ModuleGlobals &globals, py::object self) {
    // Declared first, so it is destroyed last, on return as well as on an exception: each
    // keep_fresh call below happens while it is alive.
    RefreshesHeld refreshes_held;
    py::object logger = globals["logger"_name];
    if (!is_true(self.attr("saml_enabled"_name))) {
        call_method(logger, "debug"_name, {"SAML disabled"_name});
        // The empty set means that no metadata source is kept fresh while SAML is disabled.
        keep_fresh(globals, {});
        return;
    }
    // The section as a whole is checked before any provider, and outside any try: an error here
    // ends the method before a single record has been changed.
    check_saml_section(globals, self.attr("saml_settings"_name), self.attr("replay_cache"_name));
    py::object idp_configs = self.attr("idp_configs"_name);
    // None means the key is there without a value, as an empty YAML entry reads. A key that is
    // missing altogether has already raised in the initializer.
    if (idp_configs.is_none()) {
        self.attr("saml_settings"_name)["identity_providers"] = py::dict();
        keep_fresh(globals, {});
        return;
    }
    py::list invalid;
    RefreshedSources sources;
    // For a dict this is a live view. The loop body may change entries inside a record, as
    // disable_idp does, but adding or removing a provider during the loop would make Python raise
    // RuntimeError.
    for (py::handle item : call_method(idp_configs, "items"_name)) {
        auto [idp_id, idp_config] = unpack_pair(item);
        // The order matters: restore_held_off_idp is asked only about a record that is disabled
        // now. When it returns true, the record goes on to the checks like an enabled one.
        if (!is_true(get_item(idp_config, "enabled"_name)) && !restore_held_off_idp(idp_config)) {
            call_method(logger, "debug"_name, {join_texts({py::str("SAML idp "), idp_id, py::str(" is disabled")})});
            continue;
        }
        // Passes `sources` by reference, so the check can add the provider's metadata source to
        // it.
        if (!is_valid_idp(globals, self, idp_id, idp_config, sources)) {
            // Collected rather than raised, so that one run checks and logs every broken provider
            // instead of stopping at the first.
            invalid.append(idp_id);
            continue;
        }
        // Holds the same record object as idp_configs, so the two views of a provider cannot drift
        // apart through a change to the record's entries.
        self.attr("idps"_name)[idp_id] = idp_config;
        // Runs only for accepted providers, when settings that come from a metadata source are
        // already in the record.
        report_certificate_expiry(globals, idp_id, idp_config);
    }
    // Placed after the loop, so a refused start has already logged each broken provider and
    // switched it off.
    try {
        refuse_start_with_invalid_idps(self.attr("saml_settings"_name), invalid);
    } catch (py::error_already_set &) {
        keep_fresh(globals, {});  // nothing of a refused start-up is kept fresh
        throw;
    }
    // Reached only when the start-up was not refused. The set is moved, so `sources` must not be
    // used after this line.
    keep_fresh(globals, std::move(sources));
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: the toolkit request record and the login URL

py::object map_pyramid_to_saml_request(const ModuleGlobals &, py::object request) {
    // Sized for its six entries up front, as a dict display is.
    auto record = py::reinterpret_steal<py::dict>(steal_or_throw(_PyDict_NewPresized(6)).release());
    // The toolkit expects the words "on" and "off" here, not a boolean. Only the exact scheme
    // "https" gives "on"; "http", or anything else, gives "off".
    record["https"_name] = is_equal(request.attr("scheme"_name), "https"_name) ? "on"_name : "off"_name;
    record["http_host"_name] = request.attr("host"_name);
    // Pyramid's request.path holds no query string, so for "/acs?x=1" both this and request_uri
    // become "/acs", and the query travels in get_data alone.
    record["script_name"_name] = request.attr("path"_name);
    record["request_uri"_name] = request.attr("path"_name);
    // Copies, so adding or removing entries in the record leaves the request's own GET and POST as
    // they came. get_return_to_url later reads the relay state from the request's own POST.
    record["get_data"_name] = call_method(request.attr("GET"_name), "copy"_name);
    record["post_data"_name] = call_method(request.attr("POST"_name), "copy"_name);
    return std::move(record);
}

// The toolkit object that made the login URL, and the URL.
std::pair<py::object, py::object> login_request(const ModuleGlobals &globals, py::handle idp_config,
                                                py::handle raw_request, py::handle return_to_url) {
    py::object request = call_method(globals["SamlIDPConfig"_name], "map_pyramid_to_saml_request"_name, {raw_request});
    // Making the toolkit object and building the URL both happen inside the callable, so an error
    // from either step passes through built_from_settings.
    return built_from_settings(globals, [&] {
        py::object auth = toolkit_auth(globals, request, idp_config);
        py::object login_url = call_method(auth, "login"_name, {return_to_url});
        // The object goes back with the URL because the request ID can be had only from the very
        // object that built that URL.
        return std::make_pair(std::move(auth), std::move(login_url));
    });
}

// Drops the toolkit object, and with it the request ID that generate_login binds to the browser;
// the caller gets the address alone.
py::object generate_login_url(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                              py::object return_to_url) {
    return login_request(globals, idp_config, raw_request, return_to_url).second;
}

// Where the IdP posts its answer: the assertion consumer URL of the toolkit's settings.
py::object assertion_consumer_url(py::handle saml_auth) {
    py::object sp_data = call_method(call_method(saml_auth, "get_settings"_name), "get_sp_data"_name);
    return get_item(get_item(sp_data, "assertionConsumerService"_name), "url"_name);
}

// Differs from generate_login_url in what surrounds the same URL: a check of how the page was
// opened, and the cookies that let answered_login recognise this browser when the response comes
// back.
py::object generate_login(const ModuleGlobals &globals, py::object idp_config, py::object raw_request,
                          py::object return_to_url) {
    require_opened_as_page(raw_request);  // before the toolkit is asked, and before any cookie
    auto [auth, login_url] = login_request(globals, idp_config, raw_request, return_to_url);
    // Read after the login URL is built, since the toolkit draws a new ID for each request it
    // makes. This is the ID that the response must name in its InResponseTo.
    py::object request_id = call_method(auth, "get_last_request_id"_name);
    return py::make_tuple(login_url, binding_cookies_for_start(raw_request, assertion_consumer_url(auth), request_id));
}

// Defaults of the optional IdP record entries.
constexpr long default_max_assertion_age_seconds = 3600;
// 366 days, or 31,622,400 seconds: the upper bound that validate_idp_config sets for
// max_assertion_age. The default above is one hour.
constexpr long long max_assertion_age_seconds = 366LL * 24 * 3600;

// Returns the entry as the record has it, with no check of its type; that check belongs to
// validate_idp_config. Without the entry the limit is 1,048,576 characters.
py::object max_saml_response_size(py::handle idp_config) {
    return entry_or(idp_config, "max_saml_response_size"_name, py::int_(default_max_saml_response_size));
}

py::object max_assertion_age(py::handle idp_config) {
    return entry_or(idp_config, "max_assertion_age"_name, py::int_(default_max_assertion_age_seconds));
}

// A record without this entry accepts responses that answer no login started here; a provider has
// to set it to False to require one.
py::object allow_unsolicited(py::handle idp_config) {
    return entry_or(idp_config, "allow_unsolicited"_name, py::bool_(true));
}

// The default is the opposite of allow_unsolicited's: a record that says nothing does not allow
// unsigned LogoutRequests.
py::object allow_unsigned_logout_requests(py::handle idp_config) {
    return entry_or(idp_config, "allow_unsigned_logout_requests"_name, py::bool_(false));
}

// Tries the settings by using them: the toolkit builds a real login request, and a logout request
// where there is a logout service, before the entries' types are checked. The first failure
// raises, so one run reports one problem per provider.
void validate_idp_config(const ModuleGlobals &globals, py::object idp_config) {
    py::dict placeholder_request;
    // Has the same six keys as the record from map_pyramid_to_saml_request. Empty texts are enough
    // for the other five, since requests are only built here and no message is read.
    placeholder_request["https"] = py::str("on");
    for (const char *key : {"http_host", "script_name", "request_uri", "get_data", "post_data"}) {
        placeholder_request[key] = py::str("");
    }
    py::object auth = toolkit_auth(globals, placeholder_request, idp_config);
    // The URL is thrown away; the call is made for the error it raises when the settings cannot
    // produce a login request. Nothing is sent to the IdP.
    call_method(auth, "login"_name);
    // Where the settings sign LogoutRequests, a key that cannot sign shows
    // here rather than at a user's sign-out.
    if (!call_method(auth, "get_slo_url"_name).is_none()) {
        // Takes no return address and a made-up NameID, which only fills the request. The
        // condition above is needed because the toolkit's logout raises when the IdP has no logout
        // service.
        call_method(auth, "logout"_name, {py::none(), "validation"_name});
    }
    // These helpers fill in the default for an absent entry, so leaving an optional entry out
    // passes, while an entry that is present with the wrong type is refused.
    require_whole_number(max_saml_response_size(idp_config), "max_saml_response_size");
    require_whole_number(max_assertion_age(idp_config), "max_assertion_age", max_assertion_age_seconds);
    require_flag(allow_unsigned_logout_requests(idp_config), "allow_unsigned_logout_requests");
    // A text in place of a flag must not get through: Python counts the non-empty text "false" as
    // true, so the provider would be switched on by a setting that reads as off.
    require_flag(get_item(idp_config, "enabled"_name), "enabled");
    require_flag(allow_unsolicited(idp_config), "allow_unsolicited");
    // Read with get_item and no default, so a record without either mapping entry raises KeyError;
    // is_valid_idp turns that into a disabled provider and a log record.
    require_text(get_item(idp_config, "saml_auth_attribute"_name), "saml_auth_attribute");
    require_text(get_item(idp_config, "user_config_attribute"_name), "user_config_attribute");
    require_attribute_names(released_attribute_names(idp_config));
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: one IdP's answer to one request

void idp_config_initialize(const ModuleGlobals &globals, py::object self, py::object idp_config,
                           py::object raw_request, py::object users) {
    py::setattr(self, "users"_name, users);
    py::setattr(self, "saml_auth_attribute"_name, get_item(idp_config, "saml_auth_attribute"_name));
    py::setattr(self, "user_config_attribute"_name, get_item(idp_config, "user_config_attribute"_name));
    py::setattr(self, "raw_request"_name, raw_request);
    // Must be set before saml_auth below, which is built from it. It goes through self, so a
    // subclass can supply its own request record.
    py::setattr(self, "request"_name, call_method(self, "map_pyramid_to_saml_request"_name, {raw_request}));
    py::setattr(self, "saml_auth"_name, toolkit_auth(globals, self.attr("request"_name), idp_config));
    // This and the entries below are read once, when the object is made; the later steps use the
    // values kept on self and do not go back to the IdP record for them.
    py::setattr(self, "max_saml_response_size"_name, max_saml_response_size(idp_config));
    py::setattr(self, "allow_unsolicited"_name, allow_unsolicited(idp_config));
    py::setattr(self, "max_assertion_age"_name, max_assertion_age(idp_config));
    py::setattr(self, "allow_unsigned_logout_requests"_name, allow_unsigned_logout_requests(idp_config));
    py::setattr(self, "released_attributes"_name, released_attribute_names(idp_config));
}

py::object check_posted_response(const ModuleGlobals &globals, py::object self) {
    const std::optional<PostedResponse> posted = refuse_hostile_response(
        globals, self.attr("saml_auth"_name), self.attr("request"_name), self.attr("max_saml_response_size"_name));
    // None says that nothing was posted. An unsolicited response gives a tuple whose first member
    // is None, so callers must not take one for the other.
    if (!posted) {
        return py::none();
    }
    // The order is a contract with process_saml_response, which reads the members by position: 0
    // in_response_to, 1 issue_instant, 2 not_on_or_after, 3 handed_assertion.
    return py::make_tuple(posted->in_response_to, posted->issue_instant, posted->not_on_or_after,
                          posted->handed_assertion);
}

// The AuthnRequest ID the response answers, when this browser started that
// login; None for an unsolicited response, where the IdP record allows them.
py::object answered_login(py::handle self, py::handle in_response_to) {
    // Also true when nothing was posted, because process_saml_response then passes None. With
    // allow_unsolicited off, an empty post therefore ends with the message below and does not get
    // as far as the toolkit.
    if (in_response_to.is_none()) {
        if (!is_true(self.attr("allow_unsolicited"_name))) {
            raise_value_error(py::str("SAML Response refused: this identity provider's responses must answer "
                                      "a login started here"));
        }
        return py::none();
    }
    // An ID in the response proves nothing by itself; it has to match a login that this browser's
    // own request shows it started, which is what the cookies from generate_login are for.
    if (!was_started_here(self.attr("raw_request"_name), in_response_to)) {
        raise_value_error(py::str("SAML Response refused: it answers a login that was not started in this browser"));
    }
    return py::reinterpret_borrow<py::object>(in_response_to);
}

// The order is the point of this method: the guard, then the browser binding, then the toolkit's
// validation, then the replay check, and last the removal of the cookie. Each step raises on
// refusal, so a later one can rely on those before it.
void process_saml_response(const ModuleGlobals &globals, py::object self) {
    // Declared before anything that can raise, so the hand-over set up further down ends with this
    // call whichever way the method is left.
    const HandedAssertionScope handed_assertion(globals);
    // Looked up on self by its Python name, so a replacement of the method is honoured. It must
    // return None or the four-member tuple that `fact` indexes.
    py::object posted = call_method(self, "_check_posted_response"_name);
    // What the check read of the posted response; `absent` when nothing was posted.
    auto fact = [&posted](long index, py::object absent) {
        // Just a missing tuple gives `absent`; a member that is itself None comes back as None.
        // Index 1 of an unsolicited response is thus still its IssueInstant.
        return posted.is_none() ? absent : get_item(posted, py::int_(index));
    };
    py::object in_response_to = fact(0, py::none());
    py::object request_id = answered_login(self, in_response_to);
    // Has to come before process_response, where the toolkit's decryption takes place. None is
    // handed over when nothing was posted or the guard decrypted nothing.
    hand_to_toolkit(globals, fact(3, py::none()));
    try {
        // For an answered login the toolkit gets the ID and compares it with the response's
        // InResponseTo itself. An unsolicited response has no ID to compare, so the call is made
        // without one.
        if (request_id.is_none()) {
            call_method(self.attr("saml_auth"_name), "process_response"_name);
        } else {
            call_method(self.attr("saml_auth"_name), "process_response"_name, {request_id});
        }
    } catch (py::error_already_set &failure) {
        // Errors caused by the message's form become ValueError, the refusal callers expect.
        // Others, such as a fault in the settings, keep their type so they are not mistaken for a
        // bad response.
        if (!is_malformed_message_error(globals, failure)) {
            throw;
        }
        raise_value_error(caught_exception(failure), &failure);
    }
    // process_response records most validation failures in a list instead of raising them, so its
    // plain return does not mean that the response was accepted.
    py::object errors = call_method(self.attr("saml_auth"_name), "get_errors"_name);
    if (is_true(errors)) {
        // Builds the reason, one space, then the codes with nothing between them: reason "R" with
        // codes "a" and "b" reads "R ab".
        py::list message;
        message.append(text_of(call_method(self.attr("saml_auth"_name), "get_last_error_reason"_name)));
        message.append(py::str(" "));
        for (py::handle code : errors) {
            message.append(text_of(code));
        }
        raise_value_error(joined(message));
    }
    // A separate condition from the one above: an empty error list alone is not taken as a login.
    if (!is_true(call_method(self.attr("saml_auth"_name), "is_authenticated"_name))) {
        raise_value_error(py::str("Not authenticated"));
    }
    // Comes after the toolkit's verdict, so a response it rejected does not reach the replay
    // check. The last two arguments are the IssueInstant and the confirmations' NotOnOrAfter that
    // the guard read.
    refuse_replayed_assertion(globals, self.attr("saml_auth"_name), self.attr("replay_cache"_name),
                              self.attr("max_assertion_age"_name), fact(1, py::none()), fact(2, py::list()));
    // Only an answered login has a cookie to remove, and only once everything above has passed;
    // after a refusal binding_cookie keeps its default of None. The removal is made from the same
    // two values as the cookie in generate_login: the consumer URL and the request ID.
    if (!request_id.is_none()) {
        py::setattr(self, "binding_cookie"_name,
                    binding_cookie_removal(self.attr("raw_request"_name),
                                           assertion_consumer_url(self.attr("saml_auth"_name)), request_id));
    }
}

// Has a value to give only after process_saml_response, since the toolkit takes the ID from the
// response it processed last.
py::object get_assertion_id(const ModuleGlobals &, py::object self) {
    return call_method(self.attr("saml_auth"_name), "get_last_assertion_id"_name);
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: user mapping

py::object get_user_id(const ModuleGlobals &, py::object self) {
    py::object attributes = call_method(self.attr("saml_auth"_name), "get_attributes"_name);
    py::object nameid = call_method(self.attr("saml_auth"_name), "get_nameid"_name);
    // Puts the subject's NameID among the attributes, so a record whose saml_auth_attribute is
    // "NameID" maps users by it. It replaces an attribute that the IdP itself sent under that
    // name.
    attributes["NameID"_name] = nameid;
    return call_method(self, "_get_mapped_user_id"_name, {attributes});
}

py::object get_mapped_user_id(const ModuleGlobals &globals, py::object self, py::object attributes) {
    // The attributes are passed as an argument and not put into the text here, so logging formats
    // them only if debug records are enabled.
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
    // The toolkit gives an attribute's values as a list, while the NameID added by get_user_id is
    // a single value and skips this block. Of several values the first one counts: ["ann", "bob"]
    // maps by "ann".
    if (PyList_Check(saml_auth_attr_value.ptr())) {
        // Must come before PyList_GET_ITEM below, which does no bounds check and would read past
        // the end of an empty list.
        if (PyList_GET_SIZE(saml_auth_attr_value.ptr()) == 0) {
            raise_value_error(join_texts({py::str("Empty expected attribute "), saml_auth_attribute,
                                          py::str(" value in SAML response.")}));
        }
        // The macro returns a borrowed reference. reinterpret_borrow takes a reference of its own
        // before the assignment lets go of the list, so the value stays alive whatever happens to
        // the list.
        saml_auth_attr_value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(saml_auth_attr_value.ptr(), 0));
    }
    return single_matching_user_id(self.attr("users"_name), self.attr("user_config_attribute"_name),
                                   saml_auth_attr_value);
}

// ---------------------------------------------------------------------------
// SamlIDPConfig: the return-to address

py::object get_return_to_url(const ModuleGlobals &globals, py::object self) {
    // The default makes a post without RelayState the same as one with an empty value, for which
    // followed_return_address chooses "/".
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
    // The attributes are class-level defaults, seen on an instance until it sets its own. The
    // initializer leaves two of them alone: replay_cache, which has to be set from outside for
    // process_saml_response to see one, and binding_cookie, which that method sets on success.
    ClassBuilder(globals, "SamlIDPConfig", "One identity provider's SAML exchange for one web request.")
        .attribute("saml_auth_attribute", py::none())
        .attribute("user_config_attribute", py::none())
        .attribute("replay_cache", py::none())
        .attribute("binding_cookie", py::none())
        .attribute("allow_unsigned_logout_requests", py::bool_(false))
        .attribute("released_attributes", py::none())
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
        .method<&get_assertion_id>("get_assertion_id", "Returns the ID of the accepted response's assertion.")
        .method<&get_released_attributes>(
            "get_released_attributes",
            "Returns {name: [text, ...]} of the attributes of the accepted response that the IdP record's "
            "released_attributes names (\"NameID\": the subject's NameID), in its order; None where it names none.")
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
            // The parameter is declared as a plain object, so the type is checked by hand: a str
            // or a bytearray raises TypeError, which is a caller's mistake and not a refusal of
            // the message.
            if (!PyBytes_Check(data.ptr())) {
                throw py::type_error("check_markup takes bytes");
            }
            // The std::string made from the subject is a temporary that lives until the end of
            // this statement, which is just long enough for the pointer from c_str().
            refuse_unparseable_markup(data, py::cast<std::string>(text_of(subject)).c_str(), MarkupKind::document,
                                      {}, c14n_work_budget);
        },
        "check_markup(data, subject, c14n_work_budget=DEFAULT_C14N_WORK_BUDGET)\n\nRaises ValueError(\"<subject> "
        "refused: <reason>\") unless the bytes `data` pass the markup scan that every SAML message from outside "
        "passes before any parser reads it; `c14n_work_budget` bounds the canonicalization work it may ask for "
        "(the default, about 30 ms of it, is a message's).",
        py::arg("data"), py::arg("subject"), py::arg("c14n_work_budget") = default_c14n_work_budget);
    // Published so that a Python caller can express its own budget relative to the default.
    module.attr("DEFAULT_C14N_WORK_BUDGET") = py::int_(default_c14n_work_budget);
    // Reports a refusal in the returned dict where check_markup raises it, so the counts can be
    // seen for refused input as well.
    module.def(
        "_scan_markup", [](py::object data, bool content) { return markup_scan_report(data, content); },
        "_scan_markup(data, content=False)\n\nThe markup scan of the bytes `data` (a document, or element content "
        "with `content`): a dict of its refusal (None or the reason) and what it counted.",
        py::arg("data"), py::arg("content") = false);
    module.def("_read_tree", &tree_reading,
               "_read_tree(root)\n\nWhat the response guard reads of every element of the lxml tree under `root`, "
               "in document order: (namespace, local name, attributes of no namespace, whether any other has one, "
               "len, the element reached from root, text content).",
               py::arg("root"));
}

}  // namespace

QUARVEL_MODULE(saml, module) {
    // The setting holds while this object lives, so it has to be made before the first definition
    // and stay in scope to the end of the module's set-up. The docstrings that need a signature
    // spell it out in their own text.
    py::options options;
    options.disable_function_signatures();
    module.doc() = "SAML 2.0 service provider for the quarvel server.";
    // From here on the Python objects the C++ code works with become attributes of this module,
    // where it finds them by name through ModuleGlobals. A name that cannot be imported fails the
    // import of this module, not a user's login later.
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
    module.attr("OneLogin_Saml2_IdPMetadataParser") =
        import_name("onelogin.saml2.idp_metadata_parser", "OneLogin_Saml2_IdPMetadataParser");
    module.attr("DTDForbidden") = import_name("onelogin.saml2.xmlparser", "DTDForbidden");
    module.attr("EntitiesForbidden") = import_name("onelogin.saml2.xmlparser", "EntitiesForbidden");
    module.attr("toolkit_parser") = import_name("onelogin.saml2.xmlparser", "getDefaultParser");
    module.attr("check_docinfo") = import_name("onelogin.saml2.xmlparser", "check_docinfo");
    module.attr("fromstring") = import_name("lxml.etree", "fromstring");
    module.attr("XMLSyntaxError") = import_name("lxml.etree", "XMLSyntaxError");
    module.attr("QName") = import_name("lxml.etree", "QName");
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
    // Done once while the module loads, so it is in place before any function that reads an lxml
    // tree can be called.
    load_lxml_tree_api();
    module.attr("decompressobj") = import_name("zlib", "decompressobj");
    module.attr("deepcopy") = import_name("copy", "deepcopy");
    module.attr("ZlibError") = import_name("zlib", "error");
    module.attr("re_fullmatch") = import_name("re", "fullmatch");
    module.attr("datetime") = py::module_::import("datetime");
    module.attr("os") = py::module_::import("os");
    module.attr("mkstemp") = import_name("tempfile", "mkstemp");
    module.attr("S_ISREG") = import_name("stat", "S_ISREG");
    module.attr("S_IMODE") = import_name("stat", "S_IMODE");
    module.attr("monotonic") = import_name("time", "monotonic");
    module.attr("urlsplit") = import_name("urllib.parse", "urlsplit");
    module.attr("urljoin") = import_name("urllib.parse", "urljoin");
    module.attr("HTTPConnection") = import_name("http.client", "HTTPConnection");
    module.attr("HTTPSConnection") = import_name("http.client", "HTTPSConnection");
    module.attr("HTTPException") = import_name("http.client", "HTTPException");
    module.attr("create_default_context") = import_name("ssl", "create_default_context");
    module.attr("SHUT_RDWR") = import_name("socket", "SHUT_RDWR");
    // Read at each check of validUntil and each refresh's schedule: a test sets its own.
    module.attr("metadata_clock") = call(import_name("functools", "partial"),
                                         {import_name("datetime", "datetime").attr("now"),
                                          import_name("datetime", "timezone").attr("utc")});
    // libxmlsec's URI loaders are process-wide: without them no reference,
    // retrieval method or cipher reference can open a file or a socket, while
    // same-document references, all that SAML uses, work as before.
    call_method(py::module_::import("xmlsec"), "cleanup_callbacks"_name);
    // One dict for the whole module, empty at import, so whatever is kept in it is shared by all
    // logins in this process and not tied to one SamlIDPConfig.
    module.attr("_replay_cache_clients"_name) = py::dict();
    // The records go to the logger named "quarvel", so the host sets their level and handlers
    // under that name.
    module.attr("logger"_name) = call_method(py::module_::import("logging"), "getLogger"_name, {"quarvel"_name});
    // Made after the attributes above are in place and before the definitions below, each of which
    // that needs to look up module names is given it.
    const ModuleGlobals globals(module);
    define_saml_auth_loader(module, globals);
    define_saml_idp_config(module, globals);
    define_markup_checks(module);
    define_decryption_hand_off(module, globals);
    define_toolkit_reuse(module, globals);
    define_settings_checks(module, globals);
    define_certificate_expiry(module, globals);
    define_idp_metadata(module, globals);
    define_metadata_refresh(module, globals);
}
