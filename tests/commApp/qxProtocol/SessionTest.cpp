// The link commands and the 'X' session over a fake port: levels, station
// checks, register reads and writes, windows with acknowledgement and
// retransmission, sizes refused or clamped, errors and retries, per
// connection state, the log-in record kept out of every trace, and the
// test damage of answer windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "commApp/qxProtocol/SessionFakes.h"

namespace qx::test {
namespace {

struct Window {
    std::string echo;
    std::string header;
    std::vector<std::string> blocks;
};

// One answer window as the device wrote it.
std::optional<Window> ReadWindow(WireReader& r)
{
    // An empty optional means the window did not parse; the reader may then stand in the middle of
    // it, so nothing read after that can be relied on.
    Window w;
    auto echo = r.Frame(15);
    if (!echo)
        return std::nullopt;
    w.echo = *echo;
    auto h = r.Block();
    // A window header is a 21-byte block of type 2, and its byte 2 gives the number of blocks that
    // follow in this window.
    if (!h || h->size() != 21 || (*h)[0] != 2)
        return std::nullopt;
    w.header = *h;
    // The cast is needed because a window can hold 255 blocks: as a signed char that count would
    // be -1 and the loop would read none of them.
    for (int i = 0; i < static_cast<uint8_t>((*h)[2]); ++i) {
        auto b = r.Block();
        if (!b)
            return std::nullopt;
        w.blocks.push_back(*b);
    }
    return w;
}

std::string Joined(const Window& w)
{
    // Each block starts with type, operation and block number. These three bytes are cut off so
    // that the windows' data can be compared with the whole answer. A block shorter than three
    // bytes would make substr throw.
    std::string s;
    for (const auto& b : w.blocks)
        s += b.substr(3);
    return s;
}

// An acknowledgement (or another record block) after a new 'X' header.
std::string RecordRequest(SessionTest&, QxHostClient host, uint8_t operation, uint8_t count, uint8_t window,
                          uint16_t transaction = 0)
{
    // Later requests of a session put the block straight after the header, with no Sync between
    // them. Type 3 is a record block; its operation decides what happens to the held answer: 1
    // acknowledges the window, 2 ends the answer, 6 asks for blocks again.
    return host.Header('X') + QxHostClient::Block(Control(3, operation, count, transaction, 0, 0, window));
}

using Session = SessionTest;

// ---- Link commands ----------------------------------------------------------------------

TEST_F(Session, PollAnswersByLevelWithTheLeadByteOnSerialLines)
{
    // Codes 2222 and 1111 prove level 2 and level 1. Code 3333 proves no level, yet its poll is
    // still answered, with a NAK rather than with silence.
    struct Case {
        const char* code;
        bool serial;
        uint8_t reply;
    } cases[] = {{"2222", true, kReplyAccepted}, {"1111", false, kReplyAccepted}, {"3333", true, kReplyNak},
                 {"3333", false, kReplyNak}};
    for (const auto& c : cases) {
        port.network = !c.serial;
        port.Feed(Host(c.code).Header('R'));
        WireReader r(Serve());
        // Starts at a value that neither case expects, so a lead count that was never filled in
        // fails on serial and network ports alike.
        int lead = -1;
        auto f = r.Frame(14, &lead);
        ASSERT_TRUE(f) << c.code;
        EXPECT_EQ(lead, c.serial ? 1 : 0) << c.code;
        EXPECT_EQ(static_cast<uint8_t>((*f)[11]), c.reply) << c.code;
        // Bytes 0 to 10 are the start byte and the ten station characters, returned unchanged. The
        // reply code stands at 11, where the request had its command letter.
        EXPECT_EQ(f->substr(0, 11), Host(c.code).Header('R').substr(0, 11));
        EXPECT_TRUE(r.AtEnd());
    }
}

TEST_F(Session, OtherStationsAreIgnoredAndTheAnyStationAnswersAtLevelOne)
{
    port.Feed(Host("2222", "OTHER00001").Header('R'));
    EXPECT_EQ(Serve(), "");
    // Silence alone is not enough: a frame for another station must not count as a served exchange
    // either.
    EXPECT_EQ(env.served, 0);

    port.Feed(Host("", "**********").Header('R'));
    WireReader r(Serve());
    auto f = r.Frame(14);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint8_t>((*f)[11]), kReplyAccepted);
    EXPECT_TRUE(env.traces.empty());  // any-station frames stay out of the trace
    // The any-station identifier with a code's CRC proves nothing.
    port.Feed(Host("2222", "**********").Header('R'));
    WireReader r2(Serve());
    f = r2.Frame(14);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint8_t>((*f)[11]), kReplyNak);

    // The frame that got no answer at the top of this test is now accepted. Only the station
    // comparison is dropped; the code is still 2222.
    env.ctx.skipStationCheck = true;
    port.Feed(Host("2222", "OTHER00001").Header('R'));
    WireReader r3(Serve());
    f = r3.Frame(14);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint8_t>((*f)[11]), kReplyAccepted);
}

TEST_F(Session, DownloadAnnouncementThenDataUnderOneCrc)
{
    const std::string data(32, '\x5A');
    // Both frames are fed at once, so the session must find the 'T' right behind the 'D'. The 'T'
    // header does not state a length: the 32 data bytes are what argument 6 of the 'D' announced.
    port.Feed(Host("2222").Header('D', 6) + Host("2222").Header('T', 0, data));
    WireReader r(Serve());
    auto ready = r.Frame(14);
    auto ack = r.Frame(14);
    ASSERT_TRUE(ready && ack);
    EXPECT_EQ(static_cast<uint8_t>((*ready)[11]), kReplyReady);
    EXPECT_EQ(static_cast<uint8_t>((*ack)[11]), kReplyAck);

    // Argument 5 announces nothing: NAK even at level 2; level 1 NAK too.
    port.Feed(Host("2222").Header('D', 5) + Host("1111").Header('D', 7));
    WireReader r2(Serve());
    auto nak1 = r2.Frame(14);
    auto nak2 = r2.Frame(14);
    ASSERT_TRUE(nak1 && nak2);
    EXPECT_EQ(static_cast<uint8_t>((*nak1)[11]), kReplyNak);
    EXPECT_EQ(static_cast<uint8_t>((*nak2)[11]), kReplyNak);
}

TEST_F(Session, ABrokenHeaderIsDroppedAndTheNextOneServed)
{
    const std::string good = Host("2222").Header('R');
    // Two noise bytes, the start byte and only five of the ten station characters: a header that
    // never gets complete.
    port.Feed(std::string("\x55\xAA\x01QX-00", 8));  // then the line stays quiet a while
    // The good header comes only after the pause. If the session kept the broken piece, the first
    // bytes of this one would be taken as its missing rest and the poll would be lost.
    Script({[&] { return good; }});
    WireReader r(Serve());
    auto f = r.Frame(14);
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint8_t>((*f)[11]), kReplyAccepted);
}

// ---- XSingle ------------------------------------------------------------------------------

TEST_F(Session, XSingleReadOfTenFloatsIsOneRecordOfFifty)
{
    // The expected data part is built beside the registers: ten floats of four bytes, 0.0 to 13.5
    // in steps of 1.5.
    std::string values;
    for (uint16_t i = 0; i < 10; ++i) {
        service.SetRegister(1, 2, i, F32(1.5f * i));
        values += F32(1.5f * i);
    }
    // The Vb-Frame host's 3-byte control block.
    port.Feed(XRequest(std::string("\0\0\1", 3), {QxHostClient::RegisterRecord(1, 2, 0, 10)}, "1111"));
    WireReader r(Serve());
    auto echo = r.Frame(15);
    ASSERT_TRUE(echo);
    // This echo's CRC starts from 0 and runs over the 13 bytes before it, with no code mixed in,
    // unlike the window headers of an XPacket answer. It is sent high byte first.
    const uint16_t crc = QxHostClient::Crc16(0, echo->substr(0, 13));
    EXPECT_EQ(static_cast<uint8_t>((*echo)[13]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>((*echo)[14]), crc & 0xFF);
    auto control = r.Block();
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, std::string("\0\2\1", 3));  // echoed with its own length
    auto record = r.Block();
    ASSERT_TRUE(record);
    // Ten bytes of record head and 10 * 4 bytes of values make 50.
    ASSERT_EQ(record->size(), 50u);
    EXPECT_EQ(record->substr(10), values);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(session.GetState(), kXStateBetween);  // over TCP the pass ends with the exchange
    EXPECT_EQ(env.errors, 0);
    EXPECT_EQ(env.commLog, (std::vector<std::string>{"Header Type 0, Oper 0, nRec 1", "Response Size 54"}));
}

TEST_F(Session, XSingleWriteNeedsLevelTwoAndAGoAhead)
{
    service.SetRegister(1, 4, 0, U16(7));
    // A write request carries no data at first. The level is judged on the request itself, so at
    // level 1 the refusal comes before any data are asked for.
    port.Feed(XRequest(std::string("\0\1\1", 3), {}, "1111"));
    WireReader r(Serve());
    ASSERT_TRUE(r.Frame(15));
    auto refused = r.Block();
    ASSERT_TRUE(refused);
    // A short error answer is type 1, status 2 and a letter for the reason; 't' is the one for a
    // level that is too low.
    EXPECT_EQ(*refused, std::string("\1\2t", 3));
    EXPECT_EQ(env.errors, 1);

    const std::string record = QxHostClient::RegisterRecord(1, 4, 0, 2, U16(0x1234) + U16(0xBEEF));
    // Ten bytes of head and two 16-bit values.
    ASSERT_EQ(record.size(), 14u);
    port.Feed(XRequest(std::string("\0\1\1", 3), {}, "2222"));
    // The data come under a second header, sent once the session waits for more input after its
    // go-ahead.
    Script({[&] { return Host("2222").Header('X') + QxHostClient::Block(record); }});
    WireReader w(Serve());
    ASSERT_TRUE(w.Frame(15));
    auto goAhead = w.Block();
    ASSERT_TRUE(goAhead);
    // Status 0 is the go-ahead, status 1 below reports the finished write. Each of the two headers
    // gets its own echo before its answer.
    EXPECT_EQ(*goAhead, std::string("\1\0\0", 3));
    ASSERT_TRUE(w.Frame(15));
    auto done = w.Block();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, std::string("\1\1\0", 3));
    // The first value replaces the 7 set above and the second creates the next register, so both
    // values of the record were stored.
    EXPECT_EQ(service.GetRegister(1, 4, 0), U16(0x1234));
    EXPECT_EQ(service.GetRegister(1, 4, 1), U16(0xBEEF));
}

// Every header proves its own level: the go-ahead of a level-2 request is
// no right for data blocks that come under a header of a lower level.
TEST_F(Session, WriteDataUnderALowerLevelHeaderAreRefused)
{
    struct Case {
        const char* name;
        const char* code;
        const char* station;
    } cases[] = {{"level 1", "1111", "QX-0000001"}, {"any station", "", "**********"}, {"wrong code", "9999", "QX-0000001"}};
    for (const auto& c : cases) {
        // Cleared for each case, so that an empty register at the end shows that this case stored
        // nothing.
        service.regs.clear();
        // A refused request can leave bytes unread, and the next case would take them for the
        // start of its own input.
        port.in.clear();
        const std::string record = QxHostClient::RegisterRecord(1, 4, 0, 1, U16(0x1234));
        // The opening request is a good one at level 2 in all three cases; only the header above
        // the data differs.
        port.Feed(XRequest(std::string("\0\1\1", 3), {}, "2222"));
        Script({[&] { return Host(c.code, c.station).Header('X') + QxHostClient::Block(record); }});
        WireReader w(Serve());
        ASSERT_TRUE(w.Frame(15)) << c.name;
        auto goAhead = w.Block();
        ASSERT_TRUE(goAhead) << c.name;
        EXPECT_EQ(*goAhead, std::string("\1\0\0", 3)) << c.name;
        ASSERT_TRUE(w.Frame(15)) << c.name;
        auto refused = w.Block();
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(*refused, std::string("\1\2t", 3)) << c.name;
        // The counter is not reset between cases, so it must stay at 0 over the whole table.
        EXPECT_EQ(service.downloads, 0) << c.name;
        EXPECT_EQ(service.GetRegister(1, 4, 0), "") << c.name;
    }
}

// ---- XPacket windows ------------------------------------------------------------------

TEST_F(Session, LargeAnswerInWindowsAcknowledgedOneByOne)
{
    service.bigSize = 100000;
    const std::string expected = FakeService::Pattern(100000);
    // A block of 32768 carries 32759 bytes of data, and two of them (65518) fit a window of 65535.
    // The answer of 100000 therefore takes two windows: 65518 bytes, then 34482.
    port.Feed(XRequest(Control(2, 0, 1, 0x0102, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
    std::string afterWindow0;
    Script({[&] {
                // The output is copied before the acknowledgement goes in, to show later how much
                // had been sent without it.
                afterWindow0 = port.out;
                return RecordRequest(*this, Host("2222"), 1, 0, 0, 0x0102);
            },
            [&] { return RecordRequest(*this, Host("2222"), 1, 0, 1, 0x0102); }});
    const std::string all = Serve();
    // Two steps taken means that the last window waits for its acknowledgement too.
    EXPECT_EQ(StepsTaken(), 2u);
    WireReader r(all);
    auto w0 = ReadWindow(r);
    ASSERT_TRUE(w0);
    // After the first window has been read, the total less what is left is the position where it
    // ends. The output at the time of the acknowledgement must stop exactly there.
    EXPECT_EQ(afterWindow0.size(), all.size() - r.Left());  // window 1 came only after the acknowledgement
    auto w1 = ReadWindow(r);
    ASSERT_TRUE(w1);
    EXPECT_TRUE(r.AtEnd());
    ASSERT_EQ(w0->blocks.size(), 2u);
    ASSERT_EQ(w1->blocks.size(), 2u);
    // What remains of the second window: 34482 - 32759 = 1723 bytes behind the three leading ones.
    EXPECT_EQ(w1->blocks[1].size(), 3u + 1723u);
    EXPECT_EQ(Joined(*w0) + Joined(*w1), expected);
    // Headers: window number, flags, transaction, block size, total size.
    EXPECT_EQ(w0->header[9], 0);
    EXPECT_EQ(w1->header[9], 1);
    EXPECT_EQ(Le16(w0->header, 11), 0);
    // Only the second window has the flag; the first one's flags are 0, which tells the host that
    // more will follow.
    EXPECT_EQ(Le16(w1->header, 11), kXFlagLastWindow);
    EXPECT_EQ(Le16(w0->header, 3), 0x0102);
    EXPECT_EQ(Le16(w0->header, 5), 32768);
    // Data, header with window header (15 + 27), and nine bytes for each of two blocks make 65578,
    // more than the 16-bit field can hold, so 65535 is expected.
    EXPECT_EQ(Le16(w0->header, 7), std::min(65518 + 42 + 18, 65535));
    EXPECT_EQ(Le32(w0->header, 13), 200u);
    EXPECT_EQ(Le32(w0->header, 17), 100000u);
    for (size_t i = 0; i < w0->blocks.size(); ++i) {
        EXPECT_EQ(w0->blocks[i][0], 0);
        EXPECT_EQ(w0->blocks[i][1], kXOpAnswerData);
        // Block numbers count from 0 within the window. A retransmission list names blocks by
        // these numbers.
        EXPECT_EQ(static_cast<size_t>(w0->blocks[i][2]), i);
    }
    // Window headers are proved with the code of the request's level.
    const uint16_t crc = QxHostClient::Crc16(QxHostClient::Crc16(0, "2222"), w0->echo.substr(0, 13));
    EXPECT_EQ(static_cast<uint8_t>(w0->echo[13]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(w0->echo[14]), crc & 0xFF);
    EXPECT_EQ(session.GetState(), kXStateBetween);
    // The log is indexed below; without this check a shorter log would be read past its end.
    ASSERT_GE(env.commLog.size(), 3u);
    EXPECT_EQ(env.commLog[0], "Header Type 2, Oper 0, nRec 1: 2 32768 65535 0 0 0 0");
    EXPECT_EQ(env.commLog[1], "Response Size 100000");
    EXPECT_EQ(env.commLog[2], "Record Type 1");
}

TEST_F(Session, AnAcknowledgementOfAnotherWindowBringsTheSameWindowAgain)
{
    service.bigSize = 5000;
    // Blocks of 1009 carry 1000 bytes, two to a window, so 5000 bytes need three windows. There is
    // a next window that a wrong acknowledgement could bring by mistake.
    port.Feed(XRequest(Control(2, 0, 1, 0, 1009, 2000), {QxHostClient::PacketRecord(99, 1)}));
    // Window 7 was never sent. Taking any acknowledgement as a step forward would lose data for a
    // host that missed a window.
    Script({[&] { return RecordRequest(*this, Host("2222"), 1, 0, 7); },
            [&] { return RecordRequest(*this, Host("2222"), 2, 0, 0); }});
    WireReader r(Serve());
    auto first = ReadWindow(r);
    auto again = ReadWindow(r);
    ASSERT_TRUE(first && again);
    // Equal headers include equal flags: this repeat is not marked as a retransmission, unlike the
    // answer to operation 6.
    EXPECT_EQ(first->header, again->header);
    EXPECT_EQ(first->blocks, again->blocks);
    EXPECT_TRUE(r.AtEnd());  // record operation 2 ended it without answer
}

TEST_F(Session, RetransmissionOfOneListedBlockOrOfTheWholeWindow)
{
    service.bigSize = 100000;
    port.Feed(XRequest(Control(2, 0, 1, 0, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
    Script({[&] {
                // Count 1 announces one more block, which holds the list of wanted block numbers,
                // one byte each; here just block 1.
                return RecordRequest(*this, Host("2222"), 6, 1, 0) + QxHostClient::Block(std::string("\1", 1));
            },
            [&] { return RecordRequest(*this, Host("2222"), 6, 0, 0); },
            // A list out of order stops at the first number that is not ascending.
            [&] { return RecordRequest(*this, Host("2222"), 6, 1, 0) + QxHostClient::Block(std::string("\1\0", 2)); },
            [&] { return RecordRequest(*this, Host("2222"), 2, 0, 0); }});
    WireReader r(Serve());
    auto w0 = ReadWindow(r);
    auto one = ReadWindow(r);
    auto all = ReadWindow(r);
    auto listed = ReadWindow(r);
    ASSERT_TRUE(w0 && one && all && listed);
    EXPECT_TRUE(r.AtEnd());
    ASSERT_EQ(one->blocks.size(), 1u);
    // The block comes back byte for byte, with its number 1, although it is now the first and only
    // block of the window. The host can put it in its place.
    EXPECT_EQ(one->blocks[0], w0->blocks[1]);
    // The count in the header is that of the blocks sent this time, not of the original window.
    EXPECT_EQ(one->header[2], 1);
    EXPECT_EQ(Le16(one->header, 11), kXFlagRetransmission);
    EXPECT_EQ(all->blocks, w0->blocks);
    // The list was 1, 0. As 0 is not above 1, reading stops there and only block 1 is sent.
    ASSERT_EQ(listed->blocks.size(), 1u);
    EXPECT_EQ(listed->blocks[0], w0->blocks[1]);
}

// An acknowledgement or a retransmission request that proves no level
// gets no window of the answer in progress.
TEST_F(Session, WindowsGoOnlyToRequestsThatMayRead)
{
    // The three ways to ask for more of a held answer. Each must check the level by itself, or one
    // of them would hand data to a code that proves none.
    struct Case {
        const char* name;
        std::function<std::string()> request;
    } cases[] = {
        {"acknowledgement", [this] { return RecordRequest(*this, Host("9999"), 1, 0, 0); }},
        {"retransmission of all", [this] { return RecordRequest(*this, Host("9999"), 6, 0, 0); }},
        {"retransmission of a list",
         [this] { return RecordRequest(*this, Host("9999"), 6, 1, 0) + QxHostClient::Block(std::string("\1", 1)); }},
    };
    for (const auto& c : cases) {
        service.bigSize = 100000;
        port.in.clear();
        // Level 1 is enough to read, so the first window is sent and an answer is in progress when
        // the bad request comes.
        port.Feed(XRequest(Control(2, 0, 1, 0, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}, "1111"));
        Script({[&] { return c.request(); }});
        WireReader r(Serve());
        ASSERT_TRUE(ReadWindow(r)) << c.name;
        ASSERT_TRUE(r.Frame(15)) << c.name;
        auto refused = r.Block();
        ASSERT_TRUE(refused) << c.name;
        // With an answer held, the refusal is a full 21-byte record block instead of the
        // three-byte answer.
        ASSERT_EQ(refused->size(), 21u) << c.name;
        EXPECT_EQ((*refused)[0], kXTypeRecord) << c.name;
        EXPECT_EQ((*refused)[1], kXStatusError) << c.name;
        EXPECT_EQ((*refused)[2], 't') << c.name;
        EXPECT_TRUE(r.AtEnd()) << c.name;
        EXPECT_EQ(StepsTaken(), 1u) << c.name;
    }
}

// The sizes a host asks for and the layout it must get. A full block carries the block size less
// nine bytes: length, complement and CRC take six, and type, operation and number three. A block
// size of 1000 thus gives 991 bytes of data.
struct GeometryCase {
    const char* name;
    uint16_t blockSize;
    uint16_t windowSize;
    uint32_t answer;
    std::vector<size_t> blocksPerWindow;
    size_t blockData;  // bytes in a full block
};

TEST_F(Session, WindowAndBlockSizesAreClampedToWhatCanAdvance)
{
    // The window size limits the data bytes. 2000 bytes go as 991, 991 and 18; 700 as 300, 300 and
    // 100. A block size of 10 leaves one byte each, so 600 blocks go as 255, 255 and 90. 70000
    // bytes go as two blocks of 32759 and then 4482.
    const GeometryCase cases[] = {
        {"window 0: one block per window", 1000, 0, 2000, {1, 1, 1}, 991},
        {"window below a block: the block shrinks", 1000, 300, 700, {1, 1, 1}, 300},
        {"at most 255 blocks a window", 10, 1000, 600, {255, 255, 90}, 1},
        {"blocks above 32768 count as 32768", 65535, 65535, 70000, {2, 1}, 32759},
    };
    for (const auto& c : cases) {
        service.bigSize = c.answer;
        port.Feed(XRequest(Control(2, 0, 1, 0, c.blockSize, c.windowSize), {QxHostClient::PacketRecord(99, 1)}));
        std::vector<std::function<std::string()>> acks;
        // One acknowledgement for each expected window, the last included. The window number is
        // captured by value because the steps run after this loop has ended.
        for (size_t w = 0; w < c.blocksPerWindow.size(); ++w)
            acks.push_back([this, w] { return RecordRequest(*this, Host("2222"), 1, 0, static_cast<uint8_t>(w)); });
        Script(acks);
        WireReader r(Serve());
        std::string got;
        for (size_t w = 0; w < c.blocksPerWindow.size(); ++w) {
            auto win = ReadWindow(r);
            ASSERT_TRUE(win) << c.name << " window " << w;
            EXPECT_EQ(win->blocks.size(), c.blocksPerWindow[w]) << c.name << " window " << w;
            // The first block of a window is full unless less than that is left: in the first case
            // the third window has 2000 - 1982 = 18 bytes.
            EXPECT_EQ(win->blocks[0].size() - 3, std::min<size_t>(c.blockData, c.answer - got.size())) << c.name;
            // Added only after the check above, which needs the number of bytes received before
            // this window.
            got += Joined(*win);
        }
        EXPECT_TRUE(r.AtEnd()) << c.name;
        EXPECT_EQ(got, FakeService::Pattern(c.answer)) << c.name;
    }
}

TEST_F(Session, ABlockSizeThatCarriesNothingIsRefused)
{
    // Nine bytes are used up by the block itself, so size 9 leaves no room for data and the answer
    // could never advance. Size 10 is the smallest that works, with one byte a block.
    for (uint16_t block : {0, 9}) {
        port.Feed(XRequest(Control(2, 0, 1, 0, block, 65535), {QxHostClient::PacketRecord(99, 1)}));
        WireReader r(Serve());
        ASSERT_TRUE(r.Frame(15));
        auto answer = r.Block();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 21u);
        EXPECT_EQ((*answer)[0], kXTypeRecord);
        EXPECT_EQ((*answer)[1], kXStatusError);
        EXPECT_EQ((*answer)[2], 'e');
        // The refusal names the answer window as the record it is about, so the host can tell it
        // from an error in its own record.
        EXPECT_EQ(Le16(*answer, 7), kXRecordAnswerWindow);
        EXPECT_TRUE(r.AtEnd());
    }
    // The sizes are checked before the request reaches the service; a refused one costs no
    // processing.
    EXPECT_EQ(service.processed, 0);
}

// ---- Sizes and errors ------------------------------------------------------------------

TEST_F(Session, ARequestOverTheRequestBufferIsRefusedAndNeverSpills)
{
    // One record is 10 + 20000 bytes and would fit; the second brings the sum to 40020, over the
    // limit of 32764 that the end of this test shows.
    const std::string big = QxHostClient::RegisterRecord(1, 2, 0, 0, std::string(20000, 'v'));
    port.Feed(XRequest(std::string("\0\0\2", 3), {big, big}));
    WireReader r(Serve());
    ASSERT_TRUE(r.Frame(15));
    auto answer = r.Block();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string("\1\2s", 3));
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(service.processed, 0);
    // The request is refused while it is being gathered and leaves no spool file behind.
    EXPECT_FALSE(root.exists("/qxData/Comm-1/InBuff"));
    EXPECT_TRUE(port.in.empty());  // the refused block was read past

    // The largest request that fits is taken: one record of 32764 bytes.
    service.SetRegister(1, 2, 0, F32(2.0f));
    // The filler after the ten bytes of the record only brings the block up to the limit; the
    // record asks for a single register.
    const std::string largest = QxHostClient::RegisterRecord(1, 2, 0, 1) + std::string(32764 - 10, 'p');
    port.Feed(XRequest(std::string("\0\0\1", 3), {largest}));
    WireReader r2(Serve());
    ASSERT_TRUE(r2.Frame(15));
    auto control = r2.Block();
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, std::string("\0\2\1", 3));
    // The count is 1 because the oversized request before it never got as far as the service.
    EXPECT_EQ(service.processed, 1);
}

TEST_F(Session, ControlBlocksOfTheWrongSizeAreAnsweredWithE)
{
    for (size_t n : {0u, 26u}) {
        port.in.clear();
        // The framing and CRC are those of a good block, so nothing but the size can be the reason
        // for the error.
        port.Feed(Host("2222").Header('X') + QxHostClient::Sync() + QxHostClient::Block(std::string(n, '\0')));
        WireReader r(Serve());
        ASSERT_TRUE(r.Frame(15)) << n;
        auto answer = r.Block();
        ASSERT_TRUE(answer) << n;
        EXPECT_EQ(*answer, std::string("\1\2e", 3)) << n;
    }
}

TEST_F(Session, BlockErrorsGetTheirCodes)
{
    // Each case goes wrong at one point after the same good start. Control blocks give 'e' for the
    // length check and 'f' for the CRC, data blocks 'g' and 'h'. Lengths are passed to the strings
    // because the blocks contain zero bytes, where a plain literal would end.
    struct Case {
        const char* name;
        std::string afterSync;
        std::string answer;  // "" no answer at all
    } cases[] = {
        {"sync where a block belongs", QxHostClient::Sync(), std::string("\1\2\xA8", 3)},
        {"length and complement differ", std::string("\3\0\3\0\0\0\1\0\0", 9), std::string("\1\2e", 3)},
        {"control block CRC wrong", std::string("\3\0\xFC\xFF\0\0\1\0\0", 9), std::string("\1\2f", 3)},
        {"unknown block type", QxHostClient::Block(std::string("\7\0\0", 3)), std::string("\1\2i", 3)},
        {"unknown XSingle operation", QxHostClient::Block(std::string("\0\5\0", 3)), std::string("\1\2j", 3)},
        {"a new header ends the session silently", std::string("\xFF\x01QX-0000001R\0\0\0", 16), ""},
        {"data block complement wrong", QxHostClient::Block(std::string("\0\0\1", 3)) + std::string("\4\0\4\0", 4),
         std::string("\1\2g", 3)},
        {"data block CRC wrong",
         QxHostClient::Block(std::string("\0\0\1", 3)) + std::string("\2\0\xFD\xFF\0\2\0\0", 8),
         std::string("\1\2h", 3)},
    };
    for (const auto& c : cases) {
        port.in.clear();
        port.Feed(Host("2222").Header('X') + QxHostClient::Sync() + c.afterSync);
        WireReader r(Serve());
        // For the new header nothing at all is written, not even an echo of the 'X' header that
        // came before it.
        if (c.answer.empty()) {
            EXPECT_TRUE(r.AtEnd()) << c.name;
            continue;
        }
        ASSERT_TRUE(r.Frame(15)) << c.name;
        auto answer = r.Block();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(*answer, c.answer) << c.name;
    }
}

TEST_F(Session, ATransmissionErrorWithATransactionKeepsTheSessionForARetry)
{
    service.SetRegister(1, 2, 0, F32(4.0f));
    // The transaction number is what lets the host try again within the same session after an
    // error.
    const std::string control = Control(0, 0, 1, 0x0033);
    std::string bad = QxHostClient::Block(QxHostClient::RegisterRecord(1, 2, 0, 1));
    // The last byte belongs to the block's CRC, so one flipped bit there breaks the check and
    // leaves the record itself intact.
    bad[bad.size() - 1] ^= 0x40;
    port.Feed(Host("2222").Header('X') + QxHostClient::Sync() + QxHostClient::Block(control) + bad);
    Script({[&] {
        // The retry repeats the header, the control block and the record, but not the Sync.
        return Host("2222").Header('X') + QxHostClient::Block(control) +
               QxHostClient::Block(QxHostClient::RegisterRecord(1, 2, 0, 1));
    }});
    WireReader r(Serve());
    ASSERT_TRUE(r.Frame(15));
    auto error = r.Block();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::string("\1\2h", 3));
    ASSERT_TRUE(r.Frame(15));
    auto echo = r.Block();
    ASSERT_TRUE(echo);
    // Only the start is compared, since the control block is echoed with its own length, which is
    // longer than three bytes here.
    EXPECT_EQ(echo->substr(0, 3), std::string("\0\2\1", 3));
    auto record = r.Block();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->substr(10), F32(4.0f));
    // The failed try and the retry count as two exchanges, and only the first as an error.
    EXPECT_EQ(env.served, 2);
    EXPECT_EQ(env.errors, 1);
}

TEST_F(Session, ErrorsOnASerialLinePurgeItsInput)
{
    // The port and the session context each hold the kind of line, and both must say serial for
    // this test.
    port.network = false;
    port.SetPortType(PortTypeSerial);
    env.ctx.network = false;
    port.Feed(XRequest(std::string("\7\0\0", 3), {}));
    WireReader r(Serve());
    int lead = 0;
    ASSERT_TRUE(r.Frame(15, &lead));
    EXPECT_EQ(lead, 1);
    auto answer = r.Block();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string("\1\2i", 3));
    // Leftovers of a bad request on a serial line could be read as the next header; the purge
    // drops them, once for the error.
    EXPECT_EQ(port.purges, 1);
}

// ---- Command mode --------------------------------------------------------------------------

TEST_F(Session, CommandModeNeedsLevelTwo)
{
    // Entering command mode is an operation of a record block with no records, so the request is
    // complete without data blocks.
    port.Feed(XRequest(Control(3, kXOpCommandMode, 0), {}, "1111"));
    WireReader r(Serve());
    ASSERT_TRUE(r.Frame(15));
    auto refused = r.Block();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::string("\1\2t", 3));  // nothing held: a single answer
    EXPECT_EQ(service.commandModes, 0);

    port.Feed(XRequest(Control(3, kXOpCommandMode, 0), {}, "2222"));
    WireReader r2(Serve());
    ASSERT_TRUE(r2.Frame(15));
    auto done = r2.Block();
    ASSERT_TRUE(done);
    // Success is reported in a full 21-byte record block, although the refusal above had only
    // three bytes.
    ASSERT_EQ(done->size(), 21u);
    EXPECT_EQ((*done)[0], kXTypeRecord);
    EXPECT_EQ((*done)[1], kXStatusDone);
    EXPECT_EQ(service.commandModes, 1);
    EXPECT_EQ(session.GetState(), kXStateBetween);
}

// ---- Per connection -----------------------------------------------------------------------

TEST_F(Session, AnotherConnectionNeverGetsTheAnswerInProgress)
{
    service.bigSize = 100000;
    port.Feed(XRequest(Control(2, 0, 1, 0, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
    std::string before;
    int changesBefore = 0;
    Script({[&] {
        before = port.out;
        // Taken inside the step, because serving the first client may already have counted a
        // change; the test wants exactly one more.
        changesBefore = env.connectionChanges;
        port.connection = 2;  // the server port now serves another client
        // The code would be enough to read at level 1 and the window number is right. The changed
        // connection is thus the only reason to send nothing.
        return RecordRequest(*this, Host("1111"), 1, 0, 0);
    }});
    const std::string out = Serve();
    WireReader r(out);
    ASSERT_TRUE(ReadWindow(r));
    EXPECT_TRUE(r.AtEnd());  // window 1 went to nobody
    EXPECT_EQ(out, before);
    EXPECT_EQ(env.connectionChanges, changesBefore + 1);
    // The held answer is thrown away, not merely kept back, so the old client would have to ask
    // again as well.
    EXPECT_EQ(session.OutBuff().Size(), 0u);
    EXPECT_FALSE(session.HasControl());
}

TEST_F(Session, ADownloadLengthBelongsToItsConnection)
{
    port.Feed(Host("2222").Header('D', 8));
    Script({[&] {
        port.connection = 5;
        // If the length from the first connection still held, the session would wait here for 154
        // bytes that never come.
        return Host("2222").Header('T');  // a 'T' without data from the new peer
    }});
    WireReader r(Serve());
    auto ready = r.Frame(14);
    auto ack = r.Frame(14);
    ASSERT_TRUE(ready && ack);
    EXPECT_EQ(static_cast<uint8_t>((*ready)[11]), kReplyReady);
    EXPECT_EQ(static_cast<uint8_t>((*ack)[11]), kReplyAck);  // read with length 0, not 154
}

// ---- Log-in record ---------------------------------------------------------------------------

TEST_F(Session, TheLogInRecordIsCheckedAndItsPasswordNeverTraced)
{
    env.ctx.access.securityMode = 1;
    service.requireLogin = true;
    service.SetRegister(1, 2, 0, F32(9.0f));
    const std::string login = QxHostClient::LoginRecord(service.user, service.password);
    // In the record, bytes 1 to 32 hold the user name and bytes 33 to 64 the scrambled password.
    // The scrambled form must be kept out of the trace as well, as it would do for a log-in.
    const std::string scrambled = login.substr(33, 32);

    port.Feed(XRequest(std::string("\0\0\2", 3), {login, QxHostClient::RegisterRecord(1, 2, 0, 1)}, "0000"));
    WireReader r(Serve());
    ASSERT_TRUE(r.Frame(15));
    auto control = r.Block();
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, std::string("\0\2\1", 3));  // one answer record: the log-in record is no request
    auto record = r.Block();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->substr(10), F32(9.0f));
    EXPECT_TRUE(service.sawLogin);
    // The service is told of one record, not two: the log-in record has been taken out of the
    // count before.
    EXPECT_EQ(service.lastRecords, 1u);

    // A wrong password, and no log-in record at all: 255.
    port.Feed(XRequest(std::string("\0\0\1", 3), {QxHostClient::LoginRecord(service.user, "wrong")}, "0000"));
    WireReader r2(Serve());
    ASSERT_TRUE(r2.Frame(15));
    auto refused = r2.Block();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::string("\1\2\xFF", 3));
    port.Feed(XRequest(std::string("\0\0\1", 3), {QxHostClient::RegisterRecord(1, 2, 0, 1)}, "0000"));
    WireReader r3(Serve());
    ASSERT_TRUE(r3.Frame(15));
    refused = r3.Block();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::string("\1\2\xFF", 3));

    // Building the record again gives the same scrambled bytes that were sent above, so a refused
    // password can be searched for too.
    const std::string wrong = QxHostClient::LoginRecord(service.user, "wrong").substr(33, 32);
    // With an empty trace the loop below would pass without having looked at anything.
    ASSERT_FALSE(env.traces.empty());
    for (const auto& t : env.traces) {
        EXPECT_EQ(t.bytes.find(scrambled), std::string::npos);
        EXPECT_EQ(t.bytes.find(wrong), std::string::npos);
        EXPECT_EQ(t.bytes.find(service.password), std::string::npos);
    }
    for (const auto& line : env.commLog)
        EXPECT_EQ(line.find(service.password), std::string::npos);
    // The masked record still shows in the trace, user name included.
    bool seen = false;
    for (const auto& t : env.traces)
        seen = seen || t.bytes.find(login.substr(1, 32)) != std::string::npos;
    EXPECT_TRUE(seen);
}

// ---- Block-fault test mode ------------------------------------------------------------------

TEST_F(Session, TestDamageOfAnswerWindows)
{
    // The answer fits one block of one window, so each damage can be looked for at a fixed place.
    service.bigSize = 3000;
    struct Case {
        uint8_t fault;
        // A failed ASSERT leaves only the check function it stands in, so the remaining kinds of
        // damage are still tried.
        std::function<void(const std::string& out)> check;
    } cases[] = {
        {1,
         [](const std::string& out) {
             WireReader r(out);
             auto echo = r.Frame(15);
             ASSERT_TRUE(echo);
             // The ten station characters are overwritten, while the frame can still be found and
             // read.
             EXPECT_EQ(echo->substr(1, 10), std::string(10, 'X'));
         }},
        {3,
         [](const std::string& out) {
             WireReader r(out);
             auto echo = r.Frame(15);
             ASSERT_TRUE(echo);
             const uint16_t good = QxHostClient::Crc16(QxHostClient::Crc16(0, "2222"), echo->substr(0, 13));
             // The damaged CRC is that of a code whose first digit is one higher, so it is a
             // well-formed CRC but proves the wrong code.
             const uint16_t bad = QxHostClient::Crc16(QxHostClient::Crc16(0, "3222"), echo->substr(0, 13));
             // The CRC is sent high byte first while Le16 takes the low byte first, so the
             // expected value is swapped: 0x1234 would be read as 0x3412.
             EXPECT_NE(Le16(*echo, 13), static_cast<uint16_t>(good >> 8 | good << 8));
             EXPECT_EQ(Le16(*echo, 13), static_cast<uint16_t>(bad >> 8 | bad << 8));
         }},
        {5,
         [](const std::string& out) {
             WireReader r(out);
             ASSERT_TRUE(r.Frame(15));
             // The header before it reads well; it is the window header block that can no longer
             // be read.
             EXPECT_FALSE(r.Block());
         }},
        {6,
         [](const std::string& out) {
             WireReader r(out);
             auto w = ReadWindow(r);
             ASSERT_TRUE(w);
             // The window carries the transaction number before the one asked for: 15 instead of
             // 16.
             EXPECT_EQ(Le16(w->header, 3), 0x0010 - 1);
         }},
        {9,
         [](const std::string& out) {
             WireReader r(out);
             ASSERT_TRUE(r.Frame(15));
             // The window header is still good here and the data block behind it fails, the other
             // way round from kind 5.
             EXPECT_TRUE(r.Block());
             EXPECT_FALSE(r.Block());
         }},
        {12,
         [](const std::string& out) {
             // Header (15), window header (27), one block of 3 + 3000 bytes less 3.
             EXPECT_EQ(out.size(), 15u + 27u + 6u + 3003u - 3u);
         }},
    };
    for (const auto& c : cases) {
        env.fault = c.fault;
        // The same request for each kind, with no acknowledgement scripted, so the output is one
        // window and nothing else.
        port.Feed(XRequest(Control(2, 0, 1, 0x0010, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
        c.check(Serve());
    }
    // Kind 4: a retransmission request is left unanswered.
    env.fault = 4;
    port.Feed(XRequest(Control(2, 0, 1, 0, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
    std::string before;
    Script({[&] {
        before = port.out;
        return RecordRequest(*this, Host("2222"), 6, 0, 0);
    }});
    // The output has not grown since the request came: neither an echo nor a block was sent for
    // it.
    EXPECT_EQ(Serve(), before);
}

}  // namespace
}  // namespace qx::test
