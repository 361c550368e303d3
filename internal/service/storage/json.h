// The exact JSON text of a list of key records.
//
// A writer of our own, because the output is fixed to the byte: no white
// space, fields in declaration order, and an escaping that a general JSON
// library does not give (HTML-safe escapes, U+2028/U+2029 escaped, one
// U+FFFD per byte that does not begin well-formed UTF-8).
#ifndef STORAGE_JSON_H_
#define STORAGE_JSON_H_

#include <string>
#include <string_view>

#include "internal/service/storage/records.h"

namespace storage {

// to_json gives the JSON text of `keys`, without a line end: `null` for an
// absent list. It cannot fail.
std::string to_json(const PGPkeyList& keys);

// append_json_key appends the JSON object of one key record, exactly as it
// stands in the text of a list that holds it.
void append_json_key(std::string& out, const PGPkey& key);

// append_json_string appends `text` to `out` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace storage

#endif  // STORAGE_JSON_H_
