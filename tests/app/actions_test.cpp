// Action buttons: what a click does by the action's kind, direct submissions
// and their outcome in the status line, and links handed to the opener.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/desktop/environment.h"
#include "app/desktop/open_url.h"
#include "app/runtime/main_loop.h"
#include "app/screens/action_buttons.h"
#include "form_fixture.h"
#include "stand_ins/opener.h"

using namespace tw::test;

namespace {

// Fields and a warning that these kinds must never show.
constexpr const char* kFormBits =
    R"("confirm":"Sicher?","fields":[{"name":"x","label":"Feld X","value":"1"}])";

// Adds a recording opener and short reads of the status line to the shared action fixture. A
// recorded run is a list of strings; with one argument it has nine: argc, arg, the three standard
// descriptors, mark, the process id, gl and xdg.
class Actions : public ActionTest {
 protected:
  // Waits for the opener runs and returns the single argument of each; checks
  // that every run got exactly one argument.
  std::vector<std::string> openedLinks(std::size_t expected) {
    // The count is a lower bound: the wait ends once that many runs exist, and the list returned
    // holds every run recorded so far. A surplus link therefore fails the caller's comparison.
    EXPECT_TRUE(pumpUntil([&] { return opener.runs().size() >= expected; }));
    std::vector<std::string> links;
    for (const auto& run : opener.runs()) {
      EXPECT_EQ(run.at(0), "argc=1");
      links.push_back(run.at(1).substr(4));
    }
    return links;
  }
  std::string statusLine() { return textOf(app.shell.status); }
  bool statusDanger() { return hasClass(app.shell.status, "danger"); }

  StandInOpener opener;
};

// All three actions carry a field and a warning, so a form would open if either were looked at
// before the kind.
TEST_F(Actions, TheKindDecidesBeforeFieldsAndWarning) {
  showActions(std::string(R"([{"id":"r","label":"Neu laden","kind":"refresh",)") + kFormBits +
              R"(},{"id":"b","label":"Statistik","kind":"browser","target":"stats & mehr",)" +
              kFormBits + R"(},{"id":"o","label":"Hilfe","kind":"open",)" +
              R"("url":"https://hilfe.example/a?b=1&c=%20",)" + kFormBits + "}]");
  svc.on("browser_url", okJSON(R"("url":"https://dash.example/stats?x=1")"));

  click(app.shell.content, "Neu laden");
  // Has to be checked before the wait below, which ends with the loaded section on the page.
  EXPECT_NE(findLabel(app.shell.content, "Lade Bereich …"), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  // One load came before the click, the second from the refresh itself.
  EXPECT_EQ(svc.count("section:overview"), 2U);

  click(app.shell.content, "Statistik");
  EXPECT_EQ(openedLinks(1), std::vector<std::string>{"https://dash.example/stats?x=1"});
  ASSERT_EQ(svc.count("browser_url"), 1U);
  for (const auto& r : svc.requests()) {
    if (r.key == "browser_url") {
      EXPECT_EQ(r.params.at("target"), "stats & mehr");
    }
  }

  // Taken after "Statistik" has made its browser_url request, so the comparison below sees only
  // what "Hilfe" adds.
  const std::size_t before = svc.requests().size();
  click(app.shell.content, "Hilfe");
  // Runs add up over the test, so the link of "Statistik" is in this list again. Sorting keeps the
  // comparison free of the order in which they were recorded.
  auto links = openedLinks(2);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"https://dash.example/stats?x=1",
                                             "https://hilfe.example/a?b=1&c=%20"}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.requests().size(), before) << "an open action sends no request";

  // None of them showed a form or its warning; the section page stayed.
  EXPECT_TRUE(sectionShown());
  EXPECT_EQ(findButton(app.shell.content, "Ausführen"), nullptr);
  EXPECT_EQ(findLabel(app.root, "Sicher?"), nullptr);
  EXPECT_EQ(textOf(app.shell.status), "") << "nothing was reported";
}

// The third action has a kind the program doesn't know, yet its field still brings up the form.
// The same kind without fields is refused on the click, as the next test shows.
TEST_F(Actions, FieldsOrAWarningShowTheFormInsteadOfSubmitting) {
  showActions(R"([{"id":"a","label":"Mit Feld","kind":"desktop","op":"a",)"
              R"("fields":[{"name":"x","label":"Feld X"}]},)"
              R"({"id":"b","label":"Mit Warnung","kind":"desktop","op":"b","confirm":"Sicher?"},)"
              R"({"id":"c","label":"Unbekannt mit Feld","kind":"Post",)"
              R"("fields":[{"name":"x","label":"Feld X"}]}])");
  for (const char* label : {"Mit Feld", "Mit Warnung", "Unbekannt mit Feld"}) {
    SCOPED_TRACE(label);
    openForm(label);
    EXPECT_NE(findLabel(app.shell.content, label), nullptr);
    // The next button is on the section page, so each round has to go back there first.
    click(app.shell.content, "← Zurück");
    ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:a") + svc.count("execute:b"), 0U) << "a form waits for the user";
}

TEST_F(Actions, ADirectActionReportsInTheStatusLine) {
  showActions(R"([{"id":"ping","label":"Ping","kind":"desktop"},)"
              R"({"id":"x","label":"Kaputt","kind":"desktop","op":"kaputt"},)"
              R"({"id":"y","label":"Leer","kind":"desktop","op":"leer"},)"
              R"({"id":"z","label":"Falsch","kind":"Post","endpoint":"/dash/z"}])");
  svc.on("execute:ping", okJSON(R"("message":"Pong")"));
  // The reply has status 200 and reports the failure in its body, so the error text must come from
  // there.
  svc.on("execute:kaputt", failJSON(200, "Nicht erlaubt"));
  svc.on("execute:leer", okJSON(R"("message":"")"));

  struct Case {
    const char* button;
    const char* shown;
    bool danger;
  };
  // The order matters, as the line carries over from case to case: "Ping" must clear the danger
  // class left by "Kaputt", and "Leer" must clear both the text and the class left by "Falsch".
  const std::vector<Case> cases = {
      {"Kaputt", "Nicht erlaubt", true},  // the error alone, no prefix
      {"Ping", "Pong", false},
      {"Falsch", "Unbekannte Aktion: Post", true},
      {"Leer", "", false},  // an empty message leaves the line empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    click(app.shell.content, c.button);
    ASSERT_TRUE(settle());
    ASSERT_NE(app.shell.status, nullptr);
    EXPECT_EQ(statusLine(), c.shown);
    EXPECT_EQ(statusDanger(), c.danger);
    EXPECT_TRUE(sectionShown()) << "the page stays";
  }
  // The operation named by the id when there is no op, and no form values.
  ASSERT_EQ(svc.count("execute:ping"), 1U);
  for (const auto& r : svc.requests()) {
    if (r.key == "execute:ping") {
      // Compares the whole map, so an additional parameter fails too. The button has no op, and
      // "ping" comes from its id.
      EXPECT_EQ(r.params,
                (std::map<std::string, std::string>{{"action", "execute"}, {"op", "ping"}}));
    }
  }
  for (const auto& r : svc.requests()) {
    EXPECT_EQ(r.target.find("/dash/z"), std::string::npos) << "an unknown kind sends nothing";
  }
}

TEST_F(Actions, BrowserLinksThatFailOrAreNoWebLinks) {
  showActions(R"([{"id":"b","label":"Statistik","kind":"browser","target":"stats"}])");
  struct Case {
    Reply reply;
    const char* status;  // nullptr: no status line
  };
  // The failing reply comes last, so the three silent cases run before anything has been written
  // to the status line.
  const std::vector<Case> cases = {
      {okJSON(R"("url":"")"), nullptr},
      {okJSON(R"("url":"file:///etc/passwd")"), nullptr},
      {okJSON(R"("url":"FILE:///home/user/.ssh/id_ed25519")"), nullptr},
      {failJSON(200, "Ziel unbekannt"), "Browser-Aktion fehlgeschlagen: Ziel unbekannt"},
  };
  for (const auto& c : cases) {
    // Scripts the same key anew each round, so one button meets all four replies.
    svc.on("browser_url", c.reply);
    click(app.shell.content, "Statistik");
    ASSERT_TRUE(settle());
    if (c.status) {
      EXPECT_EQ(statusLine(), c.status);
      EXPECT_TRUE(statusDanger());
    } else {
      EXPECT_EQ(statusLine(), "");
    }
  }
  // One request per click: in the silent cases the service was asked, and only its link was
  // dropped.
  EXPECT_EQ(svc.count("browser_url"), cases.size());
  // That nothing happens can't be awaited as a condition, so a stray opener gets this long to
  // record itself.
  pumpFor(300ms);
  EXPECT_TRUE(opener.runs().empty());
}

TEST_F(Actions, OnlyWebLinksReachTheOpenerAsItsOneArgument) {
  tw::test::initGtk();
  // Near misses are included: a scheme that only begins like http, "https" with nothing after it,
  // a leading space, and words an opener could take for options.
  const std::vector<std::string> refused = {
      "",
      "file:///etc/passwd",
      "FILE:///etc/shadow",
      "/usr/share/applications/xterm.desktop",
      "xterm.desktop",
      "-e",
      "--help",
      "javascript:alert(1)",
      "mailto:a@example.org",
      "httpx://example.org",
      "https",
      " https://example.org",
      "smb://host/share",
  };
  // The scheme counts in any mix of case, and the rest must arrive unchanged. The second link
  // would create /tmp/nie if a shell ever expanded it, which the end of the test checks.
  const std::vector<std::string> accepted = {
      "https://example.org/a?b=1&c=2#x",
      "HTTP://EXAMPLE.org/mit leerzeichen; $(touch /tmp/nie) `id` 'q\"",
      "hTtPs://x",
  };
  for (const auto& link : refused) tw::app::openURL(link);
  for (const auto& link : accepted) tw::app::openURL(link);

  ASSERT_TRUE(pumpUntil([&] { return opener.runs().size() >= accepted.size(); }));
  // The wait above ends at the third run; this pause lets a refused link show up as a fourth
  // before the exact count.
  pumpFor(300ms);
  const auto runs = opener.runs();
  ASSERT_EQ(runs.size(), accepted.size());
  std::vector<std::string> got;
  for (const auto& run : runs) {
    // Guards the fixed indexes up to 6 used below.
    ASSERT_EQ(run.size(), 9U);
    EXPECT_EQ(run[0], "argc=1");
    got.push_back(run[1].substr(4));
    EXPECT_EQ(run[2], "fd0=/dev/null");
    EXPECT_EQ(run[3], "fd1=/dev/null");
    EXPECT_EQ(run[4], "fd2=/dev/null");
    EXPECT_EQ(run[5], "mark=geerbt") << "the opener inherits the environment";
    // Reaped by the main loop: a zombie would keep its /proc entry.
    const std::string proc = "/proc/" + run[6].substr(4);
    EXPECT_TRUE(pumpUntil([&] { return !std::filesystem::exists(proc); })) << proc;
  }
  // The openers are started without waiting for one another, so they may record in any order.
  std::sort(got.begin(), got.end());
  auto want = accepted;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(std::filesystem::exists("/tmp/nie"));
}

// The program switches GL off for itself and offers GTK its own settings
// folder; a browser started from the window must get the environment as the
// user gave it.
TEST_F(Actions, TheOpenerGetsTheEnvironmentWithoutTheProgramsOwnChanges) {
  tw::test::initGtk();
  // A value already set here would reach the opener as the user's own, and "gl=unset" could not
  // hold.
  ASSERT_EQ(g_getenv("GDK_GL"), nullptr);
  const char* before = g_getenv("XDG_CONFIG_DIRS");
  // Copied because GLib may overwrite the string behind the pointer on the next g_setenv. From
  // here on the pointer only tells whether the variable was set.
  const std::string saved = before ? before : "";
  g_setenv("XDG_CONFIG_DIRS", "/usr/local/etc/xdg:/etc/xdg", TRUE);
  tw::app::switchOffGL();
  tw::app::offerDarkThemeDefaults("/opt/tw");
  EXPECT_STREQ(g_getenv("GDK_GL"), "disable");
  // Last, so every folder the system already has keeps its precedence.
  EXPECT_STREQ(g_getenv("XDG_CONFIG_DIRS"), "/usr/local/etc/xdg:/etc/xdg:/opt/tw/gtk_defaults");
  tw::app::openURL("https://example.org/");
  // Kept and asserted only after the variables are restored: an ASSERT returning here would leave
  // the changes to later tests in this process.
  const bool ran = pumpUntil([&] { return opener.runs().size() == 1; });
  g_unsetenv("GDK_GL");
  if (before) {
    g_setenv("XDG_CONFIG_DIRS", saved.c_str(), TRUE);
  } else {
    g_unsetenv("XDG_CONFIG_DIRS");
  }
  ASSERT_TRUE(ran);
  const auto run = opener.runs()[0];
  ASSERT_EQ(run.size(), 9U);
  EXPECT_EQ(run[5], "mark=geerbt");
  EXPECT_EQ(run[7], "gl=unset");
  // The value the test set before the program appended its folder, so the opener's copy lacks
  // "/opt/tw/gtk_defaults".
  EXPECT_EQ(run[8], "xdg=/usr/local/etc/xdg:/etc/xdg");
}

TEST_F(Actions, TheOpenerIsNotWaitedFor) {
  tw::test::initGtk();
  // This opener only finishes once a file exists that the test creates after
  // openURL has returned: waiting for it would never end.
  const auto go =
      std::filesystem::temp_directory_path() / ("tw-opener-go-" + std::to_string(getpid()));
  // A file left under the same process id would release the opener at once.
  std::filesystem::remove(go);
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-opener-slow-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string oldPath = std::getenv("PATH");
  // Takes the first PATH entry as the recorder's folder: "/a:/usr/bin" gives "/a/xdg-open". Read
  // before PATH changes below, or the script would run itself.
  const std::string recorder = oldPath.substr(0, oldPath.find(':')) + "/xdg-open";
  {
    // Gives up after ~10 s and then reports itself late with a second argument.
    std::ofstream out(dir / "xdg-open");
    out << "#!/bin/sh\ni=0\nwhile [ ! -e '" << go.string() << "' ] && [ $i -lt 200 ]; do "
        << "sleep 0.05; i=$((i+1)); done\n[ -e '" << go.string()
        << "' ] || set -- \"$@\" zu-spaet\n"
        << "exec '" << recorder << "' \"$@\"\n";
  }
  // The block above has closed the file by now; Linux refuses to execute one still open for
  // writing.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);

  tw::app::openURL("https://langsam.example/");
  { std::ofstream(go.string()) << "los"; }
  ASSERT_TRUE(pumpUntil([&] { return opener.runs().size() == 1; }));
  // Shows that the script was released by the file: had it given up, "zu-spaet" would make this
  // "argc=2".
  EXPECT_EQ(opener.runs()[0].at(0), "argc=1");
  EXPECT_EQ(opener.runs()[0].at(1), "arg=https://langsam.example/");

  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(go);
}

}  // namespace
