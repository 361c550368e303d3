#include "internal/openpgp/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/openpgp/sodium.h"

namespace openpgp {
namespace {

// kBase64Pairs[v] holds the two characters of the 12-bit value v, so that a
// group of three octets is written with two lookups rather than four.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 0x3F]};
  }
  return pairs;
}();

}  // namespace

char* encode_base64_groups_portable(const uint8_t* octets, size_t groups, char* out) {
  // Two groups from one eight-octet read, while it stays inside the groups.
  size_t g = 0;
  for (; g + 3 <= groups; g += 2, octets += 6, out += 8) {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | octets[i];  // one load and a swap
    const auto first = static_cast<uint32_t>(w >> 40);
    const auto second = static_cast<uint32_t>(w >> 16) & 0xFFFFFF;
    std::memcpy(out, kBase64Pairs[first >> 12].data(), 2);
    std::memcpy(out + 2, kBase64Pairs[first & 0xFFF].data(), 2);
    std::memcpy(out + 4, kBase64Pairs[second >> 12].data(), 2);
    std::memcpy(out + 6, kBase64Pairs[second & 0xFFF].data(), 2);
  }
  for (; g < groups; ++g, octets += 3, out += 4) {
    const uint32_t bits = uint32_t{octets[0]} << 16 | uint32_t{octets[1]} << 8 | octets[2];
    std::memcpy(out, kBase64Pairs[bits >> 12].data(), 2);
    std::memcpy(out + 2, kBase64Pairs[bits & 0xFFF].data(), 2);
  }
  return out;
}

namespace {

#if defined(__x86_64__)

// The vector encoder gives every group a 32-bit lane: eight groups, 24
// octets, make a step of 32 characters, and four groups the half step that
// lines shorter than eight groups take.
constexpr size_t kStepGroups = 8;
constexpr size_t kHalfStepGroups = 4;

// A step's octets come in as two 16-octet loads, one at the step's start and
// one 8 octets on, so that neither reads outside the step's 24 octets. Each
// 128-bit half then holds its four groups; the low half's at offset 0, the
// high half's at offset 4. kSpread puts octets s0 s1 s2 of a group into its
// lane as s1 s0 s2 s1: the lane's low 16 bits are then s0:s1 and its high 16
// bits s1:s2, which hold the first two and the last two 6-bit values.
constexpr std::array<uint8_t, 32> kSpread = [] {
  std::array<uint8_t, 32> control{};
  for (size_t half = 0; half < 2; ++half) {
    for (size_t g = 0; g < 4; ++g) {
      const auto s = static_cast<uint8_t>(half * 4 + g * 3);
      const size_t lane = half * 16 + g * 4;
      control[lane] = s + 1;
      control[lane + 1] = s;
      control[lane + 2] = s + 2;
      control[lane + 3] = s + 1;
    }
  }
  return control;
}();

// The character of value v is v plus an offset that is the same across each
// run of the alphabet: A-Z, a-z, 0-9 and the two signs. offset_class(v)
// is how the vector code picks that offset's slot, from a saturating
// subtraction of 51 and a comparison with 26.
constexpr uint8_t offset_class(uint8_t v) {
  if (v < 26) return 13;
  return v > 51 ? static_cast<uint8_t>(v - 51) : 0;
}

constexpr std::array<int8_t, 16> kOffsets = [] {
  std::array<int8_t, 16> offsets{};
  for (uint8_t v = 0; v < 64; ++v) {
    offsets[offset_class(v)] = static_cast<int8_t>(kBase64Alphabet[v] - v);
  }
  return offsets;
}();

constexpr bool offsets_fit_alphabet() {
  for (uint8_t v = 0; v < 64; ++v) {
    if (v + kOffsets[offset_class(v)] != kBase64Alphabet[v]) return false;
  }
  return true;
}
static_assert(offsets_fit_alphabet(), "values of one offset class need one offset");

// characters gives the 32 characters of the eight groups laid out in
// `octets` as kSpread expects them.
__attribute__((target("avx2"))) inline __m256i characters(__m256i octets) {
  const __m256i spread = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSpread.data()));
  const __m256i offsets = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOffsets.data())));
  // In a lane s1 s0 s2 s1 the group's values a and b lie at bits 10 and 4 of
  // the low 16 bits, c and d at bits 6 and 0 of the high. A 16-bit multiply
  // moves each to the low six bits of an octet of its own: the high half of
  // the product shifts a right by 10 and c by 6, the low half shifts b left
  // by 4 and d by 8.
  const __m256i a_c_mask = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i a_c_shift = _mm256_set1_epi32(0x04000040);  // 2^10 high, 2^6 low
  const __m256i b_d_mask = _mm256_set1_epi32(0x003F03F0);
  const __m256i b_d_shift = _mm256_set1_epi32(0x01000010);  // 2^8 high, 2^4 low

  const __m256i lanes = _mm256_shuffle_epi8(octets, spread);
  const __m256i values =
      _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(lanes, a_c_mask), a_c_shift),
                      _mm256_mullo_epi16(_mm256_and_si256(lanes, b_d_mask), b_d_shift));
  // offset_class, a value at a time.
  __m256i slot = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  slot = _mm256_or_si256(slot, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                _mm256_set1_epi8(13)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, slot));
}

// step encodes the eight groups at `octets`.
__attribute__((target("avx2"))) inline void step(const uint8_t* octets, char* out) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(octets));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(octets + 8));
  const __m256i chars = characters(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}

// half_step encodes the four groups at `octets`, which it reads as eight
// octets and four so as to stay inside them. They take the low half's place.
__attribute__((target("avx2"))) inline void half_step(const uint8_t* octets, char* out) {
  int32_t last;
  std::memcpy(&last, octets + 8, sizeof last);
  const __m128i low =
      _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(octets)), last, 2);
  const __m256i chars = characters(_mm256_zextsi128_si256(low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(chars));
}

// encode_groups_avx2 takes at least four groups. Where their number is not a
// multiple of the step, the last step (or half step) is moved back to end
// with the groups: it writes again the characters of the groups it shares
// with the one before. A call thus ends in one more step, never in a scalar
// tail of up to seven groups.
__attribute__((target("avx2"))) char* encode_groups_avx2(const uint8_t* octets, size_t groups,
                                                         char* out) {
  const uint8_t* const octets_end = octets + 3 * groups;
  char* const end = out + 4 * groups;
  if (groups < kStepGroups) {
    half_step(octets, out);
    if (groups > kHalfStepGroups) {
      half_step(octets_end - 3 * kHalfStepGroups, end - 4 * kHalfStepGroups);
    }
    return end;
  }
  for (; groups >= kStepGroups; groups -= kStepGroups) {
    step(octets, out);
    octets += 3 * kStepGroups;
    out += 4 * kStepGroups;
  }
  if (groups > 0) step(octets_end - 3 * kStepGroups, end - 4 * kStepGroups);
  return end;
}

#endif  // defined(__x86_64__)

}  // namespace

char* encode_base64_groups(const uint8_t* octets, size_t groups, char* out) {
#if defined(__x86_64__)
  if (groups >= kHalfStepGroups && crypto::processor_has_avx2())
    return encode_groups_avx2(octets, groups, out);
#endif
  return encode_base64_groups_portable(octets, groups, out);
}

void encode_base64_group(const uint8_t* octets, size_t n, char out[4]) {
  uint32_t bits = uint32_t{octets[0]} << 16;
  if (n > 1) bits |= uint32_t{octets[1]} << 8;
  if (n > 2) bits |= octets[2];
  out[0] = kBase64Alphabet[bits >> 18];
  out[1] = kBase64Alphabet[(bits >> 12) & 0x3F];
  out[2] = n > 1 ? kBase64Alphabet[(bits >> 6) & 0x3F] : '=';
  out[3] = n > 2 ? kBase64Alphabet[bits & 0x3F] : '=';
}

namespace {

constexpr int8_t kNotBase64 = -1;
constexpr int8_t kPad = -2;

// kBase64Values[c] is the value of character c, kPad for '=' and kNotBase64
// for every other character.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = kNotBase64;
  for (int i = 0; i < 64; ++i) {
    values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  values['='] = kPad;
  return values;
}();

}  // namespace

Base64Fault Base64Decoder::feed(std::string_view chars) {
  size_t i = 0;
  if (fill_ == 0 && !padded_) {
    // Whole groups of four base64 digits, the bulk of every body, go four
    // characters at a time, a buffer's worth per append. A group holding
    // padding or any other character is left to the character-by-character
    // rules below.
    std::array<uint8_t, 3 * 32> decoded;
    size_t n = 0;
    for (; i + 4 <= chars.size(); i += 4) {
      const int a = kBase64Values[static_cast<uint8_t>(chars[i])];
      const int b = kBase64Values[static_cast<uint8_t>(chars[i + 1])];
      const int c = kBase64Values[static_cast<uint8_t>(chars[i + 2])];
      const int d = kBase64Values[static_cast<uint8_t>(chars[i + 3])];
      if ((a | b | c | d) < 0) break;
      const auto bits = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
      decoded[n] = static_cast<uint8_t>(bits >> 16);
      decoded[n + 1] = static_cast<uint8_t>(bits >> 8);
      decoded[n + 2] = static_cast<uint8_t>(bits);
      n += 3;
      if (n == decoded.size()) {
        out_->insert(out_->end(), decoded.begin(), decoded.end());
        n = 0;
      }
    }
    out_->insert(out_->end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (char c : chars.substr(i)) {
    const int8_t v = kBase64Values[static_cast<uint8_t>(c)];
    if (v == kNotBase64) return Base64Fault::kNotBase64;
    if (padded_) return Base64Fault::kDataAfterPadding;
    if (v == kPad) {
      // Padding may fill the last one or two places of a group only.
      if (fill_ < 2) return Base64Fault::kMisplacedPadding;
      ++pad_count_;
      group_[fill_++] = 0;
    } else {
      if (pad_count_ > 0) return Base64Fault::kMisplacedPadding;
      group_[fill_++] = static_cast<uint8_t>(v);
    }
    if (fill_ == 4) flush_group();
  }
  return Base64Fault::kNone;
}

void Base64Decoder::flush_group() {
  const uint32_t bits =
      uint32_t{group_[0]} << 18 | uint32_t{group_[1]} << 12 | uint32_t{group_[2]} << 6 | group_[3];
  out_->push_back(static_cast<uint8_t>(bits >> 16));
  if (pad_count_ < 2) out_->push_back(static_cast<uint8_t>(bits >> 8));
  if (pad_count_ < 1) out_->push_back(static_cast<uint8_t>(bits));
  padded_ = pad_count_ > 0;
  fill_ = 0;
  pad_count_ = 0;
}

}  // namespace openpgp
