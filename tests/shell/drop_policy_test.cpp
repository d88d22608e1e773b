/*
 * Checks shell::refuse_external_drop against a table of drags. The table expects a refusal only
 * when the drag has no source widget, one of its targets is exactly "text/uri-list", and the
 * setting is off. A type that merely starts with that string, an empty target list, or a drag with
 * a source widget all get through.
 */
#include "shell/core/drop_policy.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

TEST(RefuseExternalDrop, OnlyFilesFromAnotherApplicationWhenOff) {
  struct Case {
    const char* what;
    bool has_source_widget;
    std::vector<std::string_view> targets;
    bool enabled;
    bool refused;
  };
  const Case cases[] = {
      {"files from another application, off", false, {"text/uri-list"}, false, true},
      {"files among other types, off",
       false,
       {"text/plain", "text/uri-list", "UTF8_STRING"},
       false,
       true},
      {"files from another application, on", false, {"text/uri-list"}, true, false},
      {"in-page drag offering a link, off", true, {"text/uri-list", "text/plain"}, false, false},
      {"in-page drag of text, off", true, {"text/plain"}, false, false},
      {"text from another application, off", false, {"text/plain", "UTF8_STRING"}, false, false},
      {"nothing offered, off", false, {}, false, false},
      {"a type that only starts alike, off", false, {"text/uri-list-x"}, false, false},
  };
  // Each case's description is streamed after the expectation, so a failure names the drag that
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::refuse_external_drop(c.has_source_widget, c.targets, c.enabled), c.refused)
        << c.what;
  }
}

}  // namespace
