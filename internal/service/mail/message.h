// The verification message: what the key server mails to an address so
// that its owner can publish it, as RFC 5322 text ready for a mail transfer
// agent or a Maildir (transport.h).
//
// Everything in it that comes from a key is attacker-chosen: the user ID's
// text, and so the name shown. No such text ever reaches a header as it
// stands. The name goes in an RFC 2047 encoded word (base64, so nothing in
// it can end the header or start another), the address only after it passed
// the store's address rule and a check of its own here, and the body is
// quoted-printable with every control character of the user ID shown as
// U+FFFD, so that a user ID cannot draw lines of its own into the text the
// reader trusts. The operator's own texts (From, the base URL) are checked
// once, when the MessageConfig is made.
//
// Lines end with a bare LF, the form both of a Maildir file and of what
// `sendmail -t -i` reads; the agent that puts the message on the wire writes
// CRLF.
#ifndef MAIL_MESSAGE_H_
#define MAIL_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/openpgp/error.h"

namespace mail {

// MessageConfig is what the operator says about every message: the From
// header's mailbox ("Key server <keys@example.org>" or a bare address) and
// the server's address as its readers reach it ("https://keys.example.org").
struct MessageConfig {
  std::string from;
  std::string base_url;
};

// check_config refuses a From that is not one mailbox on one line, or a
// base URL that is not http(s)://host[:port][/path] without a query, so that
// an operator's typo is found when the server starts, not in a message.
openpgp::Status check_config(const MessageConfig& config);

// Verification is what one message asks its reader to confirm.
struct Verification {
  // address is the store's address for the user ID: the To address.
  std::string address;
  // user_id is the user ID's text as the key holds it, any bytes.
  std::string user_id;
  // fingerprint is the key's, as hex (40 or 64 digits).
  std::string fingerprint;
  // token is the secret the link carries; the message is its only copy.
  std::string token;
  // sent is when the message is made, in seconds since the epoch (UTC).
  int64_t sent = 0;
  // expires is when the token stops working, in seconds since the epoch.
  int64_t expires = 0;
};

// compose renders the message. It is an error (kInvalidArgument) when the
// address could not be written as a To header (a character outside an
// address's, an empty part), so that no message goes to a mangled address.
openpgp::Result<std::string> compose(const MessageConfig& config, const Verification& verification);

// ManageLink is what a management message carries: a link to the page
// where the owner of `address` unpublishes it.
struct ManageLink {
  std::string address;
  std::string token;
  int64_t sent = 0;
  int64_t expires = 0;
};

// compose_manage renders the management message; an error as compose's.
openpgp::Result<std::string> compose_manage(const MessageConfig& config, const ManageLink& link);

// HeaderText is where a text goes: a phrase (the name before an address,
// where only RFC 5322's atext stands unquoted) or an unstructured field
// (Subject, where any printable ASCII does).
enum class HeaderText { kPhrase, kUnstructured };

// encode_header_word gives `text` as it may stand in a header of `kind`:
// unchanged when it is short and plain for that kind, else as RFC 2047
// encoded words (UTF-8, base64), each at most 75 characters, cut only
// between whole UTF-8 sequences. Invalid UTF-8 is encoded as it stands.
std::string encode_header_word(std::string_view text, HeaderText kind);

// quoted_printable encodes `text` (LF-separated lines) as RFC 2045
// quoted-printable, no encoded line longer than 76 characters.
std::string quoted_printable(std::string_view text);

// shown_text is `text` as a message or page may show it: valid UTF-8 kept,
// every control character and every byte that is not part of a valid UTF-8
// sequence replaced with U+FFFD.
std::string shown_text(std::string_view text);

}  // namespace mail

#endif  // MAIL_MESSAGE_H_
