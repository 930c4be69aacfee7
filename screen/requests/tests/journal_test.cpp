// The request journal against real files in an owner-only folder: each
// state and what a repeat of the request is answered, reuse of an id, the
// refusals recorded and cut, entries that are not owner-only, pruning (run
// as the test user, beside files of zorvik-test2), and that a request which
// fails its signed check leaves no entry.

#include "screen_requests/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/json.hpp"
#include "execution_signing.hpp"
#include "screen_state/files.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;

// The entries' modification times are the real clock's, so the journal's
// clock is too.
const std::int64_t kNow = ::time(nullptr);
constexpr const char* kReused = "That request ID was already used for a different request.";

RTCAuthorization authorization(std::string payload, std::string id = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b") {
  RTCAuthorization a;
  a.requestID = std::move(id);
  a.payload = std::move(payload);
  a.expires = kNow + 60;
  return a;
}

// A socket handler in the calling order: reserve, act only on a new
// reservation, record the outcome, or answer the reservation.
struct Handler {
  fs::path folder;
  int acted = 0;

  Json run(const RTCAuthorization& a, const std::function<std::optional<GUIError>()>& act,
           GUIRequestKind kind = GUIRequestKind::screenTool) {
    const fs::path journal = guiJournalFile(folder, a);
    auto reservation = guiReserve(journal, a, kNow);
    if (!reservation) return Json{{"code", 4}, {"message", reservation.error().message}};
    if (auto answer = guiAnswer(*reservation, kind)) return *answer;
    ++acted;
    if (auto error = act()) return guiFailure(*error, journal, a, false, "screen");
    Json result = {{"ok", true}, {"path", "/a/b"}};
    if (!guiCompleted(journal, a, result)) return Json{{"code", 8}};
    return Json{{"code", 0}, {"message", result.dump()}};
  }
};

struct JournalTest : ::testing::Test {
  testing::TempDir dir;
  fs::path folder = dir / "requests";
  Handler handler{folder};
  void SetUp() override { ASSERT_TRUE(rtcDirectory(folder, true)); }
  // The entry's JSON, or its read failure as text.
  Json entry(const RTCAuthorization& a) {
    auto bytes = rtcSecureRead(guiJournalFile(folder, a), 300000);
    if (!bytes) return bytes.error().message;
    auto json = parse_json_strict(*bytes);
    return json ? *json : Json(json.error().message());
  }
};

auto succeeds = [] { return std::optional<GUIError>{}; };

TEST_F(JournalTest, EachStateAndWhatARepeatGets) {
  const RTCAuthorization a = authorization("cGF5bG9hZA");
  const Json done = {{"code", 0}, {"message", R"({"ok":true,"path":"/a/b"})"}};
  EXPECT_EQ(handler.run(a, succeeds), done);
  EXPECT_EQ(entry(a),
            (Json{{"payload", "cGF5bG9hZA"}, {"result", {{"ok", true}, {"path", "/a/b"}}}, {"state", "completed"}}));
  EXPECT_EQ(handler.run(a, succeeds), done) << "a repeat gets the recorded result";
  EXPECT_EQ(handler.acted, 1);

  const Json unknown = {{"code", 8},
                        {"message", "OUTCOME_UNKNOWN: this screen request was started and will not be repeated."}};
  struct Case {
    const char* name;
    Json entry;  // written before the request comes again
    Json want;
  } cases[] = {
      {"running", {{"state", "running"}}, unknown},
      {"answered",
       {{"state", "answered"}},
       {{"code", 4}, {"message", "That request was already answered. Ask again."}}},
      {"rejected",
       {{"state", "rejected"}, {"message", "Screen & control is off."}},
       {{"code", 4}, {"message", "Screen & control is off."}}},
      {"rejected with an overlong message", {{"state", "rejected"}, {"message", std::string(4001, 'm')}}, unknown},
      {"completed without a result", {{"state", "completed"}}, unknown},
      {"an unknown state", {{"state", "paused"}}, unknown},
  };
  for (const auto& c : cases) {
    Json e = c.entry;
    e["payload"] = a.payload;
    ASSERT_TRUE(rtcWrite(guiJournalFile(folder, a), e));
    const int before = handler.acted;
    EXPECT_EQ(handler.run(a, succeeds), c.want) << c.name;
    EXPECT_EQ(handler.acted, before) << c.name << ": a repeat never acts";
    // Another payload under the same id is refused whatever the state.
    EXPECT_EQ(handler.run(authorization("b3RoZXI"), succeeds), (Json{{"code", 4}, {"message", kReused}})) << c.name;
  }
}

TEST_F(JournalTest, TheHandlersOwnUnknownTexts) {
  const GUIReservation unknown{GUIReservation::Kind::unknown, {}, {}};
  EXPECT_EQ(guiAnswer(unknown, GUIRequestKind::window)->at("message"),
            "OUTCOME_UNKNOWN: GUI operation was started and will not be repeated.");
  EXPECT_EQ(guiAnswer(unknown, GUIRequestKind::session)->at("message"),
            "OUTCOME_UNKNOWN: RTC request was already started and was not repeated.");
  EXPECT_EQ(guiAnswer(unknown, GUIRequestKind::liveView)->at("message"),
            "OUTCOME_UNKNOWN: this live view request was started and will not be repeated.");
  EXPECT_EQ(guiAnswer(unknown, GUIRequestKind::screenTool)->at("message"),
            "OUTCOME_UNKNOWN: this screen request was started and will not be repeated.");
  EXPECT_FALSE(guiAnswer(GUIReservation{}, GUIRequestKind::window));
}

TEST_F(JournalTest, FailuresAreRecordedOnlyWhenNothingStarted) {
  // A known rejection before the effect: recorded, and a repeat gets it again.
  const RTCAuthorization a = authorization("YQ");
  auto refuse = [] { return std::optional<GUIError>{GUIKnownRejection{"WINDOW_NOT_FOUND: That window is gone."}}; };
  const Json refused = {{"code", 4}, {"message", "WINDOW_NOT_FOUND: That window is gone."}};
  EXPECT_EQ(handler.run(a, refuse), refused);
  EXPECT_EQ(entry(a)["state"], "rejected");
  EXPECT_EQ(handler.run(a, succeeds), refused);
  EXPECT_EQ(handler.acted, 1);

  // Any other failure leaves the outcome unknown and the entry running.
  const RTCAuthorization b = authorization("Yg", "1b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b");
  auto fail = [] { return std::optional<GUIError>{RTCFailure{"The display went away."}}; };
  EXPECT_EQ(handler.run(b, fail),
            (Json{{"code", 8},
                  {"message",
                   "OUTCOME_UNKNOWN: screen request was started and will not be repeated. The display went away."}}));
  EXPECT_EQ(entry(b), (Json{{"payload", "Yg"}, {"state", "running"}}));

  // A known rejection after the effect started is no rejection any more.
  const RTCAuthorization c = authorization("Yw", "2b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b");
  ASSERT_TRUE(guiReserve(guiJournalFile(folder, c), c, kNow));
  Json late = guiFailure(GUIKnownRejection{"Stopped."}, guiJournalFile(folder, c), c, true, "GUI");
  EXPECT_EQ(late, (Json{{"code", 8},
                        {"message", "OUTCOME_UNKNOWN: GUI request was started and will not be repeated. Stopped."}}));
  EXPECT_EQ(entry(c)["state"], "running");

  // A rejection that cannot be recorded is not given as one.
  Json unrecorded = guiFailure(GUIKnownRejection{"No."}, dir / "absent" / "x.json", c, false, "GUI");
  EXPECT_EQ(unrecorded["code"], 8);
}

TEST_F(JournalTest, ALongRejectionIsCutTo1000UTF16Units) {
  const std::string face = "\xf0\x9f\x98\x80";  // two UTF-16 units
  auto times = [](int n, const std::string& piece) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {std::string(1500, 'm'), std::string(1000, 'm')},
      {std::string(999, 'm') + face + "tail", std::string(999, 'm')},  // the pair is not split
      {std::string(998, 'm') + face + "tail", std::string(998, 'm') + face},
      {times(1200, "\xc3\xa9"), times(1000, "\xc3\xa9")},  // two bytes, one unit each
      {times(750, face), times(500, face)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const RTCAuthorization a = authorization("YQ", "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4" + std::to_string(n++));
    Json reply = guiFailure(GUIKnownRejection{c.message}, guiJournalFile(folder, a), a, false, "screen");
    EXPECT_EQ(reply, (Json{{"code", 4}, {"message", c.want}}));
    auto saved = guiSaved(guiJournalFile(folder, a), a);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->message, c.want);
  }
}

TEST_F(JournalTest, AnEntryThatIsNotOwnerOnlyOrNotAnObjectStopsTheRequest) {
  const RTCAuthorization a = authorization("YQ");
  const fs::path journal = guiJournalFile(folder, a);
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"0644", R"({"payload":"YQ","state":"completed","result":{}})", 0644,
       "RTC local state must be an owner-only regular file."},
      {"an array", "[]", 0600, "Invalid RTC object."},
      {"a payload that is no text", R"({"payload":1,"state":"running"})", 0600, kReused},
  };
  for (const auto& c : cases) {
    fs::remove(journal);
    dir.write("requests/" + a.requestID + ".json", c.bytes);
    ::chmod(journal.c_str(), c.mode);
    EXPECT_EQ(handler.run(a, succeeds), (Json{{"code", 4}, {"message", c.want}})) << c.name;
  }
  // A link in place of the entry is not followed.
  fs::remove(journal);
  fs::path elsewhere = dir.write("elsewhere.json", R"({"payload":"YQ","state":"answered"})");
  ::chmod(elsewhere.c_str(), 0600);
  fs::create_symlink(elsewhere, journal);
  EXPECT_EQ(handler.run(a, succeeds), (Json{{"code", 4}, {"message", "RTC local state unavailable."}}));
  EXPECT_EQ(handler.acted, 0);

  // An entry that cannot be written: the request does not act.
  Handler nowhere{dir / "absent"};
  EXPECT_EQ(nowhere.run(a, succeeds)["code"], 4);
  EXPECT_EQ(nowhere.acted, 0);
}

// Pruning as the test user, so that "owned by the real user" is not root's:
// old entries of that user go; recent ones, links, other names, folders and
// zorvik-test2's files stay.
TEST(JournalPrune, DeletesOnlyOldOwnEntries) {
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  // getpwnam's answer lives until its next call: each is copied at once.
  auto account = [](const char* name) {
    const passwd* pw = ::getpwnam(name);
    return pw ? std::optional<Owner>(Owner{pw->pw_uid, pw->pw_gid}) : std::nullopt;
  };
  const auto other = account("zorvik-test2");
  const auto self = account("zorvik-test");
  if (!testing::test_user_available() || !other || !self) GTEST_SKIP() << "needs root, zorvik-test and zorvik-test2";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / "requests";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), self->uid, self->gid), 0);
  auto put = [&](const std::string& name, std::int64_t age, const std::optional<Owner>& owner) {
    fs::path p = dir.write("requests/" + name, "{}");
    ::chmod(p.c_str(), 0600);
    timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(::chown(p.c_str(), owner->uid, owner->gid), 0);
    return p;
  };
  put("old.json", 3601, self);
  put("hour.json", 3600, self);
  put("recent.json", 10, self);
  put("old.txt", 7200, self);
  put("old.json.bak", 7200, self);
  put("foreign.json", 7200, other);
  fs::path target = put("target", 7200, self);
  fs::create_symlink(target, folder / "link.json");
  timespec times[2] = {{kNow - 7200, 0}, {kNow - 7200, 0}};
  ::utimensat(AT_FDCWD, (folder / "link.json").c_str(), times, AT_SYMLINK_NOFOLLOW);
  ::lchown((folder / "link.json").c_str(), self->uid, self->gid);
  fs::create_directory(folder / "sub.json");
  ::chown((folder / "sub.json").c_str(), self->uid, self->gid);

  auto out = testing::run_as_test_user([&] {
    guiPrune(folder, kNow);
    return std::string("done");
  });
  ASSERT_EQ(out, "done");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"hour.json", "recent.json", "old.txt", "old.json.bak", "foreign.json",
                                         "target", "link.json", "sub.json"}));
}

// The next reservation prunes: an entry older than an hour is gone after it,
// and its id counts as new again.
TEST_F(JournalTest, AReservationPrunesOldEntries) {
  const RTCAuthorization old = authorization("YQ", "3b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b");
  ASSERT_TRUE(guiReserve(guiJournalFile(folder, old), old, kNow - 4000));
  timespec times[2] = {{kNow - 3601, 0}, {kNow - 3601, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, guiJournalFile(folder, old).c_str(), times, 0), 0);
  const RTCAuthorization a = authorization("Yg");
  ASSERT_TRUE(guiReserve(guiJournalFile(folder, a), a, kNow));
  EXPECT_FALSE(fs::exists(guiJournalFile(folder, old)));
  EXPECT_TRUE(fs::exists(guiJournalFile(folder, a)));
}

// Verification comes first: a request whose signed check fails never
// reaches the journal, so it leaves no entry; the same request signed
// correctly does.
TEST_F(JournalTest, ARequestThatFailsVerificationLeavesNoEntry) {
  const std::string id = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b";
  const Json arguments = {{"x", 1}};
  Json statement = nodes_testing::statement("lumbra-gui@1.2.0", "click", arguments, id, "b1", kNow);
  statement["client_name"] = "Claude";
  auto handle = [&](const Json& params) {
    auto verified = RTCAuthorization::verify("click", params, "b1", kNow, rtcTicketKey(), "lumbra-gui@1.2.0", true);
    if (!verified) return Json{{"code", 4}, {"message", verified.error().message}};
    return handler.run(*verified, succeeds);
  };
  Json params = arguments;
  params["_zorvik"] = {{"request_id", id}};
  params["_lumbra"] = nodes_testing::signed_envelope(statement);
  Json tampered = params;
  tampered["x"] = 2;
  EXPECT_EQ(handle(tampered)["code"], 4);
  Json expired = params;
  statement["expires_at"] = kNow;
  expired["_lumbra"] = nodes_testing::signed_envelope(statement);
  EXPECT_EQ(handle(expired)["code"], 4);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(handler.acted, 0);
  EXPECT_EQ(handle(params)["code"], 0);
  EXPECT_TRUE(fs::exists(folder / (id + ".json")));
}

}  // namespace
}  // namespace zorvik::screen
