// Where the security file lives, known below the security layer: app
// directories, and the deletion of an app with its directory, keep clear of
// it, whatever a host writes into the app table.
#pragma once

#include "qxCommon/NVX_String.h"

// "\Shared\qxsrf.cfg" (data tree). Its cold copy is the same path in the
// cold store ("\Flash\qxCold\Shared\qxsrf.cfg").
extern const wchar_t* const kSecurityFilePath;

// True when a write, deletion or emptying of fullPath (a full device path,
// normalised) reaches the security file or its cold copy: the file itself,
// a path below it, or a directory that holds it.
bool PathHoldsSecurityFile(const NVX_String& fullPath);

// True when fullPath names a file that holds another unit's security codes in
// clear ("RDTU.cfg" of a remote I/O app, in its directory or the cold store):
// hosts read or write it only with the right of the security file.
bool PathHoldsUnitCodes(const NVX_String& fullPath);
