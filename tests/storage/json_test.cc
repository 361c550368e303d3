#include "internal/service/storage/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/storage/records.h"

namespace storage {
namespace {

// Shows bytes as C-style hex so a failed case is readable whatever it holds.
std::string printable(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      shown.push_back(static_cast<char>(b));
    } else {
      shown += "\\x";
      shown.push_back(kHex[b >> 4]);
      shown.push_back(kHex[b & 0x0F]);
    }
  }
  return shown;
}

TEST(JsonStringTest, EscapesEveryByteByTheTable) {
  struct Case {
    std::string text;
    std::string escaped;  // without the quotation marks
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"&<>", "\\u0026\\u003c\\u003e"},
      {"a<b>&c", "a\\u003cb\\u003e\\u0026c"},
      {" /'\x7f~", " /'\x7f~"},
      // Well-formed sequences of every length stay as they are.
      {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
      {"\xc2\x80\xc2\x9f", "\xc2\x80\xc2\x9f"},  // U+0080, U+009F
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},          // U+0800, smallest three-byte
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xee\x80\x80", "\xee\x80\x80"},          // U+E000, just above them
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // U+10000
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      // Line and paragraph separators are escaped, their neighbours are not.
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"a\xe2\x80\xa8z", "a\\u2028z"},
      // One replacement per byte that does not begin a well-formed sequence.
      {"\xff", "\\ufffd"},
      {"\xfe\xf5\xf8", "\\ufffd\\ufffd\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xbf\xbf", "\\ufffd\\ufffd"},
      {"\xc3", "\\ufffd"},
      {"\xe2\x80", "\\ufffd\\ufffd"},
      {"\xe2\x80\x41", "\\ufffd\\ufffdA"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x98\x41", "\\ufffd\\ufffd\\ufffdA"},
      {"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"\xe2\xe2\x80\xa8", "\\ufffd\\u2028"},
      {"\xe2\x80\"", "\\ufffd\\ufffd\\\""},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate U+D800
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},  // surrogate U+DFFF
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong '/'
      {"\xc1\xbf", "\\ufffd\\ufffd"},
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    std::string out = "before:";
    append_json_string(out, c.text);
    EXPECT_EQ(printable(out), printable("before:\"" + c.escaped + "\""));
  }
}

// Plain bytes are passed over eight at a time, so a byte that needs care must
// be found wherever it falls in a word and whatever its neighbours are: each
// such byte at every place of texts of 1 to 24 bytes, among plain bytes from
// both ends of the plain range.
TEST(JsonStringTest, FindsEveryByteThatNeedsCareAtEveryPlace) {
  struct Case {
    std::string byte;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {std::string("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {"\"", "\\\""},
      {"&", "\\u0026"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"\\", "\\\\"},
      {"\x80", "\\ufffd"},
      {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"},
      // Neighbours of the bytes above that stand for themselves.
      {"!", "!"},
      {"#", "#"},
      {"%", "%"},
      {"'", "'"},
      {";", ";"},
      {"=", "="},
      {"?", "?"},
      {"[", "["},
      {"]", "]"},
      {" ", " "},
      {"\x7f", "\x7f"},
  };
  for (const char filler : {' ', 'A', '~'}) {
    for (const Case& c : cases) {
      for (size_t length = 1; length <= 24; ++length) {
        for (size_t at = 0; at < length; ++at) {
          SCOPED_TRACE(printable(c.byte) + " at " + std::to_string(at) + " of " +
                       std::to_string(length) + ", filler " + filler);
          const std::string before(at, filler), after(length - at - 1, filler);
          std::string out;
          append_json_string(out, before + c.byte + after);
          ASSERT_EQ(printable(out), printable("\"" + before + c.escaped + after + "\""));
        }
      }
    }
  }
}

// A text that is a view into a longer buffer ends where the view ends, even
// when the bytes after it would complete a sequence.
TEST(JsonStringTest, SequencesCutByTheEndOfAViewAreReplaced) {
  const std::string buffer = "\xe2\x80\xa8\xf0\x9f\x98\x80\xc3\xa9";
  struct Case {
    size_t offset, length;
    std::string json;
  };
  const Case cases[] = {
      {0, 1, "\"\\ufffd\""},          {0, 2, "\"\\ufffd\\ufffd\""},
      {0, 3, "\"\\u2028\""},          {3, 3, "\"\\ufffd\\ufffd\\ufffd\""},
      {3, 4, "\"\xf0\x9f\x98\x80\""}, {7, 1, "\"\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string out;
    append_json_string(out, std::string_view(buffer).substr(c.offset, c.length));
    EXPECT_EQ(printable(out), printable(c.json));
  }
}

// The worked example: one key with one user ID A <b>.
TEST(JsonRecordsTest, WritesOneKeyWithOneUserId) {
  const std::string fpr = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string token = "00112233445566778899aabbccddeeff";
  PGPkeyList keys = std::vector<PGPkey>{
      {.Packet = "P", .Fingerprint = fpr, .Uids = {{false, token, "b", "A <b>", fpr}}}};
  EXPECT_EQ(to_json(keys), "[{\"Packet\":\"P\",\"Fingerprint\":\"" + fpr +
                               "\",\"Uids\":[{\"Verify\":false,\"Token\":\"" + token +
                               "\",\"Email\":\"b\",\"Name\":\"A \\u003cb\\u003e\","
                               "\"Fingerprint\":\"" +
                               fpr + "\"}]}]");
}

TEST(JsonRecordsTest, WritesNullForNoKeys) {
  EXPECT_EQ(to_json(std::nullopt), "null");
  EXPECT_EQ(to_json(std::vector<PGPkey>{}), "null");
}

// Several keys, one without user IDs, a true flag, an empty address and an
// armored text of several lines.
TEST(JsonRecordsTest, WritesEveryFieldOfEveryRecord) {
  PGPkeyList keys = std::vector<PGPkey>{
      {.Packet = "-----BEGIN X-----\n\nAAAA\n=BBBB\n-----END X-----",
       .Fingerprint = "AB",
       .Uids = {{true, "t1", "", "no address", "AB"}, {false, "t2", "e@x", "N <e@x>", "AB"}}},
      {.Packet = "", .Fingerprint = "CD", .Uids = {}},
  };
  const std::string json = to_json(keys);
  EXPECT_EQ(json,
            "[{\"Packet\":\"-----BEGIN X-----\\n\\nAAAA\\n=BBBB\\n-----END X-----\","
            "\"Fingerprint\":\"AB\",\"Uids\":["
            "{\"Verify\":true,\"Token\":\"t1\",\"Email\":\"\",\"Name\":\"no address\","
            "\"Fingerprint\":\"AB\"},"
            "{\"Verify\":false,\"Token\":\"t2\",\"Email\":\"e@x\",\"Name\":\"N \\u003ce@x\\u003e\","
            "\"Fingerprint\":\"AB\"}]},"
            "{\"Packet\":\"\",\"Fingerprint\":\"CD\",\"Uids\":[]}]");
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

// A reference decoder, written by code point arithmetic rather than by byte
// ranges: the code point of the well-formed sequence at `i` and its length,
// or a length of 0.
struct Decoded {
  uint32_t code_point;
  size_t length;
};

Decoded decode_utf8(const std::string& s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (i + length > s.size()) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, length};
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text a JSON reader gets back: every ill-formed byte turned into U+FFFD.
std::string sanitised(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    if (d.length == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s, i, d.length);
      i += d.length;
    }
  }
  return out;
}

// Reads back the JSON string `json` (quotes included), failing the test on
// anything a strict reader would refuse.
std::string unescaped(const std::string& json) {
  std::string out;
  EXPECT_GE(json.size(), 2u);
  EXPECT_EQ(json.front(), '"');
  EXPECT_EQ(json.back(), '"');
  for (size_t i = 1; i + 1 < json.size();) {
    const auto b = static_cast<unsigned char>(json[i]);
    EXPECT_GE(b, 0x20) << "raw control byte at " << i;
    EXPECT_NE(b, '"') << "raw quotation mark at " << i;
    EXPECT_TRUE(b != '&' && b != '<' && b != '>') << "raw HTML byte at " << i;
    if (b != '\\') {
      const Decoded d = decode_utf8(json, i);
      EXPECT_NE(d.length, 0u) << "ill-formed UTF-8 at " << i;
      if (d.length == 0) return out;
      EXPECT_TRUE(d.code_point != 0x2028 && d.code_point != 0x2029) << "raw separator at " << i;
      out.append(json, i, d.length);
      i += d.length;
      continue;
    }
    const char kind = json.at(i + 1);
    switch (kind) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        const std::string hex = json.substr(i + 2, 4);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        append_utf8(out, static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
        i += 4;
        break;
      }
      default:
        ADD_FAILURE() << "unknown escape \\" << kind;
        return out;
    }
    i += 2;
  }
  return out;
}

// Random texts made of pieces that tend to sit on the edges of UTF-8: any
// byte, encodings of code points around the boundaries (surrogates and
// values past U+10FFFF included), overlong forms and cut-short sequences.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> piece_count(0, 24);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  for (int n = piece_count(rng); n > 0; --n) {
    switch (kind(rng)) {
      case 0:
        text.push_back(static_cast<char>(byte(rng)));
        break;
      case 1:
        text.push_back(static_cast<char>(byte(rng) & 0x7F));
        break;
      case 2:
      case 3: {
        static constexpr uint32_t kEdges[] = {0x7F,   0x80,    0x7FF,    0x800,    0x2028,
                                              0xD7FF, 0xD800,  0xDFFF,   0xE000,   0xFFFD,
                                              0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0x1FFFFF};
        uint32_t cp = kEdges[std::uniform_int_distribution<size_t>(0, std::size(kEdges) - 1)(rng)];
        cp += static_cast<uint32_t>(std::uniform_int_distribution<int>(-1, 1)(rng));
        std::string encoded;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // append_utf8 writes surrogates like any three-byte value.
          append_utf8(encoded, cp);
        } else if (cp > 0x10FFFF) {
          encoded = {static_cast<char>(0xF0 | ((cp >> 18) & 0x07)),
                     static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
          append_utf8(encoded, cp);
        }
        if (kind(rng) == 0) encoded.resize(encoded.size() - 1);  // cut short
        text += encoded;
        break;
      }
      case 4: {
        // An overlong form of an ASCII byte.
        const int b = byte(rng) & 0x7F;
        text.push_back(static_cast<char>(0xC0 | (b >> 6)));
        text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        break;
      }
      default:
        text.push_back(static_cast<char>(0x80 | (byte(rng) & 0x3F)));
        break;
    }
  }
  return text;
}

TEST(JsonStringTest, RandomTextsGiveValidJsonThatReadsBackSanitised) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng);
    std::string json;
    append_json_string(json, text);
    SCOPED_TRACE(printable(text));
    EXPECT_EQ(printable(unescaped(json)), printable(sanitised(text)));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace storage
