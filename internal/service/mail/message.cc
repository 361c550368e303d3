#include "internal/service/mail/message.h"

#include <time.h>

#include <array>

#include "internal/openpgp/base64.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/random.h"
#include "internal/service/storage/utf8.h"

namespace mail {
namespace {

using openpgp::Error;

// A fault in what the operator or the key gave: not an input the OpenPGP
// layer read, so its text stands without that layer's prefix.
Error bad(std::string_view text) {
  return Error{openpgp::ErrorKind::kInvalidArgument, std::string(text)};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// utf8_sequence gives the length of the well-formed UTF-8 sequence at the
// start of `text` (1 for ASCII), or 0.
size_t utf8_sequence(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[0] < 0x80) return 1;
  return storage::utf8_sequence_length(p, p + text.size());
}

bool is_control(uint8_t c) { return c < 0x20 || c == 0x7F; }

// An address as it may stand in a To header: one "@" between a local part
// and a domain, both not empty, of printable ASCII other than the
// characters that have a meaning in an address header, or valid UTF-8
// beyond ASCII (an internationalised address).
bool writable_address(std::string_view address) {
  constexpr std::string_view kSpecials = "()<>[]:;@\\,\" ";
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
  for (size_t i = 0; i < address.size();) {
    const auto c = static_cast<uint8_t>(address[i]);
    if (i == at) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8_sequence(address.substr(i));
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (is_control(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    ++i;
  }
  return true;
}

// Text that may stand in a header as it is: words of RFC 5322's atext
// (a phrase) or of any printable ASCII (unstructured text), one space
// between them, and nothing a reader would take for an encoded word.
bool plain(std::string_view text, HeaderText kind) {
  constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  if (text.find("  ") != std::string_view::npos || text.find("=?") != std::string_view::npos)
    return false;
  for (char c : text) {
    if (kind == HeaderText::kUnstructured) {
      if (c < 0x20 || c >= 0x7F) return false;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != ' ' && kAtextSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string base64(std::string_view octets) {
  std::string out;
  const auto* data = reinterpret_cast<const uint8_t*>(octets.data());
  for (size_t i = 0; i < octets.size(); i += 3) {
    char group[4];
    openpgp::encode_base64_group(data + i, std::min<size_t>(3, octets.size() - i), group);
    out.append(group, 4);
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string rfc5322_date(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[40];
  strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return out;
}

std::string rfc3339_date(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[40];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

// The host of a base URL that check_config accepted: between "//" and the
// next "/", port included.
std::string_view url_host(std::string_view url) {
  url.remove_prefix(url.find("//") + 2);
  return url.substr(0, url.find('/'));
}

// The address of a From that check_config accepted.
std::string_view from_address(std::string_view from) {
  const size_t open = from.rfind('<');
  if (open == std::string_view::npos) return from;
  return from.substr(open + 1, from.size() - open - 2);
}

// A fingerprint as gpg shows it: groups of four digits, two spaces between
// its halves.
std::string grouped_fingerprint(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) out += i == hex.size() / 2 ? "  " : " ";
    out += hex.substr(i, 4);
  }
  return out;
}

}  // namespace

openpgp::Status check_config(const MessageConfig& config) {
  const std::string_view from = config.from;
  for (char c : from) {
    if (is_control(static_cast<uint8_t>(c)))
      return bad("the From address holds a control character");
  }
  std::string_view address = from;
  if (const size_t open = from.rfind('<'); open != std::string_view::npos) {
    if (from.back() != '>') return bad("the From mailbox does not end with '>'");
    address = from.substr(open + 1, from.size() - open - 2);
    const std::string name = trimmed(from.substr(0, open));
    if (name.find_first_of("<>\"") != std::string::npos) {
      return bad("the From name holds '<', '>' or '\"'");
    }
  }
  if (!writable_address(address)) return bad("the From address is not an address");

  std::string_view url = config.base_url;
  const bool http = url.starts_with("http://"), https = url.starts_with("https://");
  if (!http && !https) return bad("the base URL does not start with http:// or https://");
  for (char c : url) {
    const auto u = static_cast<uint8_t>(c);
    if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '"' || c == '<' || c == '>') {
      return bad("the base URL holds a character a link cannot hold as it stands");
    }
  }
  if (url_host(url).empty()) return bad("the base URL names no host");
  return openpgp::Status::success();
}

std::string encode_header_word(std::string_view text, HeaderText kind) {
  if (plain(text, kind) && text.size() <= 60) return std::string(text);
  // 45 octets make 60 base64 characters: with "=?utf-8?b?" and "?=" a word
  // of 72, within RFC 2047's 75.
  constexpr size_t kChunk = 45;
  std::string out;
  size_t i = 0;
  do {
    size_t end = std::min(text.size(), i + kChunk);
    while (end > i + 1 && end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
      --end;
    if (!out.empty()) out += "\n ";
    out += "=?utf-8?b?" + base64(text.substr(i, end - i)) + "?=";
    i = end;
  } while (i < text.size());
  return out;
}

std::string quoted_printable(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  constexpr size_t kMaxLine = 76;
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\n') {
      out += '\n';
      line = 0;
      continue;
    }
    // A space or tab at the end of a line would be lost in transport.
    const bool line_ends = i + 1 == text.size() || text[i + 1] == '\n';
    const bool literal =
        (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_ends);
    const std::string piece = literal ? std::string(1, static_cast<char>(c))
                                      : std::string{'=', kHex[c >> 4], kHex[c & 15]};
    // Room for a soft break ("=") after the piece, unless the line ends here.
    if (line + piece.size() > (line_ends ? kMaxLine : kMaxLine - 1)) {
      out += "=\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  return out;
}

std::string shown_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence(text.substr(i));
    if (n == 0 || (n == 1 && is_control(static_cast<uint8_t>(text[i])))) {
      out += kReplacement;
      i += 1;
      continue;
    }
    // C1 controls (U+0080 to U+009F) are two octets, C2 80 to C2 9F.
    if (n == 2 && static_cast<uint8_t>(text[i]) == 0xC2 &&
        static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      out += kReplacement;
    } else {
      out += text.substr(i, n);
    }
    i += n;
  }
  return out;
}

namespace {

// The headers and the encoded body of a message to `address`, the name
// shown before it taken from `user_id` (none when empty).
std::string envelope(const MessageConfig& config, std::string_view address,
                     std::string_view user_id, std::string_view subject, int64_t sent,
                     std::string_view body) {
  const std::string shown_uid = shown_text(user_id);
  std::string name;
  if (const size_t open = shown_uid.find('<'); open != std::string::npos) {
    name = trimmed(shown_uid.substr(0, open));
  }
  std::array<uint8_t, 16> id;
  storage::fill_random(id);
  const std::string message_id = storage::hex_text(id, storage::HexCase::kLower);
  std::string_view from_domain = from_address(config.from);
  from_domain.remove_prefix(from_domain.find('@') + 1);

  std::string out;
  out += "From: " + config.from + "\n";
  if (name.empty()) {
    out += "To: " + std::string(address) + "\n";
  } else {
    // The address goes on a line of its own when the name's last word
    // leaves it no room within 78 characters.
    const std::string phrase = encode_header_word(name, HeaderText::kPhrase);
    const size_t last_line =
        phrase.size() - (phrase.rfind('\n') == std::string::npos ? 0 : phrase.rfind('\n') + 1);
    const bool fits =
        (phrase.find('\n') == std::string::npos ? 4 : 0) + last_line + address.size() + 3 <= 78;
    out += "To: " + phrase + (fits ? " <" : "\n <") + std::string(address) + ">\n";
  }
  out += "Subject: " + encode_header_word(subject, HeaderText::kUnstructured) + "\n";
  out += "Date: " + rfc5322_date(sent) + "\n";
  out += "Message-ID: <" + message_id + "@" + std::string(from_domain) + ">\n";
  out += "MIME-Version: 1.0\n";
  out += "Content-Type: text/plain; charset=utf-8\n";
  out += "Content-Transfer-Encoding: quoted-printable\n";
  out += "Auto-Submitted: auto-generated\n";
  out += "\n";
  out += quoted_printable(body);
  return out;
}

std::string_view base_of(const MessageConfig& config) {
  std::string_view base = config.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

openpgp::Result<std::string> compose(const MessageConfig& config, const Verification& v) {
  if (!writable_address(v.address)) return bad("the address cannot be written as a mail address");
  const std::string host(url_host(config.base_url));
  std::string body;
  body += "Hello,\n\n";
  body += "someone asked the key server at " + host + " to publish an OpenPGP key\n";
  body += "under your address. The key is found through an address only once the\n";
  body += "address's owner has confirmed it.\n\n";
  body += "  Address:      " + v.address + "\n";
  body += "  User ID:      " + shown_text(v.user_id) + "\n";
  body += "  Fingerprint:  " + grouped_fingerprint(v.fingerprint) + "\n\n";
  body += "To publish the key under this address, open this link and confirm:\n\n";
  body += "  " + std::string(base_of(config)) + "/verify/" + v.token + "\n\n";
  body += "The link works once, until " + rfc3339_date(v.expires) + ".\n\n";
  body += "If you did not ask for this, or this is not your key, do nothing: the\n";
  body += "address stays unpublished and nobody finds this key through it.\n";
  return envelope(config, v.address, v.user_id, "Publish your key for " + v.address + " on " + host,
                  v.sent, body);
}

openpgp::Result<std::string> compose_manage(const MessageConfig& config, const ManageLink& link) {
  if (!writable_address(link.address))
    return bad("the address cannot be written as a mail address");
  const std::string host(url_host(config.base_url));
  std::string body;
  body += "Hello,\n\n";
  body += "someone asked the key server at " + host + " for a link to remove this\n";
  body += "address from the keys it is published with:\n\n";
  body += "  Address:      " + link.address + "\n\n";
  body += "To see those keys and unpublish the address from them, open this link:\n\n";
  body += "  " + std::string(base_of(config)) + "/manage/" + link.token + "\n\n";
  body += "The link works until " + rfc3339_date(link.expires) + ".\n\n";
  body += "If you did not ask for this, do nothing: nothing changes.\n";
  return envelope(config, link.address, "", "Remove your address from " + host, link.sent, body);
}

}  // namespace mail
