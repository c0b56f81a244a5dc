// Certificate expiry: a DER walk to notAfter (Certificate -> tbsCertificate
// -> validity -> notAfter), every length checked against what is left.
#include "quarvel/auth/certificate_expiry.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarvel {
namespace {

using Bytes = std::vector<unsigned char>;

// Digits follow the standard base64 alphabet, so 'A' is 0, 'a' 26, '0' 52 and '/' 63. The caller
// deals with blanks and '=' before it asks, so -1 here means a character that spoils the whole
// text.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The text between the PEM lines, or all of it where it has none.
std::string_view pem_body(std::string_view text) {
    // Only the first PEM block counts: its label may be anything, and whatever follows its END
    // line is left unread.
    const auto begin = text.find("-----BEGIN");
    if (begin == std::string_view::npos) {
        return text;
    }
    // The search starts 10 characters on, past "-----BEGIN" itself; from `begin` it would find the
    // opening dashes again instead of those that close the header line.
    const auto header_end = text.find("-----", begin + 10);
    if (header_end == std::string_view::npos) {
        // A header line that never closes gives an empty body. That decodes to zero bytes, which
        // not_after_of then turns into nothing.
        return {};
    }
    text.remove_prefix(header_end + 5);
    // Without an END line find gives npos, and substr then takes all the rest.
    return text.substr(0, text.find("-----END"));
}

// Base64 with blanks ignored and padding only at the end; nothing for any other character.
std::optional<Bytes> base64_decoded(std::string_view text) {
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    // `bits` holds the bits not yet written out and `bit_count` how many they are, fewer than 8
    // between characters.
    std::uint32_t bits = 0;
    int bit_count = 0;
    bool padded = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            // From here on only blanks and further '=' are accepted; a base64 digit after padding
            // refuses the text.
            padded = true;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padded) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // Example: "MII" has the values 12, 8, 8. After two digits 12 bits hold 0x308, so 0x30 is
        // written and the 4 bits 0x8 stay; the third digit makes 10 bits, 0x208, which writes 0x82
        // and leaves 2 bits.
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> bit_count));
            // Drops the bits just written, so that `bits` stays small however long the text is.
            bits &= (1u << bit_count) - 1;
        }
    }
    return bytes;
}

// One DER element: its tag (single-byte tags only) and its content.
struct DerElement {
    unsigned char tag;
    // Points into the buffer being read and owns nothing: the decoded bytes must outlive the
    // element and any reader made from it.
    const unsigned char *content;
    std::size_t size;
};

// Reads the elements of one DER content in turn.
class DerReader {
  public:
    DerReader(const unsigned char *data, std::size_t size) : data_(data), left_(size) {}
    explicit DerReader(const DerElement &element) : DerReader(element.content, element.size) {}

    // The next element when it has tag `tag`, nothing when it has another or is malformed.
    std::optional<DerElement> next(unsigned char tag) {
        // The element is consumed even when its tag is not the one asked for, so a caller cannot
        // try again with another tag; for an optional field use next_any and look at the tag.
        std::optional<DerElement> element = next_any();
        return element && element->tag == tag ? element : std::nullopt;
    }

    // Steps over one whole element, nested content included, and leaves the reader at its sibling.
    // After a failure the reader may stand in the middle of a header, so callers stop there.
    std::optional<DerElement> next_any() {
        // Two bytes are the least an element takes, its tag and its first length byte. Low five
        // tag bits all set announce a tag of several bytes, which is refused.
        if (left_ < 2 || (data_[0] & 0x1F) == 0x1F) {
            return std::nullopt;
        }
        const unsigned char tag = data_[0];
        std::size_t length = data_[1];
        advance(2);
        if (length & 0x80) {
            // The long form; the indefinite form (0x80) is not DER.
            const std::size_t length_bytes = length & 0x7F;
            // At most four length bytes, so the value built below stays within 32 bits; they must
            // also be there before they are read.
            if (length_bytes == 0 || length_bytes > 4 || left_ < length_bytes) {
                return std::nullopt;
            }
            // The length is big-endian: 0x82 0x01 0x0A means two length bytes and a content of 256
            // + 10 = 266 bytes.
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) {
                length = (length << 8) | data_[i];
            }
            advance(length_bytes);
        }
        // Must come before the advance below: `left_` is unsigned and would wrap round to a huge
        // count, letting later reads run past the buffer.
        if (length > left_) {
            return std::nullopt;
        }
        DerElement element{tag, data_, length};
        advance(length);
        return element;
    }

  private:
    // Checks nothing itself: `count` must not exceed `left_`, which next_any makes sure of before
    // each call.
    void advance(std::size_t count) {
        data_ += count;
        left_ -= count;
    }

    const unsigned char *data_;
    std::size_t left_;
};

// Whole tag bytes, class and constructed bits included, so one comparison settles both: 0x30 is
// the number 0x10 with the constructed bit 0x20, and 0xA0 is context-specific, constructed, number
// 0.
constexpr unsigned char der_sequence = 0x30;
constexpr unsigned char der_integer = 0x02;
constexpr unsigned char der_explicit_0 = 0xA0;
constexpr unsigned char der_utc_time = 0x17;
constexpr unsigned char der_generalized_time = 0x18;

// Days from 1970-01-01 to the civil date (H. Hinnant's algorithm).
long long days_from_civil(long long year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    year -= month <= 2;
    // Rounds down for negative years too, which keeps year_of_era within 0 to 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. Example: 2024-03-01 is era 5, year 24, day_of_year 0,
    // so day_of_era is 24 * 365 + 6 = 8766 and the result 730485 + 8766 - 719468 = 19783.
    return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// `count` decimal digits at `text`, or nothing.
std::optional<unsigned> digits(const unsigned char *text, int count) {
    // Does not know where the text ends: the caller must have checked that `count` bytes are
    // there.
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// UTCTime YYMMDDHHMMSSZ (years 1950 to 2049) or GeneralizedTime
// YYYYMMDDHHMMSSZ, the forms DER allows, as seconds since the epoch.
std::optional<long long> time_of(const DerElement &element) {
    // Eleven bytes follow the year in both forms, MMDDHHMMSS and the Z, so the size must be 13 or
    // 15. The size is compared before the last byte is looked at, which keeps an empty element
    // from being indexed.
    const int year_digits = element.tag == der_utc_time ? 2 : 4;
    if ((element.tag != der_utc_time && element.tag != der_generalized_time) ||
        element.size != static_cast<std::size_t>(year_digits + 11) || element.content[element.size - 1] != 'Z') {
        return std::nullopt;
    }
    const unsigned char *text = element.content;
    std::optional<unsigned> year = digits(text, year_digits);
    text += year_digits;
    std::optional<unsigned> month = digits(text, 2), day = digits(text + 2, 2), hour = digits(text + 4, 2),
                            minute = digits(text + 6, 2), second = digits(text + 8, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950.
    const long long full_year = year_digits == 2 ? (*year < 50 ? 2000 + *year : 1900 + *year) : *year;
    // Example: 240301120000Z is day 19783 at noon, 19783 * 86400 + 43200 = 1709294400.
    return days_from_civil(full_year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Goes down one level by making a reader on an element's content, and along a level by calling
// next on the same reader. Any step that fails ends the walk with nothing.
std::optional<long long> not_after_of(const Bytes &der) {
    DerReader outer(der.data(), der.size());
    std::optional<DerElement> certificate = outer.next(der_sequence);
    if (!certificate) {
        return std::nullopt;
    }
    DerReader certificate_fields(*certificate);
    std::optional<DerElement> tbs = certificate_fields.next(der_sequence);
    if (!tbs) {
        return std::nullopt;
    }
    DerReader tbs_fields(*tbs);
    // Read without a fixed tag because the version is optional: where it is missing, this first
    // field is already the serial number.
    std::optional<DerElement> field = tbs_fields.next_any();
    if (field && field->tag == der_explicit_0) {  // the version, present from v2 on
        field = tbs_fields.next_any();
    }
    // serialNumber, then signature and issuer before validity.
    if (!field || field->tag != der_integer || !tbs_fields.next(der_sequence) || !tbs_fields.next(der_sequence)) {
        return std::nullopt;
    }
    std::optional<DerElement> validity = tbs_fields.next(der_sequence);
    if (!validity) {
        return std::nullopt;
    }
    DerReader validity_fields(*validity);
    // Either time may be in either form, so next_any takes both and time_of judges the tag of the
    // second. notBefore is read only to get past it.
    std::optional<DerElement> not_before = validity_fields.next_any();
    std::optional<DerElement> not_after = validity_fields.next_any();
    if (!not_before || !not_after) {
        return std::nullopt;
    }
    return time_of(*not_after);
}

// "YYYY-MM-DD HH:MM:SS" of seconds since the epoch (H. Hinnant's civil_from_days).
std::string utc_text(long long seconds) {
    // Rounds down, so that times before 1970 keep a positive time of day: -1 is day -1 with 86399
    // seconds, 1969-12-31 23:59:59.
    const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long in_day = seconds - days * 86400;
    const long long shifted = days + 719468;
    const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(shifted - era * 146097);
    // Takes out the leap days before dividing by 365. Example: day 19783 has day_of_era 8766,
    // which gives (8766 - 6) / 365 = 24, then day_of_year 0 and so 1 March 2024.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned month_index = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February close the March-based year, so their civil year is one higher.
    const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld", year, month, day, in_day / 3600,
                  in_day / 60 % 60, in_day % 60);
    return text;
}

// `mapping[key]` where `mapping` is a dict holding it; the toolkit reads its
// settings only from dicts.
std::optional<py::object> dict_part(py::handle mapping, const char *key) {
    // None lands here as well, so a missing "settings" entry and a part of another type both read
    // as absent.
    if (!PyDict_Check(mapping.ptr())) {
        return std::nullopt;
    }
    return dict_entry(mapping, py::str(key));
}

// The certificates found so far: (where, text, notAfter or None).
class FoundCertificates {
  public:
    void add(const std::string &where, const std::optional<py::object> &text) {
        // Missing, non-string and blank texts leave no entry at all, while a text that cannot be
        // read as a certificate is listed with None.
        if (!text || !PyUnicode_Check(text->ptr()) || !is_true(call_method(*text, "strip"_name))) {
            return;
        }
        Py_ssize_t size = 0;
        // The UTF-8 bytes belong to the str object, which `text` keeps alive while they are
        // parsed.
        const char *utf8 = PyUnicode_AsUTF8AndSize(text->ptr(), &size);
        std::optional<long long> not_after;
        if (utf8 != nullptr) {
            not_after = certificate_not_after(std::string_view(utf8, size));
        } else {
            PyErr_Clear();  // a lone surrogate: no certificate text, the toolkit's to refuse
        }
        found_.append(py::make_tuple(where, *text, not_after ? py::object(py::int_(*not_after)) : py::none()));
    }

    // Each text of the list `texts`, as "<where>[<index>]".
    void add_listed(const std::string &where, const std::optional<py::object> &texts) {
        if (!texts || !PyList_Check(texts->ptr())) {
            return;
        }
        py::list held = py::reinterpret_borrow<py::list>(*texts);  // strip() runs Python code: the list may change
        // The size is read anew on each turn and each item gets its own reference before add runs,
        // so a list that shrinks meanwhile is not read past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            add(where + "[" + std::to_string(i) + "]",
                py::reinterpret_borrow<py::object>(PyList_GET_ITEM(held.ptr(), i)));
        }
    }

    py::list list() const { return found_; }

  private:
    py::list found_;
};

py::list certificates_of(const ModuleGlobals &, py::object idp_config) {
    FoundCertificates found;
    py::object settings = entry_or(idp_config, "settings"_name, py::none());
    if (std::optional<py::object> idp = dict_part(settings, "idp")) {
        found.add("idp x509cert", dict_part(*idp, "x509cert"));
        if (std::optional<py::object> multi = dict_part(*idp, "x509certMulti")) {
            found.add_listed("idp x509certMulti signing", dict_part(*multi, "signing"));
            found.add_listed("idp x509certMulti encryption", dict_part(*multi, "encryption"));
        }
    }
    if (std::optional<py::object> sp = dict_part(settings, "sp")) {
        found.add("sp x509cert", dict_part(*sp, "x509cert"));
        found.add("sp x509certNew", dict_part(*sp, "x509certNew"));
    }
    return found.list();
}

}  // namespace

// Nothing at any stage, be it a stray character, broken DER or an unusable time, comes out as the
// same nullopt.
std::optional<long long> certificate_not_after(std::string_view certificate) {
    std::optional<Bytes> der = base64_decoded(pem_body(certificate));
    return der ? not_after_of(*der) : std::nullopt;
}

void report_certificate_expiry(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config) {
    try {
        py::list certificates = certificates_of(globals, py::reinterpret_borrow<py::object>(idp_config));
        if (certificates.empty()) {
            return;
        }
        // Read once, so that all the record's certificates are judged against the same moment.
        const double now = py::cast<double>(call_method(globals["OneLogin_Saml2_Utils"_name], "now"_name));
        for (py::handle certificate : certificates) {
            py::object not_after = get_item(certificate, py::int_(2));
            if (not_after.is_none()) {
                continue;
            }
            const long long end = py::cast<long long>(not_after);
            const double left = static_cast<double>(end) - now;
            py::object where = get_item(certificate, py::int_(0));
            // A certificate whose notAfter is exactly now counts as expired.
            if (left <= 0) {
                log_record(globals, "error"_name, "Saml IDP %s: certificate %s expired at %s UTC",
                           {idp_id, where, py::str(utc_text(end))});
            } else if (left <= certificate_warning_days * 86400.0) {
                // Rounded up, so a certificate still valid is not reported with 0 days: one second
                // left is "1 day", 86401 seconds are "2 days".
                const auto days = static_cast<long long>(std::ceil(left / 86400));
                const std::string when = std::to_string(days) + (days == 1 ? " day" : " days");
                log_record(globals, "warning"_name, "Saml IDP %s: certificate %s expires in %s, at %s UTC",
                           {idp_id, where, py::str(when), py::str(utc_text(end))});
            }
        }
    } catch (py::error_already_set &failure) {
        // A reading that fails leaves the IdP as the toolkit takes it, and the others to be checked.
        if (!is_kind(failure, PyExc_Exception)) {
            // What is not an Exception, such as KeyboardInterrupt or SystemExit, must still stop
            // the program.
            throw;
        }
        // The loop is not resumed: the record's remaining certificates go unchecked, while records
        // already logged stand.
        log_record(globals, "error"_name, "Saml IDP %s: certificate expiry not checked: %s",
                   {idp_id, error_summary(failure)});
    }
}

void define_certificate_expiry(py::module_ &module, const ModuleGlobals &globals) {
    define_function<&certificates_of>(
        module, globals, "certificates_of",
        "Returns [(where, text, notAfter)] for each certificate text of the IdP record's toolkit settings (idp "
        "x509cert, idp x509certMulti signing[i] and encryption[i], sp x509cert, sp x509certNew): notAfter in "
        "seconds since the epoch, None where the text is not a certificate this reads.",
        {"idp_config"});
}

}  // namespace quarvel
