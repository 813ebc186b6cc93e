// The DNS-SD service record of an announcement: the TXT block's 65-character
// entries, the eight-entry limit, the cut instance name and a missing host
// name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysApp/ServiceAnnounce.h"

namespace {

// The explicit length keeps zero bytes in the string and needs no terminator, so the whole field
// can be compared.
std::string Txt(const ServiceRecord& r) { return std::string(r.txt, sizeof r.txt); }
// Pads with spaces to one entry's width: at 65, "T0" gets 63 spaces. s must not be longer than the
// width, or the unsigned subtraction wraps; the rows with 65 or more characters therefore spell
// out their entry.
std::string Padded(const std::string& s) { return s + std::string(kServiceTxtWidth - s.size(), ' '); }

TEST(ServiceRecordTest, TxtEntriesKeepTheirPlacesAndTheBlockItsLimit)
{
    const std::string long70(70, 'L');
    struct Row {
        const char* what;
        std::vector<std::string> texts;
        std::string block;  // the expected start of the TXT field; the rest is zero
    };
    std::string eight;
    for (int i = 0; i < 8; ++i)
        eight += Padded("T" + std::to_string(i));
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += Padded("T" + std::to_string(i));
    const Row rows[] = {
        {"five texts", {"T0", "T1", "T2", "T3", "T4"}, five},
        {"nine texts: eight sent", {"T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8"}, eight},
        {"a long text is cut", {long70, "second", "third"},
         std::string(65, 'L') + Padded("second") + Padded("third")},
        {"a text of exactly 65", {std::string(65, 'x'), "next"}, std::string(65, 'x') + Padded("next")},
        {"none", {}, ""},
    };
    for (const Row& r : rows) {
        std::vector<const char*> list;
        for (const std::string& t : r.texts)
            list.push_back(t.c_str());
        // No count is passed, so the null pointer marks the end of the list; the "none" row passes
        // it alone.
        list.push_back(nullptr);
        ServiceRecord rec;
        BuildServiceRecord(&rec, "inst", 7, "host", "2000", "_quorralix._tcp", list.data());
        const std::string txt = Txt(rec);
        EXPECT_EQ(txt.substr(0, r.block.size()), r.block) << r.what;
        // Unused entries must be zero, not spaces: five texts fill 5 * 65 = 325 characters and
        // zeros follow. For "none" this covers the whole field.
        EXPECT_EQ(txt.substr(r.block.size()), std::string(sizeof rec.txt - r.block.size(), '\0')) << r.what;
    }
}

TEST(ServiceRecordTest, FieldsAreCutToTheirWidthsWithoutATerminator)
{
    const char* none[] = {nullptr};
    ServiceRecord rec;
    BuildServiceRecord(&rec, std::string(40, 'N').c_str(), 3, nullptr, "1234567", "_quorralix._tcp", none);
    EXPECT_EQ(rec.appNumber, 3);
    EXPECT_EQ(std::string(rec.instanceName, 33), std::string(32, 'N') + '\0');
    // The name is cut to 32 characters although the field holds 65, so 33 zeros follow.
    EXPECT_EQ(std::string(rec.instanceName, sizeof rec.instanceName),
              std::string(32, 'N') + std::string(33, '\0'));
    // No host name: the field stays zero and the record is still built.
    EXPECT_EQ(std::string(rec.hostName, sizeof rec.hostName), std::string(sizeof rec.hostName, '\0'));
    // Six of the seven digits fill the field completely, leaving no room for a zero; hence the
    // explicit length.
    EXPECT_EQ(std::string(rec.port, sizeof rec.port), "123456");
    // The type has 15 characters, so the sixteenth must be zero.
    EXPECT_EQ(std::string(rec.serviceType, 16), std::string("_quorralix._tcp") + '\0');
    for (uint8_t b : rec.serviceName)
        EXPECT_EQ(b, 0);
}

}  // namespace
