// An identity provider's SAML metadata read into the `idp` block and the
// `security` keys of an IdP record's toolkit settings: the one reading both
// scripts/idp-settings and an IdP record's `metadata` source use
// (docs/idp-metadata.md).
#pragma once

#include "quarvel/interop.h"

#include <cstdint>

namespace quarvel {

// The canonicalization work the markup scan lets metadata ask for, per byte
// (genuine metadata asks for two or three, an aggregate is large), and never
// less than a message may.
constexpr std::uint64_t metadata_c14n_work_per_byte = 20;

// {"idp": ..., "security": ...} ("security" only where the metadata implies
// any keys) for the one IdP of the metadata bytes `data`, or the entity
// `entity_id` where it is not None. `signers`, unless None, holds (name, PEM
// certificate) pairs: the metadata must be signed with one of them. Every
// validUntil must be after `now`, an aware datetime. Raises
// MetadataRefused(reason) for metadata it cannot vouch for.
py::object idp_settings_from_metadata(const ModuleGlobals &globals, py::handle data, py::handle signers,
                                      py::handle entity_id, py::handle sso_binding, py::handle slo_binding,
                                      py::handle now);

// Raises MetadataRefused with the text of `parts`, as raise_exception does.
[[noreturn]] void refuse_metadata(const ModuleGlobals &globals, std::initializer_list<py::handle> parts,
                                  const py::error_already_set *handled = nullptr);

// Publishes MetadataRefused and idp_settings_from_metadata.
void define_idp_metadata(py::module_ &module, const ModuleGlobals &globals);

}  // namespace quarvel
