// The device program with instruments and hosts on its serial lines, as a
// site sets it up: the app table, the own protocol on a TCP port for the
// site's host, pseudo-terminals mapped as "COMn:" and a board with that many
// serial ports (feature byte 12). The host then sets the apps up by register
// writes over TCP, as a site does.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {

// Board feature bytes with the serial port count in byte 12.
inline void WriteBoardSerialPorts(const qx::test::TempRoot& root, int ports)
{
    std::string features;
    for (int i = 1; i <= 12; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X ", i == 12 ? ports : 0);
        features += b;
    }
    root.write("/dev/board/features", features + "\n");
}

// The serial map: each device name on a pty slave.
inline void WriteSerialMap(const qx::test::TempRoot& root,
                           std::initializer_list<std::pair<const char*, std::string>> lines)
{
    std::string map;
    for (const auto& [name, path] : lines)
        map += std::string(name) + " " + path + "\n";
    root.write("/dev/serial.map", map);
}

// The Modbus RTU CRC of bytes (seed 0xFFFF, polynomial 0xA001), and a
// frame with it appended, low byte first, as an RTU peer sends it.
inline uint16_t ModbusCrc(const std::string& bytes)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
inline std::string WithModbusCrc(const std::string& frame)
{
    const uint16_t crc = ModbusCrc(frame);
    return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// A site with one serial line: the fixed apps, then the given apps from
// slot 4 on, a board of two serial ports and "COM1:" on the pty slave com1.
inline void WriteLineSite(const qx::test::TempRoot& root, std::initializer_list<AppTableRow> apps,
                          const std::string& com1)
{
    WriteTableAfterFixedApps(root, apps);
    WriteBoardSerialPorts(root, 2);
    WriteSerialMap(root, {{"COM1:", com1}});
}

// The program on a root laid out by the caller, with the own protocol on a
// port of its own in slot 1 and a host connected to it.
class LineDevice {
public:
    explicit LineDevice(const qx::test::TempRoot& root) : root_(root)
    {
        WriteTcpCommApp(root, port_.port());
        port_.release();
        device_ = std::make_unique<DeviceProcess>(root);
        host_ = ConnectHost(port_.port());
    }
    bool ok() const { return device_->ok() && host_ != nullptr; }
    qx::test::QxHostClient& host() { return *host_; }
    DeviceProcess& process() { return *device_; }
    std::string Log() const { return device_->Log(); }

    // Register writes and reads of the host; false (or nothing) when the
    // device refused or did not answer.
    bool Write(uint8_t app, uint8_t array, uint16_t index, const std::string& bytes)
    {
        return host_->WriteRegisters(app, array, index, 1, bytes) == 0;
    }
    bool WriteU8(uint8_t app, uint8_t array, uint16_t index, uint8_t v)
    {
        return Write(app, array, index, std::string(1, static_cast<char>(v)));
    }
    bool WriteU16(uint8_t app, uint8_t array, uint16_t index, uint16_t v)
    {
        return Write(app, array, index, Bytes16(v));
    }
    bool WriteU32(uint8_t app, uint8_t array, uint16_t index, uint32_t v)
    {
        return Write(app, array, index, Bytes32(v));
    }
    bool WriteText(uint8_t app, uint8_t array, uint16_t index, const std::string& text)
    {
        return Write(app, array, index, Text65(text));
    }
    std::optional<std::string> Read(uint8_t app, uint8_t array, uint16_t index)
    {
        return host_->ReadRegisters(app, array, index, 1);
    }
    template <typename T>
    std::optional<T> Value(uint8_t app, uint8_t array, uint16_t index)
    {
        const std::optional<std::string> b = Read(app, array, index);
        if (!b || b->size() < sizeof(T))
            return std::nullopt;
        T v{};
        std::memcpy(&v, b->data(), sizeof v);
        return v;
    }
    std::string Text(uint8_t app, uint8_t array, uint16_t index)
    {
        const std::optional<std::string> b = Read(app, array, index);
        return b ? std::string(b->c_str()) : std::string("<no answer>");
    }

private:
    const qx::test::TempRoot& root_;
    qx::test::PortReservation port_;
    std::unique_ptr<DeviceProcess> device_;
    std::unique_ptr<qx::test::QxHostClient> host_;
};

}  // namespace qx::proctest
