// The dialog slots of a certificate object (VerifyPinByDlg, ChangePinByDlg, VortaExpandByDlg):
// each must open its own dialog of the UI library, and only that one.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "TestHome.h"

namespace qxtest {

// PIN dialogs are cancelled and the renewal dialog is offered (an expired certificate) for
// the rest of the test.
template <class Cert>
void ExpectDialogSlotsOpenTheirDialogs(Cert& cert, const TempHome& home) {
    home.setConfig("DADAVirazA5", "PinDialog", "cancel");
    home.setConfig("QXSign", "certExpired", "1");
    uint32_t retry = 0;
    struct Slot {
        const char* dialog;
        std::function<int()> call;
    } slots[] = {
        {"getPin", [&] { return cert.VerifyPinByDlg(&retry); }},
        {"changePin", [&] { return cert.ChangePinByDlg(&retry); }},
        {"certExpand", [&] { return cert.VortaExpandByDlg(&retry); }},
    };
    for (const Slot& slot : slots) {
        int shown[3];
        for (int i = 0; i < 3; ++i) shown[i] = home.dialogsShown(slots[i].dialog);
        slot.call();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(home.dialogsShown(slots[i].dialog), shown[i] + (&slots[i] == &slot ? 1 : 0))
                << slot.dialog << " showed " << slots[i].dialog;
    }
    // A cancelled PIN dialog verifies nothing.
    EXPECT_NE(cert.VerifyPinByDlg(nullptr), 0);
    EXPECT_NE(cert.ChangePinByDlg(nullptr), 0);
}

}  // namespace qxtest
