// An identity provider's SAML metadata read into the `idp` block and the
// `security` keys of an IdP record's toolkit settings: the one reading both
// scripts/idp-settings and an IdP record's `metadata` source use
// (docs/idp-metadata.md).
#pragma once

#include "quarvel/interop.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel {

// The canonicalization work the markup scan lets metadata ask for, per byte
// (genuine metadata asks for two or three, an aggregate is large), and never
// less than a message may.
constexpr std::uint64_t metadata_c14n_work_per_byte = 20;

// What metadata says of one IdP: the `settings` {"idp": ..., "security":
// ...} ("security" only where the metadata implies any keys), its earliest
// validUntil (an aware datetime, or None) and its shortest cacheDuration.
struct MetadataReading {
    py::object settings;
    py::object valid_until;
    std::optional<double> cache_duration_seconds;
};

// The reading of the one IdP of the metadata bytes `data`, or of the entity
// `entity_id` where it is not None. `signers`, unless None, holds (name, PEM
// certificate) pairs: the metadata must be signed with one of them. Every
// validUntil must be after `now`, an aware datetime. Raises
// MetadataRefused(reason) for metadata it cannot vouch for.
MetadataReading read_idp_metadata(const ModuleGlobals &globals, py::handle data, py::handle signers,
                                  py::handle entity_id, py::handle sso_binding, py::handle slo_binding, py::handle now);

// Seconds of an xs:duration ("P1DT6H", "PT30M"; a year counted as 365 days,
// a month as 30), or none for text that is not one or is negative.
std::optional<double> duration_seconds(const std::string &text);

// Raises MetadataRefused with the text of `parts`, as raise_exception does.
[[noreturn]] void refuse_metadata(const ModuleGlobals &globals, std::initializer_list<py::handle> parts,
                                  const py::error_already_set *handled = nullptr);

// Publishes MetadataRefused and idp_settings_from_metadata.
void define_idp_metadata(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
