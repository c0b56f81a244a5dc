// The check a posted SAML response passes before the toolkit sees it.
#pragma once

#include "quarvel/interop.h"

#include <optional>

namespace quarvel {

// A posted SAMLResponse of more characters than this is refused unread,
// unless the IdP record sets its own limit.
constexpr Py_ssize_t default_max_saml_response_size = 1024 * 1024;

// What the callback needs of a posted response that passed the guard, read
// from the document the toolkit goes on to check (the decrypted one, where the
// SP decrypts): the AuthnRequest ID it answers (its assertion's bearer
// SubjectConfirmationData's InResponseTo, else the Response's; None for an
// unsolicited response), its assertion's IssueInstant (None when absent) and
// its bearer confirmations' NotOnOrAfter; and, where the guard decrypted the
// assertion, what to hand the toolkit's decryption (hand_to_toolkit).
struct PostedResponse {
    py::object in_response_to = py::none();
    py::object issue_instant = py::none();
    py::list not_on_or_after;  // of each bearer confirmation that has one: the replay window covers the latest
    py::object handed_assertion = py::none();
};

// Raises ValueError("<subject> refused: <reason>"), the refusal of a message
// from outside; raised while `handled` is dealt with, it records that error
// as its context.
[[noreturn]] void refuse_message(const char *subject, py::handle reason,
                                 const py::error_already_set *handled = nullptr);

// An IdP record's size limit (max_saml_response_size) as a size; one larger
// than memory can hold is the largest size.
Py_ssize_t size_limit_of(py::handle size_limit);

// The checks that any SAML message from outside passes before anything
// decodes or parses it, each refusal a refuse_message of `subject` ("SAML
// Response", say). First the message as it came: refused
// when it is not text (an uploaded file) or has more than `size_limit`
// characters.
void refuse_oversized_message(py::handle message, py::handle size_limit, const char *subject);

// Refuses decoded bytes that are not UTF-8: the toolkit reads logout
// messages as UTF-8 text.
void refuse_non_utf8_bytes(py::handle decoded, const char *subject);

// Raises ValueError for a posted response that the toolkit must not be
// handed: over `size_limit` characters, refused by the markup scan, not XML,
// signed or encrypted in a form SAML does not use, or naming more than one
// AuthnRequest it answers. The toolkit's lxml and libxmlsec dereference
// URIs, run transforms and decrypt before any signature is known to be good,
// so everything they would act on is decided here, on the document as the
// toolkit's own parser reads it, and again on the decrypted assertion when
// the SP holds a decryption key: its plaintext is scanned before anything
// parses it. Nothing when no response is posted: the toolkit reports that in
// its own words.
std::optional<PostedResponse> refuse_hostile_response(const ModuleGlobals &globals, py::handle saml_auth,
                                                      py::handle request, py::handle size_limit);

}  // namespace quarvel
