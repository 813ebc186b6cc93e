// Paths that hosts send in file transfers, translated into device paths
// and confined to the trees hosts may reach.
//
// Rules, in order (case is ignored when comparing):
//  1. shorter than 3 characters: the data tree;
//  2. a drive letter: "S:" the data tree, "C:" the cold store; any other
//     drive is refused;
//  3. a leading "qxCold" or "qxData" component: the rest in that tree;
//  4. "\SD Card\...": the card;
//  5. "\FLASH\..." is spelled "\Flash\..."; "\Flash\Factory", "\Flash\App"
//     and "\opt\Quorralix" (factory and program trees) are read-only;
//     anything else lies in the data tree.
// Prefixes are whole components ("\qxDataX" is no prefix). The result is
// canonical: '/' and '\' separate, "." and empty components go, ".." may
// not climb out of the tree the path was placed in. Refused outright: NUL
// and control characters, wildcards, a ':' anywhere but after a drive
// letter, any component below the tree's top that is a symbolic link, and
// the file layer's own files (attribute tables, replacing files, the
// backup script's directories, which are also read-only).
#pragma once

#include <string>

#include "qxCommon/NVX_String.h"

enum class HostPathAccess : uint8_t { Refused, ReadOnly, ReadWrite };

// The full device path of a host path and what hosts may do there; out is
// empty when refused.
HostPathAccess TranslateHostPath(const std::string& hostPath, NVX_String* out);
