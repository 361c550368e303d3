// Packet framing: both header formats and every length form, partial
// lengths, and headers and bodies cut short.
#include "internal/openpgp/packet_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace openpgp {
namespace {

// octets gives `head` followed by `tail`.
Bytes octets(std::initializer_list<uint8_t> head, const Bytes& tail = {}) {
  // With no `tail` the result is the header octets alone, which is how the rows for cut-short
  // headers and empty bodies are written.
  Bytes all(head);
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// Because 13 is odd, the pattern 1, 14, 27 and so on repeats only after 256 octets. A body view
// that starts one octet early or late therefore differs from the expected bytes instead of
// matching by chance.
Bytes filler(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

const Bytes kAbc = {'a', 'b', 'c'};
// The sizes sit on the edges of the new-format length forms. One octet reaches 191 (0xBF). Two
// octets start at 192 (0xC0 0x00) and end at 8383, since 0xDF 0xFF gives 31 * 256 + 255 + 192.
const Bytes k191 = filler(191), k192 = filler(192), k8383 = filler(8383);
// One past the new format's two-octet limit. The legacy two-octet length is a plain big-endian
// number with no offset, so 0x20 0xC0 still expresses it.
const Bytes k8384 = filler(8384);

// Each row is a whole input for `frame_packet`. Tag 13 shows up in both formats: 0xB4 is 1011
// 0100, with 1101 in bits 5-2, and 0xCD is 1100 1101, with 001101 in bits 5-0. Rows that expect a
// failure leave the remaining fields at their defaults, which are then not compared.
TEST(PacketFraming, EveryHeaderForm) {
  const struct Case {
    const char* name;
    Bytes input;
    FrameStatus status;
    uint8_t tag = 0;  // for kPacket: what the frame holds
    Bytes body = {};
    // Octets the packet takes up in the input: the tag, every length field and the body. In the
    // row with pieces of 1 and 2 octets, one tag, three length octets and four body octets make 8.
    size_t size = 0;
    // Set just for the legacy indeterminate length (low bits 11, as in 0xB7 and 0x8B), where the
    // end of the input ends the body.
    bool to_end = false;
    bool joined = false;  // the body is a joining of partial pieces
  } cases[] = {
      // Legacy format: the tag in bits 5-2, the length's width in bits 1-0.
      {"legacy, one-octet length", octets({0xB4, 0x03}, kAbc), FrameStatus::kPacket, 13, kAbc, 5},
      {"legacy, two-octet length", octets({0xB5, 0x00, 0x03}, kAbc), FrameStatus::kPacket, 13, kAbc,
       6},
      {"legacy, four-octet length", octets({0xB6, 0x00, 0x00, 0x00, 0x03}, kAbc),
       FrameStatus::kPacket, 13, kAbc, 8},
      {"legacy, indeterminate length: the rest of the input", octets({0xB7}, kAbc),
       FrameStatus::kPacket, 13, kAbc, 4, true},
      {"legacy, indeterminate length at the end", octets({0x8B}), FrameStatus::kPacket, 2, Bytes(),
       1, true},
      {"legacy, the highest tag", octets({0xBC, 0x00}), FrameStatus::kPacket, 15, Bytes(), 2},
      {"legacy, what follows the packet is not its own", octets({0xB4, 0x01, 'a'}, kAbc),
       FrameStatus::kPacket, 13, octets({'a'}), 3},
      {"legacy, a two-octet length of 8384", octets({0xB5, 0x20, 0xC0}, k8384),
       FrameStatus::kPacket, 13, k8384, 8387},
      // OpenPGP format: the tag in bits 5-0.
      {"new, one-octet length", octets({0xCD, 0x03}, kAbc), FrameStatus::kPacket, 13, kAbc, 5},
      {"new, the longest one-octet length", octets({0xCD, 0xBF}, k191), FrameStatus::kPacket, 13,
       k191, 193},
      {"new, the shortest two-octet length", octets({0xCD, 0xC0, 0x00}, k192), FrameStatus::kPacket,
       13, k192, 195},
      {"new, the longest two-octet length", octets({0xCD, 0xDF, 0xFF}, k8383), FrameStatus::kPacket,
       13, k8383, 8386},
      {"new, five-octet length", octets({0xCD, 0xFF, 0x00, 0x00, 0x00, 0x03}, kAbc),
       FrameStatus::kPacket, 13, kAbc, 9},
      {"new, an empty body", octets({0xC2, 0x00}), FrameStatus::kPacket, 2, Bytes(), 2},
      {"new, the highest tag", octets({0xFF, 0x00}), FrameStatus::kPacket, 63, Bytes(), 2},
      // Partial lengths: pieces of 2^n octets, each followed by another length.
      {"pieces of 1 and 2 octets, then a one-octet length",
       octets({0xCD, 0xE0, 'a', 0xE1, 'b', 'c', 0x01, 'd'}), FrameStatus::kPacket, 13,
       octets({'a', 'b', 'c', 'd'}), 8, false, true},
      {"a piece, then an empty last piece", octets({0xCD, 0xE0, 'a', 0x00}), FrameStatus::kPacket,
       13, octets({'a'}), 4, false, true},
      {"a piece, then a five-octet length",
       octets({0xCD, 0xE0, 'a', 0xFF, 0x00, 0x00, 0x00, 0x02, 'b', 'c'}), FrameStatus::kPacket, 13,
       kAbc, 10, false, true},
      {"a piece, then a two-octet length", octets({0xCD, 0xE0, 'a', 0xC0, 0x00}, k192),
       FrameStatus::kPacket, 13, octets({'a'}, k192), 197, false, true},
      // Bad header octets.
      {"a tag octet without its high bit", octets({0x4D, 0x03}, kAbc), FrameStatus::kBadHeader},
      {"a zero octet", octets({0x00}), FrameStatus::kBadHeader},
      // Headers cut short.
      {"legacy, no length octet", octets({0xB4}), FrameStatus::kShort},
      {"legacy, half a two-octet length", octets({0xB5, 0x00}), FrameStatus::kShort},
      {"legacy, three of four length octets", octets({0xB6, 0x00, 0x00, 0x00}),
       FrameStatus::kShort},
      {"new, no length octet", octets({0xCD}), FrameStatus::kShort},
      {"new, half a two-octet length", octets({0xCD, 0xC0}), FrameStatus::kShort},
      {"new, four of five length octets", octets({0xCD, 0xFF, 0x00, 0x00, 0x00}),
       FrameStatus::kShort},
      {"no length after a piece", octets({0xCD, 0xE0, 'a'}), FrameStatus::kShort},
      {"half a length after a piece", octets({0xCD, 0xE0, 'a', 0xC0}), FrameStatus::kShort},
      // Bodies cut short.
      {"legacy, a body one octet short", octets({0xB4, 0x03, 'a', 'b'}), FrameStatus::kShort},
      {"legacy, a four-octet length past the input", octets({0xB6, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
       FrameStatus::kShort},
      {"new, a body one octet short", octets({0xCD, 0x03, 'a', 'b'}), FrameStatus::kShort},
      {"new, a five-octet length past the input", octets({0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
       FrameStatus::kShort},
      {"a piece cut short", octets({0xCD, 0xE1, 'a'}), FrameStatus::kShort},
      {"the last piece cut short", octets({0xCD, 0xE0, 'a', 0x02, 'b'}), FrameStatus::kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFrame frame;
    // `frame.body` may view this buffer, so it has to live as long as the checks on the frame.
    // Declaring it inside the loop gives each case an empty one.
    Bytes joined;
    // A wrong status ends the whole test here, because the checks below would read a frame that
    // may not have been filled in.
    ASSERT_EQ(frame_packet(c.input, &frame, &joined), c.status);
    if (c.status != FrameStatus::kPacket) continue;
    EXPECT_EQ(frame.tag, c.tag);
    EXPECT_EQ(Bytes(frame.body.begin(), frame.body.end()), c.body);
    EXPECT_EQ(frame.size, c.size);
    EXPECT_EQ(frame.to_end, c.to_end);
    // Comparing contents can't tell a view from a copy, so the address is checked too. Partial
    // pieces have length octets between them in the input and must be joined elsewhere to be
    // contiguous.
    if (c.joined) {
      EXPECT_EQ(frame.body.data(), joined.data()) << "the body views the joined pieces";
    } else if (!c.body.empty()) {
      // Both ends of the view must lie within the input. An empty body is left out, as it has no
      // octets whose place matters.
      const uint8_t* input = c.input.data();
      EXPECT_TRUE(frame.body.data() >= input &&
                  frame.body.data() + frame.body.size() <= input + c.input.size())
          << "the body views the input";
    }
  }
}

// The header reader that a streaming reader drives: past the tag octet at a
// bad header, and past the first length field with what it says otherwise.
TEST(PacketFraming, HeaderReaderStopsWhereTheHeaderEnds) {
  const struct Case {
    const char* name;
    Bytes input;
    FrameStatus status;
    // Counts the tag octet and the first length field. The trailing 'x' in the rows shows that the
    // reader leaves the body alone.
    size_t consumed;
    BodyLength::Kind kind = BodyLength::Kind::kWhole;
    // The decoded length: 0xC1 0x05 gives 1 * 256 + 5 + 192 = 453, and 0xFE gives a piece of 2^30
    // octets. Those rows hold a single body octet and still expect kPacket, so a body that isn't
    // there yet is no error at this level, unlike in `frame_packet`.
    uint32_t length_octets = 0;
  } cases[] = {
      {"bad header octet", octets({0x4D, 0x03}), FrameStatus::kBadHeader, 1},
      {"legacy two-octet length", octets({0xB5, 0x01, 0x00, 'x'}), FrameStatus::kPacket, 3,
       BodyLength::Kind::kWhole, 256},
      {"legacy indeterminate length", octets({0xB7, 'x'}), FrameStatus::kPacket, 1,
       BodyLength::Kind::kToEnd, 0},
      {"new two-octet length", octets({0xCD, 0xC1, 0x05, 'x'}), FrameStatus::kPacket, 3,
       BodyLength::Kind::kWhole, 453},
      {"new five-octet length", octets({0xCD, 0xFF, 0x00, 0x01, 0x00, 0x00, 'x'}),
       FrameStatus::kPacket, 6, BodyLength::Kind::kWhole, 65536},
      {"partial length of 2^30", octets({0xCD, 0xFE, 'x'}), FrameStatus::kPacket, 2,
       BodyLength::Kind::kPartial, uint32_t{1} << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.input);
    uint8_t tag = 0;
    BodyLength length;
    ASSERT_EQ(read_packet_header(in, &tag, &length), c.status);
    // Checked before the status test below, so it also covers the bad header, where 0x4D is
    // consumed and 0x03 stays unread.
    EXPECT_EQ(c.input.size() - in.remaining(), c.consumed);
    if (c.status != FrameStatus::kPacket) continue;
    EXPECT_EQ(length.kind, c.kind);
    EXPECT_EQ(length.octets, c.length_octets);
  }
}

}  // namespace
}  // namespace openpgp
