// The verification message as a mail reader and a mail transfer agent read
// it: its headers, whatever a user ID holds, and its body decoded.
#include "internal/service/mail/message.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/openpgp/base64.h"

namespace {

using namespace std::string_literals;
using mail::compose;
using mail::MessageConfig;
using mail::Verification;

const MessageConfig kConfig = {"Key server <keys@example.org>", "https://keys.example.org/"};
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The two times are 3600 seconds apart, so a message made from them starts at midnight and must
// give 01:00 as its end. Tests vary only the address and the user ID.
Verification verification(std::string address, std::string user_id) {
  return {std::move(address),
          std::move(user_id),
          "0123456789ABCDEF0123456789ABCDEF01234567",
          kToken,
          1799020800 /* 2027-01-04 */,
          1799024400};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed but would keep a carriage return, and a final line feed adds no
  // empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Parsed {
  std::vector<std::string> header_lines;  // as written, continuation lines included
  std::string body;                       // quoted-printable, as written
};

Parsed split(const std::string& message) {
  Parsed parsed;
  const size_t end = message.find("\n\n");
  // An ASSERT macro cannot stand in a function that returns a value, so a message without a blank
  // line is recorded as a failure and the parsing goes on.
  EXPECT_NE(end, std::string::npos);
  std::istringstream headers(message.substr(0, end));
  for (std::string line; std::getline(headers, line);) parsed.header_lines.push_back(line);
  parsed.body = message.substr(end + 2);
  return parsed;
}

// The fields' names in order: a line that does not begin with white space
// begins a field.
std::vector<std::string> field_names(const Parsed& parsed) {
  std::vector<std::string> names;
  for (const std::string& line : parsed.header_lines) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

// The field `name`, its continuation lines unfolded.
std::string field(const Parsed& parsed, const std::string& name) {
  std::string value;
  bool in = false;
  for (const std::string& line : parsed.header_lines) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // The leading white space of a continuation line is kept, as unfolding removes only the line
      // break; decode_words later drops it where it stands between two encoded words. A field that
      // is absent gives an empty string.
      if (in) value += line;
      continue;
    }
    in = line.starts_with(name + ": ");
    if (in) value = line.substr(name.size() + 2);
  }
  return value;
}

// RFC 2047 decoding of the encoded words (UTF-8, base64) in a header value,
// the white space between adjacent encoded words dropped.
std::string decode_words(const std::string& value) {
  static const std::regex word(R"(=\?utf-8\?b\?([A-Za-z0-9+/=]*)\?=)");
  std::string out, between;
  bool after_word = false;
  size_t at = 0;
  for (std::sregex_iterator it(value.begin(), value.end(), word), end; it != end; ++it) {
    between = value.substr(at, it->position() - at);
    // White space between two encoded words is only there to separate or fold them, so it goes;
    // any other text stays, such as the space in a plain word followed by an encoded one.
    if (!(after_word && between.find_first_not_of(" \t") == std::string::npos)) out += between;
    openpgp::Bytes octets;
    openpgp::Base64Decoder decoder(&octets);
    EXPECT_EQ(decoder.feed((*it)[1].str()), openpgp::Base64Fault::kNone);
    out.append(octets.begin(), octets.end());
    at = it->position() + it->length();
    after_word = true;
  }
  // What follows the last encoded word is copied as it is. A value with none skips the loop with
  // `at` still 0 and comes back unchanged.
  return out + value.substr(at);
}

std::string decode_quoted_printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else {
      // For =3D, stoi reads 3D as 61, the equals sign itself; i += 2 and the loop's own step then
      // pass all three characters. Two characters that are no hex digits make stoi throw, which
      // fails the test.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(Message, HoldsTheHeadersTheLinkAndWhatToDoIfNothing) {
  auto composed = compose(kConfig, verification("alice@example.org", "Alice <alice@example.org>"));
  ASSERT_TRUE(composed.ok()) << composed.error().text;
  const Parsed parsed = split(*composed);
  EXPECT_EQ(
      field_names(parsed),
      (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted"}));
  EXPECT_EQ(field(parsed, "From"), "Key server <keys@example.org>");
  EXPECT_EQ(field(parsed, "To"), "Alice <alice@example.org>");
  EXPECT_EQ(field(parsed, "Date"), "Mon, 04 Jan 2027 00:00:00 +0000");
  // The part after the @ is the domain of the From address, and the 32 hex digits differ from
  // message to message, as the end of this test checks.
  EXPECT_TRUE(
      std::regex_match(field(parsed, "Message-ID"), std::regex("<[0-9a-f]{32}@example\\.org>")));
  EXPECT_EQ(field(parsed, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(field(parsed, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_NE(decode_words(field(parsed, "Subject")).find("alice@example.org"), std::string::npos);

  const std::string body = decode_quoted_printable(parsed.body);
  // The link must stand on a line of its own, indented by two spaces. The configured URL ends in a
  // slash, yet only one slash may come before verify.
  EXPECT_NE(body.find("\n  https://keys.example.org/verify/" + kToken + "\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("0123 4567 89AB CDEF 0123  4567 89AB CDEF 0123 4567"), std::string::npos);
  EXPECT_NE(body.find("User ID:      Alice <alice@example.org>"), std::string::npos);
  EXPECT_NE(body.find("do nothing"), std::string::npos);
  EXPECT_NE(body.find("2027-01-04 01:00 UTC"), std::string::npos);
  // The limit is checked on the message as sent, before decoding, so it covers the headers and the
  // quoted-printable body alike.
  for (const std::string& line : lines_of(*composed)) {
    EXPECT_LE(line.size(), 78u) << line;
  }
  // Each message has an identifier of its own.
  auto again = compose(kConfig, verification("alice@example.org", "Alice <alice@example.org>"));
  EXPECT_NE(field(split(*again), "Message-ID"), field(parsed, "Message-ID"));
}

// Whatever a user ID holds, the header block has the same fields, each line
// within 78 characters and in ASCII but for the address, and the name
// reads back as the user ID showed it.
TEST(Message, AUserIdCannotAddAHeaderNorLinesOfItsOwn) {
  struct Case {
    std::string user_id, shown_name;
  };
  // Together with the euro sign in its case, 200 letters are too long for one encoded word, so the
  // name must be split over several and read back whole.
  const std::string long_name(200, 'n');
  // Each control octet and each octet that is not valid UTF-8 reads back as one U+FFFD, so CR LF
  // gives two. A name that already looks like an encoded word must come back literally, not
  // decoded. The s suffix keeps the zero octet from ending its literal.
  const Case cases[] = {
      {"Eve\r\nBcc: victim@example.net\r\n <eve@example.org>",
       "Eve\uFFFD\uFFFDBcc: victim@example.net\uFFFD\uFFFD"},
      {"Eve\nSubject: pay now\n\nClick http://evil.test/ <eve@example.org>",
       "Eve\uFFFDSubject: pay now\uFFFD\uFFFDClick http://evil.test/"},
      {"J\xC3\xBCrgen M\xC3\xBCller <eve@example.org>", "J\xC3\xBCrgen M\xC3\xBCller"},
      {"\"Quoted, Name\" <eve@example.org>", "\"Quoted, Name\""},
      {"=?utf-8?b?QmNjOg==?= <eve@example.org>", "=?utf-8?b?QmNjOg==?="},
      {"Bad \xFF\xC3 octets\x00 <eve@example.org>"s, "Bad \uFFFD\uFFFD octets\uFFFD"},
      {long_name + "\xE2\x82\xAC <eve@example.org>", long_name + "\xE2\x82\xAC"},
      {"eve@example.org", ""},
  };
  for (const Case& c : cases) {
    auto composed = compose(kConfig, verification("eve@example.org", c.user_id));
    ASSERT_TRUE(composed.ok()) << composed.error().text;
    const Parsed parsed = split(*composed);
    EXPECT_EQ(field_names(parsed).size(), 9u) << c.user_id;
    for (const std::string& line : parsed.header_lines) {
      EXPECT_LE(line.size(), 78u) << line;
      // Octets from 0x80 up fail this whether char is signed, where they are negative, or
      // unsigned, where they exceed 0x7F.
      for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.user_id << ": " << line;
    }
    const std::string to = field(parsed, "To");
    ASSERT_TRUE(to.ends_with("eve@example.org") || to.ends_with("<eve@example.org>")) << to;
    // The 18 characters cut off are a space and the 15-character address in angle brackets. A bare
    // address is shorter than that and stands for an empty name, as in the last case.
    const std::string name = to.size() > 18 ? decode_words(to.substr(0, to.size() - 18)) : "";
    EXPECT_EQ(name, c.shown_name) << to;
    // The body's own lines are the message's: the user ID's line breaks
    // are shown, not kept.
    const std::string body = decode_quoted_printable(parsed.body);
    EXPECT_EQ(body.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(body.find("\nClick"), std::string::npos);
    EXPECT_EQ(body.find('\r'), std::string::npos);
  }
}

TEST(Message, AnAddressThatCannotBeWrittenGetsNoMessage) {
  // The addresses lack a part or hold white space, a second @, a line break, an angle bracket, a
  // comma or an octet that is not UTF-8. compose must give an error for each instead of mending
  // it.
  for (const char* address : {"", "a", "a@", "@example.org", "a b@example.org", "a@b@example.org",
                              "a\n@example.org", "<a@example.org>", "a@example.org>\nBcc: b@x.test",
                              "a,b@example.org", "\xFF@example.org"}) {
    EXPECT_FALSE(compose(kConfig, verification(address, "x")).ok()) << address;
  }
  // An address in UTF-8 is an address.
  EXPECT_TRUE(compose(kConfig, verification("j\xC3\xBCrgen@b\xC3\xBC\x63her.example", "x")).ok());
}

TEST(Message, TheManagementMessageCarriesItsLink) {
  auto composed =
      mail::compose_manage(kConfig, {"owner@example.org", kToken, 1799020800, 1799107200});
  ASSERT_TRUE(composed.ok());
  const Parsed parsed = split(*composed);
  EXPECT_EQ(field_names(parsed).size(), 9u);
  EXPECT_EQ(field(parsed, "To"), "owner@example.org");
  const std::string body = decode_quoted_printable(parsed.body);
  EXPECT_NE(body.find("\n  https://keys.example.org/manage/" + kToken + "\n"), std::string::npos)
      << body;
  // The second time is 86400 seconds after the first, so the end shown is midnight one day later.
  EXPECT_NE(body.find("2027-01-05 00:00 UTC"), std::string::npos) << body;
  EXPECT_FALSE(mail::compose_manage(kConfig, {"a\nBcc: b@x.test", kToken, 0, 0}).ok());
}

TEST(Message, TheOperatorsTextsAreCheckedOnce) {
  for (const char* from : {"keys@example.org", "Key server <keys@example.org>"}) {
    EXPECT_TRUE(mail::check_config({from, "https://keys.example.org"}).ok()) << from;
  }
  // The refused senders are empty, have no @, leave the bracket open, or hold a line break, double
  // quotes in the name or a space in the address.
  for (const char* from :
       {"", "keys", "Key server <keys@example.org", "Key\nBcc: x@y.test <keys@example.org>",
        "Key \"server\" <keys@example.org>", "a b <c d@example.org>"}) {
    EXPECT_FALSE(mail::check_config({from, "https://keys.example.org"}).ok()) << from;
  }
  for (const char* url : {"http://127.0.0.1:11371", "https://keys.example.org/pgp/"}) {
    EXPECT_TRUE(mail::check_config({"keys@example.org", url}).ok()) << url;
  }
  // The message appends a path such as /verify/ and the token to this URL, so it needs http or
  // https and a host, and a query is refused because the path would end up inside it.
  for (const char* url : {"", "keys.example.org", "ftp://keys.example.org", "https://",
                          "https:///path", "https://keys.example.org/?a=b",
                          "https://keys example.org", "https://keys.example.org/\"><script>"}) {
    EXPECT_FALSE(mail::check_config({"keys@example.org", url}).ok()) << url;
  }
}

TEST(Message, QuotedPrintableReadsBackWithinItsLineLength) {
  // The lengths press on the line limit: 25 escapes of three characters and the soft break's
  // equals sign make exactly 76, and a break inside an escape would not read back. The 75 letters
  // put a three-octet character right at the limit.
  const std::string texts[] = {"",
                               "plain",
                               "a = b",
                               "trailing space \nand tab\t\n",
                               std::string(300, 'x'),
                               std::string(100, '=') + "\n" + std::string(80, '\xC3'),
                               "ends with a space ",
                               std::string(75, 'y') + "\xE2\x82\xAC",
                               "\t\n \n"};
  for (const std::string& text : texts) {
    const std::string encoded = mail::quoted_printable(text);
    EXPECT_EQ(decode_quoted_printable(encoded), text);
    for (const std::string& line : lines_of(encoded)) {
      EXPECT_LE(line.size(), 76u) << line;
      // Mail transport may strip white space at the end of a line, so a space or tab there has to
      // be escaped or followed by a soft break.
      EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
      for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
    }
  }
}

// An encoded word is cut between whole UTF-8 sequences, so that each word
// is text a reader can show on its own.
TEST(Message, EncodedWordsCutOnlyBetweenCharacters) {
  std::string euros;
  // The 40 signs are 120 octets, or 160 base64 characters. A 75-character word has 12 characters
  // of framing and so room for 60 of base64, which is 15 signs, so at least three words are
  // needed.
  for (int i = 0; i < 40; ++i) euros += "\xE2\x82\xAC";
  const std::string header = mail::encode_header_word(euros, mail::HeaderText::kUnstructured);
  static const std::regex word(R"(=\?utf-8\?b\?([A-Za-z0-9+/=]*)\?=)");
  size_t words = 0;
  std::string whole;
  for (std::sregex_iterator it(header.begin(), header.end(), word), end; it != end; ++it, ++words) {
    EXPECT_LE(it->length(), 75);
    openpgp::Bytes octets;
    openpgp::Base64Decoder decoder(&octets);
    ASSERT_EQ(decoder.feed((*it)[1].str()), openpgp::Base64Fault::kNone);
    // Each euro sign is three octets long, so a word cut inside one would leave a remainder here.
    EXPECT_EQ(octets.size() % 3, 0u);
    whole.append(octets.begin(), octets.end());
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(whole, euros);
  EXPECT_EQ(mail::encode_header_word("Alice Example", mail::HeaderText::kPhrase), "Alice Example");
  // In a phrase, as before an address, a bare comma would separate two addresses, so this name
  // must not be left as it is.
  EXPECT_NE(mail::encode_header_word("Alice, Example", mail::HeaderText::kPhrase),
            "Alice, Example");
  EXPECT_EQ(mail::encode_header_word("Verify a@b.test", mail::HeaderText::kUnstructured),
            "Verify a@b.test");
}

}  // namespace
