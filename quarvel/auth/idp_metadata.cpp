// IdP metadata into toolkit settings, in the order docs/idp-metadata.md
// lists the checks: the markup scan, the toolkit's hardened parser, the
// signature's shape and its verification, the one IdP, validUntil, then the
// toolkit parser's reading, mended.
#include "quarvel/auth/idp_metadata.h"

#include "quarvel/auth/markup_scan.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace quarvel {
namespace {

constexpr const char *md_namespace = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char *ds_namespace = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char *exclusive_c14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char *exclusive_c14n_with_comments = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
constexpr const char *enveloped_signature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
// What an enveloped metadata signature uses; anything else (XSLT, XPath,
// XPointer) is work an attacker chooses, and is refused before xmlsec runs.
constexpr const char *canonicalizations[] = {
    exclusive_c14n,
    exclusive_c14n_with_comments,
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
    "http://www.w3.org/2006/12/xml-c14n11",
    "http://www.w3.org/2006/12/xml-c14n11#WithComments",
};
// What an enveloped signature needs: enveloped-signature and one
// canonicalization.
constexpr std::size_t max_reference_transforms = 2;
// libxml2's exclusive canonicalization looks every InclusiveNamespaces prefix
// up through the ancestors of every element: IdPs list one or two.
constexpr std::size_t max_inclusive_prefixes = 8;
// date_time reads the groups by position: 0 to 5 are year to second, 6 the fraction's digits
// without the dot, 7 the zone. The pattern checks shape alone, so "2025-13-01T00:00:00Z" matches
// and is turned down later, when the datetime is built.
constexpr const char *date_time_pattern =
    R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]+))?(Z|[+-][0-9]{2}:[0-9]{2})?)";

// Names are spelled "{namespace}name", the form element tags have in the tree, so a tag compares
// equal whatever prefix the document binds to the namespace.
py::str qualified(const char *ns, const char *name) { return py::str(std::string("{") + ns + "}" + name); }
py::str md(const char *name) { return qualified(md_namespace, name); }
py::str ds(const char *name) { return qualified(ds_namespace, name); }

// The signing certificate of a KeyDescriptor, as the toolkit's parser finds it.
py::str key_certificate_path() {
    // A path relative to the KeyDescriptor. Each step goes to a direct child, so a certificate
    // nested in any other way is not found.
    return py::str(std::string(ds("KeyInfo")) + "/" + std::string(ds("X509Data")) + "/" +
                   std::string(ds("X509Certificate")));
}

// Gives None for an absent attribute. Callers use is_none() where an empty value differs from an
// absent one, and is_true() where both count as missing.
py::object attribute(py::handle element, const char *name) { return call_method(element, "get"_name, {py::str(name)}); }

// With a single name as the path this finds direct children, not deeper descendants;
// check_signature_shape relies on that to count the root's own signatures. release() hands the new
// list's reference to the py::list, so it is neither leaked nor dropped twice.
py::list children(py::handle element, py::handle path) {
    return py::reinterpret_steal<py::list>(
        steal_or_throw(PySequence_List(call_method(element, "findall"_name, {path}).ptr())).release());
}

// The first match, or None, which callers must test before looking further inside it.
py::object child(py::handle element, py::handle path) { return call_method(element, "find"_name, {path}); }

// The name without its namespace, for messages and for the InclusiveNamespaces check; the
// document's prefix plays no part in it.
py::object local_name(const ModuleGlobals &globals, py::handle element) {
    return call(globals["QName"_name], {element}).attr("localname"_name);
}

// Anything that is not a str, such as the None of an absent attribute, matches no choice instead
// of raising. The comparison is exact, with no trimming or case folding.
bool text_is_one_of(py::handle text, std::initializer_list<const char *> choices) {
    return PyUnicode_Check(text.ptr()) &&
           std::any_of(choices.begin(), choices.end(), [&](const char *choice) {
               return PyUnicode_CompareWithASCIIString(text.ptr(), choice) == 0;
           });
}

// A missing Algorithm arrives as None and so counts as no canonicalization, which makes the
// signature's shape fail.
bool is_canonicalization(py::handle algorithm) {
    return std::any_of(std::begin(canonicalizations), std::end(canonicalizations),
                       [&](const char *known) { return text_is_one_of(algorithm, {known}); });
}

std::string utf8_of(py::handle text) { return py::cast<std::string>(text_of(text)); }

// The scan's reason ("it has a DOCTYPE") said of the metadata.
py::str stated(py::handle reason) {
    const std::string text = utf8_of(reason);
    // Each opening keeps its trailing space, so "it " cannot match a reason that begins with "its
    // ". "it has a DOCTYPE" becomes "the metadata has a DOCTYPE".
    for (auto [pronoun, noun] : {std::pair<std::string_view, const char *>{"it ", "the metadata "},
                                 {"its ", "the metadata's "},
                                 {"an element ", "an element of the metadata "}}) {
        if (text.compare(0, pronoun.size(), pronoun) == 0) {
            return py::str(noun + text.substr(pronoun.size()));
        }
    }
    // A reason with none of these openings is kept whole after the colon.
    return py::str("the metadata: " + text);
}

// Refuses what the markup scan refuses, on the bytes, before any parser reads them.
void screen_markup(const ModuleGlobals &globals, py::handle data) {
    // The macros do not check the type, so data must already be known to be bytes;
    // read_idp_metadata tests that first. The view borrows the object's buffer and is used while
    // data is held.
    const std::string_view bytes(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    // The budget grows with the input but does not drop below the default: at 20 per byte,
    // 1,000,000 bytes allow 20,000,000 where the default is smaller.
    const MarkupScan scan = scan_markup(bytes, MarkupKind::document, {},
                                        std::max(default_c14n_work_budget, metadata_c14n_work_per_byte * bytes.size()));
    if (scan.refusal != MarkupRefusal::none) {
        refuse_metadata(globals, {stated(refusal_reason(scan))});
    }
}

// The root element, through the toolkit's hardened parser.
py::object parsed_root(const ModuleGlobals &globals, py::handle data) {
    // This must stay ahead of to_etree: the scan's limits are of use only if they are applied
    // before a parser has worked on the bytes.
    screen_markup(globals, data);
    py::object root;
    try {
        root = call_method(globals["OneLogin_Saml2_XML"_name], "to_etree"_name, {data});
    } catch (py::error_already_set &failure) {
        // The scan has its own DOCTYPE refusal; these two kinds are the parser's word on the same
        // matter, turned into MetadataRefused so callers have one exception to handle.
        if (is_any_kind(failure, {globals["DTDForbidden"_name], globals["EntitiesForbidden"_name]})) {
            refuse_metadata(globals, {py::str("the metadata has a DOCTYPE: DTDs and entity declarations are refused")},
                            &failure);
        }
        // Errors that say nothing about the metadata, such as running out of memory, go on
        // unchanged and are not reported as bad XML.
        if (!is_kind(failure, globals["XMLSyntaxError"_name])) {
            throw;
        }
        refuse_metadata(globals, {py::str("the metadata is not well-formed XML: "), failure.value()}, &failure);
    }
    py::object tag = root.attr("tag"_name);
    // The tag includes the namespace, so an EntityDescriptor from another namespace is refused
    // too. chosen_entity depends on the root being one of these two.
    if (!is_equal(tag, md("EntityDescriptor")) && !is_equal(tag, md("EntitiesDescriptor"))) {
        refuse_metadata(globals, {py::str("not SAML metadata: the root element is "), tag});
    }
    return root;
}

// An InclusiveNamespaces only where SAML uses one: the one child of an
// exclusive-c14n Transform or CanonicalizationMethod, with no children and a
// PrefixList of a few distinct prefixes.
bool is_placed_as_saml_places_it(const ModuleGlobals &globals, py::handle element) {
    // There is a parent in each case: the elements come from a walk of the Signature, whose own
    // tag lies in another namespace, so a match is below it.
    py::object parent = call_method(element, "getparent"_name);
    // The caller passes each element of the exclusive-c14n namespace, whatever its name, so the
    // name is tested here and any other element of that namespace fails. The lengths come last:
    // one child in the parent, none in the element.
    if (!text_is_one_of(local_name(globals, element), {"InclusiveNamespaces"}) ||
        !(is_equal(parent.attr("tag"_name), ds("Transform")) ||
          is_equal(parent.attr("tag"_name), ds("CanonicalizationMethod"))) ||
        !text_is_one_of(attribute(parent, "Algorithm"), {exclusive_c14n, exclusive_c14n_with_comments}) ||
        py::len(parent) != 1 || py::len(element) != 0) {
        return false;
    }
    // keys() spells a namespaced attribute "{namespace}name". PrefixList has no namespace, so a
    // look-alike such as "{urn:x}PrefixList" is refused, not passed over.
    for (py::handle name : call_method(element, "keys"_name)) {
        if (utf8_of(name).rfind('{', 0) == 0) {
            return false;
        }
    }
    return true;
}

// An absent PrefixList fails, but an empty one passes, as it names no prefix. "xs xsi" passes; "xs
// xsi xs" fails at its third item, the repeat.
bool lists_few_distinct_prefixes(py::handle prefix_list) {
    if (prefix_list.is_none()) {
        return false;
    }
    const std::string text = utf8_of(prefix_list);
    // The views point into text, which must therefore stay unchanged and outlive the set.
    std::set<std::string_view> prefixes;
    std::size_t count = 0;
    // When no space is left, end becomes the text's size and from moves one past it, which ends
    // the loop. Two spaces in a row give an empty piece, which is skipped and not counted.
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t end = std::min(text.find(' ', from), text.size());
        const std::string_view prefix(text.data() + from, end - from);
        from = end + 1;
        if (prefix.empty()) {
            continue;
        }
        // The count rises before it is compared, so the ninth prefix is refused, and with it the
        // list, without reading the rest.
        if (++count > max_inclusive_prefixes || !prefixes.insert(prefix).second ||
            !(prefix == "#default" || is_ncname(prefix))) {
            return false;
        }
    }
    return true;
}

void check_inclusive_namespaces(const ModuleGlobals &globals, py::handle signature) {
    // The wildcard walks the whole Signature, KeyInfo included, and not just SignedInfo, so an
    // element of this namespace in an odd place is seen and refused.
    for (py::handle element : call_method(signature, "iter"_name, {qualified(exclusive_c14n, "*")})) {
        if (!is_placed_as_saml_places_it(globals, element) ||
            !lists_few_distinct_prefixes(attribute(element, "PrefixList"))) {
            refuse_metadata(globals, {py::str("the metadata's signature has an InclusiveNamespaces that is not the "
                                              "one child of an exclusive canonicalization with a PrefixList of at "
                                              "most " + std::to_string(max_inclusive_prefixes) +
                                              " distinct prefixes")});
        }
    }
}

// Refuses unless the root element carries one enveloped signature, of the
// whole document, with no transform but enveloped-signature and canonicalization.
void check_signature_shape(const ModuleGlobals &globals, py::handle root) {
    // Only signatures directly under the root count. In an aggregate, one on an inner
    // EntityDescriptor does not vouch for the document and is not looked at here.
    py::list signatures = children(root, ds("Signature"));
    if (py::len(signatures) == 0) {
        refuse_metadata(globals, {py::str("the metadata is not signed (no Signature on its "),
                                  local_name(globals, root), py::str(")")});
    }
    if (py::len(signatures) > 1) {
        refuse_metadata(globals, {py::str("the metadata's "), local_name(globals, root), py::str(" has "),
                                  py::int_(py::len(signatures)), py::str(" signatures")});
    }
    py::object signature = signatures[0];
    py::object signed_info = child(signature, ds("SignedInfo"));
    // A missing SignedInfo gives an empty list and so falls under the same refusal as a wrong
    // number of References.
    py::list references = signed_info.is_none() ? py::list() : children(signed_info, ds("Reference"));
    if (py::len(references) != 1) {
        refuse_metadata(globals, {py::str("the metadata's signature must have exactly one Reference")});
    }
    py::object reference = references[0];
    py::object uri = attribute(reference, "URI");
    py::object own_id = attribute(root, "ID");
    // The whole document is named either by an empty URI or by "#" and the root's ID: ID "_a1"
    // takes "#_a1". An absent URI is None and matches neither. Without an ID on the root the empty
    // URI is the one form accepted.
    const bool whole = text_is_one_of(uri, {""}) ||
                       (is_true(own_id) && is_equal(uri, join_texts({py::str("#"), own_id})));
    if (!whole) {
        refuse_metadata(globals, {py::str("the metadata's signature does not sign the whole document (Reference URI "),
                                  repr_of(uri), py::str(")")});
    }
    if (is_true(own_id)) {
        // The walk includes the root itself, so a count of one means that no other element shares
        // its ID. With a second holder, "#_a1" could lead the verifier to a different element from
        // the one read afterwards.
        std::size_t holders = 0;
        for (py::handle element : call_method(root, "iter"_name)) {
            holders += is_equal(attribute(element, "ID"), own_id) ? 1 : 0;
        }
        if (holders != 1) {
            refuse_metadata(globals, {py::str("the metadata's ID "), repr_of(own_id), py::str(" is not unique")});
        }
    }
    py::object method = child(signed_info, ds("CanonicalizationMethod"));
    // A missing CanonicalizationMethod starts plain as false. The loop below can turn it false but
    // not back to true, so a single foreign algorithm is enough to refuse.
    bool plain = !method.is_none() && is_canonicalization(attribute(method, "Algorithm"));
    std::size_t transforms = 0;
    // The walk finds Transform elements at any depth in the Reference, so nesting one does not
    // hide it from the check or from the count.
    for (py::handle transform : call_method(reference, "iter"_name, {ds("Transform")})) {
        py::object algorithm = attribute(transform, "Algorithm");
        plain = plain && (is_canonicalization(algorithm) || text_is_one_of(algorithm, {enveloped_signature}));
        ++transforms;
    }
    if (!plain) {
        refuse_metadata(globals, {py::str("the metadata's signature uses a transform other than enveloped-signature "
                                          "and canonicalization")});
    }
    // libxmlsec canonicalizes the document once a transform.
    if (transforms > max_reference_transforms) {
        refuse_metadata(globals, {py::str("the metadata's signature has more than two transforms")});
    }
    // The algorithms are known to be on the list by now; what remains is the prefix work that an
    // exclusive canonicalization may ask for.
    check_inclusive_namespaces(globals, signature);
}

// Why the signature does not verify with the certificate `cert` called `name`; None when it does.
py::object verification_failure(const ModuleGlobals &globals, py::handle root, py::handle name, py::handle cert) {
    py::str failure = join_texts({py::str("the metadata's signature does not verify with "), name});
    py::object verified;
    try {
        // With raise_exceptions the toolkit reports a bad signature by raising, which lets the
        // handler below tell a plain mismatch from other trouble.
        verified = globals["OneLogin_Saml2_Utils"_name].attr("validate_metadata_sign")(
            root, cert, py::arg("raise_exceptions") = true);
    } catch (py::error_already_set &error) {
        // KeyboardInterrupt and SystemExit are not Exceptions in Python's hierarchy, so they pass
        // through and do not read as a failed signer.
        if (!is_kind(error, PyExc_Exception)) {
            throw;
        }
        py::object validation_error = globals["OneLogin_Saml2_ValidationError"_name];
        // INVALID_SIGNATURE means the certificate simply does not match, and the sentence already
        // says so. Any other error, an unreadable certificate for instance, has its own text
        // added.
        if (!is_kind(error, validation_error) ||
            !is_equal(error.value().attr("code"_name), validation_error.attr("INVALID_SIGNATURE"_name))) {
            return join_texts({failure, py::str(": "), error.value()});
        }
        verified = py::bool_(false);
    }
    // Identity with True is required, so another truthy result is still a failure. The returned
    // None means success.
    return verified.ptr() == Py_True ? py::object(py::none()) : py::object(failure);
}

void check_signature(const ModuleGlobals &globals, py::handle root, py::handle signers) {
    // The shape does not depend on the signer, so it is checked once, ahead of any verification,
    // and keeps costly transforms away from all of them.
    check_signature_shape(globals, root);
    py::list failures;
    // The first signer that verifies settles it, and the failures gathered so far are dropped;
    // this allows several certificates to be listed during a key change. With no signers nothing
    // can verify, so an empty list ends in the refusal, unlike None, which skips the check.
    for (py::handle signer : signers) {
        auto [name, cert] = unpack_pair(signer);
        py::object failure = verification_failure(globals, root, name, cert);
        if (failure.is_none()) {
            return;
        }
        failures.append(failure);
    }
    refuse_metadata(globals, {steal_or_throw(PyUnicode_Join(py::str("; ").ptr(), failures.ptr()))});
}

// The one EntityDescriptor to read, and its IDPSSODescriptor.
std::pair<py::object, py::object> chosen_entity(const ModuleGlobals &globals, py::handle root, py::handle entity_id) {
    py::list entities;
    if (is_equal(root.attr("tag"_name), md("EntityDescriptor"))) {
        entities.append(root);
    } else {
        // The walk reaches EntityDescriptors inside nested EntitiesDescriptors at any depth.
        entities = py::reinterpret_steal<py::list>(
            steal_or_throw(PySequence_List(call_method(root, "iter"_name, {md("EntityDescriptor")}).ptr())).release());
    }
    py::list chosen;
    for (py::handle entity : entities) {
        // Without an entity_id the candidates are the entities with an IDPSSODescriptor, so
        // service providers in an aggregate are ignored. With one, the ID alone decides, and the
        // role is checked later so the message can say which of the two was wrong.
        const bool wanted = entity_id.is_none() ? !child(entity, md("IDPSSODescriptor")).is_none()
                                                : is_equal(attribute(entity, "entityID"), entity_id);
        if (wanted) {
            chosen.append(entity);
        }
    }
    const std::size_t count = py::len(chosen);
    if (!entity_id.is_none()) {
        if (count == 0) {
            refuse_metadata(globals, {py::str("the metadata has no entity "), repr_of(entity_id)});
        }
        // Two entities with the same ID are refused instead of taking the first, since they could
        // carry different keys.
        if (count > 1) {
            refuse_metadata(globals, {py::str("the metadata has "), py::int_(count), py::str(" entities "),
                                      repr_of(entity_id)});
        }
        if (child(chosen[0], md("IDPSSODescriptor")).is_none()) {
            refuse_metadata(globals, {py::str("the entity "), repr_of(entity_id),
                                      py::str(" is not an identity provider (no IDPSSODescriptor)")});
        }
    } else {
        if (count == 0) {
            refuse_metadata(globals, {py::str("the metadata has no identity provider (no EntityDescriptor with an "
                                              "IDPSSODescriptor)")});
        }
        if (count > 1) {
            py::list names;
            // At most three are quoted, to keep the message short for a large aggregate: five
            // providers give three IDs and then "...".
            for (std::size_t i = 0; i < std::min<std::size_t>(count, 3); ++i) {
                names.append(repr_of(attribute(chosen[i], "entityID")));
            }
            refuse_metadata(globals, {py::str("the metadata has "), py::int_(count), py::str(" identity providers ("),
                                      steal_or_throw(PyUnicode_Join(py::str(", ").ptr(), names.ptr())),
                                      py::str(count > 3 ? ", ...): " : "): "),
                                      py::str("choose one with --entity-id")});
        }
    }
    // Each other count has been refused above, and refuse_metadata does not return, so chosen
    // holds exactly one entity here.
    py::object entity = chosen[0];
    if (!is_true(attribute(entity, "entityID"))) {
        refuse_metadata(globals, {py::str("the identity provider has no entityID")});
    }
    // Both ways of choosing have established that this child exists. Where an entity has several
    // IDPSSODescriptors, the first is taken.
    return {entity, child(entity, md("IDPSSODescriptor"))};
}

// An xs:dateTime as an aware datetime (UTC when it names no zone), or None.
py::object date_time(const ModuleGlobals &globals, py::handle text) {
    py::object match = call(globals["re_fullmatch"_name], {py::str(date_time_pattern), text});
    if (match.is_none()) {
        return py::none();
    }
    py::tuple groups = call_method(match, "groups"_name);
    py::object datetime = globals["datetime"_name];
    // The pattern lets through ASCII digits alone, so the conversion cannot fail on the text, and
    // leading zeros are fine: "08" gives 8.
    auto number = [](py::handle digits) { return steal_or_throw(PyNumber_Long(digits.ptr())); };
    try {
        py::object zone = groups[7];
        py::object offset = datetime.attr("timezone").attr("utc");
        if (!zone.is_none() && !text_is_one_of(zone, {"Z"})) {
            const long sign = text_is_one_of(zone[py::slice(0, 1, 1)], {"-"}) ? -1 : 1;
            py::object delta = datetime.attr("timedelta")(py::arg("hours") = number(zone[py::slice(1, 3, 1)]),
                                                          py::arg("minutes") = number(zone[py::slice(4, 6, 1)]));
            // Hours and minutes are negated together: "-05:30" is minus 5 h 30 min, where a minus
            // on the hours alone would give minus 4 h 30 min.
            offset = call(datetime.attr("timezone"), {sign < 0 ? steal_or_throw(PyNumber_Negative(delta.ptr())) : delta});
        }
        py::object fraction = groups[6].is_none() ? py::object(py::str("0")) : py::object(groups[6]);
        // The fraction is cut to six digits and padded on the right, as datetime counts
        // microseconds: "5" becomes 500000, and "1234567" becomes 123456.
        py::object microseconds = call_method(fraction[py::slice(0, 6, 1)], "ljust"_name, {py::int_(6), py::str("0")});
        return datetime.attr("datetime")(number(groups[0]), number(groups[1]), number(groups[2]), number(groups[3]),
                                         number(groups[4]), number(groups[5]), number(microseconds),
                                         py::arg("tzinfo") = offset);
    } catch (py::error_already_set &impossible) {
        // A well-formed text may still name an impossible moment, such as month 13 or an offset of
        // 24 hours or more; datetime raises ValueError for it, and the caller sees None as for
        // text of the wrong shape.
        if (!is_kind(impossible, PyExc_ValueError)) {
            throw;
        }
        return py::none();
    }
}

// The earliest validUntil of `elements`, or None where none has one; refuses
// one that is not a date and time or is not after `now`.
py::object earliest_valid_until(const ModuleGlobals &globals, py::handle elements, py::handle now) {
    py::object earliest = py::none();
    for (py::handle element : elements) {
        py::object text = attribute(element, "validUntil");
        if (text.is_none()) {
            continue;
        }
        // date_time yields aware datetimes, so the comparisons below hold across zones; Python
        // would raise TypeError if now were naive.
        py::object moment = date_time(globals, call_method(text, "strip"_name));
        if (moment.is_none()) {
            refuse_metadata(globals, {py::str("the "), local_name(globals, element), py::str("'s validUntil "),
                                      repr_of(text), py::str(" is not a date and time")});
        }
        // A moment equal to now is already too late. Every element is checked, not just until one
        // is found valid, so one expired ancestor is enough to refuse.
        if (compares(moment, Py_LE, now)) {
            refuse_metadata(globals, {py::str("the metadata has expired: its "), local_name(globals, element),
                                      py::str("'s validUntil "), text, py::str(" is past")});
        }
        if (earliest.is_none() || compares(moment, Py_LT, earliest)) {
            earliest = moment;
        }
    }
    return earliest;
}

// The shortest cacheDuration of `elements` that reads as an xs:duration, in
// seconds; none where none does. A duration that does not read is ignored,
// as the toolkit ignores them all: the refresh bounds apply either way.
std::optional<double> shortest_cache_duration(py::handle elements) {
    std::optional<double> shortest;
    for (py::handle element : elements) {
        py::object text = attribute(element, "cacheDuration");
        if (text.is_none()) {
            continue;
        }
        const std::optional<double> seconds = duration_seconds(utf8_of(call_method(text, "strip"_name)));
        // With "P1D" on the entity and "PT6H" on its aggregate this gives 21600, the smaller of
        // 86400 and 21600.
        if (seconds && (!shortest || *seconds < *shortest)) {
            shortest = seconds;
        }
    }
    return shortest;
}

// The attribute must be present, as strip is called on its value; settings_of tests for that
// first. Only the four lower-case spellings are taken, so "True" is refused and not read as false.
py::bool_ xs_boolean(const ModuleGlobals &globals, py::handle idp_descriptor, const char *name) {
    py::object text = call_method(attribute(idp_descriptor, name), "strip"_name);
    if (!text_is_one_of(text, {"true", "1", "false", "0"})) {
        refuse_metadata(globals, {py::str("the IDPSSODescriptor's "), py::str(name), py::str(" "), repr_of(text),
                                  py::str(" is not a boolean")});
    }
    return py::bool_(text_is_one_of(text, {"true", "1"}));
}

void require_sso_service(const ModuleGlobals &globals, py::handle idp, py::handle idp_descriptor, py::handle name,
                         py::handle sso_binding) {
    // The parser's result lacks this key when it found no service for the required binding. The
    // rest of the function only collects what the IdP does offer, for the message.
    if (contains(idp, "singleSignOnService"_name)) {
        return;
    }
    // A set lists each binding once, and sorting it makes the message the same from run to run.
    py::set bindings;
    for (py::handle service : children(idp_descriptor, md("SingleSignOnService"))) {
        py::object binding = attribute(service, "Binding");
        bindings.add(is_true(binding) ? binding : py::str("none"));
    }
    py::list offered = py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(bindings.ptr())).release());
    if (PyList_Sort(offered.ptr()) < 0) {
        throw_current_error();
    }
    py::object listed = py::len(offered) ? py::object(steal_or_throw(PyUnicode_Join(py::str(", ").ptr(), offered.ptr())))
                                         : py::object(py::str("none"));
    refuse_metadata(globals, {py::str("the identity provider "), repr_of(name),
                              py::str(" has no SingleSignOnService with the binding "), sso_binding,
                              py::str(" (it has: "), listed, py::str(")")});
}

// Where the parser finds none for signing it takes an encryption
// certificate as x509cert, which no genuine response verifies with.
void require_signing_certificate(const ModuleGlobals &globals, py::handle idp_descriptor, py::handle name) {
    py::str certificate = key_certificate_path();
    for (py::handle key : children(idp_descriptor, md("KeyDescriptor"))) {
        py::object use = attribute(key, "use");
        // A KeyDescriptor without a use attribute serves both purposes, so it counts as a signing
        // key here. The certificate is tested for presence; its content is not decoded at this
        // point.
        const bool for_encryption = is_true(use) && utf8_of(use).find("encryption") != std::string::npos;
        if (!for_encryption && !child(key, certificate).is_none()) {
            return;
        }
    }
    refuse_metadata(globals, {py::str("the identity provider "), repr_of(name),
                              py::str(" publishes no signing certificate")});
}

// The toolkit parser's reading of `entity`, mended and checked.
py::dict settings_of(const ModuleGlobals &globals, py::handle entity, py::handle idp_descriptor,
                     py::handle sso_binding, py::handle slo_binding) {
    // A copy of the entity as a document of its own: the parser takes the
    // first EntityDescriptor of a document, and would select by entityID
    // only through an XPath string that a quote in the ID breaks.
    py::object data;
    try {
        data = globals["OneLogin_Saml2_IdPMetadataParser"_name].attr("parse")(
            call(globals["deepcopy"_name], {entity}), py::arg("required_sso_binding") = sso_binding,
            py::arg("required_slo_binding") = slo_binding);
    } catch (py::error_already_set &error) {
        // Any ordinary error from the parser becomes a refusal of the metadata, while an interrupt
        // or an exit request goes on unchanged.
        if (!is_kind(error, PyExc_Exception)) {
            throw;
        }
        refuse_metadata(globals, {py::str("the toolkit's parser cannot read the identity provider: "), error.value()},
                        &error);
    }
    py::object idp = get_item(data, "idp"_name);
    py::object name = attribute(entity, "entityID");
    // These checks use idp_descriptor, which belongs to the original tree and not to the copy
    // given to the parser, so they judge the same elements that the signature and validUntil
    // checks covered.
    require_sso_service(globals, idp, idp_descriptor, name, sso_binding);
    require_signing_certificate(globals, idp_descriptor, name);
    // The toolkit 1.12 reads WantAuthnRequestsSigned from the
    // EntityDescriptor, where metadata does not carry it, and keeps it as
    // text ("false" would be true); it belongs to the IDPSSODescriptor.
    py::dict security;
    // The parser may return no security block, and the empty dict then makes this loop do nothing.
    // Its other keys are carried over as they are.
    for (py::handle item : call_method(call_method(data, "get"_name, {"security"_name, py::dict()}), "items"_name)) {
        auto [key, value] = unpack_pair(item);
        if (!text_is_one_of(key, {"authnRequestsSigned"})) {
            security[key] = value;
        }
    }
    // Where the attribute is absent the key is left out, not set to false, so the settings do not
    // claim something the metadata did not say.
    if (!attribute(idp_descriptor, "WantAuthnRequestsSigned").is_none()) {
        security["authnRequestsSigned"_name] = xs_boolean(globals, idp_descriptor, "WantAuthnRequestsSigned");
    }
    // data["sp"] (the IdP's first NameIDFormat) is left out: the SP's
    // NameIDFormat is the operator's choice, not the IdP's.
    py::dict settings;
    settings["idp"_name] = idp;
    if (py::len(security) > 0) {
        settings["security"_name] = security;
    }
    return settings;
}

}  // namespace

// One pass from left to right, in which next_part moves only forward through the table. "P1DT6H"
// adds 86400 for the day, takes the T, then adds 21600, giving 108000.
std::optional<double> duration_seconds(const std::string &text) {
    constexpr double minute = 60, hour = 60 * minute, day = 24 * hour;
    // Each designator in the order xs:duration allows, with its length.
    struct Part {
        char designator;
        // Tells the two M designators apart: "P1M" is a month, 2592000 seconds, and "PT1M" a
        // minute, 60.
        bool after_time_mark;
        double seconds;
    };
    constexpr Part parts[] = {{'Y', false, 365 * day}, {'M', false, 30 * day}, {'D', false, day},
                              {'H', true, hour},       {'M', true, minute},    {'S', true, 1}};
    // The shortest duration, such as "P1D", has three characters. A negative one begins with "-"
    // and so fails the test for P.
    if (text.size() < 3 || text[0] != 'P') {
        return std::nullopt;
    }
    double total = 0;
    std::size_t at = 1;
    std::size_t next_part = 0;
    bool in_time = false;
    bool any_part = false;
    while (at < text.size()) {
        if (text[at] == 'T') {
            // A second T, or one with nothing after it as in "P1DT", is refused.
            if (in_time || at + 1 == text.size()) {
                return std::nullopt;
            }
            in_time = true;
            ++at;
            continue;
        }
        double number = 0;
        const std::size_t digits_start = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            // The sum is a double, so a very long run of digits loses precision or ends at
            // infinity instead of wrapping round to a small number.
            number = number * 10 + (text[at] - '0');
        }
        bool fraction = false;
        if (at < text.size() && text[at] == '.') {
            fraction = true;
            double scale = 0.1;
            // The increment steps over the dot, so fraction_start is where a digit must stand;
            // "PT1.S" stops there and is refused.
            const std::size_t fraction_start = ++at;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
                number += (text[at] - '0') * scale;
            }
            if (at == fraction_start) {
                return std::nullopt;
            }
        }
        // Covers a designator with no number before it, as in "P1DT6HM", and a number with no
        // designator after it, as in "P15".
        if (at == digits_start || at == text.size()) {
            return std::nullopt;
        }
        const char designator = text[at++];
        // Skips parts that are left out, and runs to the table's end for a designator that is
        // unknown, out of order or on the wrong side of the T. "P1D2Y" fails this way, as Y lies
        // behind D.
        while (next_part < std::size(parts) &&
               (parts[next_part].designator != designator || parts[next_part].after_time_mark != in_time)) {
            ++next_part;
        }
        if (next_part == std::size(parts) || (fraction && designator != 'S')) {
            return std::nullopt;
        }
        // Stepping past the matched part keeps it from matching again, so "P1D2D" is refused.
        total += number * parts[next_part++].seconds;
        any_part = true;
    }
    return any_part ? std::optional<double>(total) : std::nullopt;
}

// The callers lean on this not returning: they index lists and use elements straight after a
// refusal with no return of their own. The parts are borrowed handles, often to temporaries of the
// call, so they are joined at once and not kept.
[[noreturn]] void refuse_metadata(const ModuleGlobals &globals, std::initializer_list<py::handle> parts,
                                  const py::error_already_set *handled) {
    raise_error(globals["MetadataRefused"_name], join_texts(parts), handled);
}

MetadataReading read_idp_metadata(const ModuleGlobals &globals, py::handle data, py::handle signers,
                                  py::handle entity_id, py::handle sso_binding, py::handle slo_binding, py::handle now) {
    // The markup scan reads the buffer with unchecked macros, so a str or None has to be stopped
    // here. This is a TypeError, not MetadataRefused, because the caller is at fault and not the
    // metadata.
    if (!PyBytes_Check(data.ptr())) {
        throw py::type_error("idp_settings_from_metadata takes the metadata as bytes");
    }
    py::object root = parsed_root(globals, data);
    // None skips the signature altogether, and the caller then answers for where the bytes came
    // from. When it is checked, that happens before any entity is chosen, on the same tree that is
    // read afterwards.
    if (!signers.is_none()) {
        check_signature(globals, root, signers);
    }
    auto [entity, idp_descriptor] = chosen_entity(globals, root, entity_id);
    // Dates count on the entity, its IDPSSODescriptor and each element enclosing them: an
    // aggregate valid for 2 days limits an entity that says 10. Other entities in the aggregate
    // have no say, even when expired.
    py::list dated;
    dated.append(entity);
    dated.append(idp_descriptor);
    for (py::handle ancestor : call_method(entity, "iterancestors"_name)) {
        dated.append(ancestor);
    }
    // Expiry is settled before the toolkit's parser runs, so stale metadata is reported as expired
    // whatever else is wrong with its content.
    py::object valid_until = earliest_valid_until(globals, dated, now);
    return {settings_of(globals, entity, idp_descriptor, sso_binding, slo_binding), valid_until,
            shortest_cache_duration(dated)};
}

void define_idp_metadata(py::module_ &module, const ModuleGlobals &globals) {
    // PyErr_NewExceptionWithDoc needs a name of the form "module.Class". With ValueError as the
    // base, Python code that catches ValueError catches this too.
    const std::string refused_name = py::cast<std::string>(globals.module_name()) + ".MetadataRefused";
    module.attr("MetadataRefused") = steal_or_throw(PyErr_NewExceptionWithDoc(
        refused_name.c_str(), "IdP metadata that cannot be vouched for; its text says why.", PyExc_ValueError,
        nullptr));
    py::object redirect = globals["OneLogin_Saml2_Constants"_name].attr("BINDING_HTTP_REDIRECT");
    module.def(
        "idp_settings_from_metadata",
        [globals](py::object data, py::object signers, py::object entity_id, py::object sso_binding,
                  py::object slo_binding, py::object now) {
            // The clock is read on each call; as a default argument it would be fixed at the
            // moment the module is set up.
            if (now.is_none()) {
                now = call(globals["metadata_clock"_name]);
            }
            // Python callers get the settings alone; the validity end and the cache duration are
            // for C++ callers of read_idp_metadata.
            return read_idp_metadata(globals, data, signers, entity_id, sso_binding, slo_binding, now).settings;
        },
        "idp_settings_from_metadata(data, signers=None, entity_id=None, sso_binding=HTTP-Redirect, "
        "slo_binding=HTTP-Redirect, now=None)\n\n{\"idp\": ..., \"security\": ...} (\"security\" only where the "
        "metadata implies any keys) of the one identity provider of the SAML metadata bytes `data`, or of the "
        "entity `entity_id`, as docs/idp-metadata.md describes. `signers`, unless None, is a list of (name, PEM "
        "certificate) pairs: the metadata must be signed with one of them. validUntil must be after `now` (an "
        "aware datetime; by default metadata_clock()). Raises MetadataRefused(reason) for metadata it cannot "
        "vouch for.",
        py::arg("data"), py::arg("signers") = py::none(), py::arg("entity_id") = py::none(),
        py::arg("sso_binding") = redirect, py::arg("slo_binding") = redirect, py::arg("now") = py::none());
}

}  // namespace quarvel
