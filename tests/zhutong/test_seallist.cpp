// Seal-list XML of the COM component: sizes in millimetres to pixels, and where a list stops.
#include <gtest/gtest.h>

#include "ZhuTongVoZirCert.h"

namespace {

// The parser matches element names by case: the lower-case seal element in the last test counts as
// no seal.
std::string Seal(const std::string& inner) { return "<Seal>" + inner + "</Seal>"; }

}  // namespace

// The same text goes in as width and height. 40 gives 40 * 96 / 25.4 = 151.18, so 151, and 1 gives
// 3.78, so 4. 10.5 is cut to 10 before the conversion, hence 38; the uncut value would give 40.
TEST(ZhuTongSealXml, SizesBecomePixelsAt96Dpi) {
    struct Case {
        const char* mm;
        int px;
    };
    // mm * 96 / 25.4, halves away from zero; the text is read as a whole number.
    for (const Case& c : {Case{"40", 151}, Case{"10.5", 38}, Case{"10", 38}, Case{"0", 0}, Case{"1", 4},
                          Case{"-40", -151}, Case{" 42", 159}, Case{"abc", 0}}) {
        std::vector<_seal_Info_s> seals;
        // The height is found only under the spelling Heigth, so the input must keep it. Data has
        // to be there too, or the seal is refused whatever its size.
        std::string xml = "<L>" + Seal(std::string("<Data>D</Data><Width>") + c.mm + "</Width><Heigth>" + c.mm +
                                       "</Heigth>") + "</L>";
        ASSERT_EQ(CZhuTongVoZirCert::ParseSealListXml(xml, seals), 0) << c.mm;
        ASSERT_EQ(seals.size(), 1u);
        EXPECT_EQ(seals[0].width, c.px) << c.mm;
        EXPECT_EQ(seals[0].height, c.px) << c.mm;
    }
}

TEST(ZhuTongSealXml, FieldsAndEntities) {
    std::vector<_seal_Info_s> seals;
    std::string xml = "<?xml version=\"1.0\"?><SealList>" +
                      Seal("<Name>R&amp;D 印章</Name><Data>QUJD</Data><Width>20</Width><Heigth>30</Heigth>") +
                      "<Other/>" + Seal("<Data>REVG</Data><Width>5</Width><Heigth>5</Heigth>") + "</SealList>";
    ASSERT_EQ(CZhuTongVoZirCert::ParseSealListXml(xml, seals), 0);
    ASSERT_EQ(seals.size(), 2u);
    EXPECT_EQ(seals[0].name, "R&D 印章");
    EXPECT_EQ(seals[0].imageData, "QUJD");
    EXPECT_EQ(seals[0].width, 76);
    EXPECT_EQ(seals[0].height, 113);
    // The name is optional: a seal without one stays in the list with an empty name.
    EXPECT_EQ(seals[1].name, "");
    EXPECT_EQ(seals[1].imageData, "REVG");
}

TEST(ZhuTongSealXml, ListsThatGiveNoUsableSeal) {
    const std::string good = Seal("<Data>QUJD</Data><Width>40</Width><Heigth>40</Heigth>");
    struct Case {
        std::string xml;
        // Seals still in the vector after the error, since 10010 does not mean that it is empty.
        // In the sizeless case the good seal after the gap is not reached, so 1 and not 2. A root
        // that is never closed keeps nothing, although its seal is complete.
        size_t kept;
    };
    for (const Case& c : {
             Case{"", 0},
             Case{"not xml", 0},
             Case{"<SealList></SealList>", 0},
             Case{"<SealList><seal/></SealList>", 0},
             // A seal without a size stops the list; what came before it stays.
             Case{"<L>" + good + Seal("<Data>QUJD</Data><Width>40</Width>") + good + "</L>", 1},
             Case{"<L>" + Seal("<Width>40</Width><Heigth>40</Heigth>") + good + "</L>", 0},
             Case{"<L>" + Seal("<Data></Data><Width>40</Width><Heigth>40</Heigth>") + "</L>", 0},
             // "Height" is not the name the list uses.
             Case{"<L>" + Seal("<Data>QUJD</Data><Width>40</Width><Height>40</Height>") + "</L>", 0},
             Case{"<L>" + good, 0},
         }) {
        std::vector<_seal_Info_s> seals;
        EXPECT_EQ(CZhuTongVoZirCert::ParseSealListXml(c.xml, seals), 10010) << c.xml;
        EXPECT_EQ(seals.size(), c.kept) << c.xml;
    }
}
