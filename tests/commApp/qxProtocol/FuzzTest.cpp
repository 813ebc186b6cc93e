// Ten thousand random and cut-short headers and blocks into the link and
// session: nothing crashes or overruns (run it under the address sanitizer
// too), nothing spills, and a good request is still answered afterwards.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>

#include "commApp/qxProtocol/SessionFakes.h"

namespace qx::test {
namespace {

// Feeds generated byte streams to the session through the fake port and checks that it can still
// answer a plain read. The small generators stack up: bytes make blocks, blocks make requests, and
// RandomRequest finally cuts and flips the result. All of them draw from the one rng, so an added
// or removed draw changes every stream after it. The session lives through a whole test, and each
// request meets the state left by the earlier ones.
class Fuzz : public SessionTest {
protected:
    std::string RandomBytes(size_t n)
    {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(rng() & 0xFF);
        return s;
    }
    // Leaves two strings in three whole; the others lose at least their last byte and may end up
    // empty.
    std::string Cut(const std::string& s)
    {
        if (s.empty() || rng() % 3 != 0)
            return s;
        return s.substr(0, rng() % s.size());
    }
    // Changes a single bit in about one string of four. The empty check also keeps the modulo from
    // dividing by zero.
    std::string Flip(std::string s)
    {
        if (!s.empty() && rng() % 4 == 0)
            s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        return s;
    }
    std::string RandomHeader()
    {
        static const char commands[] = {'R', 'D', 'T', 'X', 'A', 'E', 'Z'};
        static const char* codes[] = {"2222", "1111", "", "9999"};
        QxHostClient::Options o;
        o.code = codes[rng() % 4];
        // One station in five is random bytes; the rest are split between the real one and the
        // any-station form.
        o.station = rng() % 5 == 0 ? RandomBytes(10) : (rng() % 2 ? "QX-0000001" : "**********");
        QxHostClient host(-1, false, o);
        const char command = commands[rng() % sizeof commands];
        return host.Header(command, static_cast<uint8_t>(rng() % 10), command == 'T' ? RandomBytes(rng() % 40) : "");
    }
    std::string RandomBlock()
    {
        switch (rng() % 5) {
        case 0:
            return RandomBytes(rng() % 40);
        case 1:  // a head claiming much more than follows
            return U16(static_cast<uint16_t>(rng())) + U16(static_cast<uint16_t>(~rng())) + RandomBytes(rng() % 30);
        case 2:
            return QxHostClient::Block(Control(static_cast<uint8_t>(rng() % 5), static_cast<uint8_t>(rng() % 8),
                                               static_cast<uint8_t>(rng() % 4), static_cast<uint16_t>(rng() % 3),
                                               static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                                               static_cast<uint8_t>(rng() % 3)));
        case 3:
            return QxHostClient::Block(QxHostClient::RegisterRecord(
                1, 2, static_cast<uint16_t>(rng() % 4), static_cast<uint16_t>(rng() % 50), RandomBytes(rng() % 20)));
        default:
            return QxHostClient::Block(RandomBytes(rng() % 300));
        }
    }
    // A value listed twice is drawn twice as often: {5, 5, 99, 9} gives 5 half the time. The list
    // must not be empty, as its size is the divisor.
    template <typename T>
    T Pick(std::initializer_list<T> values)
    {
        return *(values.begin() + rng() % values.size());
    }
    // Four cases in five decide on purpose what to send, with small register numbers and a known
    // user name, so that many blocks pass the frame checks; the password is right about half the
    // time.
    std::string DataBlock()
    {
        switch (rng() % 5) {
        case 0:
            return QxHostClient::Block(QxHostClient::RegisterRecord(1, 2, static_cast<uint16_t>(rng() % 4),
                                                                    static_cast<uint16_t>(rng() % 12),
                                                                    RandomBytes(rng() % 3 ? 0 : rng() % 30)));
        case 1:
            return QxHostClient::Block(
                QxHostClient::PacketRecord(Pick<uint8_t>({5, 5, 99, 9}), Pick<uint8_t>({86, 87, 1, 200})));
        case 2:
            return QxHostClient::Block(QxHostClient::LoginRecord("operator", rng() % 2 ? "s3cret-pass" : "x"));
        default:
            return RandomBlock();
        }
    }
    // A session request that is mostly well formed.
    std::string SessionRequest()
    {
        QxHostClient::Options o;
        o.code = Pick<const char*>({"2222", "1111", "2222", "0000"});
        o.station = "QX-0000001";
        QxHostClient host(-1, false, o);
        std::string s = host.Header('X') + QxHostClient::Sync();
        // The control block announces this count and the loop below adds as many blocks, so the
        // request stays in step unless a block's content, a cut or a flip breaks it.
        const uint8_t count = static_cast<uint8_t>(rng() % 4);
        s += QxHostClient::Block(Control(Pick<uint8_t>({0, 0, 2, 2, 3, 7}), Pick<uint8_t>({0, 1, 3, 4, 6, 9}), count,
                                         Pick<uint16_t>({0, 0, 7}), Pick<uint16_t>({0, 9, 10, 100, 32768, 65535}),
                                         Pick<uint16_t>({0, 1, 1000, 65535}), static_cast<uint8_t>(rng() % 3)));
        for (uint8_t i = 0; i < count; ++i)
            s += DataBlock();
        // The host's next step of the same session.
        const int follow = static_cast<int>(rng() % 3);
        for (int i = 0; i < follow; ++i) {
            s += host.Header('X');
            const uint8_t op = Pick<uint8_t>({1, 1, 2, 6, 6, 3});
            // Only operation 6 may announce a block, and then none or one.
            const uint8_t n = op == 6 ? static_cast<uint8_t>(rng() % 2) : 0;
            s += QxHostClient::Block(Control(3, op, n, 0, 0, 0, static_cast<uint8_t>(rng() % 3)));
            if (n)
                s += QxHostClient::Block(RandomBytes(rng() % 5));
            // Sometimes adds a block that no control block announced.
            if (rng() % 3 == 0)
                s += DataBlock();
        }
        return s;
    }
    std::string RandomRequest()
    {
        std::string s;
        if (rng() % 6 == 0)
            s += RandomBytes(rng() % 64);
        if (rng() % 2) {
            s += SessionRequest();
        } else {
            s += RandomHeader();
            if (rng() % 3 != 0)
                s += QxHostClient::Sync();
            const int blocks = static_cast<int>(rng() % 4);
            for (int i = 0; i < blocks; ++i)
                s += RandomBlock();
        }
        // The cut comes first, so a flipped bit is always in a byte that is really sent.
        return Flip(Cut(s));
    }

    void ExpectGoodReadAnswered()
    {
        service.SetRegister(1, 2, 0, F32(3.25f));
        // Removes unread garbage, which could otherwise swallow the start of the good request.
        port.in.clear();
        // Type 0, operation 0, one record, sent with the level-1 code: reading needs no more than
        // that.
        port.Feed(XRequest(std::string("\0\0\1", 3), {QxHostClient::RegisterRecord(1, 2, 0, 1)}, "1111"));
        WireReader r(Serve());
        ASSERT_TRUE(r.Frame(15));
        auto control = r.Block();
        ASSERT_TRUE(control);
        EXPECT_EQ(*control, std::string("\0\2\1", 3));
        auto record = r.Block();
        ASSERT_TRUE(record);
        // The value follows the first ten bytes of the record.
        EXPECT_EQ(record->substr(10), F32(3.25f));
    }

    // The fixed seed makes a failure repeatable with the same build. Several calls draw more than
    // once in one argument list, where the order is up to the compiler, so another compiler may
    // see other streams.
    std::mt19937 rng{20240917};
};

TEST_F(Fuzz, TenThousandRandomAndTruncatedRequests)
{
    service.bigSize = 3000;
    for (int i = 0; i < 10000; ++i) {
        // Several requests in one pass, so each meets whatever state the
        // garbage before it left.
        port.Feed(RandomRequest());
        // Serves four requests at a time, then drops the output and any unread input. The session
        // itself is not reset.
        if (i % 4 == 3) {
            session.ServeRequests();
            port.Take();
            port.in.clear();
        }
        // 2500 is a multiple of 4, so this check falls right after a served batch: i = 2499 also
        // gives 3 in i % 4.
        if (i % 2500 == 2499) {
            ExpectGoodReadAnswered();
            // A failed ASSERT in the helper leaves only the helper, so the loop has to stop
            // itself.
            if (HasFatalFailure())
                return;
        }
        ASSERT_FALSE(root.exists("/qxData/Comm-1/InBuff")) << i;
    }
    ExpectGoodReadAnswered();
    // The garbage reached every layer, not only the header search.
    EXPECT_GT(env.errors, 100);
    // These lower limits guard the generators: if a change makes them produce only junk, the test
    // fails instead of passing with little covered.
    EXPECT_GT(service.processed, 10);
    EXPECT_GT(service.downloads, 5);
    EXPECT_GT(service.loginChecks, 50);
}

TEST_F(Fuzz, GarbageWhileAnAnswerWaitsForItsAcknowledgement)
{
    service.bigSize = 100000;
    for (int i = 0; i < 200; ++i) {
        port.Feed(XRequest(Control(2, 0, 1, 0, 32768, 65535), {QxHostClient::PacketRecord(99, 1)}));
        // The script step runs while the session waits, so a header, a random block and up to 19
        // stray bytes arrive where an acknowledgement is due.
        Script({[&] { return Host("2222").Header('X') + RandomBlock() + RandomBytes(rng() % 20); }});
        session.ServeRequests();
        port.Take();
        port.in.clear();
        // Drops the callback, which refers to this round's script, so that it cannot add garbage
        // to the next round or to the good read at the end.
        port.onIdle = nullptr;
    }
    ExpectGoodReadAnswered();
}

}  // namespace
}  // namespace qx::test
