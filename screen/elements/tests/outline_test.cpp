// The element model and the outline over a fake accessibility tree: what a
// live element reads (labels, secure fields, values), the outline's lines,
// pass-through, placement, limits, marks and focus as one table, the
// cleaning of hostile texts, and the choice of a window to read.
#include "screen_elements/outline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "screen_platform/sim/sim_platform.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

using namespace std::chrono_literals;

// An element whose attributes the test sets; it counts how often it was read.
struct Fake final : AccessibilityElement {
  AccessibilityAttributes a;
  std::vector<AccessibilityHandle> kids;
  std::vector<AccessibilityHandle> wins;
  AccessibilityHandle menu;
  int reads = 0;

  AccessibilityAttributes attributes() override {
    ++reads;
    if (!answers) return accessibilityUnanswered();
    return a;
  }
  // Off: the attributes, or only the children, never come in time.
  bool answers = true;
  bool childrenAnswer = true;

  std::optional<std::vector<AccessibilityHandle>> children(std::size_t limit) override {
    if (!childrenAnswer) return std::nullopt;
    return std::vector<AccessibilityHandle>(kids.begin(),
                                            kids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, kids.size())));
  }
  std::vector<AccessibilityHandle> windows() override { return wins; }
  AccessibilityHandle focusedWindow() override { return nullptr; }
  AccessibilityHandle mainWindow() override { return wins.empty() ? nullptr : wins.front(); }
  AccessibilityHandle menuBar() override { return menu; }
  bool press() override { return true; }
  bool setValue(const std::string&) override { return false; }
  bool focus() override { return true; }
};

std::shared_ptr<Fake> node(std::string role, std::optional<std::string> title = std::nullopt,
                           std::vector<AccessibilityHandle> kids = {}) {
  auto f = std::make_shared<Fake>();
  f->a.role = std::move(role);
  f->a.title = std::move(title);
  f->kids = std::move(kids);
  return f;
}

std::shared_ptr<Fake> with(std::shared_ptr<Fake> f, const std::function<void(AccessibilityAttributes&)>& set) {
  set(f->a);
  return f;
}

std::shared_ptr<Fake> framed(std::shared_ptr<Fake> f, CaptureRect r) {
  f->a.frame = r;
  return f;
}

std::shared_ptr<Fake> chain(int depth) {
  auto leaf = node("AXButton", "d" + std::to_string(depth));
  for (int d = depth - 1; d >= 0; --d) leaf = node("AXButton", "d" + std::to_string(d), {leaf});
  return leaf;
}

std::vector<AccessibilityHandle> many(std::size_t n, const std::function<std::shared_ptr<Fake>(std::size_t)>& make) {
  std::vector<AccessibilityHandle> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

// A quiet group of `n` quiet groups: visits without lines.
std::shared_ptr<Fake> quietGroups(std::size_t n) {
  return node("AXGroup", std::nullopt, many(n, [](std::size_t) { return node("AXGroup"); }));
}

ScreenSnapshot snapshot(ScreenElementRef root = nullptr) {
  ScreenDisplay display{"display:1", "Display", 1280, 800, true, {0, 0, 1280, 800}};
  // The client's picture is half the display's points.
  return ScreenSnapshot("s3", "g", display, 640, 400, {100, 100, 400, 300}, std::move(root));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

struct Case {
  std::string name;
  std::function<AccessibilityHandle()> tree;
  bool placed = false;
  // The lines expected in full, or only these first ones with `count`.
  std::vector<std::string> expected;
  std::optional<std::size_t> count{};
  bool truncated = false;
  std::string focus{};
};

const std::string eighty(80, 'a');

const std::vector<Case> cases = {
    {"a secure field shows its label and never its value",
     [] {
       return node("AXWindow", "W", {with(node("AXTextField", "Password"), [](auto& a) {
                     a.subrole = ax::secureTextField;
                     a.value = std::string("hunter2");
                   })});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 secureTextField \"Password\" secure"}},
    {"labels: title, else description, else placeholder even when empty",
     [] {
       return node("AXWindow", "",
                   {with(node("AXButton", ""), [](auto& a) { a.description = "Desc"; }),
                    with(node("AXTextField"),
                         [](auto& a) {
                           a.description = "";
                           a.placeholder = "";
                           a.value = 42.0;
                         }),
                    with(node("AXTextField"), [](auto& a) { a.placeholder = "Find"; }),
                    with(node("AXSlider"), [](auto& a) { a.value = 0.25; })});
     },
     false,
     {"s3.1 window", "  s3.2 button \"Desc\"", "  s3.3 textField =\"42\"", "  s3.4 textField \"Find\"",
      "  s3.5 slider =\"0.25\""}},
    {"labels are cleaned and cut at 80 characters",
     [] {
       return node("AXWindow", "W",
                   {node("AXButton", eighty), node("AXButton", eighty + "b"), node("AXButton", "  a\nb \"c\"\t "),
                    node("AXButton", "e\u0301" + std::string(79, 'x') + "e\u0301")});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 button \"" + eighty + "\"", "  s3.3 button \"" + eighty + "…\"",
      "  s3.4 button \"a b 'c'\"", "  s3.5 button \"e\u0301" + std::string(79, 'x') + "…\""}},
    {"quiet layout elements are passed through unless they act, and roles are shortened",
     [] {
       return node("AXWindow", "W",
                   {node("AXGroup", std::nullopt, {node("AXScrollArea", "", {node("AXButton", "OK")})}),
                    with(node("AXGroup", std::nullopt, {node("AXStaticText", "T")}),
                         [](auto& a) {
                           a.actions = {"AXShowDefaultUI", "AXPress"};
                         }),
                    node("", "no role"), node("AX", "bare")});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 button \"OK\"", "  s3.3 group", "    s3.4 staticText \"T\"",
      "  s3.5 element \"no role\"", "  s3.6 element \"bare\""}},
    {"a focused or valued quiet element gets a line; flags in order",
     [] {
       return node("AXWindow", "W",
                   {with(node("AXGroup"), [](auto& a) { a.focused = true; }),
                    with(node("AXButton", "B"),
                         [](auto& a) {
                           a.enabled = false;
                           a.focused = true;
                           a.selected = true;
                         }),
                    with(node("AXGroup"), [](auto& a) { a.value = std::string(" v "); })});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 group focused", "  s3.3 button \"B\" disabled focused selected",
      "  s3.4 group =\"v\""},
     std::nullopt,
     false,
     "s3.2"},
    {"placed: outside elements vanish, frameless and empty ones pass through, frames in pixels",
     [] {
       return framed(node("AXWindow", "W",
                          {framed(node("AXButton", "Out", {node("AXButton", "Inner")}), {600, 100, 50, 50}),
                           node("AXGroup", "No frame", {framed(node("AXButton", "A"), {101, 101, 73, 33})}),
                           framed(node("AXGroup", "Zero", {framed(node("AXButton", "B"), {110, 120, 10, 10})}),
                                  {100, 100, 0, 20}),
                           framed(node("AXButton", "Edge"), {99, 99, 2, 2})}),
                     {100, 100, 400, 300});
     },
     true,
     {"s3.1 window \"W\" 50,50 200x150", "  s3.2 button \"A\" 51,51 37x17", "  s3.3 button \"B\" 55,60 5x5",
      "  s3.4 button \"Edge\" 50,50 1x1"}},
    {"the 3001st visit stops with a mark on its parent",
     [] { return node("AXWindow", "W", many(10, [](std::size_t) { return quietGroups(400); })); },
     false,
     {"s3.1 window \"W\" +"},
     std::nullopt,
     true},
    {"the 301st line is never written",
     [] {
       return node(
           "AXWindow", "W",
           {node("AXGroup", "G", many(400, [](std::size_t i) { return node("AXButton", std::to_string(i)); }))});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 group \"G\" +", "    s3.3 button \"0\""},
     300,
     true},
    {"no line starts once the text is past 47,999 bytes",
     [] {
       return node("AXWindow", "W", many(290, [](std::size_t) {
                     return with(node("AXTextField", "L"), [](auto& a) { a.value = std::string(200, 'v'); });
                   }));
     },
     false,
     {"s3.1 window \"W\" +"},
     // Each field's line is 224 to 226 bytes and a line feed: the 213th
     // line passes 47,999.
     213,
     true},
    {"an element at depth 12 with children is marked and its children unlisted",
     [] { return chain(14); },
     false,
     {"s3.1 button \"d0\""},
     13,
     true},
    {"an element that does not answer is left out and marks its parent, as do children that do not come",
     [] {
       auto silent = node("AXButton", "Silent", {node("AXButton", "Below")});
       silent->answers = false;
       auto slow = node("AXGroup", "Slow", {node("AXButton", "Hidden")});
       slow->childrenAnswer = false;
       auto quietSlow = node("AXGroup", std::nullopt, {node("AXButton", "Hidden")});
       quietSlow->childrenAnswer = false;
       return node(
           "AXWindow", "W",
           {node("AXGroup", "G", {silent, node("AXButton", "After")}), slow, node("AXGroup", "H", {quietSlow})});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 group \"G\" +", "    s3.3 button \"After\"", "  s3.4 group \"Slow\" +",
      "  s3.5 group \"H\" +"},
     std::nullopt,
     true},
    {"only the first focused element is the focus",
     [] {
       return node("AXWindow", "W",
                   {with(node("AXTextField", "One"), [](auto& a) { a.focused = true; }),
                    with(node("AXTextField", "Two"), [](auto& a) { a.focused = true; })});
     },
     false,
     {"s3.1 window \"W\"", "  s3.2 textField \"One\" focused", "  s3.3 textField \"Two\" focused"},
     std::nullopt,
     false,
     "s3.2"},
};

TEST(ScreenOutlineTest, BuildsTheLinesOfTheTable) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = std::make_shared<LiveElement>(c.tree());
    ScreenSnapshot s = snapshot(root);
    const ScreenOutlineText out = ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, c.placed);
    const auto got = lines(out.text);
    if (c.count) {
      EXPECT_EQ(out.count, *c.count);
      ASSERT_GE(got.size(), c.expected.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
                c.expected);
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(out.count, c.expected.size());
    }
    EXPECT_EQ(got.size(), out.count);
    EXPECT_EQ(out.truncated, c.truncated);
    EXPECT_EQ(out.focus, c.focus);
    // Every listed element is held under its reference, and only those.
    EXPECT_EQ(s.held.size(), out.count);
    EXPECT_EQ(s.count, static_cast<std::int64_t>(out.count));
  }
}

TEST(ScreenOutlineTest, LimitsHoldAtTheirEdges) {
  // The byte limit: the text stops with the first line that passes 47,999.
  {
    auto root = std::make_shared<LiveElement>(node("AXWindow", "W", many(290, [](std::size_t) {
                                                     return with(node("AXTextField", "L"),
                                                                 [](auto& a) { a.value = std::string(200, 'v'); });
                                                   })));
    ScreenSnapshot s = snapshot(root);
    const auto out = ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false);
    EXPECT_GT(out.text.size() + 1, ScreenOutline::kBytes);
    EXPECT_LE(out.text.size() + 1 - lines(out.text).back().size() - 1, ScreenOutline::kBytes);
  }
  // The deadline: a build that starts after it lists nothing and says so.
  {
    auto root = std::make_shared<LiveElement>(node("AXWindow", "W"));
    ScreenSnapshot s = snapshot(root);
    const auto out = ScreenOutline::build(root, s, std::chrono::steady_clock::now() - 1ms, false);
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.text, "");
  }
  // The depth limit's last listed line sits at 24 spaces; 3,000 visits
  // reach at most 3,000 elements, whatever the tree.
  {
    auto root = std::make_shared<LiveElement>(chain(14));
    ScreenSnapshot s = snapshot(root);
    const auto got = lines(ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false).text);
    EXPECT_EQ(got.back(), std::string(24, ' ') + "s3.13 button \"d12\" +");
  }
  {
    auto fake = node("AXWindow", "W", many(10, [](std::size_t) { return quietGroups(400); }));
    auto root = std::make_shared<LiveElement>(fake);
    ScreenSnapshot s = snapshot();  // no signature read
    (void)ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false);
    std::function<int(const Fake&)> reads = [&](const Fake& f) {
      int n = f.reads;
      for (const auto& k : f.kids) n += reads(static_cast<const Fake&>(*k));
      return n;
    };
    EXPECT_EQ(reads(*fake), 3000);
  }
}

TEST(ScreenOutlineTest, AnotherBuildIntoTheSnapshotContinuesItsNumbers) {
  auto root = std::make_shared<LiveElement>(node("AXWindow", "W", {node("AXButton", "B")}));
  ScreenSnapshot s = snapshot(root);
  (void)ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false);
  const auto second = ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false);
  EXPECT_EQ(second.text, "s3.3 window \"W\"\n  s3.4 button \"B\"");
  ASSERT_TRUE(s.held.contains("s3.4"));
  EXPECT_EQ(s.held["s3.4"].role, "AXButton");
  EXPECT_EQ(s.held["s3.4"].name, "button");
  EXPECT_EQ(s.held["s3.4"].label, "B");
  EXPECT_FALSE(s.held["s3.4"].frame);
}

TEST(ScreenOutlineTest, HostileTextsComeOutCleanAndCut) {
  const std::string lone = "\xED\xA0\x80";  // a lone high surrogate in UTF-8's form
  const std::string big(100 * 1024, 'x');
  const struct {
    std::optional<std::string> in;
    std::size_t limit;
    std::string out;
  } table[] = {
      {std::nullopt, 80, ""},
      {std::string("a\x01\x1b[31mb") + '\0' + "\x7f\u0085c\u2028d", 80, "a  [31mb   c d"},
      {"x" + lone + "y\xff", 80, "x\uFFFD\uFFFD\uFFFDy\uFFFD"},
      {"\u00a0\u3000 \t\"quoted\"\u2003", 80, "'quoted'"},
      {big, 80, std::string(80, 'x') + "…"},
      {big, 200, std::string(200, 'x') + "…"},
      {"👩‍👩‍👧‍👦" + std::string(79, 'x') + "y", 80,
       "👩‍👩‍👧‍👦" + std::string(79, 'x') + "…"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.out.substr(0, 40));
    EXPECT_EQ(ScreenOutline::clean(row.in, row.limit), row.out);
  }
  // A hostile label in a tree: one line, cut and clean.
  auto root = std::make_shared<LiveElement>(node("AXButton", "\n" + lone + big + "\"\n"));
  ScreenSnapshot s = snapshot(root);
  const auto out = ScreenOutline::build(root, s, std::chrono::steady_clock::now() + 60s, false);
  EXPECT_EQ(out.text, "s3.1 button \"\uFFFD\uFFFD\uFFFD" + std::string(77, 'x') + "…\"");
}

TEST(ScreenOutlineTest, ShortNames) {
  for (const auto& [role, shown] :
       std::vector<std::pair<std::string, std::string>>{{"", "element"},
                                                        {"AX", "element"},
                                                        {"AXButton", "button"},
                                                        {"AXStaticText", "staticText"},
                                                        {"Custom", "custom"},
                                                        {"AXSecureTextField", "secureTextField"}})
    EXPECT_EQ(ScreenOutline::shortName(role), shown) << role;
}

TEST(LiveElementTest, ReadsWhatTheElementSaysWithItsDefaults) {
  auto secure = with(node("AXTextField", "Password"), [](auto& a) {
    a.subrole = ax::secureTextField;
    a.value = std::string("hunter2");
    a.valueSettable = true;
  });
  LiveElement e(secure);
  EXPECT_FALSE(e.value());
  EXPECT_FALSE(e.valueSettable());
  EXPECT_EQ(e.label(), "Password");

  LiveElement bare(node("AXButton"));
  EXPECT_TRUE(bare.enabled());
  EXPECT_FALSE(bare.focused());
  EXPECT_FALSE(bare.selected());
  EXPECT_EQ(bare.label(), "");
  EXPECT_FALSE(bare.frame());

  // 500 children at the most.
  LiveElement wide(node("AXGroup", std::nullopt, many(600, [](std::size_t) { return node("AXButton"); })));
  EXPECT_EQ(wide.children().size(), kAccessibilityChildLimit);
}

TEST(ScreenSnapshotTest, SignatureOfLabelFrameAndChildren) {
  auto plain = node("AXWindow", "Title", {node("AXButton"), node("AXButton")});
  LiveElement a(plain);
  EXPECT_EQ(ScreenSnapshot::signatureOf(a), "Title||2");
  LiveElement b(framed(node("AXWindow", "T"), {-10.7, 20.9, 300.5, 0.2}));
  EXPECT_EQ(ScreenSnapshot::signatureOf(b), "T|-10,20,300,0|0");
  EXPECT_EQ(snapshot(std::make_shared<LiveElement>(plain)).signature, "Title||2");
}

// The accessibility facility of fake applications by process id.
struct FakeAccessibility final : ScreenAccessibility {
  std::map<std::int32_t, std::shared_ptr<Fake>> apps;
  bool trusted() override { return true; }
  AccessibilityHandle application(std::int32_t pid) override {
    const auto it = apps.find(pid);
    return it == apps.end() ? nullptr : it->second;
  }
  AccessibilityHandle focusedElement() override { return nullptr; }
};

TEST(LiveElementTest, ChoosesTheWindowToRead) {
  testing::TempDir dir;
  const Json scenario = {{"windows",
                          {{{"id", 11},
                            {"title", "A"},
                            {"app", std::string(170, 'n')},
                            {"pid", 40},
                            {"x", 10},
                            {"y", 10},
                            {"width", 200},
                            {"height", 100}},
                           {{"id", 12},
                            {"title", "B"},
                            {"app", "Other"},
                            {"pid", 41},
                            {"x", 10},
                            {"y", 10},
                            {"width", 200},
                            {"height", 100}},
                           {{"id", 13},
                            {"title", "C"},
                            {"app", "Twins"},
                            {"pid", 42},
                            {"x", 0},
                            {"y", 0},
                            {"width", 50},
                            {"height", 50}}}}};
  (void)dir.write("scenario.json", scenario.dump());
  const SimScreenPlatform sim = simScreenPlatform(dir.path() / "scenario.json");

  FakeAccessibility access;
  auto window = framed(node("AXWindow", "A"), {10.5, 9.2, 200.9, 100});
  auto far = framed(node("AXWindow", "Far"), {300, 10, 200, 100});
  access.apps[40] = node("AXApplication");
  access.apps[40]->wins = {far, window};
  access.apps[40]->menu = node("AXMenuBar");
  access.apps[41] = node("AXApplication");
  access.apps[41]->wins = {framed(node("AXWindow", "B"), {10, 10, 200, 100})};
  access.apps[42] = node("AXApplication");
  access.apps[42]->wins = {framed(node("AXWindow", "C1"), {0, 0, 50, 50}),
                           framed(node("AXWindow", "C2"), {0, 0, 50, 50})};
  access.apps[43] = node("AXApplication");
  const ScreenWindowSources sources{[] { return std::optional<std::int32_t>(40); }, sim.platform.capture};

  // By window number: the one window within a point of its bounds.
  auto chosen = LiveElement::window(access, sources, 40, 11);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(static_cast<LiveElement&>(*chosen->element).element, window);
  EXPECT_EQ(chosen->app, std::string(160, 'n'));
  EXPECT_EQ(chosen->pid, 40);
  EXPECT_TRUE(chosen->menuBar);
  // Without a process: the frontmost application's main window.
  chosen = LiveElement::window(access, sources, std::nullopt, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(static_cast<LiveElement&>(*chosen->element).element, far);

  const struct {
    const char* why;
    std::optional<std::int32_t> pid;
    std::optional<std::int64_t> id;
  } none[] = {{"a window number of another process", 40, 12},
              {"two windows with the same frame", 42, 13},
              {"an unknown window number", 40, 99},
              {"a window number out of range", 40, 4294967296LL},
              {"an application without windows", 43, std::nullopt},
              {"a process without an application element", 44, std::nullopt}};
  for (const auto& row : none) EXPECT_FALSE(LiveElement::window(access, sources, row.pid, row.id)) << row.why;
}

}  // namespace
}  // namespace zorvik::screen
