// keyconv under hostile input and failing output, as the built program: an
// output that fails is a failure, a file is written whole or not at all, a
// stop signal ends the run cleanly, crafted inputs take bounded memory, and
// running out of memory or threads costs a key, not the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::Output;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::TestKey;

const std::string kKeyconv = KEYCONV_PATH;

// The address space keyconv gets in the tests that cap it: room for the
// program, its threads and a few keys, far below what the inputs below took
// before they were bounded.
constexpr rlim_t kMemoryCap = rlim_t{400} << 20;

int count_lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class KeyconvRobust : public test_support::TempDirTest {
 protected:
  KeyconvRobust() : TempDirTest("keyconv-robust") {}

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  // keys is a binary stream of `n` v4 keys with one user ID each.
  static std::string keys(int n, const std::string& prefix) {
    Block block;
    for (int i = 0; i < n; ++i) {
      TestKey k = TestKey::make(KeyKind::kEdDsaLegacy);
      const std::string uid =
          prefix + std::to_string(i) + " <" + prefix + std::to_string(i) + "@example.org>";
      block.key(k).uid(uid).sig(certify(k, k, uid));
    }
    openpgp::Bytes b = block.bytes();
    return std::string(b.begin(), b.end());
  }

  static ProcessResult run(ProcessOptions options) {
    return test_support::run_program_with(kKeyconv, options);
  }

  std::vector<std::string> files_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(KeyconvRobust, AnOutputThatFailsIsAFailure) {
  const std::string input = write("keys.bin", keys(40, "u"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Output output;
    std::string error;  // what follows "keyconv: standard output: "
  };
  const std::vector<Case> cases = {
      {"--help into /dev/full", {"--help"}, Output::kDevFull, "No space left on device"},
      {"--version, standard output closed", {"--version"}, Output::kClosed, "Bad file descriptor"},
      {"records into /dev/full", {input}, Output::kDevFull, "No space left on device"},
      {"--jsonl, output closed", {"--jsonl", input}, Output::kClosed, "Bad file descriptor"},
      {"--jsonl, the reader gone", {"--jsonl", input}, Output::kBrokenPipe, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.args = c.args;
    o.output = c.output;
    o.ignored_signals = {SIGPIPE};
    ProcessResult r = run(o);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("keyconv: standard output: " + c.error + "\n"), std::string::npos)
        << r.err;
  }
}

// A full non-blocking standard output is waited on, and every line arrives.
TEST_F(KeyconvRobust, WaitsForAFullNonBlockingOutput) {
  const std::string input = write("keys.bin", keys(100, "u"));
  ProcessOptions o;
  o.args = {"--jsonl", "--jobs", "2", input};
  o.output = Output::kFullNonBlockingPipe;
  ProcessResult r = run(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_lines(r.out), 100);
  EXPECT_EQ(r.out.back(), '\n');
}

// -o FILE: the file holds the whole output once the run is complete, and is
// left as it was when the output fails or the run is stopped; no temporary
// file is left behind either way.
TEST_F(KeyconvRobust, OutputFileIsWholeOrUntouched) {
  const std::string input = write("keys.bin", keys(60, "u"));
  const std::string out = path("records.json");

  ProcessOptions whole;
  whole.args = {"--jsonl", "-o", out, input};
  ProcessResult r = run(whole);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(count_lines(test_support::read_file(out)), 60);
  const std::string complete = test_support::read_file(out);
  // The one line of the default form, which goes to a file piece by piece.
  ProcessOptions one_line;
  one_line.args = {"-o", out, input};
  ASSERT_EQ(run(one_line).exit_status, 0);
  const std::string line = test_support::read_file(out);
  EXPECT_EQ(count_lines(line), 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '{') - std::count(line.begin(), line.end(), '}'),
            0);
  EXPECT_EQ(line.substr(0, 2) + line.substr(line.size() - 3), "[{}]\n");
  // The same records: 60 line feeds become 59 commas, two brackets and one
  // line feed.
  EXPECT_EQ(static_cast<int>(line.size()), static_cast<int>(complete.size()) - 60 + 59 + 3);

  struct Case {
    std::string name;
    ProcessOptions options;
    int status;
  };
  ProcessOptions too_large;  // the records take more than the file-size limit
  too_large.args = {"--jsonl", "--output", out, input};
  too_large.limits = {{RLIMIT_FSIZE, 4096}};
  ProcessOptions stopped;  // standard input goes on for ever
  stopped.args = {"--jsonl", "-o", out, input, "/dev/zero"};
  stopped.send_signal = SIGTERM;
  stopped.signal_after = std::chrono::milliseconds(300);
  ProcessOptions interrupted = stopped;
  interrupted.send_signal = SIGINT;
  for (const Case& c : std::vector<Case>{{"past the file-size limit", too_large, 2},
                                         {"SIGTERM", stopped, 143},
                                         {"SIGINT", interrupted, 130}}) {
    SCOPED_TRACE(c.name);
    write("records.json", "what was there before\n");
    ProcessResult got = run(c.options);
    EXPECT_EQ(got.exit_status, c.status) << got.err;
    EXPECT_EQ(test_support::read_file(out), "what was there before\n");
    EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"keys.bin", "records.json"}));
  }
  EXPECT_NE(run(too_large).err.find("keyconv: " + out + ": File too large"), std::string::npos);
  ProcessResult term = run(stopped);
  EXPECT_NE(term.err.find("keyconv: stopped by SIGTERM after reading "), std::string::npos)
      << term.err;
  EXPECT_NE(term.err.find(out + " left as it was"), std::string::npos) << term.err;
  // And a run that completes puts the new output in place of the old.
  ASSERT_EQ(run(whole).exit_status, 0);
  EXPECT_EQ(count_lines(test_support::read_file(out)), count_lines(complete));
}

// Stopped while writing to a pipe, keyconv leaves only whole lines: the
// records of the keys before the endless input, each a whole line.
TEST_F(KeyconvRobust, AStopSignalLeavesWholeLines) {
  const std::string input = write("keys.bin", keys(30, "u"));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ProcessOptions o;
    o.args = {"--jsonl", input, "/dev/zero"};
    o.send_signal = signal;
    o.signal_after_output = 1;  // once the first records are out
    o.signal_after = std::chrono::milliseconds(200);
    ProcessResult r = run(o);
    EXPECT_EQ(r.exit_status, 128 + signal) << r.err;
    EXPECT_EQ(count_lines(r.out), 30);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_NE(r.err.find("30 records written"), std::string::npos) << r.err;
  }
}

// Crafted inputs that claim or grow to any size: each is dropped with its
// place, in memory far below the cap, and the keys after it are read.
TEST_F(KeyconvRobust, CraftedInputsTakeBoundedMemory) {
  const std::string after = keys(2, "after");
  const std::string zeros(64 << 20, '\0');
  // A key packet of 64 MiB in 8 KiB pieces, the last one empty.
  std::string endless_partial = "\xc6\xed";
  for (int i = 0; i < 8192; ++i) {
    endless_partial += std::string(8192, '\0') + (i + 1 < 8192 ? "\xed" : std::string(1, '\0'));
  }
  std::string long_line(64 << 20, 'a');
  std::string many_user_ids;  // 600 of 32 KiB each, in five-octet lengths
  for (int i = 0; i < 600; ++i) {
    many_user_ids += std::string("\xcd\xff\x00\x00\x80\x00", 6) + std::string(0x8000, 'x');
  }

  struct Case {
    std::string name;
    std::string input;
    std::string report;  // on standard error
    int records;
  };
  const std::vector<Case> cases = {
      {"a packet claiming 0xF0000000 octets", std::string("\xc6\xff\xf0\x00\x00\x00", 6) + zeros,
       "block 1, key 1: key larger than 16777216 octets (--max-key-size), from offset 0", 0},
      {"a partial-length packet past the limit", endless_partial + after,
       "block 1, key 1: key larger than 16777216 octets", 2},
      {"a key growing past the limit in many packets", keys(1, "first") + many_user_ids + after,
       "block 1, key 1: key larger than 16777216 octets", 2},
      {"text without a line feed", long_line,
       "block 1: openpgp: invalid argument: no armored data found", 0},
      {"zeros", zeros, "no armored data found", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.args = {"--jsonl", "--max-key-size", "16M"};
    o.input = c.input;
    // Without the cap (under ASan) the outcome is still checked.
    if (test_support::address_space_limits_work()) o.limits = {{RLIMIT_AS, kMemoryCap}};
    ProcessResult r = run(o);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_EQ(count_lines(r.out), c.records);
  }
}

// A key whose reading runs out of memory is reported like a dropped key, and
// the keys after it are read, on every number of jobs.
TEST_F(KeyconvRobust, RunningOutOfMemoryCostsOneKey) {
  if (!test_support::address_space_limits_work()) GTEST_SKIP() << "no address-space cap under a sanitizer";
  TestKey big = TestKey::make(KeyKind::kEdDsaLegacy);
  const std::string uid(100 << 20, 'n');
  openpgp::Bytes b = Block().key(big).uid(uid).sig(certify(big, big, uid)).bytes();
  const std::string input =
      write("keys.bin", keys(5, "before") + std::string(b.begin(), b.end()) + keys(5, "after"));
  for (const char* jobs : {"1", "4", "15"}) {
    SCOPED_TRACE(jobs);
    ProcessOptions o;
    o.args = {"--jsonl", "--jobs", jobs, input};
    o.limits = {{RLIMIT_AS, kMemoryCap}};
    ProcessResult r = run(o);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(count_lines(r.out), 10);
    EXPECT_NE(r.err.find("block 1, key 6: out of memory for this key; passed over"),
              std::string::npos)
        << r.err;
  }
}

// Armored text is decoded on threads of its own; under a cap on the address
// space they are as many as fit beside the workers, and the dump is read
// whole. Before, 15 jobs under 200 MB ran out of memory on this dump.
TEST_F(KeyconvRobust, ReadsAnArmoredDumpWholeUnderAnAddressSpaceCap) {
  if (!test_support::address_space_limits_work()) GTEST_SKIP() << "no address-space cap under a sanitizer";
  constexpr int kKeys = 5000;
  Block block;
  for (int i = 0; i < kKeys; ++i) {
    TestKey k = TestKey::make(KeyKind::kEdDsaLegacy);
    const std::string uid = "u" + std::to_string(i) + " <u" + std::to_string(i) + "@example.org>";
    block.key(k).uid(uid).sig(certify(k, k, uid));
  }
  const std::string input = write("keys.asc", block.armored());
  ProcessOptions o;
  o.args = {"--jsonl", "--jobs", "15", input};
  o.limits = {{RLIMIT_AS, rlim_t{200} << 20}};
  ProcessResult r = run(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(count_lines(r.out), kKeys);
}

// Threads that cannot be started leave the run on fewer, with a note, and
// the output is whole.
TEST_F(KeyconvRobust, GoesOnWithTheThreadsItCouldStart) {
  if (!test_support::address_space_limits_work()) GTEST_SKIP() << "no address-space cap under a sanitizer";
  const std::string input = write("keys.bin", keys(20, "u"));
  ProcessOptions o;
  o.args = {"--jsonl", "--jobs", "64", input};
  o.limits = {{RLIMIT_AS, rlim_t{100} << 20}};
  ProcessResult r = run(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(count_lines(r.out), 20);
  EXPECT_NE(r.err.find("keyconv: started "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 64 worker threads ("), std::string::npos) << r.err;
}

}  // namespace
