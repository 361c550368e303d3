/*
 * Builds the HTML of the site as plain strings, keeping no state between calls. The functions
 * named for a page give only the inner part of one, which page_response then wraps in the shared
 * layout and headers. Small helpers at the top word the amounts, make hidden fields and escape
 * text. Values are escaped at the place where they are joined to markup, so callers pass them raw;
 * only the main argument of page_response is taken as finished HTML.
 */
#include "internal/service/server/pages.h"

namespace server {
namespace {

// Sent as its own resource by style_response, since the pages' Content-Security-Policy allows
// styles from this server but none inline. The state- classes match the state words that
// upload_page puts into its class names.
constexpr std::string_view kStyle =
    R"(body{font:16px/1.5 system-ui,sans-serif;max-width:46em;margin:0 auto;padding:0 1em;color:#222}
header{display:flex;gap:1.2em;align-items:baseline;border-bottom:1px solid #ccc;padding:.6em 0}
header a{color:#225}header .name{font-weight:bold;text-decoration:none;margin-right:auto}
input[type=text],input[type=email],textarea{width:100%;box-sizing:border-box;font:inherit;padding:.3em}
textarea{height:8em;font-family:monospace}button{font:inherit;padding:.3em 1em;margin:.3em 0}
code,.fpr{font-family:monospace;word-break:break-all}table{border-collapse:collapse}
td,th{text-align:left;padding:.2em .8em .2em 0;vertical-align:top}form.inline{display:inline;margin:0}
.state-published{color:#060}.state-revoked{color:#900}footer{border-top:1px solid #ccc;margin-top:2em;color:#555;font-size:.9em}
)";

std::string e(std::string_view text) { return html_escape(text); }

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Uses a larger unit only when it divides evenly, so that a stated limit is exact: 1048576 gives
// "1 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 octets".
std::string size_text(size_t octets) {
  if (octets >= (size_t{1} << 20) && octets % (size_t{1} << 20) == 0)
    return std::to_string(octets >> 20) + " MiB";
  if (octets >= 1024 && octets % 1024 == 0) return std::to_string(octets >> 10) + " KiB";
  return std::to_string(octets) + " octets";
}

// Rounds up to whole minutes, so that nobody is told to come back too early: 90 gives "90
// seconds", 120 gives "2 minutes" and 121 gives "3 minutes". The count must not be negative, as it
// is cast to an unsigned type.
std::string minutes_text(int64_t seconds) {
  if (seconds < 120) return plural(static_cast<size_t>(seconds), "second", "seconds");
  return plural(static_cast<size_t>((seconds + 59) / 60), "minute", "minutes");
}

// Both arguments are escaped here, so callers pass them raw.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + e(name) + "\" value=\"" + e(value) + "\">";
}

// Puts the query back into the field so that a visitor can correct it. It stands in a
// double-quoted attribute, where an unescaped quote would end the value early.
std::string search_form(std::string_view query) {
  return "<form method=\"get\" action=\"/search\">\n"
         "<label for=\"q\">An address or a fingerprint</label>\n"
         "<input type=\"text\" id=\"q\" name=\"q\" value=\"" +
         e(query) +
         "\" autocomplete=\"off\" required>\n"
         "<button type=\"submit\">Search</button>\n</form>\n";
}

}  // namespace

// Works octet by octet and passes everything but the five characters through, so UTF-8 text stays
// whole. Applying it twice shows in the page: < becomes &lt; and then &amp;lt;. The reserved size
// is only a starting point, as the output grows with each replacement.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The title is escaped here but main is not, so main has to come from the page functions or be
// escaped already.
Response page_response(unsigned status, std::string_view title, std::string_view main,
                       Caching caching) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      e(title) +
      " - key server</title>\n<link rel=\"stylesheet\" "
      "href=\"/assets/style.css\">\n</head>\n<body>\n"
      "<header><a class=\"name\" href=\"/\">Key server</a><a href=\"/\">Search and upload</a>"
      "<a href=\"/manage\">Remove your address</a><a href=\"/about\">About</a></header>\n<main>\n";
  r.body += main;
  r.body +=
      "</main>\n<footer><p>Keys are found by a whole address or a fingerprint only, and under an "
      "address only once its owner has confirmed it.</p></footer>\n</body>\n</html>\n";
  // This assignment replaces the whole header list, so a route that adds a header must do it on
  // the returned response. The policy starts from nothing allowed and opens only styles, images
  // and form posts of this server; a page that needs another kind of resource will not get it
  // until the policy names it. X-Frame-Options repeats frame-ancestors for browsers that do not
  // know the latter.
  r.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors "
       "'none'; "
       "base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", caching == Caching::kNever ? "no-store" : "public, max-age=300"},
  };
  return r;
}

// Browsers may keep the sheet for a day (86400 seconds) under an address that does not change, so
// a new style can meet old copies for that long.
Response style_response() {
  Response r;
  r.content_type = "text/css; charset=utf-8";
  r.body = std::string(kStyle);
  r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "public, max-age=86400"}};
  return r;
}

// The upload form must stay multipart/form-data: with the default encoding a browser would send
// the chosen file's name and not its octets. Text area and file field are in one form, so a post
// carries both, and either may be empty.
std::string home_page(const SiteFacts& facts) {
  std::string page = "<h1>Find a key</h1>\n" + search_form("");
  page +=
      "<h2>Upload your key</h2>\n"
      "<form method=\"post\" action=\"/upload\" enctype=\"multipart/form-data\">\n"
      "<label for=\"keytext\">Paste the key (armored, as <code>gpg --armor --export</code> writes "
      "it)</label>\n"
      "<textarea id=\"keytext\" name=\"keytext\"></textarea>\n"
      "<label for=\"keyfile\">or choose a file</label>\n"
      "<input type=\"file\" id=\"keyfile\" name=\"keyfile\">\n"
      "<p><button type=\"submit\">Upload</button></p>\n</form>\n";
  page +=
      "<p>An uploaded key is published with none of its addresses. For each address, you ask for a "
      "message to it; the link in that message publishes the address with the key. Uploads are at "
      "most " +
      size_text(facts.max_body) + " and " + plural(facts.max_keys_per_upload, "key", "keys") +
      ". <a href=\"/about\">What this server keeps and shows</a>.</p>\n";
  return page;
}

// Only the limits come from the facts. The rest is fixed prose about rules that are kept
// elsewhere, so a change of those rules needs a change here.
std::string about_page(const SiteFacts& facts) {
  std::string page = "<h1>About this key server</h1>\n";
  page +=
      "<h2>What it shows</h2>\n<ul>\n"
      "<li>A key is found by its fingerprint or key ID, or by a whole address, written exactly. "
      "There "
      "is no search by name or by part of an address, and no list of the keys or addresses "
      "held.</li>\n"
      "<li>A user ID is shown, and its address finds the key, only after the owner of that address "
      "confirmed it through the link sent to it. One address finds one key: the one it was "
      "confirmed for last.</li>\n"
      "<li>A key with no confirmed address is still given by its fingerprint, without user IDs, so "
      "that its revocations and new subkeys reach those who already have it.</li>\n</ul>\n";
  page +=
      "<h2>Removing your address</h2>\n<p>On <a href=\"/manage\">the removal page</a>, give your "
      "address: a link sent to it lets you unpublish it from each key, or from all. An unpublished "
      "address stays unpublished when the key is uploaded again, until you confirm it again.</p>\n";
  page += "<h2>Limits</h2>\n<ul>\n<li>An upload is at most " + size_text(facts.max_body) + " and " +
          plural(facts.max_keys_per_upload, "key", "keys") +
          ".</li>\n<li>One message to an address every " + minutes_text(facts.mail_interval) +
          ", and at most " + plural(facts.mails_per_day, "message", "messages") +
          " to it a day. A request past a limit is told when to try again.</li>\n</ul>\n";
  return page;
}

// The query is shown as typed, in the form and again in the message when nothing is found.
std::string search_page(std::string_view query, const std::vector<ShownKey>& keys) {
  std::string page = "<h1>Search</h1>\n" + search_form(query);
  if (keys.empty()) {
    page += "<p>No key found for <code>" + e(query) +
            "</code>. A search finds a key by its fingerprint or key ID, or by a whole address "
            "that its "
            "owner has confirmed.</p>\n";
    return page;
  }
  for (const ShownKey& key : keys) {
    page += "<h2 class=\"fpr\">" + e(key.fingerprint) + "</h2>\n<p>Created " + e(key.created) +
            (key.revoked ? ", <strong class=\"state-revoked\">revoked</strong>" : "") +
            ". <a href=\"/vks/v1/by-fingerprint/" + e(key.fingerprint) +
            "\">Download the key</a></p>\n";
    // A key can be found by fingerprint while none of its addresses is confirmed; saying so keeps
    // the missing list from looking like an error.
    if (key.user_ids.empty()) {
      page += "<p>No confirmed user ID: the key is given without user IDs.</p>\n";
    } else {
      page += "<ul>\n";
      for (const std::string& uid : key.user_ids) page += "<li>" + e(uid) + "</li>\n";
      page += "</ul>\n";
    }
  }
  return page;
}

// The token travels in a hidden field of each row's form, so it stays out of the page's visible
// text and out of the form's URL.
std::string upload_page(std::string_view fingerprint, const std::vector<AddressState>& addresses,
                        std::string_view upload_token) {
  std::string page = "<h1>Key uploaded</h1>\n<p>Fingerprint <code class=\"fpr\">" + e(fingerprint) +
                     "</code></p>\n";
  if (addresses.empty()) {
    page +=
        "<p>The key holds no address that can be confirmed: it is given by its fingerprint, "
        "without "
        "user IDs.</p>\n";
    return page;
  }
  page += "<table>\n<tr><th>Address</th><th>State</th><th></th></tr>\n";
  for (const AddressState& a : addresses) {
    page += "<tr><td>" + e(a.address) + "</td><td class=\"state-" + e(a.state) + "\">" +
            e(a.state) + "</td><td>";
    // A pending address keeps its button, so that a lost message can be asked for again. For other
    // states, such as published or revoked, the cell stays empty.
    if (a.state == "unpublished" || a.state == "pending") {
      page += "<form class=\"inline\" method=\"post\" action=\"/upload/request-verify\">" +
              hidden("token", upload_token) + hidden("address", a.address) +
              "<button type=\"submit\">Send the confirmation message</button></form>";
    }
    page += "</td></tr>\n";
  }
  page +=
      "</table>\n<p>Each message holds a link; opening it and confirming publishes that address "
      "with "
      "the key.</p>\n";
  return page;
}

// The checks have an order: sent wins, then a positive retry_after, and only then is reason read.
// The full stop is added here, so reason should come without one.
std::string request_sent_page(const std::vector<SentState>& results) {
  std::string page = "<h1>Confirmation messages</h1>\n<ul>\n";
  for (const SentState& r : results) {
    page += "<li>" + e(r.address) + ": ";
    if (r.sent) {
      page += "a message is on its way. Open the link in it to publish the address.";
    } else if (r.retry_after > 0) {
      page += "a message was sent to it a short while ago; try again in " +
              minutes_text(r.retry_after) + ".";
    } else {
      page += "no message sent: " + e(r.reason) + ".";
    }
    page += "</li>\n";
  }
  return page + "</ul>\n";
}

// Opening the link only shows this page; publishing takes the post from its button, so a program
// that merely follows links in mail does not submit it. The token is escaped for the attribute but
// not percent-encoded, so it must consist of characters that can stand in a URL path.
std::string verify_page(std::string_view token, std::string_view address, std::string_view user_id,
                        std::string_view fingerprint) {
  return "<h1>Publish your address</h1>\n<table>\n<tr><th>Address</th><td>" + e(address) +
         "</td></tr>\n<tr><th>User ID</th><td>" + e(user_id) +
         "</td></tr>\n<tr><th>Key</th><td class=\"fpr\">" + e(fingerprint) +
         "</td></tr>\n</table>\n<p>Once published, a search for this address finds this key, with "
         "this "
         "user ID.</p>\n<form method=\"post\" action=\"/verify/" +
         e(token) +
         "\">\n<button type=\"submit\">Publish</button>\n</form>\n"
         "<p>If this is not your key, close this page: nothing is published.</p>\n";
}

// The fingerprint goes into the link's query without percent-encoding, which hex digits do not
// need.
std::string verified_page(std::string_view address, std::string_view fingerprint) {
  return "<h1>Address published</h1>\n<p>" + e(address) +
         " now finds the key <a class=\"fpr\" href=\"/search?q=" + e(fingerprint) + "\">" +
         e(fingerprint) + "</a>.</p>\n";
}

// The email type and the required mark are checked by the browser alone; a client can post any
// text, so the route cannot rely on them.
std::string manage_page() {
  return "<h1>Remove your address</h1>\n<p>Give your address: a message to it holds a link to a "
         "page "
         "where you unpublish it from each key, or from all.</p>\n"
         "<form method=\"post\" action=\"/manage\">\n<label for=\"address\">Your address</label>\n"
         "<input type=\"email\" id=\"address\" name=\"address\" required>\n"
         "<button type=\"submit\">Send the link</button>\n</form>\n";
}

// The sentence stays conditional on purpose: wording that depended on the store would tell a
// stranger whether the address is published.
std::string manage_sent_page(std::string_view address) {
  return "<h1>Link sent</h1>\n<p>If a key is published under " + e(address) +
         ", a message with a link is on its way to it.</p>\n";
}

std::string manage_token_page(std::string_view token, const std::vector<ManagedKey>& keys) {
  std::string page = "<h1>Your published addresses</h1>\n";
  // Returning before the forms leaves out the button for all addresses, which would have nothing
  // to act on.
  if (keys.empty()) return page + "<p>Nothing is published under this address any more.</p>\n";
  // The forms all post to this one path and differ only in their fields: fingerprint with address
  // unpublishes one address from one key, while all set to 1 stands for the whole list.
  const std::string action = "/manage/" + e(token);
  for (const ManagedKey& key : keys) {
    page += "<h2 class=\"fpr\">" + e(key.fingerprint) + "</h2>\n<ul>\n";
    for (const std::string& address : key.addresses) {
      page += "<li>" + e(address) + " <form class=\"inline\" method=\"post\" action=\"" + action +
              "\">" + hidden("fingerprint", key.fingerprint) + hidden("address", address) +
              "<button type=\"submit\">Unpublish</button></form></li>\n";
    }
    page += "</ul>\n";
  }
  page += "<form method=\"post\" action=\"" + action + "\">" + hidden("all", "1") +
          "<button type=\"submit\">Unpublish all of them</button></form>\n";
  return page;
}

// Both arguments are plain text: markup in them is shown literally, so a notice cannot hold a
// link.
std::string notice_page(std::string_view heading, std::string_view text) {
  return "<h1>" + e(heading) + "</h1>\n<p>" + e(text) + "</p>\n";
}

}  // namespace server
