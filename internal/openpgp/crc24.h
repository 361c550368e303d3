// The armor checksum, CRC-24 of RFC 9580, section 6.1, computed piecewise.
#ifndef OPENPGP_CRC24_H_
#define OPENPGP_CRC24_H_

#include <cstdint>

#include "internal/openpgp/bytes.h"

namespace openpgp {

inline constexpr uint32_t kCrc24Init = 0xB704CE;

// crc24 returns the armor checksum of `data`: crc24_update from kCrc24Init.
uint32_t crc24(ByteSpan data);

// crc24_update returns the CRC-24 of the octets already summed into `crc24`
// followed by `data`; a checksum starts from kCrc24Init.
uint32_t crc24_update(uint32_t crc24, ByteSpan data);

// crc24_update_portable is crc24_update as every processor computes it,
// without the carry-less multiplication that some have; the tests hold it to
// the same results where crc24_update takes the other way.
uint32_t crc24_update_portable(uint32_t crc24, ByteSpan data);

}  // namespace openpgp

#endif  // OPENPGP_CRC24_H_
