// Armor decoding of any text: no crash, and a decoded body armored again
// decodes to the same octets.
#include "fuzz/fuzz_support.h"
#include "internal/openpgp/armor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto block = openpgp::decode_armor({data, size});
  if (!block) return 0;
  openpgp::StringWriter text;
  auto enc = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
  fuzz::check(enc.ok(), "armor encoder opens");
  fuzz::check(enc->write(block->body).ok() && enc->close().ok(), "armor encoder writes");
  auto again = openpgp::decode_armor(openpgp::as_bytes(text.text()));
  fuzz::check(again.ok() && !again->body_fault, "armored text decodes");
  fuzz::check(again->body == block->body, "armor round trip keeps the octets");
  fuzz::check(again->type == "PGP PUBLIC KEY BLOCK", "armor round trip keeps the type");
  return 0;
}
