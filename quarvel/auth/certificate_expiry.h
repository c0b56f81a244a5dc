// When the certificates of an IdP record's toolkit settings stop being
// valid, read from the certificates themselves: the toolkit never looks, and
// signs, verifies and encrypts with an expired certificate as with any other.
#pragma once

#include "quarvel/interop.h"

#include <optional>
#include <string_view>

namespace quarvel {

// Certificates expiring within this many days are warned of at start-up.
constexpr long long certificate_warning_days = 30;

// The notAfter of `certificate`, the toolkit's x509cert text (the base64 of
// its DER, with or without the PEM lines), in seconds since the epoch;
// nothing where the text is not a certificate this reads.
std::optional<long long> certificate_not_after(std::string_view certificate);

// For each certificate of the record's settings (idp x509cert and
// x509certMulti, sp x509cert and x509certNew): a WARNING record when it
// expires within certificate_warning_days, an ERROR record when it has
// expired. Text that is no certificate is left to the toolkit; a reading
// that fails is one ERROR record, and start-up goes on.
void report_certificate_expiry(const ModuleGlobals &globals, py::handle idp_id, py::handle idp_config);

// Publishes certificates_of.
void define_certificate_expiry(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
