/*
 * Defines the destructor out of line; it has no work of its own.
 */
#include "qxBaseApp/qxApp.h"

CqxApp::~CqxApp() = default;
