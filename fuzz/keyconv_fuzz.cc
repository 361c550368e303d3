// The key-ring reading in stages and keyconv's streaming input, against the
// readers of a whole text they stand in for: the input read as a packet
// stream, run by run, gives the keys and the failure of the reader over the
// whole stream at once; read as text, a chunk at a time, it gives the blocks
// that decode_armor finds one after another; cut into segments, each decoded
// on its own, it gives what one reader of the whole text gives; and a key is
// never held past the size limit.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/input.h"
#include "internal/service/ingest/segments.h"
#include "tests/support/fixtures.h"

namespace {

using openpgp::KeyPiece;

void check_block_reading(openpgp::ByteSpan body) {
  openpgp::KeyRingReading r = openpgp::read_key_ring_runs(body, std::nullopt);
  openpgp::KeyRingOutcome whole = openpgp::read_key_ring_outcome(body);
  if (whole.ended) {
    fuzz::check(r.failure && r.failure->text == whole.ended->text,
                "run by run, the failure that ends the whole read");
    fuzz::check(r.keys.empty() && r.dropped.empty(), "a read that ends keeps nothing");
    return;
  }
  fuzz::check(!r.failure, "a read that does not end does not fail run by run");
  fuzz::check(test_support::summarize(r.keys) == test_support::summarize(whole.keys),
              "run by run, the keys of the whole read");
  fuzz::check(r.dropped.empty() == !whole.last_dropped, "run by run, a key dropped");
  fuzz::check(r.dropped.empty() || r.dropped.back().error.text == whole.last_dropped->text,
              "run by run, the last dropped key's failure");
}

// A small limit, so that the fuzzer meets it.
constexpr size_t kLimit = 512;

void check_cutter_limit(openpgp::ByteSpan data) {
  openpgp::KeyCutter cutter(kLimit);
  std::vector<KeyPiece> pieces;
  for (size_t start = 0; start < data.size(); start += 7) {
    cutter.feed(data.subspan(start, std::min<size_t>(7, data.size() - start)), &pieces);
  }
  cutter.finish(&pieces);
  uint64_t last = 0;
  for (const KeyPiece& piece : pieces) {
    const uint64_t offset = std::visit([](const auto& p) { return p.offset; }, piece);
    fuzz::check(offset >= last && offset <= data.size(), "keys come in stream order");
    last = offset;
    if (const auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
      fuzz::check(run->packets.size() <= kLimit, "no key is held past the limit");
      fuzz::check(std::equal(run->packets.begin(), run->packets.end(), data.begin() + offset),
                  "a key's octets are the stream's");
    }
  }
}

struct SeenBlock {
  std::string type;
  openpgp::Bytes body;  // the octets of its keys, run together
  std::optional<openpgp::Error> fault;
};

struct Recorder final : ingest::InputHandler {
  bool block_begins(const std::string& type) override {
    blocks.push_back({type, {}, std::nullopt});
    return true;
  }
  void key(KeyPiece piece) override {
    const auto* run = std::get_if<openpgp::KeyRun>(&piece);
    fuzz::check(run != nullptr, "no key of a short text passes an unbounded limit");
    blocks.back().body.insert(blocks.back().body.end(), run->packets.begin(), run->packets.end());
  }
  void block_ends(std::optional<openpgp::Error> fault) override { blocks.back().fault = fault; }
  void no_block(openpgp::Error) override {}
  void binary_text(uint64_t) override {}
  std::vector<SeenBlock> blocks;
};

// check_text reads the input as text from a file, five octets at a time,
// against decode_armor on the rest of the text, block after block.
void check_text(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && (static_cast<uint8_t>(text[0]) & 0x80) != 0) return;  // binary
  std::vector<openpgp::ArmorBlock> want;
  std::string_view rest = text;
  for (;;) {
    auto block = openpgp::decode_armor(openpgp::as_bytes(rest));
    if (!block) break;
    rest.remove_prefix(block->end);
    want.push_back(std::move(block).value());
  }
  std::FILE* file = std::tmpfile();
  if (!file) return;
  std::fwrite(data, 1, size, file);
  std::fflush(file);
  std::rewind(file);
  std::atomic<uint64_t> bytes{0};
  ingest::Source source(fileno(file), &bytes);
  Recorder recorder;
  fuzz::check(ingest::read_input(source, SIZE_MAX, recorder, 5) == 0, "a file reads to its end");
  std::fclose(file);
  fuzz::check(bytes.load() == size, "all of the text is read");
  fuzz::check(recorder.blocks.size() == want.size(), "the blocks of the whole text");
  for (size_t i = 0; i < want.size(); ++i) {
    const SeenBlock& got = recorder.blocks[i];
    fuzz::check(got.type == want[i].type, "the block's type");
    fuzz::check((got.fault ? got.fault->text : "-") ==
                    (want[i].body_fault ? want[i].body_fault->text : "-"),
                "the block's armor fault");
    if (got.body == want[i].body) continue;
    // Only a body without a packet that counts gives no key at all.
    openpgp::KeyRingOutcome keys = openpgp::read_key_ring_outcome(want[i].body);
    fuzz::check(got.body.empty() && !keys.ended && !keys.last_dropped && keys.keys.empty(),
                "the block's body, key by key");
  }
}

// Events writes down all that a reader tells, in order, as text.
struct Events final : ingest::SegmentHandler {
  bool block_begins(const std::string& type) override {
    out.push_back("begin " + type);
    return type != "PGP PRIVATE KEY BLOCK";
  }
  void key(KeyPiece piece) override {
    if (const auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
      out.push_back("key " + std::to_string(run->offset) + " " +
                    std::string(run->packets.begin(), run->packets.end()));
    } else {
      out.push_back("oversized " + std::to_string(std::get<openpgp::OversizedKey>(piece).offset));
    }
  }
  void digested_key(KeyPiece piece, std::optional<ingest::KeyDigest> digest) override {
    const auto* run = std::get_if<openpgp::KeyRun>(&piece);
    fuzz::check(!digest || (run && *digest == digest_of(run->packets)), "a key's own digest");
    key(std::move(piece));
  }
  void block_ends(std::optional<openpgp::Error> fault) override {
    out.push_back("end " + (fault ? fault->text : "-"));
  }
  void no_block(openpgp::Error error) override { out.push_back("none " + error.text); }
  void binary_text(uint64_t offset) override { out.push_back("binary " + std::to_string(offset)); }

  static ingest::KeyDigest digest_of(openpgp::ByteSpan packets) {
    ingest::KeyDigest d{};
    for (size_t i = 0; i < packets.size(); ++i) d[i % d.size()] += packets[i];
    return d;
  }
  std::vector<std::string> out;
};

// check_segments cuts the text into small segments, as the reading thread
// cuts a dump, decodes each on its own and reads them in order, against
// one reader of the whole text.
void check_segments(std::string_view text) {
  if (!text.empty() && (static_cast<uint8_t>(text[0]) & 0x80) != 0) return;  // binary
  Events whole;
  ingest::TextReader reader(kLimit, whole);
  reader.take(text);
  reader.finish();
  const ingest::SegmentRules rules{
      kLimit, [](const std::string& type) { return type != "PGP PRIVATE KEY BLOCK"; },
      Events::digest_of};
  // Sizes that the input picks, so that cuts fall everywhere.
  const size_t segment = 1 + (text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 97);
  for (size_t read : {size_t{3}, size_t{64}}) {
    ingest::SegmentCutter cutter(segment, 3 * segment, read);
    std::vector<ingest::TextSegment> segments;
    for (size_t at = 0; at < text.size();) {
      std::span<char> room = cutter.room();
      const size_t n = std::min(room.size(), text.size() - at);
      std::memcpy(room.data(), text.data() + at, n);
      cutter.took(n, segments);
      at += n;
    }
    cutter.cut_all(segments);
    Events cut;
    ingest::SegmentedText segmented(kLimit, cut);
    size_t at = 0;
    for (ingest::TextSegment& s : segments) {
      fuzz::check(s.offset == at && s.text == text.substr(at, s.text.size()),
                  "segments are the text in order");
      fuzz::check(s.text.size() <= 3 * segment, "no segment past its bound");
      at += s.text.size();
      ingest::decode_segment(s, rules);
      segmented.take(s);
    }
    fuzz::check(at == text.size(), "the segments are the whole text");
    segmented.finish();
    fuzz::check(cut.out == whole.out, "segments read as the whole text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  openpgp::ByteSpan input(data, size);
  check_block_reading(input);
  check_cutter_limit(input);
  check_text(data, size);
  check_segments(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
