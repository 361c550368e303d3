// The web pages with attacker-chosen text in every place a page shows
// text: nothing of it reaches the page as markup.
#include "internal/service/server/pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

using namespace server;

// One string each to open an element, to leave a double-quoted attribute and to leave a
// single-quoted one. The last holds entities already, whose ampersands must be escaped again, and
// closes the text area and form it may stand in.
const std::string kHostile[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                                "' onmouseover='alert(1)", "&lt;b&gt; & </textarea></form>"};

// Every page, each taking the same text in every slot it has.
const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> kPages = {
    {"search",
     [](const std::string& t) {
       return search_page(t, {{t, t, true, {t, t}}});
     }},
    {"search miss", [](const std::string& t) { return search_page(t, {}); }},
    {"upload",
     [](const std::string& t) {
       // The second field is a fixed word in one entry and the hostile text in the other, so a
       // value the page does not know is covered too.
       return upload_page(t, {{t, "unpublished"}, {t, t}}, t);
     }},
    {"sent",
     [](const std::string& t) {
       // The entries differ in their flag, number and last text, so that the page's different
       // wordings for an address are each given the text.
       return request_sent_page({{t, true, 0, ""}, {t, false, 0, t}, {t, false, 600, ""}});
     }},
    {"verify", [](const std::string& t) { return verify_page(t, t, t, t); }},
    {"verified", [](const std::string& t) { return verified_page(t, t); }},
    {"manage sent", [](const std::string& t) { return manage_sent_page(t); }},
    {"manage token",
     [](const std::string& t) {
       return manage_token_page(t, {{t, {t, t}}});
     }},
    {"notice", [](const std::string& t) { return notice_page(t, t); }},
};

// Runs each page with each string and searches the finished document, so the frame around the page
// is checked along with the page.
TEST(Pages, ShowEveryOutsideTextEscaped) {
  for (const auto& [name, page] : kPages) {
    for (const std::string& text : kHostile) {
      // The text is passed as the second argument as well, which puts it in the frame that
      // page_response adds.
      const std::string html = page_response(200, text, page(text), Caching::kNever).body;
      EXPECT_EQ(html.find("<script"), std::string::npos) << name;
      EXPECT_EQ(html.find("<img"), std::string::npos) << name;
      EXPECT_EQ(html.find("</textarea></form>"), std::string::npos) << name;
      // Each of the strings holds a character that escaping changes, so finding one unchanged
      // means that some slot was not escaped.
      EXPECT_EQ(html.find(text), std::string::npos) << name << ": " << text;
      // Without this, a page that dropped the text altogether would pass the checks above.
      EXPECT_NE(html.find(html_escape(text)), std::string::npos) << name << ": " << text;
      // Quotes are escaped too, so no attribute value ends early.
      EXPECT_EQ(html.find("onerror=alert"), html.find("onerror=alert(1)&gt;")) << name;
      // An escaped quote ends in a semicolon, so a bare quote before onmouseover can only come
      // from unescaped text.
      EXPECT_EQ(std::regex_search(html, std::regex("'\\s*onmouseover")), false) << name;
    }
  }
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Pages, CarryHeadersThatRunNothingAndKeepTokensOutOfCaches) {
  const Response kept = page_response(200, "t", "<p>x</p>", Caching::kBriefly);
  // The status is not 200, to show that page_response passes on the one it is given.
  const Response fresh = page_response(
      404, "t", verify_page("0123", "a@x.test", "A <a@x.test>", "AB"), Caching::kNever);
  // Gives an empty string for a missing header, which fails the checks below that expect some text
  // in it.
  auto header = [](const Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  for (const Response* r : {&kept, &fresh}) {
    EXPECT_EQ(r->content_type, "text/html; charset=utf-8");
    const std::string csp = header(*r, "Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("form-action 'self'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    // Under Content-Security-Policy a missing script-src falls back to default-src, here 'none',
    // so no script runs. Adding a script-src would loosen that.
    EXPECT_EQ(csp.find("script-src"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(header(*r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*r, "Referrer-Policy"), "no-referrer");
  }
  EXPECT_EQ(header(kept, "Cache-Control"), "public, max-age=300");
  EXPECT_EQ(header(fresh, "Cache-Control"), "no-store");
  EXPECT_EQ(fresh.status, 404u);
  // The verification page publishes only through its form's post.
  EXPECT_NE(fresh.body.find("<form method=\"post\" action=\"/verify/0123\">"), std::string::npos);
  EXPECT_EQ(style_response().content_type, "text/css; charset=utf-8");
}

TEST(Pages, SayTheServersLimits) {
  // Octets, keys, seconds and messages, in that order as the page shows them: 8 << 20 octets read
  // as 8 MiB, and 600 seconds as 10 minutes.
  const SiteFacts facts = {8 << 20, 1000, 600, 3};
  const std::string about = about_page(facts), home = home_page(facts);
  EXPECT_NE(about.find("8 MiB"), std::string::npos);
  EXPECT_NE(about.find("1000 keys"), std::string::npos);
  EXPECT_NE(about.find("every 10 minutes"), std::string::npos);
  EXPECT_NE(about.find("3 messages"), std::string::npos);
  // A browser sends a file's content only with this encoding; with the default one it would send
  // just the file's name.
  EXPECT_NE(home.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(home.find("name=\"keyfile\""), std::string::npos);
  for (const std::string& page : {about, home}) EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
