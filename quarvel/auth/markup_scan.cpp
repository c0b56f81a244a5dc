// The markup scan. libxml2 goes on tokenizing after a fatal error, with the
// tree no longer built, and still pays for every attribute of every tag it
// then reads; so a scan that resynchronized differently from it after an
// error could be shown one document while libxml2 reads another. This scan
// therefore refuses at the first byte that is not well-formed XML, read
// strictly (ASCII names, the five predefined entities, no DTD): what it
// accepts, libxml2 reads without an error and so token for token as it does.
#include "quarvel/auth/markup_scan.h"

#include "quarvel/auth/response_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {
namespace {

constexpr std::size_t max_tag_attributes = 256;       // SAML's elements carry a handful
constexpr std::size_t max_namespaces_in_scope = 128;  // SAML's messages declare a dozen or two
constexpr std::size_t max_depth = 256;                // libxml2's own limit without XML_PARSE_HUGE

// libxml2's canonicalization, per element: inclusive c14n looks each
// declaration in scope up again through the ancestors and the declarations
// rendered (about T × (T + 2·depth) steps), exclusive c14n each
// InclusiveNamespaces prefix (at most 8, about 8 × (depth + T)), libxmlsec's
// verification costs about a microsecond an attribute and walks up from each
// to the root (about attributes × (100 + 2·depth)), and every element costs
// some 300 ns in any case. Measured at 4 to 10 ns a unit, the costliest
// shapes (a few dozen declarations over elements 250 deep, tags of 256
// attributes) at 10: default_c14n_work_budget keeps any message near 30 ms
// of it, while a genuine response of a few thousand elements costs under a
// million.
constexpr std::uint64_t c14n_work_per_element = 32;
constexpr std::uint64_t c14n_prefix_allowance = 10;
constexpr std::uint64_t c14n_work_per_attribute = 100;

std::uint64_t c14n_work_of(std::uint64_t namespaces, std::uint64_t attributes, std::uint64_t depth) {
    return c14n_work_per_element + (namespaces + c14n_prefix_allowance) * (namespaces + 2 * depth) +
           attributes * (c14n_work_per_attribute + 2 * depth);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.' || c == '-'; }

// Eight bytes at a time, for the passes over a whole message.
constexpr std::uint64_t every_byte = 0x0101010101010101;
constexpr std::uint64_t high_bits = 0x8080808080808080;

std::uint64_t eight_bytes_at(const unsigned char *bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        if (i + 8 <= size && (eight_bytes_at(bytes + i) & high_bits) == 0) {
            i += 8;  // all ASCII
            continue;
        }
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Where the first of `a`, `b` and `c` is from `from` on, or npos: the
// scan's inner loop over text and attribute values, by memchr (string_view's
// find_first_of searches its set anew for every byte).
std::size_t find_any_of(std::string_view text, std::size_t from, char a, char b, char c) {
    std::size_t end = text.size();
    for (const char wanted : {a, b, c}) {
        if (from >= end) {
            break;
        }
        const void *found = std::memchr(text.data() + from, wanted, end - from);
        if (found != nullptr) {
            end = static_cast<std::size_t>(static_cast<const char *>(found) - text.data());
        }
    }
    return end == text.size() ? std::string_view::npos : end;
}

bool is_control_character(char c) { return static_cast<unsigned char>(c) < 0x20 && !is_blank(c); }

// Where the first byte below 0x20 other than a blank is, or npos: eight
// bytes at once where none is below 0x20, which text between line ends is.
std::size_t find_control_character(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        const std::uint64_t word = eight_bytes_at(bytes + at);
        if (((word - every_byte * 0x20) & ~word & high_bits) == 0) {
            continue;
        }
        for (std::size_t i = at; i < at + 8; ++i) {
            if (is_control_character(text[i])) {
                return i;
            }
        }
    }
    for (; at < text.size(); ++at) {
        if (is_control_character(text[at])) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A refusal travels up as this until scan_markup returns it.
struct Refused {
    MarkupRefusal refusal;
    const char *detail;
    std::size_t at;
};

class Scanner {
  public:
    Scanner(std::string_view text, MarkupKind kind, const MarkupCounts &start, std::uint64_t c14n_work_budget)
        : text_(text), kind_(kind), counts_(start), c14n_work_budget_(c14n_work_budget) {}

    MarkupCounts run() {
        check_encoding();
        if (kind_ == MarkupKind::document) {
            read_xml_declaration();
        } else {
            check_declared_encoding({});  // content is parsed in its document's encoding: UTF-8 here
        }
        while (at_ < text_.size()) {
            if (in_element()) {
                read_character_data();
            } else {
                skip_blanks_outside_elements();
            }
            if (at_ < text_.size()) {
                read_markup();
            }
        }
        if (!open_.empty()) {
            malformed("the text ends inside an element");
        }
        if (kind_ == MarkupKind::document && !seen_root_) {
            malformed("there is no root element");
        }
        return counts_;
    }

    const MarkupCounts &counts() const { return counts_; }

  private:
    [[noreturn]] void refuse(MarkupRefusal refusal, const char *detail = "") const {
        throw Refused{refusal, detail, at_};
    }

    [[noreturn]] void malformed(const char *detail) const { refuse(MarkupRefusal::malformed, detail); }

    bool in_element() const { return kind_ == MarkupKind::content || !open_.empty(); }

    bool starts_with(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }

    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

    void expect(char c, const char *detail) {
        if (peek() != c || at_ >= text_.size()) {
            malformed(detail);
        }
        ++at_;
    }

    bool skip_blanks() {
        const std::size_t from = at_;
        while (at_ < text_.size() && is_blank(text_[at_])) {
            ++at_;
        }
        return at_ > from;
    }

    // UTF-16 and UCS-4 hold NUL bytes or a byte-order mark, EBCDIC starts
    // with its own "<?xm": in none of them is markup the ASCII bytes read
    // here. The declared encoding is read with the declaration.
    void check_encoding() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            at_ = 3;  // a UTF-8 byte-order mark
        }
        const std::string_view head = text_.substr(at_, 4);
        if (head.substr(0, 2) == "\xFE\xFF" || head.substr(0, 2) == "\xFF\xFE" || head == "\x4C\x6F\xA7\x94" ||
            text_.find('\0') != std::string_view::npos) {
            refuse(MarkupRefusal::not_ascii_compatible);
        }
        const std::size_t control = find_control_character(text_);
        if (control != std::string_view::npos) {
            at_ = control;
            malformed("it holds a control character");
        }
    }

    // libxml2 decodes by the declared encoding; in UTF-7, ISO-2022 or HZ a
    // quote or "<" can be spelt in other bytes, so only encodings whose
    // markup is ASCII pass, and their bytes must be of that encoding.
    void check_declared_encoding(std::string_view name) {
        const bool utf8 = name.empty() || equals_ignoring_ascii_case(name, "utf-8");
        const bool ascii = equals_ignoring_ascii_case(name, "us-ascii");
        if (!utf8 && !ascii && !equals_ignoring_ascii_case(name, "iso-8859-1")) {
            refuse(MarkupRefusal::not_ascii_compatible);
        }
        const bool valid = utf8 ? is_utf8(text_)
                                : !ascii || std::none_of(text_.begin(), text_.end(), [](char c) {
                                      return static_cast<unsigned char>(c) >= 0x80;
                                  });
        if (!valid) {
            refuse(MarkupRefusal::not_ascii_compatible);
        }
        if (utf8) {
            refuse_noncharacters();
        }
    }

    // U+FFFE and U+FFFF are valid UTF-8 but no XML characters: libxml2 ends
    // a comment or a processing instruction at one with an error and goes on
    // reading its rest as markup.
    void refuse_noncharacters() {
        for (const std::string_view noncharacter : {std::string_view("\xEF\xBF\xBE"), std::string_view("\xEF\xBF\xBF")}) {
            const std::size_t found = text_.find(noncharacter);
            if (found != std::string_view::npos) {
                at_ = found;
                malformed("it holds a character that XML does not allow");
            }
        }
    }

    std::string_view read_name() {
        const std::size_t from = at_;
        if (!is_name_start(peek())) {
            malformed("a name is expected");
        }
        while (at_ < text_.size() && is_name_char(text_[at_])) {
            ++at_;
        }
        return text_.substr(from, at_ - from);
    }

    // A name with at most one prefix: "local" or "prefix:local".
    std::string_view read_qualified_name() {
        const std::size_t from = at_;
        read_name();
        if (peek() == ':') {
            ++at_;
            read_name();
        }
        return text_.substr(from, at_ - from);
    }

    std::string_view read_quoted(const char *detail) {
        const char quote = peek();
        if (quote != '"' && quote != '\'') {
            malformed(detail);
        }
        const std::size_t close = text_.find(quote, at_ + 1);
        if (close == std::string_view::npos) {
            malformed(detail);
        }
        const std::string_view value = text_.substr(at_ + 1, close - at_ - 1);
        at_ = close + 1;
        return value;
    }

    void read_equals() {
        skip_blanks();
        expect('=', "an attribute has no \"=\"");
        skip_blanks();
    }

    // <?xml version="1.x" encoding="…" standalone="…"?>, at the very start.
    void read_xml_declaration() {
        if (!starts_with("<?xml") || !is_blank(peek(5))) {
            check_declared_encoding({});
            return;
        }
        at_ += 5;
        skip_blanks();
        if (read_name() != "version") {
            malformed("the XML declaration has no version");
        }
        read_equals();
        const std::string_view version = read_quoted("the XML declaration's version is not quoted");
        if (version.size() < 3 || version.substr(0, 2) != "1." ||
            version.find_first_not_of("0123456789", 2) != std::string_view::npos) {
            malformed("the XML declaration's version is not 1.x");
        }
        std::string_view encoding;
        const char *expected[] = {"encoding", "standalone"};
        for (const char *key : expected) {
            const std::size_t before = at_;
            if (!skip_blanks() || !is_name_start(peek()) || read_name() != key) {
                at_ = before;
                continue;
            }
            read_equals();
            const std::string_view value = read_quoted("an XML declaration's value is not quoted");
            if (key == expected[0]) {
                encoding = value;
            } else if (value != "yes" && value != "no") {
                malformed("the XML declaration's standalone is neither yes nor no");
            }
        }
        skip_blanks();
        if (!starts_with("?>")) {
            malformed("the XML declaration does not end with \"?>\"");
        }
        at_ += 2;
        check_declared_encoding(encoding);
    }

    void skip_blanks_outside_elements() {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] != '<') {
            malformed("there is text outside the root element");
        }
    }

    // Text up to the next "<": references well formed, no "]]>".
    void read_character_data() {
        while (at_ < text_.size()) {
            const std::size_t next = find_any_of(text_, at_, '<', '&', ']');
            at_ = next == std::string_view::npos ? text_.size() : next;
            if (at_ >= text_.size() || text_[at_] == '<') {
                return;
            }
            if (text_[at_] == '&') {
                read_reference();
            } else if (starts_with("]]>")) {
                malformed("\"]]>\" outside a CDATA section");
            } else {
                ++at_;
            }
        }
    }

    // &lt; &gt; &amp; &apos; &quot; or a character reference: without a
    // DTD, any other entity is undeclared, a fatal error to libxml2.
    void read_reference() {
        ++at_;  // "&"
        if (peek() == '#') {
            ++at_;
            const bool hex = peek() == 'x';
            at_ += hex ? 1 : 0;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (; at_ < text_.size() && text_[at_] != ';'; ++at_, ++digits) {
                const char c = text_[at_];
                const int digit = is_digit(c)                      ? c - '0'
                                  : hex && c >= 'a' && c <= 'f'   ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                                  : -1;
                if (digit < 0) {
                    malformed("a character reference is not a number");
                }
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                if (value > 0x10FFFF) {
                    malformed("a character reference names no character");
                }
            }
            if (digits == 0 || peek() != ';' || !is_xml_char(value)) {
                malformed("a character reference names no character");
            }
            ++at_;
            return;
        }
        const std::string_view name = read_name();
        if (peek() != ';' || !(name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot")) {
            malformed("an entity reference other than the predefined ones");
        }
        ++at_;
    }

    void read_markup() {
        if (starts_with("<!--")) {
            read_comment();
        } else if (starts_with("<![CDATA[")) {
            if (!in_element()) {
                malformed("a CDATA section outside the root element");
            }
            const std::size_t close = text_.find("]]>", at_ + 9);
            if (close == std::string_view::npos) {
                malformed("a CDATA section does not end");
            }
            at_ = close + 3;
        } else if (starts_with("<!DOCTYPE")) {
            refuse(MarkupRefusal::doctype);
        } else if (starts_with("<!")) {
            malformed("markup declarations are not allowed");
        } else if (starts_with("<?")) {
            read_processing_instruction();
        } else if (starts_with("</")) {
            read_end_tag();
        } else {
            read_start_tag();
        }
    }

    // "<!--" text "-->", the text starting after "<!--" (so "<!-->" opens a
    // comment) and holding no "--".
    void count_markup_outside_elements() {
        if (open_.empty()) {
            ++counts_.markup_outside_elements;
        }
    }

    void read_comment() {
        count_markup_outside_elements();
        const std::size_t dashes = text_.find("--", at_ + 4);
        if (dashes == std::string_view::npos) {
            malformed("a comment does not end");
        }
        if (dashes + 2 >= text_.size() || text_[dashes + 2] != '>') {
            at_ = dashes;
            malformed("a comment holds \"--\"");
        }
        at_ = dashes + 3;
    }

    void read_processing_instruction() {
        count_markup_outside_elements();
        at_ += 2;
        const std::string_view target = read_name();
        while (peek() == ':' || is_name_char(peek())) {
            ++at_;  // a colon in a PI's name is a namespace error, not a token boundary
        }
        if (equals_ignoring_ascii_case(target, "xml")) {
            malformed("an XML declaration that is not at the start");
        }
        if (!starts_with("?>") && !skip_blanks()) {
            malformed("a processing instruction's name is not followed by white space");
        }
        const std::size_t close = text_.find("?>", at_);
        if (close == std::string_view::npos) {
            malformed("a processing instruction does not end");
        }
        at_ = close + 2;
    }

    void read_end_tag() {
        if (open_.empty()) {
            malformed("an end tag without its start tag");
        }
        at_ += 2;
        const std::string_view name = read_qualified_name();
        if (name != open_.back().name) {
            malformed("an end tag names another element than the one open");
        }
        skip_blanks();
        expect('>', "an end tag does not end with \">\"");
        counts_.namespaces_in_scope -= open_.back().namespaces;
        --counts_.depth;
        open_.pop_back();
    }

    static bool is_namespace_declaration(std::string_view name) {
        return name == "xmlns" || name.substr(0, 6) == "xmlns:";
    }

    void read_attribute_value() {
        const char quote = peek();
        if (quote != '"' && quote != '\'') {
            malformed("an attribute value is not quoted");
        }
        ++at_;
        while (true) {
            const std::size_t next = find_any_of(text_, at_, quote, '<', '&');
            if (next == std::string_view::npos) {
                at_ = text_.size();
                malformed("an attribute value does not end");
            }
            at_ = next;
            if (text_[at_] == quote) {
                ++at_;
                return;
            }
            if (text_[at_] == '<') {
                malformed("an attribute value holds \"<\"");
            }
            read_reference();
        }
    }

    void read_start_tag() {
        if (kind_ == MarkupKind::document && open_.empty() && seen_root_) {
            malformed("a second root element");
        }
        ++at_;
        const std::string_view name = read_qualified_name();
        std::size_t attributes = 0;
        std::size_t namespaces = 0;
        bool self_closing = false;
        tag_attributes_.clear();
        while (true) {
            const bool had_blank = skip_blanks();
            if (peek() == '>' && at_ < text_.size()) {
                ++at_;
                break;
            }
            if (starts_with("/>")) {
                at_ += 2;
                self_closing = true;
                break;
            }
            if (!had_blank) {
                malformed("a tag's attributes are not separated by white space");
            }
            const std::string_view attribute = read_qualified_name();
            read_equals();
            read_attribute_value();
            if (++attributes > max_tag_attributes) {
                refuse(MarkupRefusal::crowded_tag);
            }
            namespaces += is_namespace_declaration(attribute) ? 1 : 0;
            tag_attributes_.push_back(attribute);
        }
        refuse_repeated_attributes();
        count_element(attributes, namespaces);
        seen_root_ = true;
        if (!self_closing) {
            open_.push_back({name, namespaces});
            counts_.namespaces_in_scope += namespaces;
            ++counts_.depth;
        }
    }

    // An attribute twice on one tag is a fatal error to libxml2 (one name
    // twice as written; two prefixes of one namespace are a namespace error,
    // which it reads past).
    void refuse_repeated_attributes() {
        std::sort(tag_attributes_.begin(), tag_attributes_.end());
        if (std::adjacent_find(tag_attributes_.begin(), tag_attributes_.end()) != tag_attributes_.end()) {
            malformed("a tag has an attribute twice");
        }
    }

    void count_element(std::size_t attributes, std::size_t namespaces) {
        const std::size_t in_scope = counts_.namespaces_in_scope + namespaces;
        const std::size_t depth = counts_.depth + 1;
        counts_.most_attributes = std::max(counts_.most_attributes, attributes);
        counts_.most_namespaces_in_scope = std::max(counts_.most_namespaces_in_scope, in_scope);
        if (in_scope > max_namespaces_in_scope) {
            refuse(MarkupRefusal::namespaces_in_scope);
        }
        if (depth > max_depth) {
            malformed("elements are nested more than 256 deep");
        }
        ++counts_.elements;
        counts_.c14n_work += c14n_work_of(in_scope, attributes, depth);
        if (counts_.c14n_work > c14n_work_budget_) {
            refuse(MarkupRefusal::c14n_work);
        }
    }

    struct OpenElement {
        std::string_view name;
        std::size_t namespaces;
    };

    std::string_view text_;
    MarkupKind kind_;
    MarkupCounts counts_;
    std::uint64_t c14n_work_budget_;
    std::size_t at_ = 0;
    bool seen_root_ = false;
    std::vector<OpenElement> open_;
    std::vector<std::string_view> tag_attributes_;  // of the tag being read
};

const char *reason_of(MarkupRefusal refusal) {
    switch (refusal) {
    case MarkupRefusal::not_ascii_compatible:
        return "it is not XML in UTF-8 or an ASCII-compatible encoding";
    case MarkupRefusal::doctype:
        return "it has a DOCTYPE";
    case MarkupRefusal::crowded_tag:
        return "an element has more than 256 attributes";
    case MarkupRefusal::namespaces_in_scope:
        return "an element has more than 128 namespace declarations in scope";
    case MarkupRefusal::c14n_work:
        return "its elements, their nesting and namespace declarations would make canonicalization too costly";
    case MarkupRefusal::malformed:
        return "it is not well-formed XML: ";
    case MarkupRefusal::none:
        break;
    }
    return "";
}

std::optional<std::string_view> bytes_of(py::handle data) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(data.ptr()) || PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

}  // namespace

py::object refusal_reason(const MarkupScan &scan) {
    if (scan.refusal != MarkupRefusal::malformed) {
        return py::str(reason_of(scan.refusal));
    }
    return py::str(std::string(reason_of(scan.refusal)) + scan.detail + " (byte " + std::to_string(scan.at) + ")");
}

bool is_ncname(std::string_view name) {
    return !name.empty() && is_name_start(name.front()) && std::all_of(name.begin() + 1, name.end(), is_name_char);
}

MarkupScan scan_markup(std::string_view bytes, MarkupKind kind, const MarkupCounts &start,
                       std::uint64_t c14n_work_budget) {
    MarkupScan scan;
    Scanner scanner(bytes, kind, start, c14n_work_budget);
    try {
        scan.counts = scanner.run();
    } catch (const Refused &refused) {
        scan.counts = scanner.counts();  // up to the refusal
        scan.refusal = refused.refusal;
        scan.detail = refused.detail;
        scan.at = refused.at;
    }
    return scan;
}

MarkupCounts refuse_unparseable_markup(py::handle decoded, const char *subject, MarkupKind kind,
                                       const MarkupCounts &start, std::uint64_t c14n_work_budget) {
    const std::optional<std::string_view> bytes = bytes_of(decoded);
    if (!bytes) {
        return start;
    }
    const MarkupScan scan = scan_markup(*bytes, kind, start, c14n_work_budget);
    if (scan.refusal != MarkupRefusal::none) {
        refuse_message(subject, refusal_reason(scan));
    }
    return scan.counts;
}

py::dict markup_scan_report(py::handle data, bool content) {
    const std::optional<std::string_view> bytes = bytes_of(data);
    if (!bytes) {
        throw py::type_error("_scan_markup takes bytes");
    }
    const MarkupScan scan = scan_markup(*bytes, content ? MarkupKind::content : MarkupKind::document);
    py::dict report;
    report["refused"_name] = scan.refusal == MarkupRefusal::none ? py::object(py::none()) : refusal_reason(scan);
    report["elements"_name] = py::int_(scan.counts.elements);
    report["most_attributes"_name] = py::int_(scan.counts.most_attributes);
    report["most_namespaces_in_scope"_name] = py::int_(scan.counts.most_namespaces_in_scope);
    report["c14n_work"_name] = py::int_(scan.counts.c14n_work);
    return report;
}

}  // namespace quarvel
