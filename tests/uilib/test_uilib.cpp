#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include "DADAVirazA5.h"
#include "QXCertTools.h"
#include "QXUtils.h"
#include "TestHome.h"

namespace {

// The pointer types come from the header's declarations, so a changed signature shows up when the
// tests are compiled. The pointers are valid just as long as this object keeps the library open.
struct Ui {
    void* h = nullptr;
    decltype(&QXUI_GetPin) getPin;
    decltype(&QXUI_ChangePin) changePin;
    decltype(&QXUI_SelectCert) selectCert;
    decltype(&QXUI_GetLastError) lastError;
    decltype(&QXUI_ShowMessage) showMessage;
    decltype(&QXUI_OpenErrorTipsDlg) tips;
    decltype(&QXUI_OpenBrowser) openBrowser;
    decltype(&QXUI_CertExpand) certExpand;
    Ui() {
        // RTLD_NOW resolves the library's symbols at once, so an unresolved one gives a null
        // handle here instead of a crash in a later call.
        h = dlopen((qxtest::moduleDir() + "DADAVirazA5.so").c_str(), RTLD_NOW);
        getPin = (decltype(getPin))dlsym(h, "QXUI_GetPin");
        changePin = (decltype(changePin))dlsym(h, "QXUI_ChangePin");
        selectCert = (decltype(selectCert))dlsym(h, "QXUI_SelectCert");
        lastError = (decltype(lastError))dlsym(h, "QXUI_GetLastError");
        showMessage = (decltype(showMessage))dlsym(h, "QXUI_ShowMessage");
        tips = (decltype(tips))dlsym(h, "QXUI_OpenErrorTipsDlg");
        openBrowser = (decltype(openBrowser))dlsym(h, "QXUI_OpenBrowser");
        certExpand = (decltype(certExpand))dlsym(h, "QXUI_CertExpand");
    }
    ~Ui() { dlclose(h); }
};

struct Seen {
    std::vector<std::pair<int, std::string>> calls;  // op, text (+ "|" + text2)
    // What pinCb returns for op 1, the PIN check; other ops succeed regardless.
    int answer = 0;
};

int pinCb(int op, const char* text, uint32_t* retry, void* obj, const char* text2) {
    auto* s = static_cast<Seen*>(obj);
    // The separator is added whenever text2 is not null, so an empty second text gives "123456|"
    // and a missing one "123456".
    s->calls.emplace_back(op, std::string(text ? text : "") + (text2 ? "|" + std::string(text2) : ""));
    if (retry) *retry = 4;
    return op == 1 ? s->answer : 0;
}

class UiLibTest : public qxtest::HomeTest {
protected:
    Ui ui;
    std::string pinFile(const std::string& name, const std::string& pin, mode_t mode) {
        std::string p = home.write(name, pin + "\n");
        chmod(p.c_str(), mode);
        return p;
    }
    // One JSON object per line is expected; lines that do not parse are left out and so do not
    // count towards the size.
    std::vector<Json::Value> events() {
        std::vector<Json::Value> out;
        for (const auto& line : WRX_Split(WRX_ReadAll(home.path() + "ui/events.log"), "\n", true)) {
            Json::Value v;
            if (WRX_ParseJson(line, v)) out.push_back(v);
        }
        return out;
    }
};

}  // namespace

TEST_F(UiLibTest, PinFromOwnerOnlyFile) {
    ASSERT_NE(ui.h, nullptr);
    home.setConfig("DADAVirazA5", "PinFile", pinFile("pin", "123456", 0600));
    Seen seen;
    EXPECT_EQ(ui.getPin("SN1", "Name", "Org", pinCb, &seen, 0), 1);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0], std::make_pair(1, std::string("123456")));
    // The event record never holds the PIN.
    EXPECT_EQ(WRX_ReadAll(home.path() + "ui/events.log").find("123456"), std::string::npos);
    // A rejected PIN: the callback's code becomes the dialog's error.
    seen.answer = 25136;
    // The dialog itself returns just 0; the 25136 has to be fetched with lastError.
    EXPECT_EQ(ui.getPin("SN1", "Name", "Org", pinCb, &seen, 0), 0);
    EXPECT_EQ(ui.lastError(0, 0), 25136);
}

TEST_F(UiLibTest, PinFileOpenToOthersOrCancelIsCancelled) {
    // 0644 lets others read the file. The PIN is then not used at all: the callback is not reached
    // and the result looks like a cancel.
    home.setConfig("DADAVirazA5", "PinFile", pinFile("pin", "123456", 0644));
    Seen seen;
    EXPECT_EQ(ui.getPin("SN1", "N", "O", pinCb, &seen, 0), 0);
    EXPECT_EQ(ui.lastError(0, 0), 10007);
    EXPECT_TRUE(seen.calls.empty());
    // A fresh file with proper permissions leaves the cancel setting as the sole reason for the
    // second 10007.
    home.setConfig("DADAVirazA5", "PinFile", pinFile("pin2", "123456", 0600));
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    EXPECT_EQ(ui.getPin("SN1", "N", "O", pinCb, &seen, 0), 0);
    EXPECT_EQ(ui.lastError(0, 0), 10007);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(UiLibTest, CacheChoiceAndChangePin) {
    home.setConfig("DADAVirazA5", "PinFile", pinFile("pin", "111111", 0600));
    home.setConfig("DADAVirazA5", "NewPinFile", pinFile("newpin", "222222", 0600));
    home.setConfig("DADAVirazA5", "CachePinChoice", "1");
    Seen seen;
    // The last argument 1 offers the caching choice, which adds a callback: op 3 with "1" arrives
    // first.
    EXPECT_EQ(ui.getPin("SN", "N", "O", pinCb, &seen, 1), 1);
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_EQ(seen.calls[0], std::make_pair(3, std::string("1")));
    seen.calls.clear();
    EXPECT_EQ(ui.changePin("SN", "N", "O", pinCb, &seen), 1);
    ASSERT_EQ(seen.calls.size(), 1u);
    // Op 2 carries the old and the new PIN in one call; pinCb joined them with the bar.
    EXPECT_EQ(seen.calls[0], std::make_pair(2, std::string("111111|222222")));
}

TEST_F(UiLibTest, SelectionBySettingClampedToBuffer) {
    // The head is on the stack and the second node on the heap, so FreeCertInfoList below must
    // release what hangs on the head but not the head itself. It takes over the strings, which is
    // why they are allocated with new[].
    cert_info_s head;
    cert_info_s* second = new cert_info_s();
    head.next = second;
    auto dup = [](const char* s) {
        char* p = new char[strlen(s) + 1];
        strcpy(p, s);
        return p;
    };
    head.subjectCN = dup("A");
    head.serialNumber = dup("0A0B0C");
    second->subjectCN = dup("B");
    second->serialNumber = dup("112233445566");
    char buf[256];
    int len = sizeof buf;
    // With no selection setting the first entry is taken. len goes in as the buffer size and comes
    // out as the text length without the terminator.
    EXPECT_EQ(ui.selectCert(&head, nullptr, buf, &len), 1);
    EXPECT_STREQ(buf, "0A0B0C");
    EXPECT_EQ(len, 6);
    home.setConfig("DADAVirazA5", "SelectSerial", "112233445566");
    char small[5];
    // Set again before each call, since the previous one overwrote it.
    len = sizeof small;
    EXPECT_EQ(ui.selectCert(&head, nullptr, small, &len), 1);
    // Five bytes hold four characters and the terminator, so 112233445566 is cut to 1122.
    EXPECT_STREQ(small, "1122");
    home.setConfig("DADAVirazA5", "SelectCancel", "1");
    len = sizeof buf;
    EXPECT_EQ(ui.selectCert(&head, nullptr, buf, &len), 0);
    // Cancelling a selection leaves the error at 0, unlike a cancelled PIN dialog with its 10007.
    EXPECT_EQ(ui.lastError(0, 0), 0);
    FreeCertInfoList(&head);
}

TEST_F(UiLibTest, MessagesTipsAndBrowser) {
    EXPECT_EQ(ui.showMessage("text", "title", 0), 0);
    home.setConfig("DADAVirazA5", "TipsAnswer", "10093");
    EXPECT_EQ(ui.tips("{\"type\":1}"), 10093);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["kind"].asString(), "message");
    EXPECT_EQ(ev[1]["document"].asString(), "{\"type\":1}");

    std::string dir = qxtest::scratchDir();
    std::string browser = dir + "browser";
    // The answer appears whole: written aside, then renamed.
    WRX_WriteAll(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n");
    chmod(browser.c_str(), 0755);
    home.setConfig("DADAVirazA5", "BrowserCommand", browser);
    const std::string url = "https://example.test/a?b=1;touch /tmp/x&c=\"q\"";
    EXPECT_EQ(ui.openBrowser(nullptr, url.c_str(), ""), 1);
    EXPECT_TRUE(qxtest::waitUntil([&] { return WRX_Exists(browser + ".out"); }));
    EXPECT_EQ(WRX_ReadAll(browser + ".out"), "https://example.test/a?b=1;touch /tmp/x&c=%22q%22");
    EXPECT_EQ(ui.openBrowser(nullptr, "file:///etc/passwd", ""), 0);
    qxtest::run("rm -rf " + dir);
}

TEST_F(UiLibTest, RenewalDialogAcceptsOnlyWhenSet) {
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through obj.
    auto cb = [](int op, void* obj, void*, std::string* notAfter) -> int {
        ++*static_cast<int*>(obj);
        *notAfter = "2030-01-01 00:00:00";
        return op == 1 ? 0 : 10001;
    };
    // The result is 0 with or without consent; the counter tells the two apart.
    EXPECT_EQ(ui.certExpand("SN", "N", cb, 0, &calls, nullptr), 0);
    EXPECT_EQ(calls, 0);
    home.setConfig("DADAVirazA5", "ExpandAccept", "1");
    EXPECT_EQ(ui.certExpand("SN", "N", cb, 1, &calls, nullptr), 0);
    EXPECT_EQ(calls, 1);
}

TEST_F(UiLibTest, EventLogIsOwnerOnlyWhateverTheUmask) {
    ASSERT_NE(ui.h, nullptr);
    mode_t old = umask(0);
    EXPECT_EQ(ui.showMessage("text", "title", 0), 0);
    umask(old);
    std::string path = home.path() + "ui/events.log";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home.path() + "ui").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(events().size(), 1u);
}
