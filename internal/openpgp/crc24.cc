#include "internal/openpgp/crc24.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/openpgp/sodium.h"

namespace openpgp {
namespace {

// CRC-24 of RFC 9580, section 6.1. The register is kept in the upper 24
// bits of a 32-bit word, so that sixteen octets at a time go through sixteen
// tables (slicing by sixteen); the x^24 term of the generator falls off the
// top.
constexpr uint32_t kCrc24Generator = 0x1864CFB;
constexpr size_t kCrcSlices = 16;

using Crc24Tables = std::array<std::array<uint32_t, 256>, kCrcSlices>;

// Table k holds the remainder of an octet followed by k zero octets.
constexpr Crc24Tables make_crc24_tables() {
  Crc24Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000) ? (crc << 1) ^ (kCrc24Generator << 8) : crc << 1;
    }
    t[0][i] = crc;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < kCrcSlices; ++k) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr Crc24Tables kCrc24Tables = make_crc24_tables();

// table_update runs `data` through the tables; `crc` is the register, the
// checksum shifted up by eight. It is inlined because for a write of
// a few octets a call, and the registers it saves, cost as much as the work.
[[gnu::always_inline]] inline uint32_t table_update(uint32_t crc, ByteSpan data) {
  const auto& t = kCrc24Tables;
  size_t i = 0;
  for (; i + kCrcSlices <= data.size(); i += kCrcSlices) {
    // The register meets the first four octets; every octet then goes
    // through the table of the zeros that follow it in the slice.
    const uint32_t high = crc ^ (uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 |
                                 uint32_t{data[i + 2]} << 8 | data[i + 3]);
    crc = t[kCrcSlices - 1][high >> 24] ^ t[kCrcSlices - 2][(high >> 16) & 0xFF] ^
          t[kCrcSlices - 3][(high >> 8) & 0xFF] ^ t[kCrcSlices - 4][high & 0xFF];
    for (size_t k = 4; k < kCrcSlices; ++k) crc ^= t[kCrcSlices - 1 - k][data[i + k]];
  }
  for (; i < data.size(); ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
  return crc;
}

#if defined(__x86_64__)

// Where the processor multiplies without carries, a block of sixteen octets
// is folded into the next one in two multiplications instead of sixteen
// table look-ups. The register of the tables is a CRC-32 whose generator is
// ours times x^8; folding is done modulo that one too, so that the folded
// block goes through the tables like any other sixteen octets.
constexpr uint64_t kFoldModulus = uint64_t{kCrc24Generator} << 8;

// x_pow_mod returns x^k modulo the folding generator.
constexpr uint64_t x_pow_mod(unsigned k) {
  uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kFoldModulus;
  }
  return r;
}

// Moving a 128-bit block past the next one multiplies it by x^128: its low
// half by x^128, its high half by x^192. Taken modulo the generator, these
// factors have 32 bits, so that each product fits in 96 bits.
constexpr uint64_t kFoldLow = x_pow_mod(128);
constexpr uint64_t kFoldHigh = x_pow_mod(192);

// Below this many octets the tables alone are as fast or faster. The folded
// block still goes through them, so folding replaces table work only from
// the second block on; where this was measured it came out ahead from about
// 34 octets. The margin is for processors that multiply slower.
constexpr size_t kClmulMinLength = 40;
static_assert(kClmulMinLength >= 16, "clmul_update loads a whole first block");

// reversed turns the sixteen octets of `v` end for end. The octets are most
// significant bit first, so a block loaded and reversed has its first bit at
// the top of the 128-bit word, as the highest power of x.
__attribute__((target("ssse3"))) __m128i reversed(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("ssse3"))) __m128i load_block(const uint8_t* p) {
  return reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// clmul_update is crc24_update for at least sixteen octets. It takes and
// returns the checksum, not the register, so that crc24_update has nothing
// left to do after the call and needs no stack frame for the short inputs.
__attribute__((target("pclmul,ssse3"))) uint32_t clmul_update(uint32_t crc24, ByteSpan data) {
  const uint32_t crc = crc24 << 8;
  const __m128i fold =
      _mm_set_epi64x(static_cast<long long>(kFoldHigh), static_cast<long long>(kFoldLow));
  // The register is added to the first four octets, as the tables do.
  __m128i acc =
      _mm_xor_si128(load_block(data.data()), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  size_t i = 16;
  for (; i + 16 <= data.size(); i += 16) {
    const __m128i low = _mm_clmulepi64_si128(acc, fold, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, fold, 0x11);
    acc = _mm_xor_si128(_mm_xor_si128(low, high), load_block(data.data() + i));
  }
  // The folded block stands for every octet before i: from a clear register,
  // the tables reduce it to what they would have reached over those octets.
  std::array<uint8_t, 16> folded;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded.data()), reversed(acc));
  return table_update(table_update(0, folded), data.subspan(i)) >> 8;
}

#endif  // defined(__x86_64__)

}  // namespace

uint32_t crc24(ByteSpan data) { return crc24_update(kCrc24Init, data); }

uint32_t crc24_update(uint32_t crc24, ByteSpan data) {
#if defined(__x86_64__)
  if (data.size() >= kClmulMinLength && crypto::processor_has_clmul())
    return clmul_update(crc24, data);
#endif
  return table_update(crc24 << 8, data) >> 8;
}

uint32_t crc24_update_portable(uint32_t crc24, ByteSpan data) {
  return table_update(crc24 << 8, data) >> 8;
}

}  // namespace openpgp
