#include "internal/service/server/wkd.h"

#include "internal/openpgp/crypto.h"

namespace server {
namespace {

constexpr char kZBase32[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A domain as it may name a folder of the path or a Host: labels of ASCII
// letters, digits and hyphens, dot-separated, none empty.
bool plain_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.')
    return false;
  for (size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.' && domain[i - 1] == '.') return false;
    if (!letter_or_digit && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_hash(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (std::string_view(kZBase32).find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string wkd_hash(std::string_view local_part) {
  const std::string lowered = lower_ascii(local_part);
  const auto digest = openpgp::crypto::digest(
      static_cast<uint8_t>(openpgp::crypto::HashAlgorithm::kSha1),
      openpgp::ByteSpan(reinterpret_cast<const uint8_t*>(lowered.data()), lowered.size()));
  if (!digest.ok()) return {};
  // 160 bits make 32 characters of 5 bits each, with nothing left over.
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (uint8_t octet : *digest) {
    bits = bits << 8 | octet;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += kZBase32[(bits >> held) & 31];
    }
  }
  return out;
}

std::optional<WkdRequest> parse_wkd(std::string_view path, const std::string* local,
                                    std::string_view host) {
  if (!path.starts_with(kWkdPrefix)) return std::nullopt;
  path.remove_prefix(kWkdPrefix.size());
  WkdRequest request;
  // The advanced form names the domain as the path's first folder; the
  // direct form begins with hu/ or policy and takes the domain from Host.
  if (path.starts_with("hu/") || path == "policy") {
    host = host.substr(0, host.rfind(':') == std::string_view::npos || host.front() == '['
                              ? host.size()
                              : host.rfind(':'));
    request.domain = lower_ascii(host);
  } else {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    request.domain = lower_ascii(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  if (!plain_domain(request.domain)) return std::nullopt;
  if (path == "policy") {
    request.kind = WkdRequest::Kind::kPolicy;
    return request;
  }
  if (!path.starts_with("hu/") || !is_hash(path.substr(3))) return std::nullopt;
  // An `l` with an "@" would name another domain's address.
  if (local != nullptr && !local->empty() && local->find('@') == std::string::npos &&
      wkd_hash(*local) == path.substr(3)) {
    request.address = *local + "@" + request.domain;
  }
  return request;
}

}  // namespace server
