#include "internal/service/server/origin.h"

namespace server {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const std::string text = lower(url);
  std::string_view rest = text;
  std::string scheme;
  if (rest.starts_with("http://")) {
    scheme = "http";
  } else if (rest.starts_with("https://")) {
    scheme = "https";
  } else {
    return {};
  }
  rest.remove_prefix(scheme.size() + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return {};
  // A port after the host, or after an IPv6 literal's bracket.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
        port.empty()) {
      host = host.substr(0, colon);
    }
  }
  return scheme + "://" + std::string(host);
}

bool cross_site(const Request& request, std::string_view base_url) {
  const std::string site = lower(request.sec_fetch_site);
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  if (request.origin.empty()) return false;
  // The pages send no Referer, and a browser then names the origin of their
  // own forms' posts "null": only its Sec-Fetch-Site, which no page can
  // set, tells such a post from one of a sandboxed frame elsewhere.
  if (request.origin == "null") return site != "same-origin";
  const std::string own =
      base_url.empty() ? origin_of("http://" + request.host) : origin_of(base_url);
  return own.empty() || origin_of(request.origin) != own;
}

}  // namespace server
