// keyconv end to end: the built program on files of many blocks, on binary
// streams and on standard input, its reports, exit statuses and output forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/converter.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"
#include "tests/support/output_lines.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::lines_of;
using test_support::mask_tokens;
using test_support::ProcessResult;
using test_support::SigOptions;
using test_support::TestKey;

// Each test writes or picks an input, runs the program at this path as a child process, and checks
// its exit status, standard output and standard error. The expected fingerprints are not written
// out here: they come from the openpgp library called in-process, or from the keys a test has just
// made. Whole outputs of two runs are compared only after mask_tokens.
const std::string kKeyconv = KEYCONV_PATH;

// fingerprints gives the key fingerprint of every record of a --jsonl
// output, checking that each line is one whole record.
std::vector<std::string> fingerprints(const std::string& jsonl) {
  // Static, so the pattern is compiled once. It fixes the order of the fields and takes
  // fingerprints in upper-case hex only; what stands between the brackets of Uids is not looked
  // at.
  static const std::regex record(
      R"re(^\{"Packet":"[^"]*","Fingerprint":"([0-9A-F]+)","Uids":\[.*\]\}$)re");
  std::vector<std::string> out;
  for (const std::string& line : lines_of(jsonl)) {
    std::smatch m;
    // A line that does not match fails the test but does not end the loop. The match is then
    // empty, so the size check below passes over it instead of reading a group that is not there.
    EXPECT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 200);
    if (m.size() > 1) out.push_back(m[1]);
  }
  return out;
}

// joined is the default form of the records of a --jsonl output.
std::string joined(const std::string& jsonl) {
  std::vector<std::string> lines = lines_of(jsonl);
  // No records at all are written as null, not as an empty pair of brackets.
  if (lines.empty()) return "null\n";
  std::string s = "[";
  // Lines A and B become "[A,B]" and a line feed: the comma goes before every record but the
  // first.
  for (size_t i = 0; i < lines.size(); ++i) s += (i > 0 ? "," : "") + lines[i];
  return s + "]\n";
}

// Gives the fingerprints of an armored block in the order the library reads its keys, in the text
// form of storage::fingerprint_text, so that they can be compared directly with those taken from
// the program's output.
std::vector<std::string> fingerprints_of(const std::string& armored) {
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(armored));
  EXPECT_TRUE(keys.ok());
  std::vector<std::string> out;
  // EXPECT_TRUE does not return, so the result is tested again before it is dereferenced; a block
  // that cannot be read gives an empty list and a failed test.
  if (!keys) return out;
  for (const openpgp::Entity& e : *keys)
    out.push_back(storage::fingerprint_text(e.primary.fingerprint));
  return out;
}

// Strips the armor from one block. OpenPGP packets carry their own lengths, so the bodies of
// several blocks can be put end to end and still make one readable stream.
std::string binary_of(const std::string& armored) {
  auto block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  if (!block) return {};
  return std::string(block->body.begin(), block->body.end());
}

class Keyconv : public test_support::TempDirTest {
 protected:
  Keyconv() : TempDirTest("keyconv-test") {}

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before a program is started on the path. Binary mode keeps packet octets as they are.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static ProcessResult run(const std::vector<std::string>& args) {
    return test_support::run_program(kKeyconv, args);
  }

  // run_with_input runs keyconv with standard input read from `input`.
  static ProcessResult run_with_input(const std::string& input,
                                      const std::vector<std::string>& args) {
    // After -c and the script, "sh" becomes $0 and the input path $1. The shift leaves the program
    // and its arguments in "$@", quoted so that spaces survive, and exec puts keyconv in the
    // shell's place, so the exit status is its own.
    std::vector<std::string> sh = {"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", input,
                                   kKeyconv};
    sh.insert(sh.end(), args.begin(), args.end());
    return test_support::run_program("/bin/sh", sh);
  }

  // fixture_dump is every fixture block in order, with text around them, and
  // the fingerprints of their keys.
  static std::string fixture_dump(std::vector<std::string>* expected) {
    std::string dump = "A dump of keys.\n\n";
    for (const test_support::Fixture& f : test_support::all_fixtures()) {
      dump += f.armored + "\n-- " + f.name + "\n";
      // Fingerprints are appended and the list is never cleared, so a caller may gather several
      // dumps into one list.
      for (std::string& fpr : fingerprints_of(f.armored)) expected->push_back(std::move(fpr));
    }
    return dump;
  }

  // fixture_stream is the packets of every fixture block as one binary
  // stream, and the fingerprints of their keys.
  static std::string fixture_stream(std::vector<std::string>* expected) {
    std::string stream;
    for (const test_support::Fixture& f : test_support::all_fixtures()) {
      // Nothing is put between the bodies: a binary stream has no place for text such as the dump
      // has.
      stream += binary_of(f.armored);
      for (std::string& fpr : fingerprints_of(f.armored)) expected->push_back(std::move(fpr));
    }
    return stream;
  }

  // key_block is an armored block of one v4 key per name; the key at
  // `broken` (from 0) has a self-signature that does not verify.
  std::string key_block(const std::vector<std::string>& names, int broken = -1,
                        std::vector<std::string>* kept = nullptr) {
    Block block;
    for (size_t i = 0; i < names.size(); ++i) {
      TestKey k = TestKey::make(KeyKind::kEdDsaLegacy);
      SigOptions o;
      // The default of -1 equals no index, so every signature is then good. With names A, B, C and
      // `broken` 1, only B's is spoiled.
      o.flip_value = static_cast<int>(i) == broken;
      block.key(k).uid(names[i]).sig(certify(k, k, names[i], o));
      // Only keys with a good signature are noted, which makes `kept` the list of records the
      // program should print, in order.
      if (kept && !o.flip_value) kept->push_back(k.fingerprint_hex());
    }
    return block.armored();
  }
};

TEST_F(Keyconv, BuiltInBlockGivesTheTestCommandsLine) {
  ProcessResult want = test_support::run_program(TEST_COMMAND_PATH);
  ASSERT_EQ(want.exit_status, 0) << want.err;
  const std::string key = test_support::data_path("builtin/key.asc");
  // The same key goes in by name, by standard input with no arguments, and by standard input named
  // as "-"; all three must agree with the test command.
  for (const ProcessResult& got :
       {run({key}), run_with_input(key, {}), run_with_input(key, {"-"})}) {
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(mask_tokens(got.out), mask_tokens(want.out));
  }
}

TEST_F(Keyconv, ReadsEveryBlockOfADumpInOrder) {
  std::vector<std::string> expected;
  const std::string dump = write("dump.asc", fixture_dump(&expected));
  // Guards the comparisons below: with no fixtures loaded, two empty lists would be equal and show
  // nothing.
  ASSERT_GE(expected.size(), 15u);

  ProcessResult lines = run({"--jsonl", dump});
  EXPECT_EQ(lines.exit_status, 0);
  EXPECT_EQ(lines.err, "");
  EXPECT_EQ(fingerprints(lines.out), expected);

  // The default form holds the same records in one line.
  ProcessResult one = run({dump});
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(mask_tokens(one.out), mask_tokens(joined(lines.out)));
}

TEST_F(Keyconv, ReadsBinaryStreamsAndStandardInput) {
  std::vector<std::string> expected;
  const std::string binary = write("dump.gpg", fixture_stream(&expected));
  ProcessResult got = run({"--jsonl", binary});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(fingerprints(got.out), expected);

  // Standard input takes its place among the files, binary or armored.
  const std::string first = test_support::data_path("keys/rsa2048.asc");
  const std::string last = test_support::data_path("v6/ed25519-x25519.asc");
  // The expected order is that of the arguments: the first file's keys, then those of standard
  // input, then the last file's.
  std::vector<std::string> in_order = fingerprints_of(test_support::read_file(first));
  in_order.insert(in_order.end(), expected.begin(), expected.end());
  for (const std::string& fpr : fingerprints_of(test_support::read_file(last)))
    in_order.push_back(fpr);
  got = run_with_input(binary, {"--jsonl", first, "-", last});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(fingerprints(got.out), in_order);
}

TEST_F(Keyconv, ReportsDroppedKeysAndUnreadableBlocksWithTheirPlace) {
  std::vector<std::string> kept;
  // Blocks are counted from 1 across the file, unreadable ones included: 1 is good, 2 loses its
  // second key, 3 is a signature, 4 is cut short, 5 has a "*" in its base64, 6 is good. One, Two,
  // Four and Six are kept.
  std::string text = key_block({"One"}, -1, &kept) + "\n";
  text += key_block({"Two", "Three", "Four"}, 1, &kept) + "\n";
  text += "-----BEGIN PGP SIGNATURE-----\n\nwsBcBAABCAAQ\n-----END PGP SIGNATURE-----\n";
  // A block cut short inside its last packet cannot be read at all.
  Block cut;
  TestKey k = TestKey::make(KeyKind::kEdDsaLegacy);
  cut.key(k).uid("Cut").sig(certify(k, k, "Cut")).cut(5);
  text += cut.armored() + "\n";
  text +=
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDMEa*ynoVxYJ\n-----END PGP PUBLIC KEY BLOCK-----\n";
  text += key_block({"Six"}, -1, &kept) + "\n";
  const std::string file = write("mixed.asc", text);

  ProcessResult got = run({"--jsonl", file});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(fingerprints(got.out), kept);
  const std::string at = "keyconv: " + file + ": ";
  EXPECT_EQ(
      got.err,
      at +
          "block 2, key 2: openpgp: invalid data: user ID self-signature invalid: "
          "openpgp: invalid signature: EdDSA verification failure\n" +
          at +
          "block 3: openpgp: invalid argument: expected public or private key block, got: "
          "PGP SIGNATURE\n" +
          at + "block 4: unexpected EOF\n" + at +
          "block 5: openpgp: invalid data: armor invalid: body holds a character outside base64\n");

  // In a binary stream, each key stands alone.
  std::vector<std::string> binary_kept;
  // The whole stream counts as block 1, so B, at index 1, is reported as key 2, while A and C are
  // still converted.
  const std::string binary =
      write("mixed.gpg", binary_of(key_block({"A", "B", "C"}, 1, &binary_kept)));
  got = run({"--jsonl", binary});
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(fingerprints(got.out), binary_kept);
  EXPECT_EQ(got.err, "keyconv: " + binary +
                         ": block 1, key 2: openpgp: invalid data: user ID self-signature invalid: "
                         "openpgp: invalid signature: EdDSA verification failure\n");
}

TEST_F(Keyconv, ExitStatuses) {
  const std::string good = test_support::data_path("keys/two-keys.asc");
  const std::string dropped = write("dropped.asc", key_block({"A", "B"}, 0));
  const std::string empty = write("empty.asc", "");
  const std::string missing = (dir_ / "missing.asc").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
    size_t records;   // in the --jsonl output
  };
  // Status 1 goes with input that was read but gave a dropped key or no key block, 2 with files
  // that cannot be read and bad options. A missing file does not stop the next one: its case still
  // expects the two records of `good`. A bad option gives no records, even with a good file beside
  // it.
  const std::vector<Case> cases = {
      {{good}, 0, "", 2},
      {{dropped}, 1, "keyconv: " + dropped + ": block 1, key 1: openpgp: invalid data: ", 1},
      {{empty},
       1,
       "keyconv: " + empty + ": block 1: openpgp: invalid argument: no armored data found\n",
       0},
      {{missing}, 2, "keyconv: " + missing + ": No such file or directory\n", 0},
      {{missing, good}, 2, "keyconv: " + missing + ": No such file or directory\n", 2},
      {{dir_.string()}, 2, "keyconv: " + dir_.string() + ": Is a directory\n", 0},
      {{"--frobnicate", good}, 2, "keyconv: unknown option --frobnicate\nusage: keyconv ", 0},
      {{"--jobs", "0", good}, 2, "keyconv: --jobs takes a number from 1 to ", 0},
      {{"--jobs=x", good}, 2, "keyconv: --jobs takes a number from 1 to ", 0},
      {{good, "--jobs"}, 2, "keyconv: --jobs needs a number\n", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Put in front, not at the end, so that the case ending in --jobs still has no number after
    // it.
    args.insert(args.begin(), "--jsonl");
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult got = run(args);
    EXPECT_EQ(got.exit_status, c.status);
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err);
    // An empty prefix matches any text, so cases that expect silence need this check of the whole
    // of standard error.
    if (c.err.empty()) {
      EXPECT_EQ(got.err, "");
    }
    EXPECT_EQ(lines_of(got.out).size(), c.records);
  }

  for (const char* flag : {"--help", "--version"}) {
    ProcessResult got = run({flag});
    EXPECT_EQ(got.exit_status, 0) << flag;
    EXPECT_NE(got.out.find("keyconv"), std::string::npos) << flag;
    EXPECT_EQ(got.err, "") << flag;
  }
}

TEST_F(Keyconv, OutputDoesNotDependOnTheNumberOfJobs) {
  std::vector<std::string> unused;
  std::string dump;
  // Each round spoils a different key, A to D in turn, so the dropped keys fall at different
  // places among the good ones.
  for (int round = 0; round < 4; ++round) {
    dump += fixture_dump(&unused);
    dump += key_block({"A", "B", "C", "D"}, round) + "\n";
  }
  const std::string armored = write("dump.asc", dump);
  // C is spoiled here, so this file too has a dropped key and both files end with status 1.
  const std::string binary = write(
      "dump.gpg", binary_of(key_block({"A", "B", "C", "D", "E"}, 2)) + fixture_stream(&unused));
  for (const std::string& file : {armored, binary}) {
    for (const char* form : {"--jsonl", "--quiet"}) {
      SCOPED_TRACE(file + " " + form);
      // The two runs also cover both spellings of the option, with a space and with "=".
      ProcessResult one = run({"--jobs", "1", form, file});
      ProcessResult many = run({"--jobs=8", form, file});
      EXPECT_EQ(one.exit_status, 1);
      EXPECT_EQ(many.exit_status, 1);
      // Without this, two runs that printed nothing would pass as equal.
      EXPECT_FALSE(one.out.empty());
      EXPECT_EQ(mask_tokens(many.out), mask_tokens(one.out));
      // The reports must come in the same order too, however the keys were shared among the jobs;
      // they are compared unmasked.
      EXPECT_EQ(many.err, one.err);
    }
  }
}

}  // namespace
