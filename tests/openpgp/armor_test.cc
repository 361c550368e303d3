/*
 * Checks PGP armor in both directions: ArmorEncoder's text against fixed strings, computed layouts
 * and its own output under other write sizes, and decode_armor against handwritten blocks. The
 * helper armor carries most encoder tests: it opens an encoder over a StringWriter, feeds the data
 * in chunks, closes it and takes the text, and close must come last because it writes the checksum
 * and tail. FailingWriter stands in for StringWriter where the number of writer calls or their
 * failure matters. The decoder tests separate two outcomes: an error when no block is found, and a
 * block that carries a body_fault beside the octets decoded before the fault. The round trip test
 * joins both halves.
 */
#include "internal/openpgp/armor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/openpgp/crc24.h"

namespace openpgp {
namespace {

// Copies by length, so zero octets inside a std::string survive; a bare string literal would end
// at its first zero.
Bytes octets(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The values run 3, 10, 17 and wrap at 256 (index 36 gives 255, index 37 gives 6). A shorter
// result is a prefix of a longer one, which the writer failure test relies on.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// armor encodes `data` in writes of `chunk` octets (0: one write).
std::string armor(const Bytes& data, size_t chunk = 0, bool checksum = true,
                  std::string_view type = "PGP PUBLIC KEY BLOCK",
                  const std::map<std::string, std::string>& headers = {}) {
  StringWriter out;
  auto enc = ArmorEncoder::open(out, type, headers, checksum);
  EXPECT_TRUE(enc.ok());
  // EXPECT_TRUE lets the function go on after a failure, so this return keeps the code below from
  // using an encoder that was not opened.
  if (!enc) return {};
  ByteSpan rest(data);
  // For empty data chunk stays 0, but the loop then does not run, so the encoder sees open and
  // close with no write at all.
  if (chunk == 0) chunk = rest.size();
  while (!rest.empty()) {
    size_t n = std::min(chunk, rest.size());
    EXPECT_TRUE(enc->write(rest.first(n)).ok());
    rest = rest.subspan(n);
  }
  // One or two octets may still wait for a full group here; close pads and writes them, so the
  // text is complete only after it.
  EXPECT_TRUE(enc->close().ok());
  return out.take();
}

// Gives one entry more than there are line feeds: a text without a final line feed ends in its
// last line, one with it ends in an empty entry.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return lines;
    pos = end + 1;
  }
}

// checksum_chars gives the four characters of the checksum line of `data`:
// the CRC-24 in base64, most significant bits first.
std::string checksum_chars(const Bytes& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t crc = crc24(data);
  std::string s;
  // Takes 24 bits as four values of six. For the worked example dVX8 stands for 29, 21, 23 and 60,
  // a CRC of 0x7555FC.
  for (int shift = 18; shift >= 0; shift -= 6) s.push_back(kAlphabet[(crc >> shift) & 0x3F]);
  return s;
}

// Five octets make one whole group, CD 03 61 as zQNh, and a rest of two, 62 63, as YmM with one
// padding character.
TEST(ArmorEncoder, WorkedExample) {
  std::string text = armor({0xCD, 0x03, 0x61, 0x62, 0x63});
  EXPECT_EQ(text,
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nzQNhYmM=\n=dVX8\n"
            "-----END PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(text.size(), 87u);
}

// Texts made with `gpg --enarmor` (its final line feed removed): line breaks,
// padding, the header line and the checksum agree with another encoder.
TEST(ArmorEncoder, MatchesOtherEncoder) {
  struct Case {
    Bytes data;
    std::string body_and_checksum;
  };
  Bytes first_hundred(100);
  for (size_t i = 0; i < first_hundred.size(); ++i) first_hundred[i] = static_cast<uint8_t>(i);
  // 100 octets give 34 groups or 136 characters, laid out as 64 + 64 + 8 with two padding
  // characters. 48 octets fill one line exactly, and no empty line may follow it before the
  // checksum.
  const Case cases[] = {
      {first_hundred,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
       "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
       "YGFiYw==\n=ojIo\n"},
      {Bytes(48, 0), std::string(64, 'A') + "\n=pHXU\n"},
  };
  const std::map<std::string, std::string> headers = {
      {"Comment", "Use \"gpg --dearmor\" for unpacking"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(armor(c.data, 0, true, "PGP ARMORED FILE", headers),
              "-----BEGIN PGP ARMORED FILE-----\n"
              "Comment: Use \"gpg --dearmor\" for unpacking\n\n" +
                  c.body_and_checksum + "-----END PGP ARMORED FILE-----");
  }
}

// Every length lays out as full 64-character lines, one last line of 4 to 64
// characters padded by the remainder, the checksum line right after it and
// the tail line without a line feed.
TEST(ArmorEncoder, LineLayoutForEveryRemainder) {
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 50u, 96u, 97u, 98u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes data = counting(n);
    std::string text = armor(data);
    std::vector<std::string> lines = split_lines(text);
    // Head, blank line, at least one body line, checksum and tail. The test must stop here if
    // there are fewer, since the indexes counted from the end would go wrong.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "-----BEGIN PGP PUBLIC KEY BLOCK-----");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines.back(), "-----END PGP PUBLIC KEY BLOCK-----");
    const std::string& sum = lines[lines.size() - 2];
    ASSERT_EQ(sum.size(), 5u);
    EXPECT_EQ(sum[0], '=');

    // The four lines left out are the head, the blank line, the checksum and the tail.
    size_t body_lines = lines.size() - 4;
    // For 49 octets this is 17 groups or 68 characters, so two body lines with 4 characters on the
    // last; for 48 it is 64, a single full line.
    size_t chars = (n + 2) / 3 * 4;
    EXPECT_EQ(body_lines, (chars + 63) / 64);
    // Stops before the last body line, which sits at size - 3 and may be shorter.
    for (size_t i = 2; i + 3 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    const std::string& last = lines[lines.size() - 3];
    EXPECT_EQ(last.size(), chars - 64 * (body_lines - 1));
    const char* pad = n % 3 == 1 ? "==" : n % 3 == 2 ? "=" : "";
    EXPECT_TRUE(last.ends_with(pad));
    // Cuts before the checksum line so that its leading '=' is not counted as padding. No body
    // line can start with '=', because lines of 64 hold whole groups and padding comes third or
    // fourth in a group.
    std::string body = text.substr(0, text.rfind("\n="));
    EXPECT_EQ(std::count(body.begin(), body.end(), '='), std::string_view(pad).size());

    EXPECT_EQ(sum.substr(1), checksum_chars(data));
  }
}

// The size given beforehand is the size written, for every remainder and
// line break, with and without the checksum line.
TEST(ArmorEncoder, TextSizeIsTheSizeWritten) {
  // 200 octets make 268 characters, so the range runs from an empty body to five lines and crosses
  // four line breaks.
  for (size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    for (bool checksum : {true, false}) {
      EXPECT_EQ(armor(counting(n), 0, checksum, "PGP X").size(),
                ArmorEncoder::text_size(n, "PGP X", checksum));
    }
  }
}

// An empty body still takes a line of its own, hence three line feeds before the checksum. With no
// octets fed the CRC-24 keeps its start value 0xB704CE, which spells twTO.
TEST(ArmorEncoder, EmptyStream) {
  EXPECT_EQ(armor({}),
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n\n=twTO\n-----END PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(armor({}, 0, false),
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n\n-----END PGP PUBLIC KEY BLOCK-----");
}

TEST(ArmorEncoder, ChecksumOff) {
  EXPECT_EQ(armor({0xCD, 0x03, 0x61, 0x62, 0x63}, 0, false),
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nzQNhYmM=\n-----END PGP PUBLIC KEY BLOCK-----");
  // 48 octets end exactly at a line's end, where a line feed for the full line and another for the
  // end of the body could both be written; only one may appear.
  Bytes data = counting(48);
  std::string with = armor(data);
  std::string without = armor(data, 0, false);
  EXPECT_EQ(without, with.substr(0, with.find("\n=")) + "\n-----END PGP PUBLIC KEY BLOCK-----");
}

TEST(ArmorEncoder, HeadersInOctetOrder) {
  // Upper case letters sort before lower case ones, so Version comes before comment, and the two
  // spellings of that name are separate headers. A value may itself hold a colon.
  std::map<std::string, std::string> headers = {
      {"Version", "1"}, {"Comment", "a: b"}, {"comment", "lower"}, {"Charset", "UTF-8"}};
  std::string text = armor(octets("abc"), 0, true, "PGP MESSAGE", headers);
  EXPECT_EQ(text.substr(0, text.find("YWJj\n=")),
            "-----BEGIN PGP MESSAGE-----\n"
            "Charset: UTF-8\nComment: a: b\nVersion: 1\ncomment: lower\n\n");
  EXPECT_TRUE(
      text.ends_with("YWJj\n=" + checksum_chars(octets("abc")) + "\n-----END PGP MESSAGE-----"));
}

// armor_cut encodes `data` in two writes, cut at `cut`.
std::string armor_cut(const Bytes& data, size_t cut) {
  StringWriter out;
  auto enc = ArmorEncoder::open(out, "PGP PUBLIC KEY BLOCK", {}, true);
  EXPECT_TRUE(enc.ok());
  ByteSpan all(data);
  // At cut 0 this write is empty, and at the full size the next one is; the helper armor never
  // makes an empty write, so only this function covers that.
  EXPECT_TRUE(enc->write(all.first(cut)).ok());
  EXPECT_TRUE(enc->write(all.subspan(cut)).ok());
  EXPECT_TRUE(enc->close().ok());
  return out.text();
}

// The text does not depend on how the stream is cut into writes.
TEST(ArmorEncoder, WriteBoundariesDoNotMatter) {
  // 130 octets leave one after 43 groups, 144 fill three lines exactly, and 145 start a fourth
  // line with a single octet.
  for (size_t n : {130u, 144u, 145u}) {
    SCOPED_TRACE(n);
    Bytes data = counting(n);
    const std::string whole = armor(data);
    EXPECT_EQ(armor(data, 1), whole);
    EXPECT_EQ(armor(data, 2), whole);
    EXPECT_EQ(armor(data, 64), whole);
    for (size_t cut = 0; cut <= n; ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(armor_cut(data, cut), whole);
    }
  }
}

// A long write goes out in several pieces (3 KiB of octets each); where they
// fall, after a cut that leaves one or two octets waiting or none, changes
// nothing. One octet a write is the reference: it never fills a piece.
TEST(ArmorEncoder, LongWritesAreCutWithoutTrace) {
  Bytes data = counting(3 * 3072 + 50);
  // The values of counting repeat every 256 octets, and 3072 is 12 times 256, so its pieces would
  // all be equal and a swapped or repeated piece would go unseen. Adding i / 251 makes them
  // differ: octet 0 is 0, octet 3072 is 12.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::string reference = armor(data, 1);
  EXPECT_EQ(armor(data), reference);
  for (size_t cut : {1u, 2u, 3u, 47u, 3070u, 3071u, 3072u, 3073u, 6143u, 6145u, 9215u, 9216u}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(armor_cut(data, cut), reference);
  }
}

// FailingWriter fails its call number `fail_at` (counting from 1) and every
// call after it; it keeps what it took before.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Status write(ByteSpan data) override {
    // The call is counted before the test, so calls() includes failed ones, while text() holds
    // only what was accepted.
    if (++calls_ >= fail_at_) return Error::io("disk full");
    text_.append(data.begin(), data.end());
    return Status::success();
  }
  int calls() const { return calls_; }
  const std::string& text() const { return text_; }

 private:
  int fail_at_;
  int calls_ = 0;
  std::string text_;
};

TEST(ArmorEncoder, ReportsWriterFailure) {
  {
    // open writes the head itself, so a failure of the first call comes out of open and there is
    // no encoder to use.
    FailingWriter out(1);
    auto enc = ArmorEncoder::open(out, "T", {{"Version", "1"}}, true);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().kind, ErrorKind::kIo);
    EXPECT_EQ(enc.error().text, "disk full");
  }
  {
    // The first write fails; the encoder sends nothing more, and keeps
    // reporting the failure.
    FailingWriter out(2);
    auto enc = ArmorEncoder::open(out, "T", {}, true);
    ASSERT_TRUE(enc.ok());
    Status s = enc->write(counting(10));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "disk full");
    EXPECT_FALSE(enc->write(counting(10)).ok());
    Status c = enc->close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "disk full");
    // The head and the one failed write; the second write and close must not reach the writer.
    EXPECT_EQ(out.calls(), 2);
    EXPECT_EQ(out.text(), "-----BEGIN T-----\n\n");
  }
  {
    FailingWriter out(3);
    auto enc = ArmorEncoder::open(out, "T", {}, true);
    ASSERT_TRUE(enc.ok());
    // Nine of the ten octets go out as three groups in the second call and one waits. The next
    // write makes that two, still no group, so the third call is the one close makes.
    ASSERT_TRUE(enc->write(counting(10)).ok());
    ASSERT_TRUE(enc->write(counting(1)).ok());  // held back: no call
    Status c = enc->close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "disk full");
    EXPECT_EQ(out.text(), "-----BEGIN T-----\n\n" + split_lines(armor(counting(9)))[2]);
  }
}

// The output is batched: one call for the head, one for each 3 KiB of
// octets written, one for the tail; a write too short for a group makes none.
TEST(ArmorEncoder, BatchesOutput) {
  // The limit is far above the calls made here, so the writer serves only as a counter.
  FailingWriter out(1000);
  auto enc = ArmorEncoder::open(out, "T", {{"A", "1"}, {"B", "2"}}, true);
  ASSERT_TRUE(enc.ok());
  ASSERT_TRUE(enc->write(counting(10000)).ok());
  // 10000 octets are three pieces of 3072 and a rest of 784, so four calls; the last octet fills
  // no group and waits.
  EXPECT_EQ(out.calls(), 1 + 4);
  ASSERT_TRUE(enc->write(counting(1)).ok());
  ASSERT_TRUE(enc->write(counting(2000)).ok());
  // The single octet joined the waiting one without a call; both then go out together with the
  // 2000 in one piece. 2002 octets leave one waiting, which close sends in the same call as the
  // tail.
  EXPECT_EQ(out.calls(), 1 + 4 + 1);
  ASSERT_TRUE(enc->close().ok());
  EXPECT_EQ(out.calls(), 1 + 4 + 1 + 1);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string type;
  // What the decoder must return even when a fault is expected: the octets of the whole groups
  // before it.
  std::string body;
  std::string fault;  // empty: none
};

// Split in two literals because a hex escape takes every hex digit after it, and a, b and c are
// hex digits.
const std::string kCd03abc =
    "\xCD\x03"
    "abc";

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ArmorDecoder, Blocks) {
  // All 97 characters are valid base64, so only the length can be the fault. In its case the Ym
  // waiting from the line before is dropped, and the line after is not read.
  const std::string long_line(97, 'A');
  // The type is what lies between the 11 characters of "-----BEGIN " and the last five of the
  // line, so "-----BEGIN -----" has none and is passed over. A header line without a colon gives
  // up its block and is used up by that: with B's head line right after A's, B is lost and C is
  // found.
  const DecodeCase cases[] = {
      {"worked example",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nzQNhYmM=\n=dVX8\n-----END PGP PUBLIC KEY "
       "BLOCK-----",
       "PGP PUBLIC KEY BLOCK", kCd03abc, ""},
      {"text before the head line is skipped",
       "hello\n-----BEGIN -----\n  -----BEGIN A-----  \n\nzQNhYmM=\n", "A", kCd03abc, ""},
      {"type drops the last five characters, whatever they are",
       "-----BEGIN PGP MESSAGExxxxx\n\nYWJj", "PGP MESSAGE", "abc", ""},
      {"header lines are skipped", "-----BEGIN A-----\nVersion: 1\n  Comment: x:y  \n\nYWJj\n", "A",
       "abc", ""},
      {"a header line without a colon sends the reader to a later block",
       "-----BEGIN A-----\nno colon here\nZm9v\n-----BEGIN B-----\n\nYWJj\n", "B", "abc", ""},
      {"the line without a colon is consumed, even a head line",
       "-----BEGIN A-----\n-----BEGIN B-----\n\nZm9v\n-----BEGIN C-----\n\nYWJj\n", "C", "abc", ""},
      {"CRLF and trailing blanks",
       "-----BEGIN A-----\r\nVersion: 1 \r\n \t\r\nzQNh \r\nYmM=\t\r\n=dVX8 \r\n-----END "
       "A-----\r\n",
       "A", kCd03abc, ""},
      {"groups run across lines", "-----BEGIN A-----\n\nzQ\nNhY\n\nmM=\n", "A", kCd03abc, ""},
      {"a wrong checksum is accepted, and ends the body",
       "-----BEGIN A-----\n\nzQNhYmM=\n=AAAA\n*** not base64 ***\n", "A", kCd03abc, ""},
      {"an END line ends the body", "-----BEGIN A-----\n\nYWJj\n-----END A-----\n!!!\n", "A", "abc",
       ""},
      {"only the first block is read",
       "-----BEGIN A-----\n\nYWJj\n=AAAA\n-----END A-----\n-----BEGIN B-----\n\nZm9v\n", "A", "abc",
       ""},
      {"empty body", "-----BEGIN A-----\n\n-----END A-----", "A", "", ""},
      {"96 characters are a line", "-----BEGIN A-----\n\n" + std::string(96, 'A') + "\n", "A",
       std::string(72, '\0'), ""},
      {"97 characters are not: the octets before are kept",
       "-----BEGIN A-----\n\nzQNhYm\n" + long_line + "\nYWJj\n", "A",
       "\xCD\x03"
       "a",
       "openpgp: invalid data: armor invalid"},
      {"character outside base64", "-----BEGIN A-----\n\nzQNh*mM=\n", "A",
       "\xCD\x03"
       "a",
       "openpgp: invalid data: armor invalid: body holds a character outside base64"},
      {"a fault after whole groups keeps their octets",
       "-----BEGIN A-----\n\n" + repeated("YWJj", 20) + "YW*j\n", "A", repeated("abc", 20),
       "openpgp: invalid data: armor invalid: body holds a character outside base64"},
      {"padding after whole groups ends the data",
       "-----BEGIN A-----\n\n" + repeated("YWJj", 20) + "zQ==\n", "A", repeated("abc", 20) + "\xCD",
       ""},
      {"leading blank in a body line", "-----BEGIN A-----\n\nYWJj\n YWJj\n", "A", "abc",
       "openpgp: invalid data: armor invalid: body holds a character outside base64"},
      {"padding at the start of a group", "-----BEGIN A-----\n\nYWJjz===\n", "A", "abc",
       "openpgp: invalid data: armor invalid: misplaced base64 padding"},
      {"data inside padding", "-----BEGIN A-----\n\nYWJjzQ=h\n", "A", "abc",
       "openpgp: invalid data: armor invalid: misplaced base64 padding"},
      {"data after padding", "-----BEGIN A-----\n\nzQ==\nzQ==\n", "A", "\xCD",
       "openpgp: invalid data: armor invalid: base64 data after padding"},
      {"body ends inside a group", "-----BEGIN A-----\n\nzQNhY\n-----END A-----", "A",
       "\xCD\x03"
       "a",
       "openpgp: invalid data: armor invalid: base64 body ends inside a group"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = decode_armor(as_bytes(c.text));
    // A damaged body does not fail the call; the fault is carried in the block, beside its type
    // and octets.
    ASSERT_TRUE(block.ok()) << block.error().text;
    EXPECT_EQ(block->type, c.type);
    EXPECT_EQ(block->body, octets(c.body));
    if (c.fault.empty()) {
      // The message is evaluated only when the expectation fails, that is when there is a fault to
      // read.
      EXPECT_FALSE(block->body_fault.has_value()) << block->body_fault->text;
    } else {
      ASSERT_TRUE(block->body_fault.has_value());
      EXPECT_EQ(block->body_fault->kind, ErrorKind::kCorruptArmor);
      EXPECT_EQ(block->body_fault->text, c.fault);
    }
  }
}

// A block counts as found only once a blank line has closed its headers. A text that ends sooner
// is an error, while an empty body after that blank line, among the cases above, is not.
TEST(ArmorDecoder, NoBlock) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"no head line", "hello\n-----END A-----\n"},
      {"head line too short", "-----BEGIN -----\n\nYWJj\n"},
      {"text ends after the head line", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
      {"text ends after the head line's line feed", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"},
      {"text ends in the headers", "-----BEGIN A-----\r\nVersion: 1\r\n"},
      {"a line without a colon, and no later block", "-----BEGIN A-----\nYWJj\n\nYWJj\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = decode_armor(as_bytes(c.text));
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(block.error().text, "openpgp: invalid argument: no armored data found");
  }
}

TEST(ArmorDecoder, LongLines) {
  // Lines of any length are read whole, outside and inside the block.
  std::string text = std::string(1 << 20, 'x') +
                     "\n-----BEGIN A-----\nComment: " + std::string(1 << 20, 'y') + "\n\n" +
                     std::string(1 << 20, 'A') + "\n";
  auto block = decode_armor(as_bytes(text));
  ASSERT_TRUE(block.ok());
  // The header of a million characters passes because it has a colon; the body line is over 96
  // characters and comes first, so no octets precede the fault.
  EXPECT_TRUE(block->body.empty());
  ASSERT_TRUE(block->body_fault.has_value());
  EXPECT_EQ(block->body_fault->text, "openpgp: invalid data: armor invalid");
}

TEST(ArmorRoundTrip, EncoderToDecoder) {
  const std::map<std::string, std::string> headers = {{"Comment", "round trip"}};
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u, 5000u}) {
    for (bool checksum : {true, false}) {
      SCOPED_TRACE(testing::Message() << n << (checksum ? " with checksum" : " without checksum"));
      Bytes data = counting(n);
      // Writes of 7 octets are no multiple of 3, so groups run across them and octets are carried
      // from write to write.
      std::string text = armor(data, 7, checksum, "PGP PRIVATE KEY BLOCK", headers);
      // The encoder ends without a line feed, so one is added here to finish the tail line; the
      // text after it must be ignored, with or without a checksum line before the tail.
      auto block = decode_armor(as_bytes(text + "\ntrailing text\n"));
      ASSERT_TRUE(block.ok());
      EXPECT_EQ(block->type, "PGP PRIVATE KEY BLOCK");
      EXPECT_EQ(block->body, data);
      EXPECT_FALSE(block->body_fault.has_value());
    }
  }
}

}  // namespace
}  // namespace openpgp
