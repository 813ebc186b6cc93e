/*
 * Runs one loop's control step and converts its settings to and from a fixed little-endian record.
 * A block starts from PidBlockInit, and its first PidBlockStep is treated as a hold whatever the
 * caller asks, so the error memory is seeded before any difference is taken. Later steps work on
 * changes in error and add to, or replace, the stored output. PidBlockIo reads into a temporary
 * block and copies it over only once the whole record has been accepted.
 */
#include "pidApp/PidBlock.h"

#include <cmath>
#include <cstring>

#include "qxFile/qxFile.h"

namespace {

constexpr uint8_t kTag[4] = {'P', 'I', 'D', 0};

// Assembled byte by byte, so the result does not depend on the host's byte order.
uint32_t U32At(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void PidBlockInit(PidBlock& block)
{
    std::memset(&block, 0, sizeof block);
    block.scale = 0.0001f;
    block.proportional = 0.5f;
    block.filter = 1.0f;
    block.interval = 1.0f;
}

int PidBlockSign(const PidBlock& block)
{
    return block.scale < 0.0f ? -1 : 1;
}

float PidIntervalAllowed(float interval)
{
    return interval >= 1.0f ? interval : 1.0f;
}

void PidBlockStep(PidBlock& b, bool hold, float pv, float tracking)
{
    if (hold || b.initialised == 0) {
        // Holding makes the set point follow the process value and the output follow tracking, so
        // the next running step starts from the output in force without a jump.
        const float previous = b.setPoint;
        b.output = tracking;
        b.setPoint = pv;
        b.filtered = 0.0f;
        b.lastPv = pv;
        // The remembered error is taken from the set point before it is overwritten. Going from
        // 100 to 102 while held gives 0.995 x -2 = -1.99. An exact zero is replaced, so lastError
        // is not zero after a hold.
        const float e = 0.995f * (previous - pv);
        b.lastError = e == 0.0f ? 0.00001f : e;
        b.initialised = 1;
        return;
    }
    // A stored interval is bounded when loaded; this keeps a block set up
    // in memory from dividing by zero too.
    const float dt = PidIntervalAllowed(b.interval);
    float gain = b.scale;
    const float error = b.setPoint - pv;
    const float change = error - b.lastError;
    // A dead band of 0 turns this off; otherwise errors up to and including the band use the
    // reduced or raised gain.
    if (b.deadBand != 0.0f && std::fabs(error) <= b.deadBand)
        gain *= b.deadBandFactor;
    const float p = b.filtered;
    // First-order filter on the error change; a filter time of 0 passes the change through and
    // avoids the division.
    const float filtered = b.filter != 0.0f ? p + (change - p) * dt / b.filter : change;
    b.lastError = error;
    b.filtered = filtered;
    // With error 10, last error 8, proportional 0.5, integral 5, dt 1, no derivative and gain
    // 0.0001, the sum is 1 + 2 = 3 and delta is 0.0003. An integral of 0 drops the middle term
    // instead of dividing by it.
    float delta;
    if (b.integral == 0.0f)
        delta = (change * b.proportional + (b.derivative / dt) * (filtered - p)) * gain;
    else
        delta = (change * b.proportional + (dt / b.integral) * error + (b.derivative / dt) * (filtered - p)) * gain;
    if (b.form == kPidFormIncremental) {
        b.output = delta;
    } else {
        const float previous = b.output;
        float out = previous + delta;
        // Pulls the output toward what was really applied, so it does not wind up while another
        // loop or a limit decides. Previous 60, tracking 50, dt 1, integral 10 and proportional
        // 0.5 give a correction of -10 / 5 = -2.
        if (b.integral != 0.0f && b.proportional != 0.0f)
            out += (tracking - previous) * dt / (b.integral * b.proportional);
        b.output = out;
    }
    b.lastPv = pv;
}

void PidBlockEncode(const PidBlock& block, uint8_t out[kPidBlockRecordSize])
{
    PutU32(out, kPidBlockBody);
    std::memcpy(out + 4, kTag, 4);
    PutU32(out + 8, kPidBlockVersion);
    std::memcpy(out + 12, &block, kPidBlockBody);
}

int PidBlockIo(PidBlock& block, OSAL_FILE file, bool read)
{
    const int64_t at = FileTell(file);
    if (at < 0)
        return 0;
    if (!read) {
        uint8_t bytes[kPidBlockRecordSize];
        PidBlockEncode(block, bytes);
        if (FileWrite(file, bytes, 12) != 12 || FileWrite(file, bytes + 12, kPidBlockBody) != kPidBlockBody) {
            FileSeek(file, at, 0);
            return 0;
        }
        return 1;
    }
    uint8_t head[12];
    if (FileRead(file, head, sizeof head) != sizeof head) {
        FileSeek(file, at, 0);
        return 0;
    }
    const uint32_t body = U32At(head);
    const uint32_t version = U32At(head + 8);
    const bool tag = std::memcmp(head + 4, kTag, 4) == 0;
    // Without the tag only version 0 passes, and then the body must be full length.
    const bool accepted = (tag && body == kPidBlockBody && version == kPidBlockVersion) ||
                          (tag && version > kPidBlockVersion && body <= kPidBlockBody) ||
                          (version == 0 && body >= kPidBlockBody);
    if (!accepted) {
        FileSeek(file, at, 0);
        return 0;
    }
    PidBlock b;
    PidBlockInit(b);
    // A shorter body from a newer version fills only the leading fields; the rest keep their
    // PidBlockInit values. A body of 36 bytes, for example, leaves form at 0.
    const uint32_t take = body < kPidBlockBody ? body : kPidBlockBody;
    if (take > 0 && FileRead(file, &b, take) != take) {
        PidBlockInit(block);
        FileSeek(file, at, 0);
        return 0;
    }
    // Skips the surplus of a longer body, 8 bytes for a body of 48, so the owner's next read
    // starts after this record.
    if (body > kPidBlockBody && !FileSeek(file, static_cast<int64_t>(body - kPidBlockBody), 1)) {
        FileSeek(file, at, 0);
        return 0;
    }
    // The step divides by the interval.
    b.interval = PidIntervalAllowed(b.interval);
    block = b;
    return 1;
}
