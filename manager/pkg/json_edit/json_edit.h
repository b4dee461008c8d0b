// In-place edits of JSON text: one value replaced by its member path, every other byte kept as it was.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace json_edit {

// The text `doc` with the value at `path` replaced by `value` (written compactly).
//
// `path` is a dotted member path; on an array a segment is an element index counting from 0
// ("a.list.2"). A missing object member is created, with any missing objects on the way, after the
// object's last member in that member's layout; a null on the way is replaced by those objects. Of
// duplicate names the last one is edited, as readers keep the last. An index past the end, a path
// through any other scalar and malformed text are errors. Iterative: nesting depth costs no stack.
errs::Result<std::string> Set(std::string_view doc, std::string_view path,
                              const nlohmann::ordered_json& value);

// The text `doc` with the first values.size() elements of the array at `path` replaced, in one pass: what
// as many Set calls of "path.0", "path.1", ... would give. A path that names no array, or an array of
// fewer elements, is an error.
errs::Result<std::string> SetElements(std::string_view doc, std::string_view path,
                                      const std::vector<nlohmann::ordered_json>& values);

}  // namespace json_edit
