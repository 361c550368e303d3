// The byte cursor: every read takes all it asks for or nothing, a failed read
// leaves both its output and the cursor as they were, and a child reads only
// its own bytes.
#include "internal/openpgp/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace openpgp {
namespace {

std::string hex(ByteSpan bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    s += digits;
  }
  return s;
}

std::string hex_of(uint32_t value) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%x", value);
  return digits;
}

// A read of the cursor that writes what it yielded into *got as text. Its
// output starts as a sentinel, `untouched`, so that a failed read shows
// whether it wrote anything.
struct Read {
  const char* name;
  size_t consumes;
  std::string value;      // what it yields from 01 02 03 04 05
  std::string untouched;  // its output before the read
  std::function<bool(ByteReader&, std::string* got)> run;
};

const uint8_t kSentinel[] = {0xEE, 0xEE};

const Read kReads[] = {
    {"u8", 1, "1", "ee",
     [](ByteReader& in, std::string* got) {
       uint8_t v = 0xEE;
       const bool ok = in.u8(&v);
       *got = hex_of(v);
       return ok;
     }},
    {"u16", 2, "102", "eeee",
     [](ByteReader& in, std::string* got) {
       uint16_t v = 0xEEEE;
       const bool ok = in.u16(&v);
       *got = hex_of(v);
       return ok;
     }},
    {"u32", 4, "1020304", "eeeeeeee",
     [](ByteReader& in, std::string* got) {
       uint32_t v = 0xEEEEEEEE;
       const bool ok = in.u32(&v);
       *got = hex_of(v);
       return ok;
     }},
    {"take 3", 3, "010203", "eeee",
     [](ByteReader& in, std::string* got) {
       ByteSpan s(kSentinel);
       const bool ok = in.take(3, &s);
       *got = hex(s);
       return ok;
     }},
    {"skip 3", 3, "", "",
     [](ByteReader& in, std::string* got) {
       *got = "";
       return in.skip(3);
     }},
    {"child 3", 3, "010203", "eeee",
     [](ByteReader& in, std::string* got) {
       ByteReader child{ByteSpan(kSentinel)};
       const bool ok = in.child(3, &child);
       *got = hex(child.rest());
       return ok;
     }},
};

// Each read over the bytes it needs and one more, and over every shorter
// input.
TEST(ByteReader, ReadsTakeAllOrNothing) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  for (const Read& read : kReads) {
    SCOPED_TRACE(read.name);
    ByteReader whole(ByteSpan(data).first(read.consumes + 1));
    std::string got;
    ASSERT_TRUE(read.run(whole, &got));
    EXPECT_EQ(got, read.value);
    EXPECT_EQ(whole.remaining(), 1u);
    EXPECT_EQ(whole.rest().data(), data + read.consumes);

    for (size_t available = 0; available < read.consumes; ++available) {
      SCOPED_TRACE(testing::Message() << available << " bytes");
      ByteReader in(ByteSpan(data).first(available));
      EXPECT_FALSE(read.run(in, &got));
      EXPECT_EQ(got, read.untouched) << "the output is as it was";
      EXPECT_EQ(in.remaining(), available) << "the cursor is where it was";
      EXPECT_EQ(in.rest().data(), data);
    }
  }
}

TEST(ByteReader, HugeCountsFailWithoutMoving) {
  const uint8_t data[] = {0x01, 0x02};
  ByteReader in(data);
  ByteSpan s(kSentinel);
  ByteReader child{ByteSpan(kSentinel)};
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  EXPECT_FALSE(in.take(kHuge, &s));
  EXPECT_FALSE(in.skip(kHuge));
  EXPECT_FALSE(in.child(kHuge, &child));
  EXPECT_EQ(s.data(), kSentinel);
  EXPECT_EQ(child.rest().data(), kSentinel);
  EXPECT_EQ(in.rest().data(), data);
  EXPECT_EQ(in.remaining(), 2u);
  ASSERT_TRUE(in.take(0, &s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(in.remaining(), 2u);
}

TEST(ByteReader, PeekReadsWithoutConsuming) {
  const uint8_t data[] = {0x7F};
  ByteReader in(data);
  uint8_t v = 0xEE;
  ASSERT_TRUE(in.peek_u8(&v));
  EXPECT_EQ(v, 0x7F);
  EXPECT_EQ(in.remaining(), 1u);
  ASSERT_TRUE(in.skip(1));
  v = 0xEE;
  EXPECT_FALSE(in.peek_u8(&v));
  EXPECT_EQ(v, 0xEE);
}

// A child ends where its field ends, whatever its parent holds after it; the
// parent goes on after the field, and a copy of either is a save point.
TEST(ByteReader, ChildrenReadOnlyTheirField) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ByteReader parent(data);
  ByteReader field;
  ASSERT_TRUE(parent.child(5, &field));
  EXPECT_EQ(parent.remaining(), 2u);
  EXPECT_EQ(field.remaining(), 5u);

  ByteReader inner;
  ASSERT_TRUE(field.child(2, &inner));
  uint32_t v = 0xEEEEEEEE;
  EXPECT_FALSE(inner.u32(&v)) << "a child does not read past its field";
  EXPECT_EQ(v, 0xEEEEEEEEu);
  uint16_t w = 0;
  ASSERT_TRUE(inner.u16(&w));
  EXPECT_EQ(w, 0x0102);
  EXPECT_TRUE(inner.empty());

  const ByteReader saved = field;
  ASSERT_TRUE(field.u16(&w));
  EXPECT_EQ(w, 0x0304);
  EXPECT_FALSE(field.u16(&w)) << "one byte of the field is left, though the parent has more";
  EXPECT_EQ(w, 0x0304);
  EXPECT_EQ(field.remaining(), 1u);
  EXPECT_EQ(saved.remaining(), 3u) << "the copy did not move";

  ASSERT_TRUE(parent.u16(&w));
  EXPECT_EQ(w, 0x0607);
  EXPECT_TRUE(parent.empty());
}

// The writer is the reader's mirror: numbers go out big-endian, and what is
// written reads back.
TEST(ByteWriter, WritesWhatTheReaderReads) {
  ByteWriter out;
  out.u8(0x01);
  out.u16(0x0203);
  out.u32(0x04050607);
  const uint8_t tail[] = {0x08, 0x09};
  out.bytes(tail);
  EXPECT_EQ(hex(out.data()), "010203040506070809");

  ByteReader in(out.data());
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  ByteSpan d;
  ASSERT_TRUE(in.u8(&a) && in.u16(&b) && in.u32(&c) && in.take(2, &d));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(hex(d), "0809");
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace openpgp
