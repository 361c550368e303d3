// Packet streams cut by hand, for tests and fuzz targets that look at the
// framing itself: the header octet, the width of the length field and the
// body as they stand in the input. It judges nothing (no tag is parsed) and
// uses no test framework, so the fuzz targets link it too.
#ifndef TESTS_SUPPORT_PACKETS_H_
#define TESTS_SUPPORT_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"

namespace test_support {

// RawPacket is one packet as framed in its input.
struct RawPacket {
  uint8_t header = 0;  // the tag octet as framed
  uint8_t tag = 0;
  size_t length_octets = 0;  // 0 for a legacy packet that runs to the end
  openpgp::ByteSpan body;    // views the input

  // text is the body as characters.
  std::string_view text() const {
    return openpgp::as_chars(body);
  }
};

// split_packets cuts the leading packets of `data` that have plain lengths
// (no partial lengths), stopping at the first one it cannot frame so. When
// `rest` is given it is left holding what was not cut: empty when `data` was
// such packets to its end.
std::vector<RawPacket> split_packets(openpgp::ByteSpan data, openpgp::ByteSpan* rest = nullptr);

}  // namespace test_support

#endif  // TESTS_SUPPORT_PACKETS_H_
