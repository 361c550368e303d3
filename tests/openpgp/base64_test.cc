#include "internal/openpgp/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace openpgp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// reference gives the characters of whole groups, a six-bit value at a time.
std::string reference(const std::vector<uint8_t>& octets) {
  std::string chars;
  for (size_t i = 0; i + 3 <= octets.size(); i += 3) {
    const uint32_t bits = uint32_t{octets[i]} << 16 | uint32_t{octets[i + 1]} << 8 | octets[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) chars.push_back(kAlphabet[(bits >> shift) & 0x3F]);
  }
  return chars;
}

using Encoder = char* (*)(const uint8_t*, size_t, char*);

// Both ways of encoding: the one this processor takes, and the one every
// processor can.
const struct {
  const char* name;
  Encoder encode;
} kEncoders[] = {{"encode_base64_groups", &encode_base64_groups},
                 {"encode_base64_groups_portable", &encode_base64_groups_portable}};

// encode runs `encoder` on `octets` copied to `in_offset` of a
// heap buffer that ends with them, so that a read past the groups leaves the
// allocation; at `in_offset` 0 so does a read before them. The characters go
// to `out_offset` of a buffer that holds a guard after them, and the guard
// and the octets before `out_offset` must come back untouched.
std::string encode(Encoder encoder, const std::vector<uint8_t>& octets, size_t in_offset,
                   size_t out_offset) {
  constexpr char kUntouched = '~';  // no base64 character
  constexpr size_t kGuard = 64;
  const size_t groups = octets.size() / 3;
  std::vector<uint8_t> in(in_offset + octets.size());
  std::copy(octets.begin(), octets.end(), in.begin() + static_cast<ptrdiff_t>(in_offset));
  std::vector<char> out(out_offset + 4 * groups + kGuard, kUntouched);

  char* const start = out.data() + out_offset;
  char* const end = encoder(in.data() + in_offset, groups, start);
  EXPECT_EQ(end, start + 4 * groups);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.data() + i >= start && out.data() + i < start + 4 * groups) continue;
    EXPECT_EQ(out[i], kUntouched) << "written outside the characters at " << i;
  }
  return std::string(start, 4 * groups);
}

// Every group count up to well past an armor line, so that every remainder
// after whole vector steps comes up, each at unaligned input and output.
TEST(Base64, MatchesReferenceForEveryGroupCount) {
  std::mt19937 random(20240611);
  for (size_t groups = 0; groups <= 48; ++groups) {
    std::vector<uint8_t> octets(3 * groups);
    for (auto& o : octets) o = static_cast<uint8_t>(random());
    const std::string want = reference(octets);
    for (const auto& way : kEncoders) {
      for (size_t in_offset : {0, 1, 3, 7}) {
        for (size_t out_offset : {0, 1, 5, 13}) {
          EXPECT_EQ(encode(way.encode, octets, in_offset, out_offset), want)
              << way.name << ": " << groups << " groups, input at " << in_offset << ", output at "
              << out_offset;
        }
      }
    }
  }
}

// A line of 16 groups spells the whole alphabet from a rotating start, so
// that each of the 64 values comes up at every position of a group and of a
// line.
TEST(Base64, EveryValueAtEveryPosition) {
  for (uint32_t first = 0; first < 64; ++first) {
    std::vector<uint8_t> octets;
    std::string want;
    for (uint32_t g = 0; g < 16; ++g) {
      uint32_t bits = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t value = (first + 4 * g + k) % 64;
        bits = bits << 6 | value;
        want.push_back(kAlphabet[value]);
      }
      octets.insert(octets.end(), {static_cast<uint8_t>(bits >> 16),
                                   static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
    }
    for (const auto& way : kEncoders) {
      EXPECT_EQ(encode(way.encode, octets, 0, 0), want) << way.name << ": from value " << first;
    }
  }
}

// padded_reference gives the whole base64 text of `octets`, the last group
// padded with '='.
std::string padded_reference(const std::vector<uint8_t>& octets) {
  const size_t whole = octets.size() / 3 * 3;
  std::string chars = reference(std::vector<uint8_t>(octets.begin(), octets.begin() + whole));
  const size_t rest = octets.size() - whole;
  if (rest > 0) {
    uint32_t bits = uint32_t{octets[whole]} << 16;
    if (rest == 2) bits |= uint32_t{octets[whole + 1]} << 8;
    chars.push_back(kAlphabet[bits >> 18]);
    chars.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    chars.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    chars.push_back('=');
  }
  return chars;
}

std::string as_text(const Bytes& octets) { return std::string(octets.begin(), octets.end()); }

// The decoder takes whole groups four characters at a time, 96 octets to an
// append, and the rest one at a time; pieces cut anywhere, in and between
// groups and in the padding, must decode as the whole text does. Short texts
// are cut in three every way, long ones in two.
TEST(Base64Decoder, PiecesCutAnywhereDecodeAsOne) {
  std::mt19937 random(20240612);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {95, 96, 97, 98, 192, 200}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> octets(n);
    for (auto& o : octets) o = static_cast<uint8_t>(random());
    const std::string text = padded_reference(octets);
    for (size_t first = 0; first <= text.size(); ++first) {
      const size_t last_second = n <= 40 ? text.size() : first;
      for (size_t second = first; second <= last_second; ++second) {
        Bytes out;
        Base64Decoder decoder(&out);
        EXPECT_EQ(decoder.feed(std::string_view(text).substr(0, first)), Base64Fault::kNone);
        EXPECT_EQ(decoder.feed(std::string_view(text).substr(first, second - first)),
                  Base64Fault::kNone);
        EXPECT_EQ(decoder.feed(std::string_view(text).substr(second)), Base64Fault::kNone);
        EXPECT_EQ(decoder.finish(), Base64Fault::kNone);
        ASSERT_EQ(out, Bytes(octets.begin(), octets.end()))
            << n << " octets, cut at " << first << " and " << second;
      }
    }
  }
}

// A fault keeps the octets of the whole groups before it, and is the same
// fault whether the text comes at once or a character at a time.
TEST(Base64Decoder, FaultsKeepTheGroupsBefore) {
  const struct Case {
    const char* name;
    std::string text;
    std::string kept;
    Base64Fault fault;  // met by feed, or else by finish
  } cases[] = {
      {"whole groups", "YWJjzQNA", "abc\xCD\x03@", Base64Fault::kNone},
      {"padded end", "YWJjzQ==", "abc\xCD", Base64Fault::kNone},
      {"character outside the alphabet", "YWJjzQ*h", "abc", Base64Fault::kNotBase64},
      {"white space is no base64", "YWJj zQ==", "abc", Base64Fault::kNotBase64},
      {"padding first in a group", "YWJj=QNh", "abc", Base64Fault::kMisplacedPadding},
      {"padding second in a group", "YWJjz===", "abc", Base64Fault::kMisplacedPadding},
      {"data after padding in a group", "YWJjzQ=h", "abc", Base64Fault::kMisplacedPadding},
      {"a group after a padded one", "zQ==YWJj", "\xCD", Base64Fault::kDataAfterPadding},
      {"padding after a padded group", "zQ===", "\xCD", Base64Fault::kDataAfterPadding},
      {"a foreign character after padding", "zQ==*", "\xCD", Base64Fault::kNotBase64},
      {"the text ends inside a group", "YWJjzQN", "abc", Base64Fault::kEndsInsideGroup},
      {"the text ends inside the padding", "YWJjzQ=", "abc", Base64Fault::kEndsInsideGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool one_at_a_time : {false, true}) {
      SCOPED_TRACE(one_at_a_time ? "a character at a time" : "at once");
      Bytes out;
      Base64Decoder decoder(&out);
      Base64Fault fault = Base64Fault::kNone;
      if (one_at_a_time) {
        for (size_t i = 0; i < c.text.size() && fault == Base64Fault::kNone; ++i) {
          fault = decoder.feed(std::string_view(c.text).substr(i, 1));
        }
      } else {
        fault = decoder.feed(c.text);
      }
      if (fault == Base64Fault::kNone) fault = decoder.finish();
      EXPECT_EQ(fault, c.fault);
      EXPECT_EQ(as_text(out), c.kept);
    }
  }
}

// After a padded group, a reset starts another stream onto the same buffer.
TEST(Base64Decoder, ResetStartsAnotherStream) {
  Bytes out;
  Base64Decoder decoder(&out);
  EXPECT_EQ(decoder.feed("zQ=="), Base64Fault::kNone);
  decoder.reset();
  EXPECT_EQ(decoder.feed("YW"), Base64Fault::kNone);
  decoder.reset();
  EXPECT_EQ(decoder.feed("QEBA"), Base64Fault::kNone);
  EXPECT_EQ(decoder.finish(), Base64Fault::kNone);
  EXPECT_EQ(as_text(out), "\xCD@@@");
}

}  // namespace
}  // namespace openpgp
