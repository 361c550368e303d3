// The test command end to end: the built binary, on outputs that fail and
// under memory limits, and its run step given other blocks; and the process
// helper these tests run it with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/packet.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

int run_test_command(std::string_view block);

namespace {

using test_support::Output;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_program;
using test_support::run_program_with;

constexpr char kFingerprint[] = "DF575D6B0C7FA2E3718CFC834871E1F481652436";
constexpr char kUserId[] = "Alice Baker (test) <alice@key.example>";

struct RawPacket {
  uint8_t header = 0;  // the tag octet as framed
  uint8_t tag = 0;
  size_t length_octets = 0;
  std::string body;
};

// split_packets cuts a stream of packets without partial lengths.
std::vector<RawPacket> split_packets(const openpgp::Bytes& stream) {
  std::vector<RawPacket> packets;
  openpgp::ByteSpan rest(stream);
  openpgp::Bytes joined;
  while (!rest.empty()) {
    openpgp::PacketFrame f;
    EXPECT_EQ(openpgp::frame_packet(rest, &f, &joined), openpgp::FrameStatus::kPacket);
    EXPECT_TRUE(joined.empty()) << "no partial lengths here";
    if (!joined.empty() || f.size == 0) break;
    RawPacket p;
    p.header = rest[0];
    p.tag = f.tag;
    p.length_octets = f.size - f.body.size() - 1;
    p.body.assign(f.body.begin(), f.body.end());
    packets.push_back(std::move(p));
    rest = rest.subspan(f.size);
  }
  return packets;
}

openpgp::Bytes decode(std::string_view armored) {
  auto block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  if (!block) return {};
  EXPECT_FALSE(block->body_fault.has_value());
  return block->body;
}

std::string mask_tokens(const std::string& line) {
  static const std::regex token("\"Token\":\"[0-9a-f]{32}\"");
  return std::regex_replace(line, token, "\"Token\":\"-\"");
}

// packet_of extracts the Packet string of the single record from the line,
// undoing the JSON escapes the armored text can hold.
std::string packet_of(const std::string& line) {
  const std::string open = "[{\"Packet\":\"";
  size_t end = line.find("\",\"Fingerprint\"");
  EXPECT_EQ(line.rfind(open, 0), 0u);
  EXPECT_NE(end, std::string::npos);
  std::string raw = line.substr(open.size(), end - open.size());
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

  std::vector<RawPacket> in =
      split_packets(decode(test_support::read_file(test_support::data_path("builtin/key.asc"))));
  std::vector<RawPacket> out = split_packets(decode(packet));
  const std::vector<uint8_t> tags = {6, 13, 2, 14, 2, 14, 2, 14, 2};
  ASSERT_EQ(in.size(), tags.size());
  ASSERT_EQ(out.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in[i].tag, tags[i]);
    EXPECT_EQ(in[i].header & 0x40, 0) << "the built-in block uses the legacy format";
    EXPECT_EQ(out[i].tag, tags[i]);
    EXPECT_EQ(out[i].header, 0xC0 | tags[i]);
    EXPECT_EQ(out[i].body, in[i].body);
    EXPECT_EQ(out[i].length_octets, in[i].body.size() < 192 ? 1u : 2u);
  }
  EXPECT_EQ(out[6].body.size(), 245u) << "the signing subkey's binding, with its back-signature";
  EXPECT_EQ(in[1].body, kUserId);
}

TEST(Command, BuiltInBlockIsTheFixture) {
  // The block in the command and the file the tests read are one and the same.
  testing::internal::CaptureStdout();
  int status =
      run_test_command(test_support::read_file(test_support::data_path("builtin/key.asc")));
  std::string from_fixture = testing::internal::GetCapturedStdout();
  ProcessResult r = run_program(TEST_COMMAND_PATH);
  EXPECT_EQ(status, 0);
  std::regex token("\"Token\":\"[0-9a-f]{32}\"");
  EXPECT_EQ(std::regex_replace(from_fixture, token, "T"), std::regex_replace(r.out, token, "T"));
}

// A temporary folder, removed with its files at the end of the test.
class CommandOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "command-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(CommandOutput, LineThatCannotBeWrittenWholeIsAFailure) {
  const ProcessResult normal = run_program(TEST_COMMAND_PATH);
  ASSERT_EQ(normal.exit_status, 0);
  ASSERT_GT(normal.out.size(), 1024u);

  struct Case {
    const char* name;
    Output output;
    std::vector<int> ignored;
    std::vector<test_support::Limit> limits;
    int error;  // the write's errno, or 0 when the run succeeds
  };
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

TEST(Command, ReaderGoneWithSigpipeAtItsDefaultEndsByTheSignal) {
  ProcessOptions o;
  o.output = Output::kBrokenPipe;
  const ProcessResult r = run_program_with(TEST_COMMAND_PATH, o);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// address_space_limits_work is false where the sanitizers' run-time reserves
// its shadow memory up front: no limit below terabytes lets it start.
constexpr bool address_space_limits_work() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

TEST(Command, RunningOutOfMemoryEndsWithAMessageNotASignal) {
  if (!address_space_limits_work()) GTEST_SKIP() << "the sanitizer run-time needs all of it";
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
  rlim_t fails = 0, works = rlim_t{256} << 20;
  ASSERT_TRUE(succeeded(run_under(works)));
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
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
  }
}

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
  echo.input = std::string(1 << 20, 'k');  // far more than a pipe holds
  ProcessResult r = run_program_with("/bin/cat", echo);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, *echo.input);

  ProcessOptions cue;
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
