// An IdP record's `metadata` source: where its toolkit settings' `idp` block
// and `security` keys come from, instead of being written in the record
// (docs/idp-metadata.md, "The record's metadata key"): its entry read, its
// document fetched within its limits and read, its backup copy kept.
#pragma once

#include "quarvel/auth/idp_metadata.h"
#include "quarvel/interop.h"

namespace quarvel {

struct MetadataSource {
    py::object url;          // or None
    py::object file;         // or None
    py::object signers;      // (name, PEM) pairs, or None
    py::object entity_id;    // or None
    py::object backup_file;  // or None
    py::object timeout;      // seconds
    py::object max_bytes;
    double min_refresh_seconds = 0;
    double max_refresh_seconds = 0;

    // The url, or else the file.
    py::object location() const;
};

// The record's `metadata` entry, read. Raises ValueError for a malformed one.
MetadataSource metadata_source_of(const ModuleGlobals &globals, py::handle entry);

struct FetchedMetadata {
    py::object data;  // the document's bytes
    MetadataReading reading;
};

// The source's document, fetched or read within its limits, and its reading
// at metadata_clock(). Raises MetadataRefused saying why it cannot be used.
FetchedMetadata fetched_metadata(const ModuleGlobals &globals, const MetadataSource &source);

// The reading of the source's backup file, within the same limits and by
// the same checks. Raises MetadataRefused.
MetadataReading backed_up_metadata(const ModuleGlobals &globals, const MetadataSource &source);

// The document `data` written to `backup_file` (unless None) whole or not at
// all; a WARNING record when it cannot be.
void keep_backup(const ModuleGlobals &globals, py::handle idp_id, py::handle backup_file, py::handle data);

// A new settings dict: the settings as the operator `written` them, with a
// copy of the reading's `idp` block in place of theirs (the toolkit formats
// its certificates in place) and its `security` keys merged into a copy of
// theirs.
py::dict settings_with(const ModuleGlobals &globals, py::handle written, const MetadataReading &reading);

}  // namespace quarvel
