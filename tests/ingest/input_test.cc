// keyconv's input, fed a file in small chunks, against the whole text: the
// text reader finds the blocks that decode_armor finds on the rest of the
// text, and the keys it cuts from a binary stream are the keys the key-ring
// reader reads from the whole stream.
#include "internal/service/ingest/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/process.h"
#include "internal/service/ingest/segments.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace ingest {
namespace {

std::string describe(const openpgp::ArmorBlock& b) {
  return "block " + b.type + " " + std::string(b.body.begin(), b.body.end()) +
         " fault=" + (b.body_fault ? b.body_fault->text : "-");
}

bool has_head_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.size() > 16 && line.starts_with("-----BEGIN ")) return true;
    pos = end + 1;
  }
  return false;
}

// whole_text_blocks decodes one block after another from the rest of the
// text; a failure counts where a head line is left, or when there was no
// block at all.
std::vector<std::string> whole_text_blocks(std::string_view rest) {
  std::vector<std::string> out;
  bool found = false;
  for (;;) {
    auto block = openpgp::decode_armor(openpgp::as_bytes(rest));
    if (!block) {
      if (!found || has_head_line(rest)) out.push_back("fail " + block.error().text);
      return out;
    }
    found = true;
    out.push_back(describe(*block));
    rest.remove_prefix(block->end);
  }
}

class KeyconvInput : public test_support::TempDirTest {
 protected:
  KeyconvInput() : TempDirTest("keyconv-input") {}

  // open_with writes `content` to a file and opens it.
  int open_with(const std::string& content) {
    std::string path = (dir_ / ("in" + std::to_string(files_++))).string();
    std::ofstream(path, std::ios::binary) << content;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Recorder writes down what the input gives, in the form of describe:
  // the octets of a block's keys run together are its body. With
  // `refuse_private`, the keys of private key blocks are not read. A key
  // that comes with a digest is checked to come with its own.
  struct Recorder final : SegmentHandler {
    explicit Recorder(bool refuse_private = false) : refuse_private(refuse_private) {}
    bool block_begins(const std::string& type) override {
      current = "block " + type + " ";
      return !refuse_private || public_only(type);
    }
    void digested_key(openpgp::KeyPiece piece, std::optional<KeyDigest> digest) override {
      if (digest) {
        const auto& run = std::get<openpgp::KeyRun>(piece);
        EXPECT_EQ(*digest, test_digest(run.packets));
        ++digested;
      }
      key(std::move(piece));
    }
    void key(openpgp::KeyPiece piece) override {
      if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
        current.append(run->packets.begin(), run->packets.end());
        runs.push_back(std::move(run->packets));
      } else {
        current += "<oversized>";
        runs.emplace_back();
      }
    }
    void block_ends(std::optional<openpgp::Error> fault) override {
      out.push_back(current + " fault=" + (fault ? fault->text : "-"));
    }
    void no_block(openpgp::Error error) override { out.push_back("fail " + error.text); }
    void binary_text(uint64_t offset) override {
      out.push_back("binary at " + std::to_string(offset));
    }
    std::string current;
    std::vector<std::string> out;
    std::vector<openpgp::Bytes> runs;
    bool refuse_private;
    size_t digested = 0;
  };

  static bool public_only(const std::string& type) { return type != "PGP PRIVATE KEY BLOCK"; }
  static KeyDigest test_digest(openpgp::ByteSpan packets) {
    KeyDigest d{};
    for (size_t i = 0; i < packets.size(); ++i) d[i % d.size()] ^= packets[i];
    d[0] ^= static_cast<uint8_t>(packets.size());
    return d;
  }

  Recorder read(const std::string& text, size_t chunk, size_t max_key_size = SIZE_MAX,
                bool refuse_private = false) {
    int fd = open_with(text);
    std::atomic<uint64_t> bytes{0};
    Source source(fd, &bytes);
    Recorder recorder(refuse_private);
    EXPECT_EQ(read_input(source, max_key_size, recorder, chunk), 0);
    ::close(fd);
    EXPECT_EQ(bytes.load(), text.size());
    return recorder;
  }

  int files_ = 0;
};

struct TextCase {
  std::string name;
  std::string text;
};

// text_cases are texts of blocks, and of what lies around them, that the
// reading of a text in pieces must read as the whole text.
std::vector<TextCase> text_cases() {
  const std::string key = test_support::read_file(test_support::data_path("builtin/key.asc"));
  std::string crlf;
  for (char c : key) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string head = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
  std::string dump;
  for (const test_support::Fixture& f : test_support::all_fixtures()) dump += f.armored + "\n";

  return {
      {"fixtures one after another", dump},
      {"text around and between blocks", "Keys:\n\n" + key + "\nnext:\n" + key + "\nthe end\n"},
      {"blocks back to back, no line feed at the end", key + "\n" + key},
      {"a head line that starts no block", "x\n" + head + "not a header\n" + key + "\n"},
      {"a head line with white space around it",
       "  " + head.substr(0, head.size() - 1) + "  \n" + key.substr(head.size()) + "\n"},
      {"carriage returns", crlf + "\r\n" + crlf},
      {"a body line too long, then a block", head + "\n" + std::string(97, 'A') + "\n" + key},
      {"a body that runs to the end", head + "\nmDMEaynoVxYJKwYBBAHaRw8BAQdA"},
      {"armor headers that never end", key + "\n" + head + "Version: 1\n"},
      {"no block at all", "just some text\nand more\n"},
      {"nothing", ""},
      {"text after the last block", key + "\ntrailing text\n"},
      // Lines longer than what is held of one.
      {"a long line of text between blocks",
       key + "\n" + std::string(3 * kMaxLine, 'x') + "\n" + key},
      {"a long line without a line feed at the end", key + "\n" + std::string(2 * kMaxLine, 'y')},
      {"a long header line with its colon far out",
       head + std::string(kMaxLine + 10, 'h') + ": v\n\n" + key.substr(head.size() + 1) + "\n"},
      {"a long header line without a colon",
       head + std::string(kMaxLine + 10, 'h') + "\n" + key + "\n"},
      {"a body line padded with white space far past the limit",
       head + "\nmDMEaynoVxYJKwYBBAHaRw8BAQdA" + std::string(kMaxLine + 5, ' ') + "\n=abcd\n"},
      {"a long body line", head + "\n" + std::string(kMaxLine + 5, 'A') + "\n" + key},
      {"a long tail line", head + "\nmDME\n-----END " + std::string(kMaxLine, 'E') + "\n" + key},
  };
}

TEST_F(KeyconvInput, TextReaderFindsTheBlocksOfTheWholeText) {
  const std::vector<TextCase> cases = text_cases();
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = whole_text_blocks(c.text);
    ASSERT_FALSE(want.empty());
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{64}, kReadChunk}) {
      SCOPED_TRACE(chunk);
      if (chunk == 1 && c.text.size() > 100000) continue;  // the same, only slower
      EXPECT_EQ(read(c.text, chunk).out, want);
    }
  }
}

// A text cut into segments anywhere, each decoded on its own where it is
// speculated on, reads as the whole text: the same blocks, keys, faults,
// binary data (once) and places, whatever the cuts. Segments cut by
// SegmentCutter, at sizes that make many of them, and segments of one line
// each, are read both ways.
TEST_F(KeyconvInput, SegmentsReadAsTheWholeText) {
  const std::string key = test_support::read_file(test_support::data_path("builtin/key.asc"));
  const std::string head = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
  auto block = openpgp::decode_armor(openpgp::as_bytes(key));
  ASSERT_TRUE(block.ok());
  const std::string binary(block->body.begin(), block->body.end());
  std::vector<TextCase> cases = text_cases();
  // Where a cut before a head line is a wrong guess, or binary data is met
  // in more than one segment.
  const std::vector<TextCase> more = {
      {"a head line inside a body", key.substr(0, 200) + "\n" + key + "\n" + key},
      {"a body gone bad, then head lines", head + "\n!!!!\n" + key + "\n" + head + "\n" + key},
      {"binary data between blocks, twice", key + "\n" + binary + "\n" + key + "\n" + binary},
      {"a private key block among public ones",
       key + "\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxjME\n=abcd\n" +
           "-----END PGP PRIVATE KEY BLOCK-----\n" + key},
      {"a head line that no body follows, at the end", key + "\n" + head + "no header\n"},
      {"a head line that no body follows, then text cut as if at one",
       key + "\n" + head + "no header\n-----BEGIN x\nplain text\n"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  const SegmentRules rules{SIZE_MAX, public_only, test_digest};
  size_t decoded = 0;
  size_t digested = 0;
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder whole = read(c.text, kReadChunk, SIZE_MAX, true);
    // read_segments reads `segments` as the Reader does, after checking
    // that they are the text.
    auto read_segments = [&](std::vector<TextSegment>& segments) {
      std::string joined;
      for (TextSegment& s : segments) {
        EXPECT_EQ(s.offset, joined.size());
        joined += s.text;
        decode_segment(s, rules);
        decoded += s.decoded;
      }
      EXPECT_EQ(joined, c.text);
      Recorder r(true);
      SegmentedText text(SIZE_MAX, r);
      for (TextSegment& s : segments) text.take(s);
      text.finish();
      EXPECT_EQ(r.out, whole.out);
      EXPECT_EQ(r.runs, whole.runs);
      digested += r.digested;
    };
    for (const auto& [segment, read_size] : {std::pair<size_t, size_t>{1, 1},
                                             {40, 7},
                                             {300, 1000},
                                             {4096, 100},
                                             {kSegment, kSegment}}) {
      SCOPED_TRACE(std::to_string(segment) + " " + std::to_string(read_size));
      if (read_size == 1 && c.text.size() > 100000) continue;  // the same, only slower
      SegmentCutter cutter(segment, 4 * segment, read_size);
      std::vector<TextSegment> segments;
      for (size_t at = 0; at < c.text.size();) {
        std::span<char> room = cutter.room();
        ASSERT_FALSE(room.empty());
        const size_t n = std::min(room.size(), c.text.size() - at);
        std::memcpy(room.data(), c.text.data() + at, n);
        cutter.took(n, segments);
        at += n;
      }
      cutter.cut_all(segments);
      for (const TextSegment& s : segments) {
        EXPECT_LE(s.text.size(), 4 * segment);
        const bool at_head =
            s.offset == 0 || (c.text[s.offset - 1] == '\n' && s.text.starts_with("-----BEGIN "));
        if (s.speculate) {
          EXPECT_TRUE(at_head) << s.offset;
        }
      }
      read_segments(segments);
    }
    // A line each, every one speculated on: most guesses wrong.
    std::vector<TextSegment> lines;
    for (size_t at = 0; at < c.text.size();) {
      const size_t end = std::min(c.text.find('\n', at), c.text.size() - 1) + 1;
      lines.push_back(TextSegment::of(at, std::string_view(c.text).substr(at, end - at), true));
      at = end;
    }
    read_segments(lines);
  }
  EXPECT_GT(decoded, 0u) << "segments are decoded on their own";
  EXPECT_GT(digested, 0u) << "their keys are digested where they are cut";
}

TEST_F(KeyconvInput, BinaryKeysAreTheKeysOfTheWholeRead) {
  std::string stream;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    auto block = openpgp::decode_armor(openpgp::as_bytes(f.armored));
    ASSERT_TRUE(block.ok());
    stream.append(block->body.begin(), block->body.end());
  }
  openpgp::KeyRingOutcome whole = openpgp::read_key_ring_outcome(openpgp::as_bytes(stream));
  ASSERT_FALSE(whole.ended);
  ASSERT_FALSE(whole.last_dropped);
  for (size_t chunk : {size_t{1}, size_t{5}, kReadChunk}) {
    SCOPED_TRACE(chunk);
    Recorder r = read(stream, chunk);
    EXPECT_TRUE(r.out.empty());
    std::string joined;
    std::vector<openpgp::Entity> keys;
    for (const openpgp::Bytes& run : r.runs) {
      joined.append(run.begin(), run.end());
      openpgp::KeyRunReading one = openpgp::read_key_run(run, std::nullopt);
      ASSERT_FALSE(one.error) << one.error->text;
      EXPECT_EQ(one.keys.size(), 1u);
      for (openpgp::Entity& e : one.keys) keys.push_back(std::move(e));
    }
    EXPECT_EQ(joined, stream) << "every octet belongs to a key";
    EXPECT_EQ(test_support::summarize(keys), test_support::summarize(whole.keys));
  }
}

// Binary data where text between blocks was expected is reported once, at
// the line where it starts, and the armored blocks around it are read.
TEST_F(KeyconvInput, BinaryDataInTextIsReported) {
  const std::string key = test_support::read_file(test_support::data_path("builtin/key.asc"));
  auto block = openpgp::decode_armor(openpgp::as_bytes(key));
  ASSERT_TRUE(block.ok());
  const std::string binary(block->body.begin(), block->body.end());
  const std::string text = key + "\n" + binary + "\n" + binary + "\n" + key + "\n";
  for (size_t chunk : {size_t{7}, kReadChunk}) {
    SCOPED_TRACE(chunk);
    Recorder r = read(text, chunk);
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[1], "binary at " + std::to_string(key.size() + 1));
    EXPECT_EQ(r.out[0], r.out[2]);
  }
  // Text with no such octets, UTF-8 and terminal colours among it, is text.
  Recorder plain = read("Schl\xc3\xbcssel \x1b[1mkeys\x1b[0m\t\r\n" + key, kReadChunk);
  ASSERT_EQ(plain.out.size(), 1u);
  EXPECT_TRUE(plain.out[0].starts_with("block "));
}

// A stop signal that comes after a read last looked at the stop flag, and
// before it begins to wait, still ends the wait: here the signal comes before
// the read, whose flag is not yet set, on a pipe that brings nothing. In a
// child process of its own, as the signal's disposition and pipe are the
// process's; an alarm ends a child whose read waits.
TEST(SourceStop, ASignalJustBeforeAWaitEndsIt) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        catch_stop_signals();
        ::raise(SIGTERM);
        ::alarm(5);
        std::atomic<int> stop{0};  // as the read saw it just before the signal
        std::atomic<uint64_t> bytes{0};
        Source source(fds[0], &bytes, &stop);
        char octet;
        const bool gave_up = !source.read(&octet, 1) && source.error() == EINTR;
        ::_exit(gave_up ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ingest
