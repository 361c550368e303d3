/*
 * Cuts a form body from front to back by shrinking one view over it, copying out the name, file
 * name and content of each part. multipart_boundary comes first, as parse_multipart needs the bare
 * boundary it gives, without leading dashes. Both read header values through parameter. The first
 * malformed step gives up the whole body, so a caller never gets some parts of a broken form.
 */
#include "internal/service/server/multipart.h"

namespace server {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// parameter gives the value of the parameter `name` in a header value of
// `; name=value` pairs, a quoted value unquoted (a backslash escaping the
// next character, as browsers write a quote in a file name).
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  size_t at = header.find(';');
  while (at != std::string_view::npos) {
    header.remove_prefix(at + 1);
    std::string_view rest = trim(header);
    const size_t equals = rest.find('=');
    // With no equals sign in the rest there is no further parameter, so a trailing semicolon ends
    // the search here too.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(rest.substr(0, equals));
    std::string_view value = rest.substr(equals + 1);
    std::string out;
    size_t used;
    if (!value.empty() && value.front() == '"') {
      // A quoted value is scanned octet by octet because a semicolon inside the quotes belongs to
      // it: "a;b" gives a;b, where the unquoted branch would stop after a.
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      if (i == value.size()) return std::nullopt;
      used = i + 1;
    } else {
      // find gives npos when this is the last parameter; min turns that into the value's length.
      used = std::min(value.find(';'), value.size());
      out = std::string(trim(value.substr(0, used)));
    }
    // Equal sizes make the prefix test a whole comparison without case, so a search for name does
    // not stop at names.
    if (key.size() == name.size() && starts_with_nocase(key, name)) return out;
    header = value.substr(used);
    at = header.find(';');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!starts_with_nocase(trim(content_type), "multipart/form-data")) return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

std::optional<std::vector<FormPart>> parse_multipart(std::string_view boundary,
                                                     std::string_view body, size_t max_parts) {
  const std::string first = "--" + std::string(boundary) + "\r\n";
  // The line break before a boundary belongs to the delimiter, not to the content, so a file's own
  // last line break is kept and an empty field gives an empty string.
  const std::string delimiter = "\r\n--" + std::string(boundary);
  if (!body.starts_with(first)) return std::nullopt;
  body.remove_prefix(first.size());
  std::vector<FormPart> parts;
  for (;;) {
    if (parts.size() == max_parts) return std::nullopt;
    const size_t headers_end = body.find("\r\n\r\n");
    if (headers_end == std::string_view::npos || headers_end > kMaxPartHeaders) return std::nullopt;
    FormPart part;
    bool named = false;
    // The two extra octets keep the last header's line break, so each line in the loop ends in one
    // and the find below cannot fail.
    std::string_view headers = body.substr(0, headers_end + 2);
    while (!headers.empty()) {
      const size_t end = headers.find("\r\n");
      const std::string_view line = headers.substr(0, end);
      headers.remove_prefix(end + 2);
      if (!starts_with_nocase(line, "content-disposition:")) continue;
      const std::string_view value = trim(line.substr(20));
      if (!starts_with_nocase(value, "form-data")) return std::nullopt;
      auto name = parameter(value, "name");
      if (!name) return std::nullopt;
      part.name = std::move(*name);
      part.filename = parameter(value, "filename").value_or("");
      named = true;
    }
    if (!named) return std::nullopt;
    body.remove_prefix(headers_end + 4);
    const size_t end = body.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(0, end));
    parts.push_back(std::move(part));
    body.remove_prefix(end + delimiter.size());
    // After a delimiter: "--" closes the body, a line break begins a part.
    if (body.starts_with("--")) return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

}  // namespace server
