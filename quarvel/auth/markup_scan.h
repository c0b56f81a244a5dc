// The reading every SAML message from outside gets before any parser does:
// its bytes tokenized as XML, strictly, with the costs that libxml2's parser
// and canonicalization would pay for them counted and bounded.
#pragma once

#include "quarvel/interop.h"

#include <cstdint>
#include <string_view>

namespace quarvel {

// Where the bytes are parsed: as a whole document, or as content inside an
// element of one (a decrypted assertion, which libxmlsec parses in the
// context of the element it replaces).
enum class MarkupKind { document, content };

// The canonicalization work a message from outside may ask for: about 30 ms.
constexpr std::uint64_t default_c14n_work_budget = 3'000'000;

// What a scan counts. As a starting point, depth and namespaces_in_scope are
// those of the element that content is parsed in, and elements and
// c14n_work what an earlier scan of the same message counted.
struct MarkupCounts {
    std::size_t depth = 0;
    std::size_t namespaces_in_scope = 0;  // declarations on the element and its ancestors
    std::size_t elements = 0;
    std::uint64_t c14n_work = 0;  // in units of about 10 ns of libxml2's canonicalization
    std::size_t most_attributes = 0;  // on one tag, namespace declarations included
    std::size_t most_namespaces_in_scope = 0;
    std::size_t markup_outside_elements = 0;  // comments and processing instructions outside every element
};

enum class MarkupRefusal {
    none,
    not_ascii_compatible,
    doctype,
    crowded_tag,
    namespaces_in_scope,
    c14n_work,
    malformed,
};

struct MarkupScan {
    MarkupRefusal refusal = MarkupRefusal::none;
    const char *detail = "";  // what is malformed, for MarkupRefusal::malformed
    std::size_t at = 0;       // the byte where the refusal was made
    MarkupCounts counts;
};

// An NCName as the scan reads names: ASCII only.
bool is_ncname(std::string_view name);

MarkupScan scan_markup(std::string_view bytes, MarkupKind kind, const MarkupCounts &start = {},
                       std::uint64_t c14n_work_budget = default_c14n_work_budget);

// The reason of the scan's refusal, said of the document ("it has a DOCTYPE").
py::object refusal_reason(const MarkupScan &scan);

// scan_markup of the bytes `decoded`, raising
// ValueError("<subject> refused: <reason>") for a refusal. Anything but
// bytes is left to the parser, which refuses it in its own words.
MarkupCounts refuse_unparseable_markup(py::handle decoded, const char *subject,
                                       MarkupKind kind = MarkupKind::document, const MarkupCounts &start = {},
                                       std::uint64_t c14n_work_budget = default_c14n_work_budget);

// The scan as a dict, for the module's _scan_markup.
py::dict markup_scan_report(py::handle data, bool content);

}  // namespace quarvel
