// The response guard: decides on the parsed document, before the toolkit's
// lxml and libxmlsec act on any of it, whether a posted response has only the
// signature and encryption structure that SAML uses.
#include "quarvel/auth/response_guard.h"
#include "quarvel/auth/assertion_decryption.h"
#include "quarvel/auth/lxml_tree.h"
#include "quarvel/auth/markup_scan.h"
#include "quarvel/auth/toolkit_errors.h"

#include <algorithm>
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
constexpr std::string_view exclusive_c14n_namespace = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view saml_assertion = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr std::string_view saml_protocol = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view encrypted_key_type = "http://www.w3.org/2001/04/xmlenc#EncryptedKey";
constexpr std::string_view element_type = "http://www.w3.org/2001/04/xmlenc#Element";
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
// What may stand as SignedInfo's CanonicalizationMethod: the transforms above
// less enveloped-signature.
constexpr std::size_t first_canonicalization = 1;
constexpr std::string_view exclusive_c14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view exclusive_c14n_with_comments = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
// libxml2's exclusive canonicalization looks every InclusiveNamespaces prefix
// up through the ancestors of every element: IdPs list one or two.
constexpr std::size_t max_inclusive_prefixes = 8;
constexpr std::size_t max_reference_transforms = 2;
constexpr std::size_t max_key_elements = 4;  // of each of EncryptedData, EncryptedKey, RetrievalMethod

// The checks made before a message is parsed serve every kind of message
// from outside; each refusal names the kind: "<subject> refused: <reason>".
namespace pre_parse_refusal {
constexpr const char *too_large = "it is larger than the limit of ";
constexpr const char *too_large_unit = " characters";
constexpr const char *not_text = "it is not a text field";
constexpr const char *not_utf8_markup = "it is not XML in UTF-8 or an ASCII-compatible encoding";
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
constexpr const char *canonicalization =
    "SAML Response refused: its signature's CanonicalizationMethod is not XML canonicalization";
constexpr const char *inclusive_namespaces =
    "SAML Response refused: an InclusiveNamespaces must be the one child of an exclusive canonicalization, "
    "with a PrefixList of at most 8 distinct prefixes";
constexpr const char *not_element_type =
    "SAML Response refused: its encrypted assertion cannot be decrypted: its EncryptedData is not of Type "
    "http://www.w3.org/2001/04/xmlenc#Element";
constexpr const char *not_utf8_document =
    "SAML Response refused: its encrypted assertion cannot be decrypted: the response is not in UTF-8, which its "
    "plaintext is read as";
constexpr const char *plaintext_not_one_element =
    "SAML Response refused: its encrypted assertion does not decrypt to one element";
}  // namespace refusal

[[noreturn]] void refuse(const char *why) { raise_value_error(py::str(why)); }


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

// An attribute's value as a str, None where there is none.
py::object attribute_text(const xmlNode *element, std::string_view name) {
    const std::optional<std::string> value = attribute_of(element, name);
    return value ? py::object(py::str(*value)) : py::object(py::none());
}

// Every element of one document, each visited once with its parent: the
// rules for the signature and encryption vocabularies.
class StructureCheck {
  public:
    void run(py::handle document) {
        std::vector<std::pair<const xmlNode *, const xmlNode *>> pending;  // element, its parent (none for the first)
        pending.emplace_back(element_node(document), nullptr);
        while (!pending.empty()) {
            const auto [element, parent] = pending.back();
            pending.pop_back();
            check(element, parent, name_of(element));
            for (const xmlNode *child : ChildElements(element)) {
                pending.emplace_back(child, element);
            }
        }
    }

    bool has_encrypted_assertion() const { return has_encrypted_assertion_; }

  private:
    void check(const xmlNode *element, const xmlNode *parent, const XmlName &name) {
        if (name.space == saml_assertion) {
            has_encrypted_assertion_ = has_encrypted_assertion_ || name.local == "EncryptedAssertion";
            return;
        }
        if (name.space == exclusive_c14n_namespace) {
            refuse_qualified_attributes(element);
            check_inclusive_namespaces(element, parent, name);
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
            } else if (name.local == "CanonicalizationMethod") {
                check_canonicalization_method(element);
            }
        }
    }

    static bool is_security_vocabulary(std::string_view space) {
        return space == xmldsig || space == xmldsig11 || space == xmlenc || space == xmlenc11;
    }

    // libxmlsec reads an attribute by its local name alone, taking the first
    // of any namespace: a qualified "x:URI" or "x:Algorithm" (or "xml:base")
    // would be what it follows, unseen by the checks of the plain one.
    static void refuse_qualified_attributes(const xmlNode *element) {
        if (has_qualified_attribute(element)) {
            refuse(refusal::qualified_attribute);
        }
    }

    // Each of these makes libxmlsec walk, and for keys decrypt, more of the
    // document: SAML needs one or two (a key per SP certificate in rollover).
    static void count(std::size_t &seen) {
        if (++seen > max_key_elements) {
            refuse(refusal::too_many_keys);
        }
    }

    static void check_key_info(const xmlNode *key_info) {
        for (const xmlNode *child : ChildElements(key_info)) {
            if (!is_security_vocabulary(name_of(child).space)) {
                refuse(refusal::foreign_key_info);
            }
        }
    }

    // References, RetrievalMethods, KeyInfoReferences and the encryption
    // vocabulary's own references all carry their target in `URI`.
    static void refuse_uri_outside_the_document(const xmlNode *element) {
        const std::optional<std::string> uri = attribute_of(element, "URI");
        if (uri && !is_same_document_uri(*uri)) {
            refuse(refusal::outside_uri);
        }
    }

    static void check_signature(const xmlNode *signature, const xmlNode *parent) {
        const std::vector<const xmlNode *> signed_info = children_named(signature, xmldsig, "SignedInfo");
        const std::vector<const xmlNode *> references = signed_info.size() == 1
                                                            ? children_named(signed_info[0], xmldsig, "Reference")
                                                            : std::vector<const xmlNode *>();
        if (references.size() != 1) {
            refuse(refusal::reference_count);
        }
        if (!names_enveloping_element(attribute_of(references[0], "URI"), parent)) {
            refuse(refusal::reference_target);
        }
        std::size_t transforms = 0;
        for (const xmlNode *list : children_named(references[0], xmldsig, "Transforms")) {
            for (const xmlNode *transform : children_named(list, xmldsig, "Transform")) {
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
    static bool names_enveloping_element(const std::optional<std::string> &uri, const xmlNode *parent) {
        if (!uri) {
            return false;
        }
        if (uri->empty()) {
            return true;
        }
        if (parent == nullptr) {
            return false;
        }
        const std::optional<std::string> id = attribute_of(parent, "ID");
        return id && names_plain_id(*uri) && std::string_view(*uri).substr(1) == *id;
    }

    static void check_transform(const xmlNode *transform) {
        const std::optional<std::string> algorithm = attribute_of(transform, "Algorithm");
        for (const std::string_view allowed : allowed_signature_transforms) {
            if (algorithm && *algorithm == allowed) {
                return;
            }
        }
        refuse(refusal::transform);
    }

    static void check_canonicalization_method(const xmlNode *method) {
        const std::optional<std::string> algorithm = attribute_of(method, "Algorithm");
        const auto *const allowed_end = std::end(allowed_signature_transforms);
        if (!algorithm ||
            std::find(std::begin(allowed_signature_transforms) + first_canonicalization, allowed_end, *algorithm) ==
                allowed_end) {
            refuse(refusal::canonicalization);
        }
    }

    static bool is_exclusive_c14n(const xmlNode *element) {
        const std::optional<std::string> algorithm = attribute_of(element, "Algorithm");
        return algorithm && (*algorithm == exclusive_c14n || *algorithm == exclusive_c14n_with_comments);
    }

    // Where SAML uses it: the one child of an exclusive-c14n Transform or
    // CanonicalizationMethod, listing a few distinct prefixes (NCNames, or
    // "#default") separated by spaces, as libxmlsec splits them.
    static void check_inclusive_namespaces(const xmlNode *element, const xmlNode *parent, const XmlName &name) {
        const bool placed = name.local == "InclusiveNamespaces" &&
                            (is_named(parent, xmldsig, "Transform") || is_named(parent, xmldsig, "CanonicalizationMethod")) &&
                            is_exclusive_c14n(parent) && lxml_length(parent) == 1 && lxml_length(element) == 0;
        const std::optional<std::string> list_value = attribute_of(element, "PrefixList");
        if (!placed || !list_value) {
            refuse(refusal::inclusive_namespaces);
        }
        const std::string_view list = *list_value;
        std::vector<std::string_view> prefixes;
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t end = std::min(list.find(' ', at), list.size());
            const std::string_view prefix = list.substr(at, end - at);
            at = end + 1;
            if (prefix.empty()) {
                continue;
            }
            if ((prefix != "#default" && !is_ncname(prefix)) ||
                std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end() ||
                prefixes.size() == max_inclusive_prefixes) {
                refuse(refusal::inclusive_namespaces);
            }
            prefixes.push_back(prefix);
        }
    }

    // An EncryptedKey of this document, named plainly, and nothing to apply to it.
    static void check_retrieval_method(const xmlNode *method) {
        const std::optional<std::string> type = attribute_of(method, "Type");
        const std::optional<std::string> uri = attribute_of(method, "URI");
        if (!type || *type != encrypted_key_type || !uri || !names_plain_id(*uri) || lxml_length(method) != 0) {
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
// network), once the markup scan has passed its bytes: what
// OneLogin_Saml2_XML's to_etree does, its check of the document's DTD made
// only where the document has one (which the scan refuses already: the check
// stays for the toolkit's own words should one get through). Base64 the
// toolkit cannot decode fails as ValueError already.
py::object parsed(const ModuleGlobals &globals, py::handle decoded) {
    try {
        py::object root = call(globals["fromstring"_name], {decoded, call(globals["toolkit_parser"_name], {})});
        const xmlDoc *document = element_node(root)->doc;
        if (document->intSubset != nullptr || document->extSubset != nullptr) {
            call(globals["check_docinfo"_name], {call_method(root, "getroottree"_name), py::bool_(true), py::bool_(true)});
        }
        return root;
    } catch (py::error_already_set &unreadable) {
        if (!is_kind(unreadable, globals["XMLSyntaxError"_name])) {
            throw;
        }
        raise_value_error(join_texts({py::str(refusal::not_xml), unreadable.value()}), &unreadable);
    }
}

[[noreturn]] void refuse_undecryptable(const py::error_already_set &failure) {
    raise_value_error(join_texts({py::str(refusal::undecryptable), failure.value()}), &failure);
}

// How many elements deep `element` is, itself counted.
std::size_t depth_of(const xmlNode *element) {
    std::size_t depth = 0;
    for (; element != nullptr && element->type == XML_ELEMENT_NODE; element = element->parent) {
        ++depth;
    }
    return depth;
}

std::string escaped_attribute_value(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : c == '"' ? std::string("&quot;")
                                                                                                : std::string(1, c);
    }
    return escaped;
}

bool is_blank_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A start tag declaring the namespaces in scope at `element` (the nearest
// declaration of each prefix, as lxml's nsmap gives them), so that content
// parsed inside it resolves its prefixes as libxmlsec's parse in the
// element's context does.
std::string context_start_tag(const xmlNode *element) {
    std::string tag = "<quarvel-context";
    std::vector<std::string_view> declared;  // their prefixes, "" for the default namespace
    for (; element != nullptr && element->type == XML_ELEMENT_NODE; element = element->parent) {
        for (const xmlNs *ns = element->nsDef; ns != nullptr; ns = ns->next) {
            const std::string_view prefix = xml_text(ns->prefix);
            if ((ns->prefix == nullptr && ns->href == nullptr) ||
                std::find(declared.begin(), declared.end(), prefix) != declared.end()) {
                continue;
            }
            declared.push_back(prefix);
            tag += prefix.empty() ? std::string(" xmlns=\"") : " xmlns:" + std::string(prefix) + "=\"";
            tag += escaped_attribute_value(xml_text(ns->href)) + '"';
        }
    }
    return tag + ">";
}

// The decrypted assertion's plaintext, parsed in the context of `parsed_in`,
// the EncryptedAssertion libxmlsec parses it in: the one element it must be,
// with nothing but blanks about it.
py::object parsed_plaintext(const ModuleGlobals &globals, py::handle plaintext, const xmlNode *parsed_in) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(plaintext.ptr(), &bytes, &size) < 0) {
        throw_current_error();
    }
    const std::string wrapped = context_start_tag(parsed_in) +
                                std::string(bytes, static_cast<std::size_t>(size)) + "</quarvel-context>";
    py::object context = parsed(globals, py::bytes(wrapped));
    const xmlNode *only = nullptr;
    for (const xmlNode *child = element_node(context)->children; child != nullptr; child = child->next) {
        const bool text = child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE;
        if (child->type == XML_ELEMENT_NODE && only == nullptr) {
            only = child;
        } else if (!text || !is_blank_text(xml_text(child->content))) {
            refuse(refusal::plaintext_not_one_element);
        }
    }
    if (only == nullptr) {
        refuse(refusal::plaintext_not_one_element);
    }
    return element_object(context, only);
}

// The toolkit's completion of `key_info` (its element, `key_info_node` its
// node): for each RetrievalMethod, the EncryptedKey of `encrypted_assertion`
// whose Id it names, appended.
void append_retrieved_keys(py::handle key_info, const xmlNode *key_info_node, py::handle encrypted_assertion) {
    std::vector<const xmlNode *> children;  // a snapshot: found keys are appended to the KeyInfo
    for (const xmlNode *child : ChildElements(key_info_node)) {
        children.push_back(child);
    }
    for (const xmlNode *child : children) {
        const XmlName name = name_of(child);  // the toolkit tests its "{namespace}local" tag
        if (name.space.find("RetrievalMethod") == std::string_view::npos &&
            name.local.find("RetrievalMethod") == std::string_view::npos) {
            continue;
        }
        // As the toolkit reads it; one it cannot read it refuses by itself.
        const std::optional<std::string> uri = attribute_of(child, "URI");
        if (!uri) {
            continue;
        }
        if (uri->empty() || uri->front() != '#') {
            break;
        }
        const std::string id = uri->substr(1, uri->find('#', 1) - 1);  // uri.split('#')[1]
        // "./xenc:EncryptedKey[@Id=$tagid]" of the EncryptedAssertion
        for (const xmlNode *key : children_named(element_node(encrypted_assertion), xmlenc, "EncryptedKey")) {
            if (attribute_of(key, "Id") == id) {
                call_method(key_info, "append"_name, {element_object(encrypted_assertion, key)});
                break;
            }
        }
    }
}

// The toolkit's decryption of the Response's encrypted assertion, in the
// guard's own parse of the document (the toolkit parses the posted bytes
// anew): the same nodes it takes and the same key, but the plaintext
// decrypted to bytes (an EncryptedData with no Type) so that the markup scan
// reads it before any parser does; what passes is handed to the toolkit's
// own decryption (in `handed`), which then parses that plaintext and no
// other. `document` then holds the assertion decrypted with the SP key
// `pem`, unless the toolkit would find nothing to decrypt.
void decrypt_in_place(const ModuleGlobals &globals, py::handle pem, py::handle document, const MarkupCounts &outer,
                      py::handle size_limit, py::object &handed) {
    // The toolkit's queries, read in the tree: "/samlp:Response/saml:EncryptedAssertion",
    // then from the whole document "//saml:EncryptedAssertion/xenc:EncryptedData" and
    // "//saml:EncryptedAssertion/xenc:EncryptedData/ds:KeyInfo", each taking the first.
    const xmlNode *root = element_node(document);
    const std::vector<const xmlNode *> assertions = is_named(root, saml_protocol, "Response")
                                                        ? children_named(root, saml_assertion, "EncryptedAssertion")
                                                        : std::vector<const xmlNode *>();
    if (assertions.empty()) {
        return;
    }
    // libxmlsec reads the plaintext in the document's encoding, the scan and
    // the parse below as UTF-8: the two readings must be one.
    if (!equals_ignoring_ascii_case(xml_text(root->doc->encoding), "utf-8")) {
        refuse(refusal::not_utf8_document);
    }
    const xmlNode *data_node = first_element_where(root, [](const xmlNode *element) {
        return is_named(element, xmlenc, "EncryptedData") && is_named(element->parent, saml_assertion, "EncryptedAssertion");
    });
    if (data_node == nullptr) {
        return;
    }
    const xmlNode *key_info_node = first_element_where(root, [](const xmlNode *element) {
        return is_named(element, xmldsig, "KeyInfo") && is_named(element->parent, xmlenc, "EncryptedData") &&
               is_named(element->parent->parent, saml_assertion, "EncryptedAssertion");
    });
    // Of any other Type the toolkit would be handed bytes or content in
    // place of the assertion.
    if (attribute_of(data_node, "Type") != element_type) {
        refuse(refusal::not_element_type);
    }
    py::object encrypted_assertion = element_object(document, assertions[0]);
    py::object encrypted_data = element_object(document, data_node);
    // Without a KeyInfo, no children: libxmlsec finds no key and says so.
    py::object key_info = py::list();
    if (key_info_node != nullptr) {
        key_info = element_object(document, key_info_node);
        append_retrieved_keys(key_info, key_info_node, encrypted_assertion);
    }
    py::object identity = encrypted_data_identity(encrypted_data);  // as the toolkit's copy will show it
    call_method(encrypted_data.attr("attrib"_name), "pop"_name, {"Type"_name});
    DecryptedAssertion decrypted;
    try {
        decrypted = decrypt_assertion(globals, encrypted_data, key_info, pem, refusal::undecryptable);
    } catch (py::error_already_set &failure) {
        if (!is_unreadable_message_error(globals, failure)) {
            throw;
        }
        refuse_undecryptable(failure);
    }
    py::object plaintext = decrypted.plaintext;
    if (!PyBytes_Check(plaintext.ptr())) {
        refuse(refusal::plaintext_not_one_element);
    }
    if (static_cast<Py_ssize_t>(py::len(plaintext)) > size_limit_of(size_limit)) {
        refuse_message(response_subject, join_texts({py::str("its encrypted assertion decrypts to more than "),
                                                     size_limit, py::str(" bytes")}));
    }
    const xmlNode *parsed_in = data_node->parent;  // the EncryptedAssertion, where libxmlsec parses it
    MarkupCounts context = outer;
    context.depth = depth_of(parsed_in);
    context.namespaces_in_scope = outer.most_namespaces_in_scope;  // at least those in scope where it is parsed
    context.markup_outside_elements = 0;
    // libxmlsec keeps a comment or processing instruction beside the
    // assertion, which the parse below leaves out, and hands the first node
    // it parsed to the toolkit in the assertion's place.
    if (refuse_unparseable_markup(plaintext, response_subject, MarkupKind::content, context).markup_outside_elements > 0) {
        refuse(refusal::plaintext_not_one_element);
    }
    py::object assertion = parsed_plaintext(globals, plaintext, parsed_in);
    StructureCheck().run(assertion);  // the rest of the document passed it already
    call_method(call_method(encrypted_assertion, "getparent"_name), "replace"_name, {encrypted_assertion, assertion});
    handed = hand_over(pem, identity, decrypted);
}

// The SubjectConfirmationData of the assertion's bearer confirmations, as the
// toolkit reads them: a confirmation without a Method counts as bearer.
std::vector<const xmlNode *> bearer_confirmation_data(const xmlNode *document) {
    std::vector<const xmlNode *> found;
    for (const xmlNode *assertion : children_named(document, saml_assertion, "Assertion")) {
        for (const xmlNode *subject : children_named(assertion, saml_assertion, "Subject")) {
            for (const xmlNode *confirmation : children_named(subject, saml_assertion, "SubjectConfirmation")) {
                const std::optional<std::string> method = attribute_of(confirmation, "Method");
                if (method && !method->empty() && *method != bearer_method) {
                    continue;
                }
                for (const xmlNode *data : children_named(confirmation, saml_assertion, "SubjectConfirmationData")) {
                    found.push_back(data);
                }
            }
        }
    }
    return found;
}

// The InResponseTo of the bearer confirmations, else the Response's; one, or
// none. An empty one counts as none.
py::object answered_request(const xmlNode *document, const std::vector<const xmlNode *> &confirmations) {
    std::vector<std::string> answered;
    auto note = [&answered](std::optional<std::string> in_response_to) {
        if (in_response_to && !in_response_to->empty() &&
            std::find(answered.begin(), answered.end(), *in_response_to) == answered.end()) {
            answered.push_back(std::move(*in_response_to));
        }
    };
    for (const xmlNode *data : confirmations) {
        note(attribute_of(data, "InResponseTo"));
    }
    if (answered.empty()) {
        note(attribute_of(document, "InResponseTo"));
    }
    if (answered.size() > 1) {
        refuse(refusal::answers_several);
    }
    return answered.empty() ? py::object(py::none()) : py::object(py::str(answered.front()));
}

PostedResponse read_posted_response(py::handle document) {
    PostedResponse posted;
    const xmlNode *response = element_node(document);
    if (!is_named(response, saml_protocol, "Response")) {
        return posted;
    }
    const std::vector<const xmlNode *> confirmations = bearer_confirmation_data(response);
    posted.in_response_to = answered_request(response, confirmations);
    for (const xmlNode *data : confirmations) {
        if (const std::optional<std::string> not_on_or_after = attribute_of(data, "NotOnOrAfter")) {
            posted.not_on_or_after.append(py::str(*not_on_or_after));
        }
    }
    for (const xmlNode *assertion : children_named(response, saml_assertion, "Assertion")) {
        posted.issue_instant = attribute_text(assertion, "IssueInstant");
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
    py::object decoded = call_method(globals["OneLogin_Saml2_Utils"_name], "b64decode"_name, {*posted});
    const MarkupCounts counts = refuse_unparseable_markup(decoded, response_subject);
    py::object document = parsed(globals, decoded);
    StructureCheck outer;
    outer.run(document);
    py::object handed = py::none();
    if (outer.has_encrypted_assertion()) {
        py::object settings = call_method(saml_auth, "get_settings"_name);
        // Without a key the toolkit refuses the assertion: nothing to decrypt with.
        py::object pem = call_method(settings, "get_sp_key"_name);
        if (is_true(pem)) {
            decrypt_in_place(globals, pem, document, counts, size_limit, handed);
        }
    }
    PostedResponse read = read_posted_response(document);
    read.handed_assertion = handed;
    return read;
}

}  // namespace quarvel
