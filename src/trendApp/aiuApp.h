// The analysis trend app (type 49 "Analysis Trend File"): a second trend
// app of its own, with its definitions in "\Analysis", its records in
// "\Analysis\log" and its state in "\Analysis\ws". It is a trend app in
// every other respect (registers, sampling, file services, the shared
// TrendMap.cfg); its name and text are kept in "aiu.cfg" in its directory:
// the app header {49, 1, 0} and the 65-byte body (32-byte name, 33-byte
// text).
#pragma once

#include "trendApp/trendApp.h"

constexpr uint8_t kAiuAppType = 49;
constexpr uint16_t kAiuAppVersion = 1;
constexpr const char* kAiuConfigFile = "aiu.cfg";

class CaiuApp : public CtrendApp {
public:
    CaiuApp(uint8_t appNo, char* rowText65, char* options65);
};

CqxBaseApp* CreateAiuApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
