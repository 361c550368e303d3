// Base64 of RFC 4648, section 4, as armor writes it.
#ifndef OPENPGP_BASE64_H_
#define OPENPGP_BASE64_H_

#include <cstddef>
#include <cstdint>

namespace openpgp {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// encode_base64_groups writes the 4 * `groups` characters of `groups` groups
// of three octets from `octets` at `out`, and returns the end of what it wrote.
char* encode_base64_groups(const uint8_t* octets, size_t groups, char* out);

// encode_base64_groups_portable is encode_base64_groups as every processor
// runs it, without the vector instructions that some have; the tests hold it
// to the same characters where encode_base64_groups takes the other way.
char* encode_base64_groups_portable(const uint8_t* octets, size_t groups, char* out);

}  // namespace openpgp

#endif  // OPENPGP_BASE64_H_
