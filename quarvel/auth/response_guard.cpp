// The response guard: decides on the parsed document, before the toolkit's
// lxml and libxmlsec act on any of it, whether a posted response has only the
// signature and encryption structure that SAML uses.
#include "quarvel/auth/response_guard.h"
#include "quarvel/auth/toolkit_errors.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {
namespace {

constexpr std::string_view xmldsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view xmldsig11 = "http://www.w3.org/2009/xmldsig11#";
constexpr std::string_view xmlenc = "http://www.w3.org/2001/04/xmlenc#";
constexpr std::string_view xmlenc11 = "http://www.w3.org/2009/xmlenc11#";
constexpr std::string_view saml_assertion = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view saml_protocol = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view encrypted_key_type = "http://www.w3.org/2001/04/xmlenc#EncryptedKey";
constexpr std::string_view bearer_method = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

// libxmlsec runs every transform a signature names before it can tell the
// signature is false, XSLT included, whose cost a stranger can make grow
// exponentially. Only the transforms a SAML signature needs pass, and no more
// of them than it needs: enveloped-signature, then one canonicalization.
constexpr std::string_view allowed_signature_transforms[] = {
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
    "http://www.w3.org/2006/12/xml-c14n11",
    "http://www.w3.org/2006/12/xml-c14n11#WithComments",
    "http://www.w3.org/2001/10/xml-exc-c14n#",
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
};
constexpr std::size_t max_reference_transforms = 2;
constexpr std::size_t max_key_elements = 4;  // of each of EncryptedData, EncryptedKey, RetrievalMethod
constexpr std::size_t max_tag_attributes = 256;  // SAML's elements carry a handful
constexpr std::size_t max_namespaces_in_scope = 128;  // SAML's messages declare a dozen or two

// The checks made before a message is parsed serve every kind of message
// from outside; each refusal names the kind: "<subject> refused: <reason>".
namespace pre_parse_refusal {
constexpr const char *too_large = "it is larger than the limit of ";
constexpr const char *too_large_unit = " characters";
constexpr const char *not_text = "it is not a text field";
constexpr const char *crowded_tag = "an element has more than 256 attributes";
constexpr const char *namespaces_in_scope = "an element has more than 128 namespace declarations in scope";
constexpr const char *not_utf8_markup = "it is not XML in UTF-8 or an ASCII-compatible encoding";
constexpr const char *doctype = "it has a DOCTYPE";
}  // namespace pre_parse_refusal

constexpr const char *response_subject = "SAML Response";

namespace refusal {
constexpr const char *not_xml = "SAML Response refused: it is not well-formed XML: ";
constexpr const char *transform =
    "SAML Response refused: its signature uses a transform other than enveloped-signature and XML canonicalization";
constexpr const char *too_many_transforms = "SAML Response refused: a signature reference has more than two transforms";
constexpr const char *reference_count = "SAML Response refused: a signature must have exactly one reference";
constexpr const char *reference_target =
    "SAML Response refused: a signature reference must name the element that holds the signature";
constexpr const char *stray_reference = "SAML Response refused: a signature reference outside its SignedInfo";
constexpr const char *manifest_or_object = "SAML Response refused: a signature must not carry a Manifest or an Object";
constexpr const char *outside_uri = "SAML Response refused: it names a URI outside the document";
constexpr const char *retrieval_method =
    "SAML Response refused: a RetrievalMethod must name an EncryptedKey in the document, with no transforms";
constexpr const char *cipher_reference = "SAML Response refused: encrypted data must carry its CipherValue inline";
constexpr const char *qualified_attribute =
    "SAML Response refused: a signature or encryption element carries a namespace-qualified attribute";
constexpr const char *too_many_keys =
    "SAML Response refused: it holds more encrypted data, encrypted keys or retrieval methods than SAML uses";
constexpr const char *foreign_key_info =
    "SAML Response refused: a KeyInfo holds an element of neither the signature nor the encryption vocabulary";
constexpr const char *undecryptable = "SAML Response refused: its encrypted assertion cannot be decrypted: ";
constexpr const char *answers_several = "SAML Response refused: it answers more than one request (InResponseTo)";
}  // namespace refusal

[[noreturn]] void refuse(const char *why) { raise_value_error(py::str(why)); }


// The UTF-8 text of a str, valid while it lives; nothing for anything else
// (an absent attribute, a comment's tag).
std::optional<std::string_view> utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        throw_current_error();
    }
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

// An XML ID as a reference names it: NCName characters only. Anything else
// (parentheses, quotes, blanks) libxmlsec would read as an XPointer
// expression, or splice into one.
bool is_plain_id(std::string_view id) {
    if (id.empty()) {
        return false;
    }
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || byte == '.' || byte >= 0x80;
        if (!plain) {
            return false;
        }
    }
    return true;
}

bool names_plain_id(std::string_view uri) { return !uri.empty() && uri[0] == '#' && is_plain_id(uri.substr(1)); }

bool is_same_document_uri(std::string_view uri) { return uri.empty() || names_plain_id(uri); }

struct XmlName {
    std::string_view space;  // empty for no namespace
    std::string_view local;
};

// An element's "{namespace}local" tag, split.
XmlName split_tag(std::string_view tag) {
    if (!tag.empty() && tag[0] == '{') {
        const std::size_t close = tag.find('}');
        if (close != std::string_view::npos) {
            return {tag.substr(1, close - 1), tag.substr(close + 1)};
        }
    }
    return {{}, tag};
}

py::object attribute(py::handle element, py::handle name) { return call_method(element, "get"_name, {name}); }

bool is_named(py::handle element, std::string_view space, std::string_view local) {
    if (element.is_none()) {
        return false;
    }
    py::object tag = element.attr("tag"_name);
    const auto text = utf8_of(tag);
    if (!text) {
        return false;
    }
    const XmlName name = split_tag(*text);
    return name.space == space && name.local == local;
}

std::vector<py::object> children_named(py::handle element, std::string_view space, std::string_view local) {
    std::vector<py::object> found;
    for (py::handle child : element) {
        if (is_named(child, space, local)) {
            found.push_back(py::reinterpret_borrow<py::object>(child));
        }
    }
    return found;
}

// Every element of one document, each visited once with its parent: the
// rules for the signature and encryption vocabularies.
class StructureCheck {
  public:
    void run(py::handle document) {
        std::vector<std::pair<py::object, py::object>> pending;  // element, its parent (None for the root)
        pending.emplace_back(py::reinterpret_borrow<py::object>(document), py::none());
        while (!pending.empty()) {
            auto [element, parent] = std::move(pending.back());
            pending.pop_back();
            py::object tag = element.attr("tag"_name);
            const auto text = utf8_of(tag);
            if (!text) {
                continue;  // a comment, processing instruction or entity: no children, nothing to follow
            }
            check(element, parent, split_tag(*text));
            for (py::handle child : element) {
                pending.emplace_back(py::reinterpret_borrow<py::object>(child), element);
            }
        }
    }

    bool has_encrypted_assertion() const { return has_encrypted_assertion_; }

  private:
    void check(const py::object &element, const py::object &parent, const XmlName &name) {
        if (name.space == saml_assertion) {
            has_encrypted_assertion_ = has_encrypted_assertion_ || name.local == "EncryptedAssertion";
            return;
        }
        if (!is_security_vocabulary(name.space)) {
            return;
        }
        refuse_qualified_attributes(element);
        refuse_uri_outside_the_document(element);
        if (name.local == "RetrievalMethod") {
            check_retrieval_method(element);  // the toolkit takes one of any namespace for it
            count(retrieval_methods_);
        } else if (name.local == "KeyInfo") {
            check_key_info(element);
        } else if (name.space == xmlenc) {
            if (name.local == "CipherReference") {
                refuse(refusal::cipher_reference);
            } else if (name.local == "EncryptedKey") {
                count(encrypted_keys_);
            } else if (name.local == "EncryptedData") {
                count(encrypted_data_);
            }
        } else if (name.space == xmldsig) {
            if (name.local == "Signature") {
                check_signature(element, parent);
            } else if (name.local == "Reference" && !is_named(parent, xmldsig, "SignedInfo")) {
                refuse(refusal::stray_reference);
            } else if (name.local == "Manifest" || name.local == "Object") {
                refuse(refusal::manifest_or_object);
            } else if (name.local == "Transform") {
                check_transform(element);
            }
        }
    }

    static bool is_security_vocabulary(std::string_view space) {
        return space == xmldsig || space == xmldsig11 || space == xmlenc || space == xmlenc11;
    }

    // libxmlsec reads an attribute by its local name alone, taking the first
    // of any namespace: a qualified "x:URI" or "x:Algorithm" (or "xml:base")
    // would be what it follows, unseen by the checks of the plain one.
    static void refuse_qualified_attributes(const py::object &element) {
        for (py::handle name : call_method(element, "keys"_name)) {
            const auto text = utf8_of(name);
            if (!text || (!text->empty() && text->front() == '{')) {
                refuse(refusal::qualified_attribute);
            }
        }
    }

    // Each of these makes libxmlsec walk, and for keys decrypt, more of the
    // document: SAML needs one or two (a key per SP certificate in rollover).
    static void count(std::size_t &seen) {
        if (++seen > max_key_elements) {
            refuse(refusal::too_many_keys);
        }
    }

    static void check_key_info(const py::object &key_info) {
        for (py::handle child : key_info) {
            py::object tag = child.attr("tag"_name);
            const auto text = utf8_of(tag);
            if (text && !is_security_vocabulary(split_tag(*text).space)) {
                refuse(refusal::foreign_key_info);
            }
        }
    }

    // References, RetrievalMethods, KeyInfoReferences and the encryption
    // vocabulary's own references all carry their target in `URI`.
    static void refuse_uri_outside_the_document(const py::object &element) {
        py::object uri = attribute(element, "URI"_name);
        if (uri.is_none()) {
            return;
        }
        const auto text = utf8_of(uri);
        if (!text || !is_same_document_uri(*text)) {
            refuse(refusal::outside_uri);
        }
    }

    static void check_signature(const py::object &signature, const py::object &parent) {
        const std::vector<py::object> signed_info = children_named(signature, xmldsig, "SignedInfo");
        const std::vector<py::object> references =
            signed_info.size() == 1 ? children_named(signed_info[0], xmldsig, "Reference") : std::vector<py::object>();
        if (references.size() != 1) {
            refuse(refusal::reference_count);
        }
        if (!names_enveloping_element(attribute(references[0], "URI"_name), parent)) {
            refuse(refusal::reference_target);
        }
        std::size_t transforms = 0;
        for (const py::object &list : children_named(references[0], xmldsig, "Transforms")) {
            for (const py::object &transform : children_named(list, xmldsig, "Transform")) {
                check_transform(transform);  // an unsafe one says so before a count does
                ++transforms;
            }
        }
        if (transforms > max_reference_transforms) {
            refuse(refusal::too_many_transforms);
        }
    }

    // "" (the whole document, less the signature) or "#" + the ID of the
    // element the signature is enveloped in.
    static bool names_enveloping_element(const py::object &uri, const py::object &parent) {
        const auto text = utf8_of(uri);
        if (!text) {
            return false;
        }
        if (text->empty()) {
            return true;
        }
        if (parent.is_none()) {
            return false;
        }
        py::object id_value = attribute(parent, "ID"_name);
        const auto id = utf8_of(id_value);
        return id && names_plain_id(*text) && text->substr(1) == *id;
    }

    static void check_transform(const py::object &transform) {
        py::object algorithm_value = attribute(transform, "Algorithm"_name);
        const auto algorithm = utf8_of(algorithm_value);
        for (const std::string_view allowed : allowed_signature_transforms) {
            if (algorithm && *algorithm == allowed) {
                return;
            }
        }
        refuse(refusal::transform);
    }

    // An EncryptedKey of this document, named plainly, and nothing to apply to it.
    static void check_retrieval_method(const py::object &method) {
        py::object type_value = attribute(method, "Type"_name);
        py::object uri_value = attribute(method, "URI"_name);
        const auto type = utf8_of(type_value);
        const auto uri = utf8_of(uri_value);
        const Py_ssize_t children = PyObject_Length(method.ptr());
        if (children < 0) {
            throw_current_error();
        }
        if (!type || *type != encrypted_key_type || !uri || !names_plain_id(*uri) || children != 0) {
            refuse(refusal::retrieval_method);
        }
    }

    bool has_encrypted_assertion_ = false;
    std::size_t retrieval_methods_ = 0;
    std::size_t encrypted_keys_ = 0;
    std::size_t encrypted_data_ = 0;
};

std::optional<py::object> posted_response(py::handle request) {
    if (!contains(request, "post_data"_name)) {
        return std::nullopt;
    }
    py::object post_data = get_item(request, "post_data"_name);
    if (!contains(post_data, "SAMLResponse"_name)) {
        return std::nullopt;
    }
    return get_item(post_data, "SAMLResponse"_name);
}

// The document as the toolkit's own parser reads it (no DTD, no entities, no
// network). Base64 the toolkit cannot decode fails as ValueError already.
py::object parsed(const ModuleGlobals &globals, py::handle posted) {
    py::object decoded = call_method(globals["OneLogin_Saml2_Utils"_name], "b64decode"_name, {posted});
    refuse_unparseable_markup(decoded, response_subject);
    try {
        return call_method(globals["OneLogin_Saml2_XML"_name], "to_etree"_name, {decoded});
    } catch (py::error_already_set &unreadable) {
        if (!is_kind(unreadable, globals["XMLSyntaxError"_name])) {
            throw;
        }
        raise_value_error(join_texts({py::str(refusal::not_xml), unreadable.value()}), &unreadable);
    }
}

// The toolkit's own decryption of the response's encrypted assertion, on a
// copy of its own: the document with the assertion decrypted, or None.
py::object decrypted_document(const ModuleGlobals &globals, py::handle settings, py::handle posted) {
    try {
        py::object response = call(globals["OneLogin_Saml2_Response"_name], {settings, posted});
        return response.attr("decrypted_document"_name);
    } catch (py::error_already_set &failure) {
        if (!is_unreadable_message_error(globals, failure)) {
            throw;
        }
        raise_value_error(join_texts({py::str(refusal::undecryptable), failure.value()}), &failure);
    }
}

// The SubjectConfirmationData of the assertion's bearer confirmations, as the
// toolkit reads them: a confirmation without a Method counts as bearer.
std::vector<py::object> bearer_confirmation_data(py::handle document) {
    std::vector<py::object> found;
    for (const py::object &assertion : children_named(document, saml_assertion, "Assertion")) {
        for (const py::object &subject : children_named(assertion, saml_assertion, "Subject")) {
            for (const py::object &confirmation : children_named(subject, saml_assertion, "SubjectConfirmation")) {
                py::object method = attribute(confirmation, "Method"_name);
                const auto method_text = utf8_of(method);
                if (method_text && !method_text->empty() && *method_text != bearer_method) {
                    continue;
                }
                for (py::object &data : children_named(confirmation, saml_assertion, "SubjectConfirmationData")) {
                    found.push_back(std::move(data));
                }
            }
        }
    }
    return found;
}

// The InResponseTo of the bearer confirmations, else the Response's; one, or
// none. An empty one counts as none.
py::object answered_request(py::handle document, const std::vector<py::object> &confirmations) {
    std::vector<py::object> answered;
    auto note = [&answered](py::object in_response_to) {
        const auto text = utf8_of(in_response_to);
        if (!text || text->empty()) {
            return;
        }
        for (const py::object &known : answered) {
            if (*utf8_of(known) == *text) {
                return;
            }
        }
        answered.push_back(std::move(in_response_to));
    };
    for (const py::object &data : confirmations) {
        note(attribute(data, "InResponseTo"_name));
    }
    if (answered.empty()) {
        note(attribute(document, "InResponseTo"_name));
    }
    if (answered.size() > 1) {
        refuse(refusal::answers_several);
    }
    return answered.empty() ? py::none() : answered.front();
}

PostedResponse read_posted_response(py::handle document) {
    PostedResponse posted;
    if (!is_named(document, saml_protocol, "Response")) {
        return posted;
    }
    const std::vector<py::object> confirmations = bearer_confirmation_data(document);
    posted.in_response_to = answered_request(document, confirmations);
    for (const py::object &data : confirmations) {
        py::object not_on_or_after = attribute(data, "NotOnOrAfter"_name);
        if (!not_on_or_after.is_none()) {
            posted.not_on_or_after.append(not_on_or_after);
        }
    }
    for (const py::object &assertion : children_named(document, saml_assertion, "Assertion")) {
        posted.issue_instant = attribute(assertion, "IssueInstant"_name);
        break;
    }
    return posted;
}

}  // namespace

void refuse_message(const char *subject, py::handle reason, const py::error_already_set *handled) {
    raise_value_error(join_texts({py::str(subject), py::str(" refused: "), reason}), handled);
}

Py_ssize_t size_limit_of(py::handle size_limit) {
    const Py_ssize_t limit = PyNumber_AsSsize_t(size_limit.ptr(), nullptr);  // a larger limit than memory clamps
    if (limit == -1 && PyErr_Occurred()) {
        throw_current_error();
    }
    return limit;
}

void refuse_oversized_message(py::handle message, py::handle size_limit, const char *subject) {
    if (!PyUnicode_Check(message.ptr())) {
        refuse_message(subject, py::str(pre_parse_refusal::not_text));  // an uploaded file, say
    }
    if (PyUnicode_GET_LENGTH(message.ptr()) > size_limit_of(size_limit)) {
        refuse_message(subject, join_texts({py::str(pre_parse_refusal::too_large), size_limit,
                                        py::str(pre_parse_refusal::too_large_unit)}));
    }
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char c, char l) { return static_cast<char>(ascii_lower(static_cast<unsigned char>(c))) == l; });
}

// Whether the XML declaration, if any, names an encoding in which markup is
// the ASCII bytes read here. libxml2 decodes by the declared encoding, and in
// UTF-7, ISO-2022 or HZ a quote or "<" can be spelt in other bytes, out of
// step with the count below.
bool declares_ascii_markup(std::string_view text) {
    if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !std::isspace(static_cast<unsigned char>(text[5]))) {
        return true;  // no declaration: UTF-8
    }
    const std::string_view declaration = text.substr(0, text.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) {
        return true;
    }
    at += std::string_view("encoding").size();
    auto skip_blanks = [&] {
        while (at < declaration.size() && std::isspace(static_cast<unsigned char>(declaration[at]))) {
            ++at;
        }
    };
    skip_blanks();
    if (at >= declaration.size() || declaration[at] != '=') {
        return false;
    }
    ++at;
    skip_blanks();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
        return false;
    }
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) {
        return false;
    }
    const std::string_view name = declaration.substr(at + 1, close - at - 1);
    return equals_ignoring_ascii_case(name, "utf-8") || equals_ignoring_ascii_case(name, "us-ascii") ||
           equals_ignoring_ascii_case(name, "iso-8859-1");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the attribute whose "=" is at `equals` declares a namespace:
// "xmlns" or "xmlns:prefix".
bool is_namespace_declaration(std::string_view text, std::size_t equals) {
    std::size_t end = equals;
    while (end > 0 && is_blank(text[end - 1])) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && !is_blank(text[start - 1]) && text[start - 1] != '"' && text[start - 1] != '\'' &&
           text[start - 1] != '<') {
        --start;
    }
    const std::string_view name = text.substr(start, end - start);
    return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

// One tag, from its "<" to its ">" or the end of the text.
struct TagReading {
    std::size_t end = 0;         // just past its ">"
    std::size_t namespaces = 0;  // its namespace declarations
    bool closing = false;        // "</…>"
    bool self_closing = false;   // "<…/>"
};

// Reads the tag at `at`, refusing it when it has more than
// max_tag_attributes attributes: the "=" of each outside quotes.
TagReading read_tag(std::string_view text, std::size_t at, const char *subject) {
    TagReading tag;
    tag.closing = text.substr(at, 2) == "</";
    std::size_t attributes = 0;
    char quote = 0;
    for (++at; at < text.size() && (quote != 0 || text[at] != '>'); ++at) {
        if (quote != 0) {
            quote = text[at] == quote ? 0 : quote;
        } else if (text[at] == '"' || text[at] == '\'') {
            quote = text[at];
        } else if (text[at] == '=') {
            if (++attributes > max_tag_attributes) {
                refuse_message(subject, py::str(pre_parse_refusal::crowded_tag));
            }
            tag.namespaces += is_namespace_declaration(text, at) ? 1 : 0;
        }
    }
    tag.self_closing = at < text.size() && text[at - 1] == '/';
    tag.end = at + 1;
    return tag;
}

// libxml2 compares every attribute of a tag with every other (namespace
// declarations too): a tag of 100,000 attributes takes a minute to parse.
// And it looks a prefix up through every namespace declaration in scope, for
// each element: 200 nested elements of 256 declarations each over a quarter
// of a million elements take seconds. Both are counted here on the bytes,
// before anything parses them, in each tag outside quotes; comments, CDATA
// and processing instructions are passed over to their end. The count holds
// for documents whose markup is ASCII bytes, so any other (UTF-16 and UCS-4
// hold NUL bytes or a byte-order mark, EBCDIC starts with its own "<?xm", and
// UTF-7 and the like are declared) is refused, and so is a DOCTYPE, which
// SAML never has and whose quoted literals could hide a tag from the count.
void refuse_unparseable_markup(py::handle decoded, const char *subject) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(decoded.ptr()) || PyBytes_AsStringAndSize(decoded.ptr(), &bytes, &size) < 0) {
        PyErr_Clear();
        return;  // the parser refuses what is not bytes in its own words
    }
    std::string_view text(bytes, static_cast<std::size_t>(size));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);  // a UTF-8 byte-order mark
    }
    const bool utf16_mark = text.substr(0, 2) == "\xFE\xFF" || text.substr(0, 2) == "\xFF\xFE";
    if (utf16_mark || text.substr(0, 4) == "\x4C\x6F\xA7\x94" || text.find('\0') != std::string_view::npos ||
        !declares_ascii_markup(text)) {
        refuse_message(subject, py::str(pre_parse_refusal::not_utf8_markup));  // UTF-16, EBCDIC ("<?xm"), UCS-4, UTF-7
    }
    std::vector<std::size_t> open_declarations;  // of each element open at this point
    std::size_t in_scope = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.substr(0, 2) == "<!" && rest.substr(0, 4) != "<!--" && rest.substr(0, 9) != "<![CDATA[") {
            refuse_message(subject, py::str(pre_parse_refusal::doctype));
        }
        const std::string_view end = rest.substr(0, 4) == "<!--" ? "-->" : rest.substr(0, 9) == "<![CDATA[" ? "]]>"
                                     : rest.substr(0, 2) == "<?" ? "?>" : "";
        if (!end.empty()) {
            const std::size_t close = text.find(end, at + 2);
            at = close == std::string_view::npos ? text.size() : close + end.size();
            continue;
        }
        const TagReading tag = read_tag(text, at, subject);
        at = tag.end;
        if (tag.closing) {
            if (!open_declarations.empty()) {
                in_scope -= open_declarations.back();
                open_declarations.pop_back();
            }
            continue;
        }
        if (in_scope + tag.namespaces > max_namespaces_in_scope) {
            refuse_message(subject, py::str(pre_parse_refusal::namespaces_in_scope));
        }
        if (!tag.self_closing) {
            open_declarations.push_back(tag.namespaces);
            in_scope += tag.namespaces;
        }
    }
}

void refuse_non_utf8_bytes(py::handle decoded, const char *subject) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(decoded.ptr(), &bytes, &size) < 0) {
        throw_current_error();
    }
    if (!py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(bytes, size, "strict"))) {
        PyErr_Clear();
        refuse_message(subject, py::str(pre_parse_refusal::not_utf8_markup));
    }
}

std::optional<PostedResponse> refuse_hostile_response(const ModuleGlobals &globals, py::handle saml_auth,
                                                      py::handle request, py::handle size_limit) {
    const std::optional<py::object> posted = posted_response(request);
    if (!posted) {
        return std::nullopt;
    }
    refuse_oversized_message(*posted, size_limit, response_subject);
    py::object document = parsed(globals, *posted);
    StructureCheck outer;
    outer.run(document);
    if (outer.has_encrypted_assertion()) {
        py::object settings = call_method(saml_auth, "get_settings"_name);
        // Without a key the toolkit refuses the assertion: nothing to decrypt with.
        if (is_true(call_method(settings, "get_sp_key"_name))) {
            py::object decrypted = decrypted_document(globals, settings, *posted);
            if (!decrypted.is_none()) {
                StructureCheck().run(decrypted);
                document = decrypted;
            }
        }
    }
    return read_posted_response(document);
}

}  // namespace quarvel
