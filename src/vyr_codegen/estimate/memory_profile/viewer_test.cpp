/*
 * Tests how a profile document is put into the viewer page. embed_json is checked against whole
 * expected pages, row by row. The template is searched for its single data element, its title and
 * its heading, and for constructs that load content from elsewhere or parse text as markup. page
 * is checked to differ from the template only where the marker stood. The count helper backs the
 * single-marker check.
 */
#include "vyr_codegen/estimate/memory_profile/viewer.hpp"

#include <gtest/gtest.h>

namespace vyr_codegen::estimate::memory_profile::viewer {
namespace {

// Counts occurrences that do not overlap, because each search resumes just past the previous
// match; for example "aaaa" holds "aa" twice, not three times.
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(MemoryProfileViewer, EmbedReplacesEveryMarkerAndEscapesLessThan) {
  struct Case {
    std::string_view page;
    std::string_view json;
    std::string_view expected;
  };
  // The last row shows that an empty document leaves nothing where the marker stood; the marker is
  // removed, not kept.
  const Case cases[] = {
      {"<a>__PROFILE_JSON__</a>", R"({"n":"x"})", R"(<a>{"n":"x"}</a>)"},
      {"<a>__PROFILE_JSON__</a>", R"({"n":"</script><b>"})", R"(<a>{"n":"\u003c/script>\u003cb>"}</a>)"},
      {"__PROFILE_JSON__|__PROFILE_JSON__", "<", R"(\u003c|\u003c)"},
      {"no marker <here>", "{}", "no marker <here>"},
      // A marker cut short stays as it is.
      {"__PROFILE_JSON_ __PROFILE_JSON__", "1", "__PROFILE_JSON_ 1"},
      {"__PROFILE_JSON__", "", ""},
  };
  // The failure message prints the template and the document, so a failing row can be told apart
  // from the others.
  for (const Case& c : cases) EXPECT_EQ(embed_json(c.page, c.json), c.expected) << c.page << " / " << c.json;
}

TEST(MemoryProfileViewer, TemplateCarriesTheDocumentInOneDataElement) {
  const std::string_view page = page_template();
  EXPECT_EQ(count(page, placeholder), 1u);
  // No whitespace is allowed between the opening tag, the marker and the closing tag, so the
  // element's text is exactly the embedded document.
  EXPECT_NE(page.find(R"(<script type="application/json" id="data">__PROFILE_JSON__</script>)"),
            std::string_view::npos);
  EXPECT_NE(page.find("<title>Planner memory profile</title>"), std::string_view::npos);
  EXPECT_NE(page.find("<h1>Planner memory profile</h1>"), std::string_view::npos);
  // Self-contained: nothing loaded from elsewhere, and names are set as
  // text, never parsed as markup.
  for (std::string_view outside : {"<script src", "<link", "@import", "url(", "fetch(", "innerHTML", "outerHTML",
                                   "insertAdjacentHTML", "document.write"}) {
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
}

TEST(MemoryProfileViewer, PageEmbedsTheDocumentAndChangesNothingElse) {
  const std::string json = R"({"scope":"a<b"})";
  const std::string out = page(json);
  const std::string_view tpl = page_template();
  const size_t at = tpl.find(placeholder);
  const std::string escaped = R"({"scope":"a\u003cb"})";
  EXPECT_EQ(out.size(), tpl.size() - placeholder.size() + escaped.size());
  EXPECT_EQ(out.substr(0, at), tpl.substr(0, at));
  EXPECT_EQ(out.substr(at, escaped.size()), escaped);
  EXPECT_EQ(out.substr(at + escaped.size()), tpl.substr(at + placeholder.size()));
}

}  // namespace
}  // namespace vyr_codegen::estimate::memory_profile::viewer
