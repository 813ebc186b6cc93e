// What the Modbus host and client send for a request block and what they
// do with the answer: frames built from the request and the registers its
// references name, answers stored back into them. No port here; the
// protocols add the checksum or the MBAP header and carry the bytes.
//
// A request larger than one Modbus request may carry is sent as several
// (MbhSplitRequest), never cut.
//
// Status codes of a request (written to its status register): 0 success,
// 1-127 the slave's exception code (a code of 0, or one above 127 that
// would read as another status, is reported as 128), 254 the request cannot
// be built, 255 no valid answer.
#pragma once

#include <cstdint>
#include <vector>

#include "commApp/Protocol/RequestEngine/RequestEngine.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"

constexpr uint8_t kMbhOk = 0;
constexpr uint8_t kMbhZeroException = 128;
constexpr uint8_t kMbhCannotBuild = 254;
constexpr uint8_t kMbhNoAnswer = 255;

// Bytes of one value of a request's data type (type 4: the size of the
// first referenced register); 0 for a type without values.
uint32_t MbhValueWidth(const MrbHeader& req, const std::vector<uint8_t>& area);
// Modbus registers one value takes in the format (16-bit formats: 2 for
// 32-bit types, 4 for doubles; else 1).
uint32_t MbhRegistersPerValue(const MrbHeader& req, uint8_t format);
// Bytes one value takes in a read answer: 2 per register in a 16-bit
// format, else the value width.
uint32_t MbhAnswerBytesPerValue(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format);
// True for the data types a request may have.
bool MbhTypeValid(uint8_t dataType);
// True when the request's data type can be made (functions 8 and 17 have
// no typed values).
bool MbhTypeUsable(const MrbHeader& req);

// A part of a request that fits one Modbus request: its first value and
// how many.
struct MbhPiece {
    uint32_t first = 0;
    uint32_t count = 0;
};
// A request cut into the parts that each keep to the standard's limits of
// one request (125 registers or 250 data bytes read, 123 registers or 246
// bytes written, 2000 bits read, 1968 written), in order; one part for a
// request that fits or that cannot be cut (functions 5, 6, 8, 17); none
// when not even one value would fit (or function 8 holds more than 125
// words).
std::vector<MbhPiece> MbhSplitRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format);
// A part as a request of its own: the start moved on by the registers (or
// bits) of the values before it, the part's count, and its share of the
// reference area (its references, or with the raw flag its value slots).
void MbhPieceRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format, const MbhPiece& piece,
                     MrbHeader* out, std::vector<uint8_t>* outArea);
// Where a part's share lies in the reference area: its first byte and
// length (cut to the area).
void MbhPieceArea(const MrbHeader& req, const std::vector<uint8_t>& area, const MbhPiece& piece, uint32_t* at,
                  uint32_t* length);

struct MbhFrame {
    uint8_t bytes[264];
    uint32_t length = 0;
    // Length of a good answer without checksum; 0 = told by its byte count
    // (function 17).
    uint32_t expected = 0;
};

enum class MbhBuild : uint8_t {
    Ok,
    CannotBuild,  // status 254: unsupported function, no references, a value that cannot be packed
    InvalidType,  // the data type has no values (status 254; the request is not run again)
};
// The request frame {slave, function, data}.
MbhBuild MbhBuildRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format, MbhFrame* out);

// Stores a good answer (its function is the request's, or for function 17
// any other) into the references or, with the raw flag, into the area;
// the request's status: 0, the exception code of function 17's exception
// answers, or 255 when the answer does not fit the request.
uint8_t MbhStoreAnswer(const MrbHeader& req, std::vector<uint8_t>* area, uint8_t format, const MbhFrame& sent,
                       const uint8_t* answer, uint32_t answerLen);

// The status of an exception answer {address, function | 0x80, code} of n
// bytes: its code when 1-127, else (no code, 0, or above 127) 128.
uint8_t MbhExceptionStatus(const uint8_t* answer, uint32_t n);

// When a request is due, by its trigger (byte 3): 0 every interval
// seconds, 1 with the interval read from the register, 2 when the register
// is non-zero (it is then reset to 0), 3 every cycle.
RequestSchedule MrbSchedule(const MrbHeader& req);
// The due test of the schedule alone (no pass of shared triggers):
// interval non-zero and the next multiple of it after lastRun reached, or
// the clock went back; trigger 2: the register is non-zero (and is reset
// to 0); trigger 3: always.
bool MbhIsDue(const MrbHeader& req, uint32_t lastRun, uint32_t now);
