// The Display app on the 2-line by 24-column character LCD "LCD0:" (the
// class the factory builds for type 2). The LCD is a character device
// opened through a serial port object: a write goes to the cell at the file
// position column | row << 16, control 122 clears the screen and control 124
// loads the 64 bytes of the 8 custom characters. A closed device is tried
// again on every sixth OpenDevice call.
#pragma once

#include "displayApp/lcdApp.h"
#include "qxPort/qxSerialPort.h"

// The LCD's handle: a serial port with the two display operations.
class CLcdPort : public CSerialPort {
public:
    bool SetPosition(uint32_t position);
    bool Control(uint32_t code, const void* in, uint32_t length);
};

class Clcd2x24 : public ClcdApp {
public:
    Clcd2x24(uint8_t appNo, char* rowText65, char* options65);
    ~Clcd2x24() override;

    void EnterSleep() override;

    void WriteLines() override;
    bool OpenDevice() override;
    void ClearScreen() override;
    void LoadCustomChars(const uint8_t* image64) override;
    void WriteAt(uint8_t column, uint8_t row, const uint8_t* bytes, uint8_t length) override;
    void DrawGraph() override;
    void DrawItem() override;
    void SetDefaultAnnunciatorLayout() override;
    void SelectItem() override;
    bool IsDeviceOpen() override;

    uint8_t ReopenCountdown() const { return m_reopen; }

private:
    CLcdPort m_port;
    uint8_t m_reopen = 0;
};
