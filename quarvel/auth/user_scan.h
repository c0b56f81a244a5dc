// The user-mapping scan: which user of the server's table a login's answer
// names.
#pragma once

#include "quarvel/interop.h"

namespace quarvel {

// The id of the one user of `users` (user id -> record; any mapping) whose
// record's attribute `attribute_name`, stripped and lower-cased by Python's
// str rules, equals `wanted`. ValueError when no user or more than one
// matches, or when a record lacks the attribute; TypeError when a record's
// attribute is not text.
py::object single_matching_user_id(py::handle users, py::object attribute_name, py::object wanted);

}  // namespace quarvel
