// The test command end to end: the built binary, on outputs that fail and
// under memory limits, and its run step given other blocks; and the process
// helper these tests run it with.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/base64.h"
#include "internal/openpgp/crc24.h"
#include "tests/support/fixtures.h"
#include "tests/support/output_lines.h"
#include "tests/support/packets.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

// Checks the command from two sides. Some cases start the built binary as a child process and
// judge its exit status, signal, stdout and stderr; others call run_test_command and
// builtin_key_block in this process, to pass another block or to look at the input. Armored text
// goes through decode and whole_packets, and signature bodies go on through signature_areas and
// subpackets, so that what went in can be compared with what came out, octet by octet. The token
// changes from run to run, so complete lines are compared for equality after mask_tokens. The
// cases share constants but no mutable state.
int run_test_command(std::string_view block);
std::string_view builtin_key_block();

namespace {

using test_support::mask_tokens;
using test_support::Output;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::RawPacket;
using test_support::run_program;
using test_support::run_program_with;

constexpr char kFingerprint[] = "DF575D6B0C7FA2E3718CFC834871E1F481652436";
constexpr char kUserId[] = "Alice Baker (test) <alice@key.example>";

// whole_packets cuts `stream`, which must be packets without partial
// lengths to its end.
std::vector<RawPacket> whole_packets(openpgp::ByteSpan stream) {
  // Receives what split_packets could not cut. It has to be empty, or a caller would compare a
  // shortened list of packets without knowing.
  openpgp::ByteSpan rest;
  std::vector<RawPacket> packets = test_support::split_packets(stream, &rest);
  EXPECT_TRUE(rest.empty()) << "packets without partial lengths to the end";
  return packets;
}

openpgp::Bytes decode(std::string_view armored) {
  auto block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  // ASSERT macros need a function that returns void, so the helpers here that return a value
  // record the failure with EXPECT and then leave by hand before touching data that is not there.
  if (!block) return {};
  EXPECT_FALSE(block->body_fault.has_value());
  return block->body;
}

// Subpacket is one signature subpacket: its type without the critical bit,
// and its value.
struct Subpacket {
  uint8_t type = 0;
  // Raw octets rather than text: a value may hold zeros, so it is built and compared by length.
  std::string value;
};

// subpackets cuts a signature subpacket area (RFC 9580, section 5.2.3.7).
std::vector<Subpacket> subpackets(std::string_view area) {
  std::vector<Subpacket> out;
  while (!area.empty()) {
    const uint8_t first = static_cast<uint8_t>(area[0]);
    size_t length = 0, header = 0;
    // The length takes one, two or five octets, told apart by the first. For example 0x15 means
    // 21, and 0xC1 0x02 means (1 << 8) + 2 + 192 = 450. Header stays 0 when the area ends inside
    // the length field, and the check below turns that into a failure.
    if (first < 192) {
      length = first;
      header = 1;
    } else if (first < 255 && area.size() >= 2) {
      length = ((first - 192u) << 8) + static_cast<uint8_t>(area[1]) + 192u;
      header = 2;
    } else if (first == 255 && area.size() >= 5) {
      for (size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<uint8_t>(area[i]);
      header = 5;
    }
    EXPECT_TRUE(header > 0 && length > 0 && area.size() >= header + length) << "bad subpacket";
    // Leaves the loop on the same condition that was just reported: the reads below would run past
    // the area, and a zero header and length would never shorten it. The subpackets cut so far are
    // still returned.
    if (header == 0 || length == 0 || area.size() < header + length) break;
    // The length counts the type octet, so the value is one octet shorter, and a length of 0
    // cannot be valid. The mask drops the critical bit: 0xA1 and 0x21 both give type 33.
    out.push_back({static_cast<uint8_t>(area[header] & 0x7F),
                   std::string(area.substr(header + 1, length - 1))});
    area.remove_prefix(header + length);
  }
  return out;
}

// SignatureAreas is a version 4 signature body cut at its subpacket areas.
struct SignatureAreas {
  uint8_t version = 0, type = 0, algorithm = 0, hash = 0;
  std::vector<Subpacket> hashed, unhashed;
};

// Walks the fixed fields first: version, type, algorithm and hash, one octet each, then two area
// counts of two octets each. That makes 8 octets even when both areas are empty. On a body that is
// too short it records a failure and returns what it has read so far, leaving the later fields
// zero or empty.
SignatureAreas signature_areas(std::string_view body) {
  SignatureAreas s;
  EXPECT_GE(body.size(), 8u);
  if (body.size() < 8) return s;
  s.version = static_cast<uint8_t>(body[0]);
  s.type = static_cast<uint8_t>(body[1]);
  s.algorithm = static_cast<uint8_t>(body[2]);
  s.hash = static_cast<uint8_t>(body[3]);
  // Counts are big-endian. The hashed area starts at 6, so the unhashed count sits at 6 + hashed
  // and its area at 8 + hashed. Each bound is checked before the octets it covers are read.
  const size_t hashed = static_cast<uint8_t>(body[4]) << 8 | static_cast<uint8_t>(body[5]);
  EXPECT_GE(body.size(), 8 + hashed);
  if (body.size() < 8 + hashed) return s;
  s.hashed = subpackets(body.substr(6, hashed));
  const size_t unhashed =
      static_cast<uint8_t>(body[6 + hashed]) << 8 | static_cast<uint8_t>(body[7 + hashed]);
  EXPECT_GE(body.size(), 8 + hashed + unhashed);
  if (body.size() < 8 + hashed + unhashed) return s;
  s.unhashed = subpackets(body.substr(8 + hashed, unhashed));
  return s;
}

std::vector<int> types_of(const std::vector<Subpacket>& area) {
  std::vector<int> types;
  for (const Subpacket& p : area) types.push_back(p.type);
  return types;
}

// Returns the value of the first subpacket of that type. An empty value is possible, so absence
// has its own text, which shows up in a failed comparison; at 8 octets it also cannot pass for a
// 21-octet fingerprint value.
std::string value_of(const std::vector<Subpacket>& area, uint8_t type) {
  for (const Subpacket& p : area) {
    if (p.type == type) return p.value;
  }
  return "(absent)";
}

// split_lines cuts `text` at each line feed. Unlike test_support::lines_of
// it asks for no line feed at the end, and keeps the piece after the last
// one even when empty, so that a line feed at the end shows.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  // The last piece is added even when empty: "a\n" gives "a" and "", while "a" gives only "a". The
  // number of lines is thus one more than the number of line feeds.
  lines.emplace_back(text.substr(start));
  return lines;
}

// packet_of extracts the Packet string of the single record from the line,
// undoing the JSON escapes the armored text can hold.
std::string packet_of(const std::string& line) {
  const std::string open = "[{\"Packet\":\"";
  size_t end = line.find("\",\"Fingerprint\"");
  EXPECT_EQ(line.rfind(open, 0), 0u);
  EXPECT_NE(end, std::string::npos);
  std::string raw = line.substr(open.size(), end - open.size());
  // The pattern matches a backslash followed by the letter n, the two characters JSON writes for a
  // line feed, and puts the real line feed back so that the armor can be decoded.
  return std::regex_replace(raw, std::regex(R"(\\n)"), "\n");
}

TEST(Command, WritesOneLineWithTheBuiltInKey) {
  ProcessResult r = run_program(TEST_COMMAND_PATH);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line";

  const std::string fp = kFingerprint;
  // The whole line must match, final line feed included. The fingerprint is expected twice, on the
  // key and on its user ID, and the token only by its form of 32 lowercase hex digits, since its
  // value differs between runs.
  std::regex shape(
      "\\[\\{\"Packet\":\"-----BEGIN PGP PUBLIC KEY BLOCK-----\\\\n\\\\n[^\"]*"
      "-----END PGP PUBLIC KEY BLOCK-----\",\"Fingerprint\":\"" +
      fp +
      "\",\"Uids\":\\[\\{\"Verify\":false,\"Token\":\"[0-9a-f]{32}\","
      "\"Email\":\"alice@key.example\","
      "\"Name\":\"Alice Baker \\(test\\) \\\\u003calice@key.example\\\\u003e\","
      "\"Fingerprint\":\"" +
      fp + "\"\\}\\]\\}\\]\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

TEST(Command, TwoRunsDifferOnlyInTheToken) {
  ProcessResult a = run_program(TEST_COMMAND_PATH);
  // Arguments and a closed standard input must change nothing: the command takes its key from the
  // program itself.
  ProcessResult b = run_program(TEST_COMMAND_PATH, {"extra", "--args"}, /*close_stdin=*/true);
  // Another key block on standard input is not read either.
  ProcessOptions other_input;
  other_input.input = test_support::read_file(test_support::data_path("keys/rsa2048.asc"));
  ProcessResult c = run_program_with(TEST_COMMAND_PATH, other_input);
  EXPECT_EQ(b.exit_status, 0);
  EXPECT_EQ(c.exit_status, 0);
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(mask_tokens(a.out), mask_tokens(b.out));
  EXPECT_EQ(mask_tokens(a.out), mask_tokens(c.out));
}

TEST(Command, PacketHoldsTheBlocksPacketsInTheNewFormat) {
  ProcessResult r = run_program(TEST_COMMAND_PATH);
  std::string packet = packet_of(r.out);
  EXPECT_EQ(packet.back(), '-') << "the text must not end in a line feed";

  const openpgp::Bytes in_octets = decode(builtin_key_block());
  const openpgp::Bytes out_octets = decode(packet);
  std::vector<RawPacket> in = whole_packets(in_octets);
  std::vector<RawPacket> out = whole_packets(out_octets);
  // The primary key, its user ID and the certification, then three subkeys, each followed by its
  // binding signature.
  const std::vector<uint8_t> tags = {6, 13, 2, 14, 2, 14, 2, 14, 2};
  ASSERT_EQ(in.size(), tags.size());
  ASSERT_EQ(out.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in[i].tag, tags[i]);
    EXPECT_EQ(in[i].header & 0x40, 0) << "the built-in block uses the legacy format";
    EXPECT_EQ(out[i].tag, tags[i]);
    // A new-format header has the top two bits set and the tag in the low six: tag 6 gives 0xC6
    // and tag 14 gives 0xCE. The bodies must come through unchanged; only the framing differs.
    EXPECT_EQ(out[i].header, 0xC0 | tags[i]);
    EXPECT_EQ(out[i].text(), in[i].text());
    // One length octet reaches 191 in the new format but 255 in the legacy one. Only the 245-octet
    // packet therefore grows by an octet when rewritten.
    EXPECT_EQ(out[i].length_octets, in[i].body.size() < 192 ? 1u : 2u);
  }
  EXPECT_EQ(out[6].body.size(), 245u) << "the signing subkey's binding, with its back-signature";
  EXPECT_EQ(in[1].text(), kUserId);
}

TEST(Command, BuiltInBlockIsTheFixture) {
  // The tests that read the file as the built-in block rely on this.
  EXPECT_EQ(builtin_key_block(),
            test_support::read_file(test_support::data_path("builtin/key.asc")));
}

TEST(Command, BuiltInBlockHasItsIntendedLayout) {
  const std::string_view block = builtin_key_block();
  // The totals agree with the lines below: 915 octets make 305 base64 groups, or 1220 characters,
  // which is 19 lines of 64 and one of 4. With 36 and 34 for the boundary lines, 5 for the
  // checksum and 23 line feeds, that is 1318.
  EXPECT_EQ(block.size(), 1318u);
  EXPECT_EQ(block.find('\r'), std::string_view::npos);
  const openpgp::Bytes octets = decode(block);
  EXPECT_EQ(octets.size(), 915u);
  const uint32_t crc = openpgp::crc24(octets);
  // The 24-bit checksum goes in with its highest octet first. Three octets fill one base64 group
  // exactly, so there is no padding, and crc_text has no terminator: the string made from it below
  // needs its length of 4.
  const uint8_t crc_octets[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc)};
  char crc_text[4];
  openpgp::encode_base64_groups(crc_octets, 1, crc_text);

  const std::vector<std::string> lines = split_lines(block);
  EXPECT_EQ(lines.size(), 24u) << "no line feed after the last line either";
  if (lines.size() == 24) {
    EXPECT_EQ(lines[0], "-----BEGIN PGP PUBLIC KEY BLOCK-----");
    EXPECT_EQ(lines[1], "") << "no armor headers";
    for (size_t i = 2; i < 21; ++i) EXPECT_EQ(lines[i].size(), 64u) << "line " << i + 1;
    EXPECT_EQ(lines[21].size(), 4u);
    EXPECT_EQ(lines[22], "=" + std::string(crc_text, 4)) << "the checksum line";
    EXPECT_EQ(lines[23], "-----END PGP PUBLIC KEY BLOCK-----");
  }

  // Header octet, body octets, public-key algorithm and signature type.
  struct Row {
    uint8_t header;
    size_t octets;
    uint8_t algorithm;  // 0 for the user ID
    uint8_t sig_type;   // 0 for other packets than signatures
  };
  // A legacy header is 0x80 plus the tag shifted left by two, with the low bits 0 for a single
  // length octet: tag 6 gives 0x98 and tag 14 gives 0xB8. The body sizes add up to 897, and nine
  // headers of 2 octets bring that to 915.
  const Row rows[] = {
      {0x98, 51, 22, 0},     {0xB4, 38, 0, 0},      {0x88, 153, 22, 0x13},
      {0xB8, 56, 18, 0},     {0x88, 126, 22, 0x18}, {0xB8, 51, 22, 0},
      {0x88, 245, 22, 0x18}, {0xB8, 51, 22, 0},     {0x88, 126, 22, 0x18},
  };
  const std::vector<RawPacket> packets = whole_packets(octets);
  ASSERT_EQ(packets.size(), std::size(rows));
  // Indexed like packets, so that the checks after the loop can name a signature by its position;
  // the entries of other packets stay at their defaults.
  std::vector<SignatureAreas> sigs(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const RawPacket& p = packets[i];
    EXPECT_EQ(p.header, rows[i].header);
    EXPECT_EQ(p.length_octets, 1u);
    EXPECT_EQ(p.body.size(), rows[i].octets);
    if (rows[i].sig_type != 0) {
      sigs[i] = signature_areas(p.text());
      EXPECT_EQ(sigs[i].version, 4);
      EXPECT_EQ(sigs[i].type, rows[i].sig_type);
      EXPECT_EQ(sigs[i].algorithm, rows[i].algorithm);
      EXPECT_EQ(sigs[i].hash, 10) << "SHA-512";
      EXPECT_EQ(types_of(sigs[i].unhashed).back(), 16) << "issuer key ID";
      // The key ID is the fingerprint's last eight octets: one signer, named twice.
      const std::string fpr = value_of(sigs[i].hashed, 33);
      // The value is a version octet and 20 fingerprint octets, so substr(13) leaves the last 8.
      // The test must stop here on a wrong size, because substr throws when the start lies beyond
      // the end.
      ASSERT_EQ(fpr.size(), 21u);
      EXPECT_EQ(value_of(sigs[i].unhashed, 16), fpr.substr(13));
    } else if (rows[i].algorithm != 0) {
      EXPECT_EQ(p.body[0], 4) << "version";
      // The algorithm follows the version octet and four octets of creation time, hence index 5.
      EXPECT_EQ(p.body[5], rows[i].algorithm);
    }
  }
  EXPECT_EQ(packets[1].text(), kUserId);

  // The certification: its hashed subpackets in this order, with these values.
  const SignatureAreas& cert = sigs[2];
  // These strings are built from literals, which end at the first zero octet; an expected value
  // that contains one would need an explicit length. Types 33, 2 and 9 are left to other checks or
  // compared by presence alone.
  const std::vector<std::pair<uint8_t, std::string>> want_hashed = {
      {27, "\x03"},         {11, "\x09\x08\x07\x02"},
      {34, "\x02"},         {21, "\x0A\x09\x08\x0B\x02"},
      {22, "\x02\x03\x01"}, {30, "\x07"},
      {23, "\x80"},
  };
  EXPECT_EQ(types_of(cert.hashed), (std::vector<int>{27, 11, 34, 21, 22, 30, 23, 33, 2, 9}));
  for (const auto& [type, value] : want_hashed) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(value_of(cert.hashed, type), value);
  }
  EXPECT_EQ(value_of(cert.hashed, 33)[0], 4) << "a version 4 fingerprint";
  EXPECT_EQ(types_of(cert.unhashed), std::vector<int>{16});

  // The bindings, and the back-signature that goes first in the signing
  // subkey's unhashed area.
  const std::pair<size_t, char> bindings[] = {{4, 0x0C}, {6, 0x02}, {8, 0x20}};
  for (const auto& [index, flags] : bindings) {
    SCOPED_TRACE("packet " + std::to_string(index + 1));
    EXPECT_EQ(types_of(sigs[index].hashed), (std::vector<int>{27, 33, 2, 9}));
    EXPECT_EQ(value_of(sigs[index].hashed, 27), std::string(1, flags));
    EXPECT_EQ(value_of(sigs[index].hashed, 33), value_of(cert.hashed, 33));
  }
  EXPECT_EQ(types_of(sigs[4].unhashed), std::vector<int>{16});
  EXPECT_EQ(types_of(sigs[6].unhashed), (std::vector<int>{32, 16}));
  EXPECT_EQ(types_of(sigs[8].unhashed), std::vector<int>{16});
  // The value of subpacket 32 is itself a signature body without a packet header, so the same
  // cutter reads it.
  const SignatureAreas back = signature_areas(value_of(sigs[6].unhashed, 32));
  EXPECT_EQ(back.version, 4);
  EXPECT_EQ(back.type, 0x19);
  EXPECT_EQ(back.algorithm, 22);
  EXPECT_EQ(back.hash, 10);
  EXPECT_EQ(types_of(back.hashed), (std::vector<int>{33, 2}));
  EXPECT_EQ(types_of(back.unhashed), std::vector<int>{16});
  EXPECT_NE(value_of(back.hashed, 33), value_of(cert.hashed, 33)) << "made by the subkey";
}

// Supplies the temporary directory that the file-size case writes its output into.
class CommandOutput : public test_support::TempDirTest {
 protected:
  CommandOutput() : TempDirTest("command-test") {}
};

TEST_F(CommandOutput, LineThatCannotBeWrittenWholeIsAFailure) {
  const ProcessResult normal = run_program(TEST_COMMAND_PATH);
  ASSERT_EQ(normal.exit_status, 0);
  // The file-size case depends on this: a line of 1024 octets or fewer would fit under the limit
  // and no write would fail.
  ASSERT_GT(normal.out.size(), 1024u);

  struct Case {
    const char* name;
    Output output;
    std::vector<int> ignored;
    std::vector<test_support::Limit> limits;
    int error;  // the write's errno, or 0 when the run succeeds
  };
  // Under the file-size limit the write that reaches it is cut short, and EFBIG comes only from
  // the next one, so the program has to go on after a short write. The full pipe is no error: the
  // command is expected to deliver the whole line in the end.
  const Case cases[] = {
      {"/dev/full", Output::kDevFull, {}, {}, ENOSPC},
      {"closed", Output::kClosed, {}, {}, EBADF},
      {"reader gone, SIGPIPE ignored", Output::kBrokenPipe, {SIGPIPE}, {}, EPIPE},
      {"file-size limit", Output::kFile, {}, {{RLIMIT_FSIZE, 1024}}, EFBIG},
      {"full non-blocking pipe", Output::kFullNonBlockingPipe, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.output = c.output;
    o.out_path = (dir_ / "out").string();
    o.ignored_signals = c.ignored;
    o.limits = c.limits;
    const ProcessResult r = run_program_with(TEST_COMMAND_PATH, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    if (c.error == 0) {
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(mask_tokens(r.out), mask_tokens(normal.out));
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("write error: ") + std::strerror(c.error) + "\n");
    if (c.output == Output::kFile) {
      // The limit let the line's first 1024 octets through, and nothing else.
      EXPECT_EQ(r.out, normal.out.substr(0, 1024));
    }
  }
}

// The same broken pipe as in the table above, but with SIGPIPE not ignored: the kernel ends the
// process inside the write, so it never gets to print a write error.
TEST(Command, ReaderGoneWithSigpipeAtItsDefaultEndsByTheSignal) {
  ProcessOptions o;
  o.output = Output::kBrokenPipe;
  const ProcessResult r = run_program_with(TEST_COMMAND_PATH, o);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(Command, RunningOutOfMemoryEndsWithAMessageNotASignal) {
  if (!test_support::address_space_limits_work())
    GTEST_SKIP() << "the sanitizer run-time needs all of it";
  const ProcessResult normal = run_program(TEST_COMMAND_PATH);
  ASSERT_EQ(normal.exit_status, 0);

  auto run_under = [](rlim_t limit) {
    ProcessOptions o;
    o.limits = {{RLIMIT_AS, limit}};
    return run_program_with(TEST_COMMAND_PATH, o);
  };
  auto succeeded = [&](const ProcessResult& r) {
    return r.exit_status == 0 && mask_tokens(r.out) == mask_tokens(normal.out);
  };

  // The least limit at which the run succeeds, to 16 KiB. Below some limit
  // the kernel cannot even map the program and kills it during exec: those
  // runs say nothing of the program, so the search only looks for success.
  constexpr rlim_t kGrain = 16 << 10;
  // Throughout the search, works is a limit at which a run succeeded and fails is one at which
  // none did, or 0. The assertion below establishes this for 256 MiB; without it the halving would
  // close in on a meaningless value.
  rlim_t fails = 0, works = rlim_t{256} << 20;
  ASSERT_TRUE(succeeded(run_under(works)));
  // Halving 256 MiB down to 16 KiB takes 14 runs. Limits are kept to multiples of 4096, the usual
  // page size.
  while (works - fails > kGrain) {
    const rlim_t mid = (fails + (works - fails) / 2) / 4096 * 4096;
    (succeeded(run_under(mid)) ? works : fails) = mid;
  }

  // Downwards from there, every run ends in one of two ways until the
  // loader itself has no room (exit status 127) and the program never ran.
  constexpr rlim_t kStep = 8 << 10;
  constexpr int kMaxSteps = 48;
  int out_of_memory = 0;
  bool could_not_start = false;
  // Goes from works down to 48 * 8 = 384 KiB below it. The search stops within 16 KiB of the edge,
  // so the first smaller limits may still succeed; such runs are passed over.
  for (int step = 0; step <= kMaxSteps && !could_not_start; ++step) {
    const rlim_t limit = works - static_cast<rlim_t>(step) * kStep;
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit));
    const ProcessResult r = run_under(limit);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    could_not_start = r.start_error != 0 || r.exit_status == 127;
    if (succeeded(r)) continue;
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(!r.err.empty() && r.err.find('\n') == r.err.size() - 1) << "one line: " << r.err;
    // Other one-line messages are accepted, since the loader may fail with its own words, but they
    // do not count. At least one run has to reach the program's own message, with status 2.
    if (r.err == "fatal error: out of memory\n") {
      EXPECT_EQ(r.exit_status, 2);
      ++out_of_memory;
    }
  }
  EXPECT_TRUE(could_not_start) << "no limit down to " << works - kMaxSteps * kStep
                               << " kept the program from starting";
  EXPECT_GT(out_of_memory, 0) << "no run got as far as running out of memory";
}

TEST(Command, UnreadableBlockPanicsWithTheReadersText) {
  struct Case {
    const char* block;
    const char* first_line;
  } cases[] = {
      {"no armor here", "panic: openpgp: invalid argument: no armored data found"},
      {"-----BEGIN PGP MESSAGE-----\n\nyAFN\n-----END PGP MESSAGE-----",
       "panic: openpgp: invalid argument: expected public or private key block, got: PGP MESSAGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = run_test_command(c.block);
    // Both captures end before the first expectation, so that a failure report is printed and not
    // swallowed by the capture.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    // Only the first line is fixed; whatever follows it on stderr is not compared.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
  }
}

// Valid armor around no packets is not an error: the output is the JSON null, not an empty array,
// and the status is 0.
TEST(Command, EmptyBlockWritesNull) {
  testing::internal::CaptureStdout();
  int status = run_test_command(
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "null\n");
  EXPECT_EQ(status, 0);
}

// The helper's own promises that the tests above lean on: input is fed while
// output is read, a signal goes out on cue, and no run outlasts its deadline.
TEST(ProcessHelper, FeedsInputSignalsAndKillsAtTheDeadline) {
  ProcessOptions echo;
  // cat stops reading once its own output pipe is full, so a helper that wrote all the input
  // before reading any output would hang here.
  echo.input = std::string(1 << 20, 'k');  // far more than a pipe holds
  ProcessResult r = run_program_with("/bin/cat", echo);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, *echo.input);

  ProcessOptions cue;
  // The exec puts sleep in the shell's place, so the signal reaches the sleeping process itself
  // and no child is left holding the output open. The cue of 6 octets is the length of "ready"
  // with its line feed.
  cue.args = {"-c", "echo ready; exec sleep 30"};
  cue.send_signal = SIGTERM;
  cue.signal_after_output = 6;
  r = run_program_with("/bin/sh", cue);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "ready\n");

  ProcessOptions hang;
  hang.args = {"30"};
  hang.deadline = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  r = run_program_with("/bin/sleep", hang);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // Far above the 200 ms deadline to allow for a slow machine, yet far below the 30 seconds that
  // sleep would take if it were not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
