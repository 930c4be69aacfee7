#pragma once
// Building blocks of the JSON Schemas the plug-ins publish in their
// catalogues (input schemas and their "x-lumbra-output-schema").

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace node_glue::schema {

// {"type":"string","minLength":min,"maxLength":max}
zorvik::Json text(std::int64_t min_length, std::int64_t max_length);
// {"type":"string","maxLength":max}
zorvik::Json text_at_most(std::int64_t max_length);
// {"type":"integer","minimum":min,"maximum":max}
zorvik::Json integer(std::int64_t minimum, std::int64_t maximum);
// {"type":"boolean"}
zorvik::Json boolean();
// {"type":"string","enum":[values…]}
zorvik::Json one_of(std::vector<std::string> values);
// `schema` with "default" set to `value`.
zorvik::Json with_default(zorvik::Json schema, zorvik::Json value);
// An object schema with `properties`, every one of them required, and no
// other member allowed.
zorvik::Json closed_object(std::initializer_list<std::pair<const char*, zorvik::Json>> properties);

}  // namespace node_glue::schema
