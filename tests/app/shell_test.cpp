// The shell: sidebar, top bar, section pages, error pages, status line, clips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/runtime/main_loop.h"
#include "app/window.h"
#include "harness.h"

using namespace tw::test;

namespace {

// Order matters here: the sidebar is expected to show the titles in this order. Tests click by
// title, while replies are scripted by id, as in "section:mod" for "Moderation".
constexpr const char* kSections =
    R"([{"id":"overview","title":"Übersicht"},{"id":"stream","title":"Stream"},)"
    R"({"id":"mod","title":"Moderation"}])";

class Shell : public WindowTest {
 protected:
  // The replies are scripted before the start because the start itself sends the first requests. A
  // test scripts its other sections before calling this. A failed ASSERT in here leaves only this
  // helper, so the calling test still runs on.
  void connectTo(std::string_view sections = kSections,
                 std::string_view channel = R"({"display_name":"Kanal Eins"})") {
    svc.scriptConnected(sections, channel);
    startApp(configFor("stored-token"));
    ASSERT_TRUE(waitForShell());
  }
  // Takes the app as a parameter because the fallback test runs several side by side. The first
  // label in the top bar with the class "status" counts; null if there is none.
  GtkWidget* channelLabel(tw::app::App& a) {
    for (GtkWidget* w : descendants(a.shell.topbar)) {
      if (GTK_IS_LABEL(w) && hasClass(w, "status")) return w;
    }
    return nullptr;
  }
  // Looks the button up again for each click, so no widget pointer is kept between pages. The
  // click handler runs before this returns, but the reply needs the main loop to be pumped.
  void clickNav(const char* title) {
    GtkWidget* b = findButton(sidebarOf(app), title);
    ASSERT_NE(b, nullptr) << title;
    gtk_button_clicked(GTK_BUTTON(b));
  }
};

TEST_F(Shell, SidebarTopBarAndTheOverviewPage) {
  // Not connectTo(): the overview reply of this test has to go in after the default script and
  // before the start that asks for it.
  svc.scriptConnected(kSections);
  svc.on("section:overview",
         Reply{200, sectionJSON("overview", "Übersicht", "Dein Kanal auf einen Blick.",
                                R"({"followers":1200,"live":true,"csrf":"x"})",
                                R"([{"id":"a","label":"Titel ändern","kind":"post"},)"
                                R"({"id":"b","label":"Neu laden","kind":"refresh"}])")});
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());

  // Whole lists are compared, so a missing, additional or reordered button fails as well.
  EXPECT_EQ(buttonTexts(sidebarOf(app)),
            (std::vector<std::string>{"Übersicht", "Stream", "Moderation"}));
  for (GtkWidget* b : descendants(sidebarOf(app))) {
    if (GTK_IS_BUTTON(b)) {
      EXPECT_TRUE(hasClass(b, "nav"));
    }
  }
  // Button captions are not part of labelTexts: the three section titles are missing from this
  // list although the sidebar shows them.
  EXPECT_EQ(labelTexts(sidebarOf(app)),
            (std::vector<std::string>{
                "VARNHOLT", "TIDEWHISTLE", "NATIVE DESKTOP 0.1.2a ALPHA",
                "Audio bleibt lokal · Sprachtrigger: Clip erstellen / Erstelle Clip"}));
  EXPECT_EQ(buttonTexts(app.shell.topbar),
            (std::vector<std::string>{"Mikrofon", "Sprachsteuerung", "✂ CLIP ERSTELLEN"}));
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_TRUE(hasClass(app.shell.voiceStatus, "voice-off"));
  EXPECT_EQ(textOf(channelLabel(app)), "Kanal Eins");
  EXPECT_EQ(app.shell.sectionID, "overview");

  // Of the three data keys only two are shown: "csrf" is left out, 1200 stays as it is and true
  // reads "Aktiv". Both lines share one label, which is why the lookup below needs the full text
  // with its line break.
  EXPECT_EQ(labelTexts(app.shell.content),
            (std::vector<std::string>{"Übersicht", "Dein Kanal auf einen Blick.",
                                      "Followers: 1200\nLive: Aktiv", "AKTIONEN"}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, "Übersicht"), "title"));
  GtkWidget* data = findLabel(app.shell.content, "Followers: 1200\nLive: Aktiv");
  EXPECT_TRUE(hasClass(gtk_widget_get_parent(data), "panel"));
  EXPECT_EQ(buttonTexts(app.shell.content),
            (std::vector<std::string>{"Titel ändern", "Neu laden"}));
  EXPECT_TRUE(hasClass(findButton(app.shell.content, "Neu laden"), "action"));
  EXPECT_NE(findFirst(app.shell.content, GTK_TYPE_SCROLLED_WINDOW), nullptr);

  // Assistive technology and UI drivers reach every control by its visible text.
  for (GtkWidget* w : descendants(root())) {
    if (!GTK_IS_BUTTON(w)) continue;
    // ATK may return null for a control without a name, and a std::string must not be built from
    // null. The empty string turns that into a failed comparison.
    const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
    EXPECT_EQ(std::string(name ? name : ""), textOf(w));
  }
}

// An empty display_name counts like a missing one. With neither name the label is still there, but
// empty.
TEST_F(Shell, ChannelNameFallsBackToTheLoginName) {
  struct Case {
    const char* channel;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {R"({"display_name":"Anna","login_name":"anna_tv"})", "Anna"},
      {R"({"display_name":"","login_name":"anna_tv"})", "anna_tv"},
      {R"({"login_name":"anna_tv"})", "anna_tv"},
      {R"({})", ""},
  };
  // Held by pointer so that an app keeps its address when the vector grows, and stays alive while
  // later cases pump the same main loop.
  std::vector<std::unique_ptr<tw::app::App>> apps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    svc.scriptConnected(R"([])", c.channel);
    auto& a = *apps.emplace_back(std::make_unique<tw::app::App>());
    a.cfg = configFor("stored-token");
    tw::app::init(a);
    // Waits on this app's own top bar, since the fixture's `app` is never started in this test.
    ASSERT_TRUE(pumpUntil([&] { return a.shell.topbar != nullptr; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(textOf(channelLabel(a)), c.shown);
    // Without sections the sidebar has no buttons, and the overview still loads.
    EXPECT_TRUE(buttonTexts(sidebarOf(a)).empty());
    EXPECT_NE(findLabel(a.shell.content, "Übersicht"), nullptr);
    gtk_widget_hide(a.win);
  }
}

TEST_F(Shell, EmptyDataAndNoActions) {
  // Neither key gives a line: "csrf" is hidden and "leer" is an empty object. The page must then
  // say so instead of showing an empty panel.
  svc.on("section:stream",
         Reply{200, sectionJSON("stream", "Stream", "", R"({"csrf":"x","leer":{}})")});
  connectTo();
  clickNav("Stream");
  // Checked without pumping in between: the loading text has to be there when the click returns,
  // and a pump could already bring the reply that replaces it.
  EXPECT_NE(findLabel(app.shell.content, "Lade Bereich …"), nullptr);
  ASSERT_TRUE(waitForLabel("Keine Statusdaten."));
  // The empty description keeps its label, and without actions there is no "AKTIONEN" heading.
  EXPECT_EQ(labelTexts(app.shell.content),
            (std::vector<std::string>{"Stream", "", "Keine Statusdaten."}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, ""), "muted"));
  EXPECT_EQ(app.shell.sectionID, "stream");
}

TEST_F(Shell, AFailedSectionShowsTheErrorPageAndTheSidebarStaysUsable) {
  // A 300-byte cut of a non-JSON body may split a character; the page still shows it.
  std::string body(299, 'x');
  // "ü" is two bytes in UTF-8, so the body has 301. A cut at 300 keeps 299 x and the first half of
  // "ü", which has to appear as U+FFFD, the bytes EF BF BD checked below.
  body += "ü";
  svc.on("section:stream", Reply{500, body});
  connectTo();
  clickNav("Stream");
  GtkWidget* msg = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    msg =
        findLabelStartingWith(app.shell.content, "Bereich konnte nicht geladen werden: HTTP 500: ");
    return msg != nullptr;
  }));
  EXPECT_TRUE(hasClass(msg, "danger"));
  EXPECT_TRUE(hasClass(gtk_widget_get_parent(msg), "panel"));
  // Read before the next click, because msg belongs to the page which that click replaces.
  const std::string shown = textOf(msg);
  EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
  EXPECT_TRUE(shown.ends_with("x\xef\xbf\xbd")) << shown;

  svc.on("section:stream", Reply{200, sectionJSON("stream", "Stream live", "", "{}")});
  clickNav("Stream");
  ASSERT_TRUE(waitForLabel("Stream live"));
}

TEST_F(Shell, ASlowReplyForASectionTheUserLeftIsDropped) {
  // The last field names a gate: the reply is held back until svc.open("slow").
  svc.on("section:stream", Reply{200, sectionJSON("stream", "Alter Stream", "", "{}"), "slow"});
  svc.on("section:mod", Reply{200, sectionJSON("mod", "Moderation jetzt", "", "{}")});
  connectTo();
  clickNav("Stream");
  // The request must have reached the service before the user leaves; otherwise there might be no
  // late reply to drop.
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:stream") == 1; }));
  clickNav("Moderation");
  ASSERT_TRUE(waitForLabel("Moderation jetzt"));
  svc.open("slow");
  // Gives the late reply time to arrive and do harm; checking at once would pass even if it were
  // shown afterwards.
  ASSERT_TRUE(settle());
  pumpFor(50ms);
  EXPECT_NE(findLabel(app.shell.content, "Moderation jetzt"), nullptr);
  EXPECT_EQ(findLabel(app.shell.content, "Alter Stream"), nullptr);
  EXPECT_EQ(app.shell.sectionID, "mod");
}

TEST_F(Shell, LongDataIsShownInATextViewAndShortDataInALabel) {
  std::string data = "{";
  // Each line has 47 fixed characters, one to four digits and a line break, about 129,000 bytes in
  // all and so well over the 100,000 asked for below. Counting from 10000 keeps all keys at five
  // digits, so "Eintrag 10000" comes first in written as well as in sorted order.
  for (int i = 0; i < 2500; ++i) {
    if (i) data += ",";
    data += "\"eintrag_" + std::to_string(10000 + i) + "\":\"ein ziemlich langer Wert Nummer " +
            std::to_string(i) + "\"";
  }
  data += "}";
  svc.on("section:stream", Reply{200, sectionJSON("stream", "Viel", "", data)});
  connectTo();
  clickNav("Stream");
  ASSERT_TRUE(waitForLabel("Viel"));
  GtkWidget* view = findFirst(app.shell.content, GTK_TYPE_TEXT_VIEW);
  ASSERT_NE(view, nullptr);
  const std::string text = textOf(view);
  EXPECT_GT(text.size(), 100000U);
  EXPECT_TRUE(text.starts_with("Eintrag 10000: ein ziemlich langer Wert Nummer 0\n"));
  EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
  EXPECT_NE(gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(view)), GTK_WRAP_NONE);
  EXPECT_TRUE(hasClass(gtk_widget_get_parent(view), "panel"));

  // Back to short data, here the overview from the default script: the label returns and the text
  // view is gone with its page.
  clickNav("Übersicht");
  ASSERT_TRUE(waitForLabel("Followers: 1200\nLive: Aktiv"));
  EXPECT_EQ(findFirst(app.shell.content, GTK_TYPE_TEXT_VIEW), nullptr);
}

TEST_F(Shell, RepeatedPagesDoNotGrowTheClickRegistry) {
  svc.on("section:stream", Reply{200, sectionJSON("stream", "Stream", "", "{}",
                                                  R"([{"id":"a","label":"Eins","kind":"post"},)"
                                                  R"({"id":"b","label":"Zwei","kind":"post"}])")});
  connectTo();
  clickNav("Stream");
  ASSERT_TRUE(waitForLabel("Stream"));
  ASSERT_TRUE(settle());
  // Counted with the two-button page already up and settled, so that the same page is compared
  // before and after. At one entry per button, entries left behind by replaced pages would add 60
  // over the 30 rounds.
  const auto entries = tw::app::bridgeStats().clickEntries;
  for (int i = 0; i < 30; ++i) {
    clickNav("Stream");
    ASSERT_TRUE(settle());
  }
  // Makes sure the last page really has its buttons; a page without them could hide a growing
  // count.
  ASSERT_NE(findButton(app.shell.content, "Zwei"), nullptr);
  EXPECT_EQ(tw::app::bridgeStats().clickEntries, entries);
}

TEST_F(Shell, ClipButtonStatusLineAndItsDangerLook) {
  connectTo();
  // The gate "c1" holds the reply so that the state during the request can be checked. The button
  // is locked and the status line set by the click itself, before any pumping.
  svc.on("execute:create_clip",
         Reply{200, R"({"ok":true,"message":"Clip erstellt: clips.example/abc"})", "c1"});
  gtk_button_clicked(GTK_BUTTON(app.shell.clipBtn));
  EXPECT_FALSE(gtk_widget_get_sensitive(app.shell.clipBtn));
  ASSERT_NE(app.shell.status, nullptr);
  EXPECT_EQ(textOf(app.shell.status), "Twitch-Clip wird erstellt …");
  EXPECT_TRUE(hasClass(app.shell.status, "muted"));
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  // The status line is the top bar's second line, below the row that ends
  // with the clip button.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(app.shell.topbar));
  EXPECT_EQ(g_list_length(kids), 2U);
  EXPECT_EQ(g_list_nth_data(kids, 0), app.shell.topRow);
  EXPECT_EQ(g_list_nth_data(kids, 1), app.shell.status);
  // Frees only the list; the widgets in it still belong to the container.
  g_list_free(kids);
  kids = gtk_container_get_children(GTK_CONTAINER(app.shell.topRow));
  EXPECT_EQ(g_list_last(kids)->data, app.shell.clipBtn);
  g_list_free(kids);

  svc.open("c1");
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_sensitive(app.shell.clipBtn); }));
  EXPECT_EQ(textOf(app.shell.status), "Clip erstellt: clips.example/abc");
  auto reqs = svc.requests();
  EXPECT_EQ(reqs.back().params["source"], "desktop");
  EXPECT_EQ(reqs.back().authorization, "Bearer stored-token");

  // A refusal comes with HTTP 200, so the outcome has to be read from "ok" in the body. The button
  // must be usable again after a failure too.
  svc.on("execute:create_clip", Reply{200, R"({"ok":false,"error":"Kein Livestream"})"});
  gtk_button_clicked(GTK_BUTTON(app.shell.clipBtn));
  ASSERT_TRUE(pumpUntil(
      [&] { return textOf(app.shell.status) == "Clip fehlgeschlagen: Kein Livestream"; }));
  EXPECT_TRUE(gtk_widget_get_sensitive(app.shell.clipBtn));
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));

  // This message differs from both earlier ones, so the wait cannot end on an old text. The
  // success must also take the danger look off again.
  svc.on("execute:create_clip", Reply{200, R"({"ok":true,"message":"Clip erstellt"})"});
  gtk_button_clicked(GTK_BUTTON(app.shell.clipBtn));
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.status) == "Clip erstellt"; }));
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  EXPECT_TRUE(hasClass(app.shell.status, "muted"));
  // A page change leaves the status line alone.
  clickNav("Übersicht");
  ASSERT_TRUE(settle());
  EXPECT_EQ(textOf(app.shell.status), "Clip erstellt");
}

}  // namespace
