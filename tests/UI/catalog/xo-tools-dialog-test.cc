// The catalogue window: the list built from the service's reply (order, the host program's own
// entry, the selection), ticking limits, what is stored on close, the launch choice, the app
// information for the main window, error replies, and the whole request through the real service
// module against the stand-in web service.
#include "UI/catalog/xo-tools-dialog.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <memory>
#include <thread>

#include "UI/catalog/tooltips-dialog.h"
#include "UI/catalog/xo-tools-item-widget.h"
#include "UI/frame/dpi-scale.h"
#include "platform/kx/kx.h"
#include "tests/UI/catalog/catalog-fixture.h"
#include "tests/support/same-address/same-address.h"
#include "tests/support/webstub/web-stub.h"

namespace {

// One catalogue entry shaped as the service sends it. Its icon_url is empty, which is why
// GetAppInfo reports a null logo for these rows.
Json::Value App(int id, int order, const std::string& name) {
  Json::Value entry(Json::objectValue);
  entry["id"] = id;
  entry["order_num"] = order;
  entry["app_name"] = name;
  entry["app_cname"] = "C" + name;
  entry["brief"] = "brief " + name;
  entry["download_url"] = "http://127.0.0.1:1/download/" + name + ".exe";
  entry["reg_url"] = "Software\\Xo\\" + name;
  entry["web_url"] = "https://apps.example/" + name;
  entry["icon_url"] = "";
  return entry;
}

// The host program's entry, with id 1 and order 0. show_ids, when given, is the comma-separated
// default home-page selection it carries.
Json::Value Own(const char* show_ids) {
  Json::Value own = App(1, 0, "XoExtendScreen");
  if (show_ids != nullptr) own["show_ids"] = show_ids;
  return own;
}

Json::Value Apps(std::initializer_list<Json::Value> entries) {
  Json::Value apps(Json::arrayValue);
  for (const Json::Value& e : entries) apps.append(e);
  return apps;
}

// Rows with ids 1 + offset .. n + offset, order_num = id.
Json::Value Numbered(int n, int offset = 10) {
  // Numbered(3) gives ids 11, 12, 13 with order_num 1, 2, 3, so rows come out in id order.
  Json::Value apps(Json::arrayValue);
  for (int i = 1; i <= n; ++i) apps.append(App(i + offset, i, "App" + std::to_string(i)));
  return apps;
}

// Row ids in display order. Ticked below keeps only the selected ones, in the same order.
std::vector<int> Ids(const XoToolsDialog& dialog) {
  std::vector<int> ids;
  for (XoToolsItemWidget* row : dialog.Rows()) ids.push_back(row->id());
  return ids;
}

std::vector<int> Ticked(const XoToolsDialog& dialog) {
  std::vector<int> ids;
  for (XoToolsItemWidget* row : dialog.Rows()) {
    if (row->IsSelected()) ids.push_back(row->id());
  }
  return ids;
}

std::vector<int> Vec(const QList<int>& list) { return std::vector<int>(list.begin(), list.end()); }

class CatalogueTest : public CatalogFixture {
 protected:
  // Reads the whole log file so a test can search it for a line.
  std::string LogText() const { return ReadFile(CD->logger->logFile()); }
  // Clicks the row's tick button the way a user would, so the dialog's limit checks and notices
  // run.
  void ClickTick(XoToolsItemWidget* row) {
    row->findChild<QRadioButton*>("radioButton_show_outside")->click();
  }
  // The stand-in service module keeps the reply function of each app-list request in *pending.
  static void KeepAppListReply(kx::ReplyFunction* pending) {
    // The target only keeps the reply function and answers nothing itself. The test then calls the
    // kept reply later, from whichever thread it chooses.
    CD->registerTarget(kxportal::kPortalTarget,
                       [pending](int command, const kx::Value&, const kx::ReplyFunction& reply) {
                         if (command == kxportal::kPortalCmdAppList) *pending = reply;
                         return kx::Value();
                       });
  }
};

// Rows are placed by order_num. Ids 1, 2, 3 take orders 1, 2, 3, then id 4 at order 2 takes id 2's
// place, giving 1, 4, 3. Neither the own entry nor the plain string builds a row.
TEST_F(CatalogueTest, RowsFollowOrderNumberAndTheOwnEntryIsNoRow) {
  XoToolsDialog dialog;
  QSignalSpy updates(&dialog, &XoToolsDialog::sig_UpdateAppList);
  Json::Value apps = Apps({App(3, 3, "C"), Own("2,"), App(1, 1, "A"), App(2, 2, "B"),
                           App(4, 2, "B2"), Json::Value("not an entry")});
  dialog.UpdateAppList(apps);
  // The later entry with the same order_num replaces the earlier.
  EXPECT_EQ(Ids(dialog), (std::vector<int>{1, 4, 3}));
  EXPECT_EQ(updates.count(), 1);
  auto* list = dialog.findChild<QListWidget*>("listWidget");
  ASSERT_NE(list, nullptr);
  // Each row is 60 design pixels high, scaled and truncated, so 90 at a scale of 1.5.
  EXPECT_EQ(list->item(0)->sizeHint().height(), static_cast<int>(60 * ComputeDpiScale()));
  EXPECT_EQ(list->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
  EXPECT_EQ(list->verticalScrollBar()->styleSheet(), dialog.styleSheet());
  // A second reply adds its rows after the first ones.
  dialog.UpdateAppList(Apps({App(9, 0, "Z")}));
  EXPECT_EQ(Ids(dialog), (std::vector<int>{1, 4, 3, 9}));
  // After the second reply the log reports the total of four rows.
  EXPECT_NE(LogText().find("AppList Count: 4"), std::string::npos);
}

// Where the selection comes from: a non-empty stored select_app_list wins. Otherwise the own
// entry's show_ids is used when it is text, and otherwise the first five rows.
TEST_F(CatalogueTest, SelectionFromStoreShowIdsOrTheFirstFive) {
  struct Case {
    const char* what;
    const char* stored;  // null: key missing
    const char* show_ids;  // null: no own entry
    std::vector<int> selection;
  };
  // Junk case traced: "13,x,0,17,13,11,12,14," drops x and 0, keeps the repeated 13, and stops
  // after five ids, giving 13, 17, 13, 11, 12. Ids with no row, such as 99, stay in the list but
  // tick nothing.
  const Case cases[] = {
      {"show_ids", "", "15,0,19,", {15, 19}},
      {"show_ids not text", "", nullptr, {11, 12, 13, 14, 15}},
      {"nothing anywhere", nullptr, nullptr, {11, 12, 13, 14, 15}},
      {"stored wins over show_ids", "13,", "15,19,", {13}},
      {"stored with junk, zeros, duplicates and more than five", "13,x,0,17,13,11,12,14,", nullptr,
       {13, 17, 13, 11, 12}},
      {"stored ids of no row stay", "99,12,", nullptr, {99, 12}},
      {"show_ids over five", "", "11,12,13,14,15,16,17", {11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    // Each case starts with the key missing and sets it only when the case stores something. An
    // empty stored string counts as nothing stored.
    CD->config->remove("select_app_list");
    if (c.stored != nullptr) CD->config->set("select_app_list", c.stored);
    XoToolsDialog dialog;
    bool found = false;
    // Constructing the dialog is expected to have created the key, as the check below asserts.
    CD->config->get("select_app_list", &found);
    EXPECT_TRUE(found) << c.what << ": a missing key is created when read";
    Json::Value apps = Numbered(9);
    if (c.show_ids != nullptr) apps.append(Own(c.show_ids));
    dialog.UpdateAppList(apps);
    EXPECT_EQ(Vec(dialog.GetSelectAppList()), c.selection) << c.what;
    std::vector<int> expected_ticks;
    // Expected ticks are the rows, in row order, whose id is in the selection. Ids with no row and
    // repeats add no tick.
    for (int id : Ids(dialog)) {
      if (std::find(c.selection.begin(), c.selection.end(), id) != c.selection.end()) {
        expected_ticks.push_back(id);
      }
    }
    EXPECT_EQ(Ticked(dialog), expected_ticks) << c.what;
  }
  CD->config->remove("select_app_list");
  XoToolsDialog show_ids_as_number;
  Json::Value apps = Numbered(3);
  Json::Value own = Own(nullptr);
  // A numeric show_ids is not text, so the first-five fallback applies, which with three rows
  // ticks all of them.
  own["show_ids"] = 12;
  apps.append(own);
  show_ids_as_number.UpdateAppList(apps);
  EXPECT_EQ(Vec(show_ids_as_number.GetSelectAppList()), (std::vector<int>{11, 12, 13}));
}

TEST_F(CatalogueTest, TickLimitsAndTheStoredSelection) {
  XoToolsDialog dialog;
  dialog.show();
  QSignalSpy updates(&dialog, &XoToolsDialog::sig_UpdateAppList);
  dialog.UpdateAppList(Numbered(7));
  const QList<XoToolsItemWidget*> rows = dialog.Rows();
  ASSERT_EQ(rows.size(), 7);
  ASSERT_EQ(Vec(dialog.GetSelectAppList()), (std::vector<int>{11, 12, 13, 14, 15}));

  // A sixth tick is taken back with a notice.
  ClickTick(rows[6]);
  EXPECT_FALSE(rows[6]->IsSelected());
  EXPECT_EQ(dialog.Tooltips()->Text(), "最多展示5个在首页");
  EXPECT_TRUE(dialog.Tooltips()->isVisible());
  EXPECT_EQ(dialog.GetSelectAppList().size(), 5);

  // Down to one, then the last one cannot go.
  for (int i : {0, 2, 3, 4}) ClickTick(rows[i]);
  EXPECT_EQ(Vec(dialog.GetSelectAppList()), (std::vector<int>{12}));
  ClickTick(rows[1]);
  EXPECT_TRUE(rows[1]->IsSelected());
  EXPECT_EQ(dialog.Tooltips()->Text(), "至少展示1个在首页");
  EXPECT_EQ(Vec(dialog.GetSelectAppList()), (std::vector<int>{12}));

  // The rebuilt list follows the rows' order, not the order of the ticks.
  ClickTick(rows[5]);
  ClickTick(rows[3]);
  EXPECT_EQ(Vec(dialog.GetSelectAppList()), (std::vector<int>{12, 14, 16}));
  EXPECT_EQ(CD->config->get("select_app_list"), "");  // only in memory until closed
  const int before = updates.count();
  dialog.findChild<QPushButton*>("pushButton_close")->click();
  EXPECT_FALSE(dialog.isVisible());
  // Closing emits sig_UpdateAppList once more, stores "12,14,16," and writes the config file.
  EXPECT_EQ(updates.count(), before + 1);
  EXPECT_EQ(CD->config->get("select_app_list"), "12,14,16,");
  // And it was flushed to the file.
  EXPECT_NE(ReadFile(CD->config->filePath()).find("12,14,16,"), std::string::npos);
  // SelectionText writes each id followed by a comma, so an empty list gives an empty string.
  EXPECT_EQ(XoToolsDialog::SelectionText({2, 4}), "2,4,");
  EXPECT_EQ(XoToolsDialog::SelectionText({}), "");
}

TEST_F(CatalogueTest, TickSignalFromSomethingElseIsIgnored) {
  XoToolsDialog dialog;
  dialog.UpdateAppList(Numbered(3));
  const QList<int> before = dialog.GetSelectAppList();
  // Called directly, ChangeItemSelected has no sending row, so it must change nothing.
  dialog.ChangeItemSelected(false);  // no sender
  EXPECT_EQ(dialog.GetSelectAppList(), before);
}

TEST_F(CatalogueTest, ExecuteStoresTheLaunchChoiceAndAppInfoReadsIt) {
  // The uninstall entry sits at the path matching App2's reg_url, so id 12 reads as installed.
  // App1 has no entry, so id 11 does not.
  WriteUninstallEntry("HKEY_LOCAL_MACHINE/Software/Xo/App2.ini", "DisplayVersion=1\n");
  XoToolsDialog dialog;
  dialog.UpdateAppList(Numbered(3));
  CatalogAppInfo info = dialog.GetAppInfo(12);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.id, 12);
  EXPECT_EQ(info.app_cname, "CApp2");
  EXPECT_EQ(info.brief, "brief App2");
  EXPECT_EQ(info.web_url, "https://apps.example/App2");
  EXPECT_TRUE(info.installed);
  // With no stored choice, launch_direct reads false, and reading does not create the key.
  EXPECT_FALSE(info.launch_direct);
  EXPECT_TRUE(info.logo.isNull());
  bool found = true;
  CD->config->get("app_12_launch_direct", &found);
  EXPECT_FALSE(found) << "reading does not write";
  EXPECT_FALSE(dialog.GetAppInfo(11).installed);

  // An id without a row still stores the choice.
  dialog.Slot_ExecuteApp(99, true, false);
  EXPECT_EQ(CD->config->get("app_99_launch_direct"), "1");
  EXPECT_FALSE(dialog.GetAppInfo(99).valid);
  EXPECT_TRUE(dialog.GetAppInfo(99).app_cname.isEmpty());
  // Opening an installed program without a location shows the notice over the catalogue.
  dialog.show();
  // App2 is installed but has no launch location, so opening it stores the choice and shows a
  // notice naming its cname.
  dialog.Slot_ExecuteApp(12, true, false);
  EXPECT_EQ(CD->config->get("app_12_launch_direct"), "1");
  EXPECT_TRUE(dialog.GetAppInfo(12).launch_direct);
  EXPECT_EQ(dialog.Tooltips()->Text(), "未检测到软件 CApp2 启动位置，请重新安装。");
  dialog.Slot_ExecuteApp(12, false, false);
  EXPECT_FALSE(dialog.GetAppInfo(12).launch_direct);
  // The launch choice also reached the config file.
  EXPECT_NE(ReadFile(CD->config->filePath()).find("app_12_launch_direct"), std::string::npos);
}

// Each reply fails at a different step: a nonzero errcode (logged with errmsg, or with nothing), a
// result that does not parse, a result with no apps (which still signals but builds nothing), and
// nesting too deep.
TEST_F(CatalogueTest, RepliesThatBuildNothing) {
  struct Case {
    const char* what;
    kx::ValueMap reply;
    bool signal;
    const char* log;
  };
  kx::ValueMap error_without_message;
  error_without_message["errcode"] = kx::Value(5001);
  kx::ValueMap error_with_message;
  error_with_message["errcode"] = kx::Value(-1);
  error_with_message["errmsg"] = kx::Value("no answer");
  kx::ValueMap not_json;
  not_json["errcode"] = kx::Value(0);
  not_json["result"] = kx::Value("{\"apps\": [");
  kx::ValueMap no_apps;
  no_apps["errcode"] = kx::Value(0);
  no_apps["result"] = kx::Value("{\"other\": 1}");
  kx::ValueMap deep;
  deep["errcode"] = kx::Value(0);
  // 5000 opening brackets then 5000 closing ones. It must build no rows and emit no signal, and
  // the test process must survive it.
  deep["result"] = kx::Value(std::string(5000, '[') + std::string(5000, ']'));
  const Case cases[] = {
      {"error without errmsg", error_without_message, false, "Get App PublicList Failed! : \""},
      {"error with errmsg", error_with_message, false, "Get App PublicList Failed! : no answer\""},
      {"result not JSON", not_json, false, nullptr},
      {"no apps", no_apps, true, nullptr},
      {"nested too deep", deep, false, nullptr},
  };
  for (const Case& c : cases) {
    XoToolsDialog dialog;
    QSignalSpy updates(&dialog, &XoToolsDialog::sig_UpdateAppList);
    dialog.OnAppListReply(kx::Value(c.reply));
    // Queued work gets 50 ms, so a deferred build or signal would show up before the checks.
    RunEventsFor(50);
    EXPECT_TRUE(dialog.Rows().isEmpty()) << c.what;
    EXPECT_EQ(updates.count(), c.signal ? 1 : 0) << c.what;
    if (c.log != nullptr) {
      EXPECT_NE(LogText().find(c.log), std::string::npos) << c.what;
    }
  }
}

// The thread on which the catalogue wrote its "[apps_info]:" debug line (it reads the reply there).
QThread* apps_info_thread = nullptr;

// Only the catalogue's debug line sets the thread. The handler is swapped back as soon as the wait
// ends.
void RecordAppsInfoThread(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message.startsWith(QLatin1String("[apps_info]:")))
    apps_info_thread = QThread::currentThread();
}

// The kept reply is called on a std::thread. The dialog must queue it and read and build the rows
// on the GUI thread.
TEST_F(CatalogueTest, ReplyFromAnotherThreadIsReadOnTheGuiThread) {
  kx::ReplyFunction pending;
  KeepAppListReply(&pending);
  XoToolsDialog dialog;
  dialog.RequestAppList();
  ASSERT_TRUE(pending);
  kx::ValueMap reply;
  reply["errcode"] = kx::Value(0);
  Json::Value data(Json::objectValue);
  data["apps"] = Numbered(2);
  reply["result"] = kx::Value(data.toStyledString());
  apps_info_thread = nullptr;
  const QtMessageHandler previous = qInstallMessageHandler(&RecordAppsInfoThread);
  std::thread worker([&] { pending(kx::Value(reply)); });
  // Joining first means any handling done on the worker itself is already finished, so empty rows
  // here show that the work was queued.
  worker.join();
  EXPECT_TRUE(dialog.Rows().isEmpty());  // queued, not yet run
  const bool filled = WaitFor([&] { return dialog.Rows().size() == 2; });
  qInstallMessageHandler(previous);
  ASSERT_TRUE(filled);
  EXPECT_EQ(Ids(dialog), (std::vector<int>{11, 12}));
  EXPECT_EQ(apps_info_thread, QThread::currentThread());
}

// A reply that comes after its catalogue is gone is dropped: a successor made at the same address
// (where a stale pointer would lead) gets no rows from it.
TEST_F(CatalogueTest, ReplyAfterTheCatalogueIsGoneIsDropped) {
  kx::ReplyFunction pending;
  CD->registerTarget(kxportal::kPortalTarget,
                     [&](int command, const kx::Value&, const kx::ReplyFunction& reply) {
                       if (command == kxportal::kPortalCmdAppList) pending = reply;
                       return kx::Value();
                     });
  // Sets a host for the requests made below.
  CD->appInfo->set("host", kx::Value("http://127.0.0.1:1/goapi"));
  kx::ValueMap reply;
  reply["errcode"] = kx::Value(0);
  Json::Value data(Json::objectValue);
  data["apps"] = Numbered(2);
  reply["result"] = kx::Value(data.toStyledString());

  // Each Make builds a catalogue in the same storage, so a pointer kept by an earlier catalogue's
  // request would lead to the later one.
  same_address::SameAddress<XoToolsDialog> slot;
  // While the catalogue lives, the reply fills it.
  slot.Make()->RequestAppList();
  ASSERT_TRUE(pending);
  pending(kx::Value(reply));
  ASSERT_TRUE(WaitFor([&] { return slot.get()->Rows().size() == 2; }));

  // Cleared so that the next assert proves the second request kept a reply of its own.
  pending = nullptr;
  slot.Make()->RequestAppList();
  ASSERT_TRUE(pending);
  // The catalogue that sent the pending request is replaced by this one before its reply is
  // delivered.
  XoToolsDialog* successor = slot.Make();
  pending(kx::Value(reply));
  RunEventsFor(100);
  EXPECT_TRUE(successor->Rows().isEmpty());
}

class CatalogueWithService : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (HasFailure()) return;
    CD->unregisterTarget(kxportal::kPortalTarget);
    const char* names[] = {kxportal::kPortalModuleName};
    const char* dir = getenv("XO_APP_DIR");
    ASSERT_TRUE(kx::LoadModulesFrom(dir != nullptr ? dir : "", names, 1, true));
  }
};

// The stub's app list builds rows 2, 3 and 4, and its own entry selects 2 and 3.
TEST_F(CatalogueWithService, RequestBuildsTheListFromTheWebService) {
  webstub::WebStub stub;
  ASSERT_TRUE(stub.running());
  CD->appInfo->set("host", kx::Value(stub.api_base()));
  XoToolsDialog dialog;
  QSignalSpy updates(&dialog, &XoToolsDialog::sig_UpdateAppList);
  dialog.RequestAppList();
  ASSERT_TRUE(WaitFor([&] { return updates.count() == 1; }));
  EXPECT_EQ(Ids(dialog), (std::vector<int>{2, 3, 4}));
  // The host program's own entry chose the home page.
  EXPECT_EQ(Vec(dialog.GetSelectAppList()), (std::vector<int>{2, 3}));
  EXPECT_EQ(Ticked(dialog), (std::vector<int>{2, 3}));
  EXPECT_EQ(dialog.GetAppInfo(3).app_cname, "Xo截图");
  EXPECT_NE(stub.Requests().find("/goapi/appPublicList"), std::string::npos);
  // Logos come from the service too.
  EXPECT_TRUE(WaitFor([&] { return !dialog.GetAppInfo(4).logo.isNull(); }));

  // A failing service leaves the list as it is and says nothing to the main window.
  ASSERT_TRUE(stub.SetMode("/goapi/appPublicList", "errcode"));
  dialog.RequestAppList();
  EXPECT_TRUE(WaitFor([&] { return LogText().find("Get App PublicList Failed!") != std::string::npos; }));
  EXPECT_EQ(updates.count(), 1);
  EXPECT_EQ(dialog.Rows().size(), 3);
}

}  // namespace
