// keyconv's input scanners, fed a file in small chunks, against the whole
// text: the armor scanner finds the blocks that decode_armor finds on the rest
// of the text, the binary scanner the keys that split_keys cuts.
#include "internal/cmd/keyconv/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/cmd/keyconv/block.h"
#include "internal/openpgp/armor.h"
#include "tests/support/fixtures.h"

namespace keyconv {
namespace {

// Flattens a block to one string, so that both sides of a test compare as plain vectors of
// strings. The fault text is part of it: a block whose body broke off must match in the bytes kept
// and in the reason, and "-" stands for no fault.
std::string describe(const openpgp::ArmorBlock& b) {
  return "block " + b.type + " " + std::string(b.body.begin(), b.body.end()) +
         " fault=" + (b.body_fault ? b.body_fault->text : "-");
}

bool has_head_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    // The cast matters: isspace is undefined for a negative char. Trimming also takes off the
    // carriage return of a CRLF line.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    // The prefix is 11 characters, so a length above 16 asks for at least 6 more after it. A bare
    // "-----BEGIN -----" has exactly 16 and does not count.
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
      // Text after the last block ends the loop by a failed decode, which is no finding unless a
      // head line is left in it. With no block found the failure is always kept, so empty text
      // gives one "fail" entry and not an empty list.
      if (!found || has_head_line(rest)) out.push_back("fail " + block.error().text);
      return out;
    }
    found = true;
    out.push_back(describe(*block));
    // The end offset counts from the start of the current rest, not of the whole text.
    rest.remove_prefix(block->end);
  }
}

class KeyconvInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "keyconv-input.XXXXXX").string();
    // mkdtemp writes the final name into the buffer, so the directory is read from pattern only
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // open_with writes `content` to a file and opens it.
  int open_with(const std::string& content) {
    std::string path = (dir_ / ("in" + std::to_string(files_++))).string();
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the open below.
    std::ofstream(path, std::ios::binary) << content;
    int fd = ::open(path.c_str(), O_RDONLY);
    // A fatal ASSERT would not compile here, as it needs a function that returns void.
    EXPECT_GE(fd, 0);
    return fd;
  }

  std::vector<std::string> scanned_blocks(const std::string& text, size_t chunk) {
    int fd = open_with(text);
    // Declared before the Source that gets its address, and so destroyed after it.
    std::atomic<uint64_t> bytes{0};
    Source source(fd, &bytes);
    ArmorScanner scanner(source, "", chunk);
    std::vector<std::string> out;
    for (;;) {
      ArmorScanner::Event e = scanner.next();
      if (auto* b = std::get_if<openpgp::ArmorBlock>(&e)) {
        out.push_back(describe(*b));
      } else if (auto* f = std::get_if<openpgp::Error>(&e)) {
        // A failure takes the same form as in whole_text_blocks and does not stop the loop: blocks
        // after it must be found too.
        out.push_back("fail " + f->text);
      } else {
        EXPECT_TRUE(std::holds_alternative<EndOfInput>(e));
        break;
      }
    }
    ::close(fd);
    // The count must equal the file's size at every chunk size, so no byte is left unread or
    // counted twice.
    EXPECT_EQ(bytes.load(), text.size());
    return out;
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(KeyconvInput, ArmorScannerFindsTheBlocksOfTheWholeText) {
  const std::string key = test_support::read_file(test_support::data_path("builtin/key.asc"));
  std::string crlf;
  for (char c : key) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string head = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
  std::string dump;
  for (const test_support::Fixture& f : test_support::all_fixtures()) dump += f.armored + "\n";

  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = whole_text_blocks(c.text);
    ASSERT_FALSE(want.empty());
    // With chunks of 1 every token is split, and with 5 the 11 characters of "-----BEGIN " always
    // span at least three chunks.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{64}, kReadChunk}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(scanned_blocks(c.text, chunk), want);
    }
  }
}

TEST_F(KeyconvInput, BinaryScannerCutsTheKeysThatSplitKeysCuts) {
  // The bodies are joined with nothing between them, so the keys' bounds must come from the bytes
  // themselves.
  std::string stream;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    auto block = openpgp::decode_armor(openpgp::as_bytes(f.armored));
    ASSERT_TRUE(block.ok());
    stream.append(block->body.begin(), block->body.end());
  }
  std::vector<std::string> want;
  for (auto [offset, size] : split_keys(openpgp::as_bytes(stream))) {
    want.push_back(stream.substr(offset, size));
  }
  for (size_t chunk : {size_t{1}, size_t{5}, kReadChunk}) {
    SCOPED_TRACE(chunk);
    int fd = open_with(stream);
    std::atomic<uint64_t> bytes{0};
    Source source(fd, &bytes);
    BinaryScanner scanner(source, "", chunk);
    std::vector<std::string> got;
    for (;;) {
      BinaryScanner::Event e = scanner.next();
      auto* key = std::get_if<openpgp::Bytes>(&e);
      // Any event but a key ends the loop; stopping too early leaves got shorter than want, and
      // the comparison fails.
      if (!key) break;
      got.emplace_back(key->begin(), key->end());
    }
    ::close(fd);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace keyconv
