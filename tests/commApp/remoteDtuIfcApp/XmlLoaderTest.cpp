// Module definition files: triggers, names, includes, the directory rules
// and the shipped definitions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/remoteDtuIfcApp/xmlParser.h"
#include "support/TempRoot.h"

namespace {

using qx::test::TempRoot;

// Checks how RemoteDTUxmlLoader turns one XML definition into module and register entries, and how
// ModuleDefinitions gathers a directory of such files by app type. App wraps content in a
// RemoteApp element, and Block builds a module with one read request and one register, so a case
// varies just the attributes it is about. LoadText writes the text into a temporary tree and runs
// SetDirectory, Load, Process and GetModules in that order, after which Loaded owns the modules. A
// refused definition shows up as a report, and for a register or trigger also as an entry with an
// empty name.
std::string App(const std::string& content, int appType = 57)
{
    return "<RemoteApp AppType=\"" + std::to_string(appType) + "\" ArrBits=\"7\" IndexBits=\"9\">"
           "<DataTypes><DataType Name=\"F\" NativeType=\"RegTypeFLOAT\" Enum=\"2\"/>"
           "<DataType Name=\"B\" NativeType=\"RegTypeUCHAR\" Enum=\"0\"/></DataTypes>" +
           content + "</RemoteApp>";
}

// attrs lands on the Request element, which carries the trigger, and regAttrs on the Register
// element. The default supplies a Count because a register without one is refused.
std::string Block(const std::string& attrs, const std::string& regAttrs = "Count=\"1\"")
{
    return "<Module Name=\"M\" State=\"\" MaxCount=\"1\"><Request Name=\"IO Read\" " + attrs +
           "><Register Name=\"R\" Type=\"F\" SrcArray=\"3\" SrcIndex=\"4\" DestArray=\"5\" DestIndex=\"6\" " +
           regAttrs + "/></Request></Module>";
}

// Owns what GetModules returned and frees it when the test ends, also when an ASSERT leaves the
// test early.
struct Loaded {
    RemoteDTUxmlLoader loader;
    ModuleEntry** modules = nullptr;
    ~Loaded() { RemoteDTUxmlLoader::FreeModules(modules); }
    // Null means that nothing was loaded. A refused register does not give null: its list is still
    // there and starts with the empty-named entry that ends it.
    const RegisterEntry* First() const
    {
        return modules && modules[0] ? &modules[0]->requests->entries[kDtuRead][0] : nullptr;
    }
};

// The file name matters to the include tests, which refer back to 2case.xml. A failing ASSERT here
// returns from this helper alone and leaves out->modules null, so callers test First() or modules
// before using them.
void LoadText(const TempRoot& root, const std::string& text, Loaded* out)
{
    root.write("/moduleXML/2case.xml", text);
    out->loader.SetDirectory(root.host("/moduleXML"));
    ASSERT_TRUE(out->loader.Load(root.host("/moduleXML/2case.xml").c_str()));
    out->loader.Process();
    out->modules = out->loader.GetModules();
}

struct TriggerCase {
    const char* name;
    std::string block;
    bool reported;       // a trigger report and no entry
    uint32_t type;
    uint32_t seconds;
    Register reg;
};

TEST(RemoteXmlLoader, TriggersOfBlocks)
{
    // The interval is read from the right: 0:05:00 is 5 * 60 = 300 s, 2:30 is 2 * 60 + 30 = 150 s,
    // and a bare 45 is seconds. A register trigger needs three parts, so 0.7.130 is taken and
    // 7.130 is reported. A missing or unknown type is not reported and becomes kTriggerAlways.
    const TriggerCase cases[] = {
        {"h:m:s", Block("TriggerType=\"Interval\" TriggerVal=\"0:05:00\""), false, kTriggerInterval, 300, {}},
        {"m:s", Block("TriggerType=\"Interval\" TriggerVal=\"2:30\""), false, kTriggerInterval, 150, {}},
        {"seconds", Block("TriggerType=\"Interval\" TriggerVal=\"45\""), false, kTriggerInterval, 45, {}},
        {"zero", Block("TriggerType=\"Interval\" TriggerVal=\"0\""), true, 0, 0, {}},
        {"no digits", Block("TriggerType=\"Interval\" TriggerVal=\"soon\""), true, 0, 0, {}},
        {"config", Block("TriggerType=\"Trigger\" TriggerVal=\"C\""), false, kTriggerConfig, 0, {}},
        {"register", Block("TriggerType=\"Trigger\" TriggerVal=\"0.7.130\""), false, kTriggerRegister, 0, {0, 7, 130}},
        {"bad register", Block("TriggerType=\"Register\" TriggerVal=\"7.130\""), true, 0, 0, {}},
        {"missing type", Block(""), false, kTriggerAlways, 0, {}},
        {"unknown type", Block("TriggerType=\"Sometimes\""), false, kTriggerAlways, 0, {}},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree and loader per case, so that reports and files of one case cannot show up in
        // the next.
        TempRoot root;
        Loaded l;
        LoadText(root, App(c.block), &l);
        const RegisterEntry* e = l.First();
        ASSERT_NE(e, nullptr);
        if (c.reported) {
            ASSERT_FALSE(l.loader.Reports().empty());
            EXPECT_EQ(e->name[0], '\0');  // the block's registers are not polled
            continue;
        }
        EXPECT_TRUE(l.loader.Reports().empty());
        EXPECT_EQ(e->triggerType, c.type);
        EXPECT_EQ(e->triggerSeconds, c.seconds);
        EXPECT_EQ(e->triggerRegister, c.reg);
    }
}

TEST(RemoteXmlLoader, InterruptedTriggerTextIsReported)
{
    // An interval of 0 must give exactly one report, and its text has to name the interval scan as
    // the cause.
    TempRoot root;
    Loaded l;
    LoadText(root, App(Block("TriggerType=\"Interval\" TriggerVal=\"0\"")), &l);
    ASSERT_EQ(l.loader.Reports().size(), 1u);
    EXPECT_NE(l.loader.Reports()[0].find("Error scanning trigger interval"), std::string::npos);
}

TEST(RemoteXmlLoader, RegisterEntryFields)
{
    TempRoot root;
    Loaded l;
    // Count="8" makes a single entry with count 8, not eight entries, and its name gets the suffix
    // [0]. Arrays and indexes are taken from the attributes, with 0 as the first part of both
    // registers.
    LoadText(root, App(Block("", "Count=\"8\" IndexMultiplier=\"16\" ArrMultiplier=\"2\" OnWriteRead=\"x\"")), &l);
    const RegisterEntry* e = l.First();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "R[0]");
    EXPECT_EQ(e->source, (Register{0, 3, 4}));
    EXPECT_EQ(e->destination, (Register{0, 5, 6}));
    EXPECT_EQ(e->count, 8);
    EXPECT_EQ(e->indexMultiplier, 16);
    EXPECT_EQ(e->arrMultiplier, 2);
    EXPECT_EQ(e->virtualArray, 2);  // data type F
    ASSERT_NE(e->onWriteRead, nullptr);
    EXPECT_STREQ(e->onWriteRead, "x");
    EXPECT_EQ(l.modules[0]->appType, 57);
    // The Enum of a DataType is the key: F has Enum 2, so 2 leads to its native type here and is
    // also the virtualArray of the entry above.
    EXPECT_EQ(l.loader.Definition().dataTypes.at(2), RegTypeFLOAT);
}

struct RefusedCase {
    const char* name;
    std::string regAttrs;
};

// Counts of 0, 256 and -3 and a missing Count are refused alike: one report, and the entry list
// ends at once.
TEST(RemoteXmlLoader, RefusedRegisterDefinitions)
{
    const RefusedCase cases[] = {
        {"missing count", ""},
        {"count 0", "Count=\"0\""},
        {"count 256", "Count=\"256\""},
        {"negative count", "Count=\"-3\""},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        Loaded l;
        LoadText(root, App(Block("", c.regAttrs)), &l);
        EXPECT_EQ(l.loader.Reports().size(), 1u);
        ASSERT_NE(l.First(), nullptr);
        EXPECT_EQ(l.First()->name[0], '\0');
    }
}

TEST(RemoteXmlLoader, HugeMaxCountIsCut)
{
    TempRoot root;
    Loaded l;
    std::string text = App(Block(""));
    // The 12 is the length of MaxCount="1" and must follow that text if Block changes, or the XML
    // is no longer well formed.
    text.replace(text.find("MaxCount=\"1\""), 12, "MaxCount=\"2000000000\"");
    LoadText(root, text, &l);
    ASSERT_NE(l.modules, nullptr);
    // The module is kept with the limit as its count. The cut is still reported, so one report is
    // expected although loading succeeded.
    EXPECT_EQ(l.modules[0]->maxCount, kMaxModuleInstances);
    EXPECT_EQ(l.loader.Reports().size(), 1u);
}

TEST(RemoteXmlLoader, NamesAreCutTo99Characters)
{
    TempRoot root;
    Loaded l;
    const std::string longName(150, 'n');
    std::string text = App(Block(""));
    // The 8 is the length of Name="R". No other Name in the text has exactly the value R, so find
    // hits the register.
    text.replace(text.find("Name=\"R\""), 8, "Name=\"" + longName + "\"");
    LoadText(root, text, &l);
    ASSERT_NE(l.First(), nullptr);
    EXPECT_EQ(std::strlen(l.First()->name), 99u);
}

TEST(RemoteXmlLoader, IncludeReplacesTheModulesReadSoFar)
{
    TempRoot root;
    // The included file has another root element and no DataTypes of its own. Its register of type
    // F still loads without a report, as the including file has defined F before.
    root.write("/moduleXML/part.xml", "<Part>" + Block("TriggerType=\"Interval\" TriggerVal=\"45\"") + "</Part>");
    Loaded l;
    LoadText(root, App(Block("") + "<Include Name=\"part.xml\"/>"), &l);
    EXPECT_TRUE(l.loader.Reports().empty());
    ASSERT_NE(l.modules, nullptr);
    ASSERT_NE(l.modules[0], nullptr);
    // One module in the list, with the 45 s trigger of the part, shows that the module ahead of
    // the Include was dropped and not merely followed by a second one.
    EXPECT_EQ(l.modules[1], nullptr);
    EXPECT_EQ(l.First()->triggerSeconds, 45u);
}

struct IncludeCase {
    const char* name;
    std::string file;     // name of the file the case writes beside 2case.xml ("" none)
    std::string fileText;
    std::string include;  // Include Name
};

// In all these cases the outer file itself loads, which LoadText asserts; the refusal appears in
// the reports alone. The loop of two closes through 2case.xml, the name under which LoadText
// stores the outer file.
TEST(RemoteXmlLoader, RefusedIncludes)
{
    const IncludeCase cases[] = {
        {"itself", "", "", "2case.xml"},
        {"a loop of two", "b.xml", "<B><Include Name=\"2case.xml\"/></B>", "b.xml"},
        {"a path", "", "", "../2case.xml"},
        {"a directory", "", "", "sub/x.xml"},
        {"empty", "", "", ""},
        {"missing file", "", "", "none.xml"},
        {"bad xml", "bad.xml", "<B>", "bad.xml"},
    };
    for (const IncludeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (!c.file.empty())
            root.write("/moduleXML/" + c.file, c.fileText);
        Loaded l;
        LoadText(root, App(Block("") + "<Include Name=\"" + c.include + "\"/>"), &l);
        EXPECT_FALSE(l.loader.Reports().empty());
    }
}

TEST(RemoteXmlLoader, DeepIncludeChainStopsAtTheLimit)
{
    TempRoot root;
    // Each file includes the next, and the last one names a file that is not written. The 3 extra
    // files put that end beyond the limit, so the final report is about the depth and not about a
    // missing file.
    for (int i = 0; i < kMaxIncludeDepth + 3; ++i)
        root.write("/moduleXML/i" + std::to_string(i) + ".xml",
                   "<I>" + Block("") + "<Include Name=\"i" + std::to_string(i + 1) + ".xml\"/></I>");
    Loaded l;
    LoadText(root, App("<Include Name=\"i0.xml\"/>"), &l);
    ASSERT_FALSE(l.loader.Reports().empty());
    EXPECT_NE(l.loader.Reports().back().find("nested deeper"), std::string::npos);
}

TEST(RemoteXmlLoader, ParseErrorIsReported)
{
    TempRoot root;
    root.write("/moduleXML/2bad.xml", "<RemoteApp><Module>");
    // Uses the loader directly, since LoadText asserts that Load succeeds.
    RemoteDTUxmlLoader loader;
    EXPECT_FALSE(loader.Load(root.host("/moduleXML/2bad.xml").c_str()));
    ASSERT_EQ(loader.Reports().size(), 1u);
    // rfind with position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(loader.Reports()[0].rfind("Parse error: ", 0), 0u);
}

TEST(RemoteXmlLoader, FreedEntriesAreOverwritten)
{
    TempRoot root;
    Loaded l;
    LoadText(root, App(Block("")), &l);
    ModuleRequestSet* set = l.modules[0]->requests;
    // Wiping overwrites the entries but leaves the arrays allocated, which is why they can be read
    // here and deleted below. Each request kind gets its own byte pattern.
    RemoteDTUxmlLoader::WipeRequestSet(set);
    const auto* bytes = reinterpret_cast<const uint8_t*>(set->entries[kDtuRead]);
    // Two entries: the one register and the empty-named entry that ends the list.
    for (size_t i = 0; i < 2 * sizeof(RegisterEntry); ++i)
        ASSERT_EQ(bytes[i], 0xA5);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(set->entries[kDtuWrite])[0], 0x5A);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(set->entries[kDtuConfig])[0], 0x0F);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(set->entries[kDtuCalibrate])[0], 0xF0);
    // The wiped arrays have lost their empty-named end entry. Each is replaced by one zeroed
    // entry, which is an end entry itself, before the destructor of Loaded hands the set to
    // FreeModules.
    for (auto& e : set->entries) {
        delete[] e;
        e = new RegisterEntry[1]();
    }
    std::memset(set->counts, 0, sizeof set->counts);
}

TEST(RemoteXmlDirectory, OnlyFilesBeginningWith2AndTheLaterOneWins)
{
    // 3c.xml has the same app type and would sort last, so 20 s instead of 30 s shows that it was
    // skipped. x2.xml is the one file with app type 12, so Modules(12) must be null.
    TempRoot root;
    root.write("/moduleXML/2a.xml", App(Block("TriggerType=\"Interval\" TriggerVal=\"10\"")));
    root.write("/moduleXML/2B.xml", App(Block("TriggerType=\"Interval\" TriggerVal=\"20\"")));
    root.write("/moduleXML/3c.xml", App(Block("TriggerType=\"Interval\" TriggerVal=\"30\"")));
    root.write("/moduleXML/x2.xml", App(Block("TriggerType=\"Interval\" TriggerVal=\"40\""), 12));
    ModuleDefinitions defs;
    EXPECT_TRUE(defs.LoadDirectory(root.host("/moduleXML"), 1));
    EXPECT_TRUE(defs.Reports().empty());
    ModuleEntry** m = defs.Modules(57);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[0]->requests->entries[kDtuRead][0].triggerSeconds, 20u);  // "2B" sorts after "2a"
    EXPECT_EQ(defs.Modules(12), nullptr);
    ASSERT_NE(defs.DataTypes(57), nullptr);
    EXPECT_EQ(defs.DataTypes(57)->names.at("F"), 2);
}

TEST(RemoteXmlDirectory, FailuresAreReportedAndSkipped)
{
    TempRoot root;
    // Three outcomes side by side: 2a.xml does not parse, 2b.xml parses but has no module, and
    // 2c.xml is good. LoadDirectory returns false for the first two and still keeps the third. Its
    // second argument, 3, reappears in the RDTU-3 prefix.
    root.write("/moduleXML/2a.xml", "<RemoteApp");
    root.write("/moduleXML/2b.xml", App(""));
    root.write("/moduleXML/2c.xml", App(Block("")));
    ModuleDefinitions defs;
    EXPECT_FALSE(defs.LoadDirectory(root.host("/moduleXML"), 3));
    EXPECT_NE(defs.Modules(57), nullptr);
    bool load = false, process = false;
    for (const std::string& r : defs.Reports()) {
        load |= r.rfind("RDTU-3: Cannot load XML document at ", 0) == 0;
        process |= r == "RDTU-3: Cannot process application XML content";
    }
    EXPECT_TRUE(load);
    EXPECT_TRUE(process);
    ModuleDefinitions none;
    EXPECT_FALSE(none.LoadDirectory(root.host("/nowhere"), 3));
    ASSERT_EQ(none.Reports().size(), 1u);
    EXPECT_EQ(none.Reports()[0].rfind("RDTU-3: cannot find XML directory at: ", 0), 0u);
}

TEST(RemoteXmlDirectory, ShippedDefinitionsLoadWithoutAReport)
{
    ModuleDefinitions defs;
    EXPECT_TRUE(defs.LoadDirectory(QX_MODULE_XML_DIR, 1));
    EXPECT_TRUE(defs.Reports().empty());
    // Every app type a unit exports that has its Parts' registers.
    for (uint8_t type : {0, 1, 11, 12, 15, 57, 58, 109}) {
        SCOPED_TRACE(type);
        ModuleEntry** m = defs.Modules(type);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m[0], nullptr);
        EXPECT_EQ(m[0]->appType, type);
    }
    // The byte registers of the remote System app and the handshake module.
    EXPECT_EQ(defs.DataTypes(0)->names.at("BYTE"), 9);
    // The list has no length here, so the walk goes on to the entry with an empty name. The name
    // is compared by its first 22 characters because the loader appends a suffix such as [0].
    bool handshake = false;
    for (const RegisterEntry* e = defs.Modules(0)[0]->requests->entries[kDtuWrite]; e->name[0]; ++e)
        handshake |= std::strncmp(e->name, "Config Dirty Indicator", 22) == 0 && e->destination.array == 29;
    EXPECT_TRUE(handshake);
    // The destination is compared as one number with 9 index bits: (118 << 9) | 100 = 60516, which
    // is array 118, index 100.
    bool pet = false;
    for (const RegisterEntry* e = defs.Modules(1)[0]->requests->entries[kDtuWrite]; e->name[0]; ++e)
        pet |= std::strncmp(e->name, "Kmio Watchdog Pet", 17) == 0 &&
               ((e->destination.array << 9) | e->destination.index) == 60516 && e->source == (Register{0, 244, 100});
    EXPECT_TRUE(pet);
}

}  // namespace
