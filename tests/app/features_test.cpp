// The page's list of operation names (frontend/bridge.js KNOWN_METHODS) against the table the
// backend binds, built as the desktop start builds it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "app/shell/app.h"
#include "support/temp_dir.h"
#include "webview/bindings.h"

namespace kestrova {
namespace {

// The names between `export const KNOWN_METHODS = Object.freeze([` and its `]);`, in order.
std::vector<std::string> pageMethods(const std::string& script) {
  // The list is found by this exact text. A change of spacing or of the declaration in the script
  // gives an empty result, which the test reports as a missing list.
  const std::string start = "export const KNOWN_METHODS = Object.freeze([";
  const auto from = script.find(start);
  if (from == std::string::npos) return {};
  const auto to = script.find("]);", from);
  if (to == std::string::npos) return {};
  // Both positions count from the start of the script, so the opening text's 44 characters are
  // taken off the length too: with from at 100 and to at 200, the list is the 56 characters from
  // 144.
  const std::string list = script.substr(from + start.size(), to - from - start.size());
  std::vector<std::string> names;
  // Only names in double quotes are found; the group leaves the quotes out.
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

// Gives the names in sorted order, or "none", so that each half of the failure message is readable
// when only the other has entries.
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

TEST(AppFeatures, PageKnowsExactlyTheOperationsTheBackendBinds) {
  std::ifstream file(std::string(KESTROVA_TEST_SOURCE_DIR) + "/frontend/bridge.js");
  ASSERT_TRUE(file) << "frontend/bridge.js";
  std::stringstream script;
  script << file.rdbuf();
  const std::vector<std::string> listed = pageMethods(script.str());
  ASSERT_FALSE(listed.empty()) << "no KNOWN_METHODS list in frontend/bridge.js";
  // The set drops repeats, so a size below the list's reveals a name written twice.
  const std::set<std::string> page(listed.begin(), listed.end());
  EXPECT_EQ(page.size(), listed.size()) << "a name listed twice in KNOWN_METHODS";

  // Declared before the application so that it is destroyed after it.
  test::TempDir config;
  std::unique_ptr<App> app;
  ASSERT_TRUE(test::StartApp(app, test::OfflineAppOptions(config.Path())));
  webview::Bindings table;
  const Status registered = app->Register(table);
  ASSERT_TRUE(registered) << registered.error().Detail();
  const std::vector<std::string> names = table.Names();
  const std::set<std::string> bound(names.begin(), names.end());

  // Compares in both directions: a bound name the page lacks and a listed name with nothing behind
  // it are different mistakes, and one failure reports both.
  std::set<std::string> onlyBound, onlyPage;
  for (const auto& n : bound)
    if (!page.contains(n)) onlyBound.insert(n);
  for (const auto& n : page)
    if (!bound.contains(n)) onlyPage.insert(n);
  EXPECT_TRUE(onlyBound.empty() && onlyPage.empty())
      << "bound but not in KNOWN_METHODS: " << joined(onlyBound) << "; in KNOWN_METHODS but not bound: "
      << joined(onlyPage);
}

}  // namespace
}  // namespace kestrova
