// A test program links the areas whole, as libQXCertBase.so does: every back-end that
// registers itself from a static initialiser is there, whether or not the test names it.
#include <gtest/gtest.h>

#include "CertBackEnds.h"
#include "CertDriverHolder.h"

TEST(Linking, EveryBackEndThatRegistersItselfIsInTheProgram) {
    QXCertBackEnds b = *QXGetBackEnds();
    EXPECT_TRUE(b.selectCert && b.openBrowser && b.closeBrowser) << "UI bridge (QXUIHelper.cpp)";
    EXPECT_TRUE(b.checkCertAndShowTips) << "certificate tips (QXCertTips.cpp)";
    EXPECT_TRUE(b.sheMiDeviceList && b.createSheMiCert) << "classified-network back-end (SheMiCert.cpp)";
    EXPECT_TRUE(b.wrapSKFInCSP) << "store back-end (CSPCert.cpp)";
    EXPECT_TRUE(b.entityCertList && b.createEntityCert) << "providers (ProviderMethod.cpp)";
    EXPECT_TRUE(b.getDevName) << "SKF back-end (SKFCert.cpp)";
    EXPECT_TRUE(b.zhuTongPresent && b.zhuTongKeyInfo && b.createZhuTongCert) << "CA component (ZhuTongVoZirCert.cpp)";
    EXPECT_TRUE(b.onProcessDetach) << "token personalisation (QXUkeyBase.cpp)";
    for (int kind : {QX_DRIVER_SHEMI, QX_DRIVER_ENTITYCA, QX_DRIVER_MOBILESHIELD})
        EXPECT_TRUE(QXCreateDriverHolder(kind) != nullptr) << "driver holder of kind " << kind;
}
