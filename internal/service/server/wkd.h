// The Web Key Directory's names: how a mail client turns an address into a
// URL on the address's domain (the advanced form, on openpgpkey.DOMAIN, and
// the direct form, on DOMAIN itself), read back here into the address the
// store is asked for.
//
// A WKD URL names the local part only by its hash; the client adds the
// local part itself as `l=`, and the address is taken from that, once its
// hash is checked against the path's: a request whose `l` does not hash to
// its path, or that has none, names no address this server can look up
// (the store finds keys by address, not by hash).
#ifndef SERVER_WKD_H_
#define SERVER_WKD_H_

#include <optional>
#include <string>
#include <string_view>

namespace server {

// wkd_hash gives the hash that names `local_part` in a WKD URL: its ASCII
// letters in lower case, SHA-1, in z-base-32 (32 characters).
std::string wkd_hash(std::string_view local_part);

// WkdRequest is what a WKD path asks for.
struct WkdRequest {
  enum class Kind { kKey, kPolicy } kind = Kind::kKey;
  // domain is the address's domain, in lower case: from the path in the
  // advanced form, from the Host header in the direct form.
  std::string domain;
  // address is local@domain for a key whose `l` matched its hash; empty
  // when the hash named no local part that could be checked.
  std::string address;
};

// kWkdPrefix begins every WKD path.
inline constexpr std::string_view kWkdPrefix = "/.well-known/openpgpkey/";

// parse_wkd reads `path` (under kWkdPrefix, without its query), the decoded
// `l` of the query (nullptr when absent) and `host` (the Host header, port
// and all). Nullopt for a path that is not one of WKD's, or a domain that
// is not a plain host name.
std::optional<WkdRequest> parse_wkd(std::string_view path, const std::string* local,
                                    std::string_view host);

}  // namespace server

#endif  // SERVER_WKD_H_
