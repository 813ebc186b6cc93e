// Where the security file and the other secrets live, known below the
// security layer: app directories, and the deletion of an app with its
// directory, keep clear of the security file whatever a host writes into
// the app table; file transfer keeps the secrets from hosts without the
// right to them.
#pragma once

#include "qxCommon/NVX_String.h"

// "\Shared\qxsrf.cfg" (data tree). Its cold copy is the same path in the
// cold store ("\Flash\qxCold\Shared\qxsrf.cfg").
extern const wchar_t* const kSecurityFilePath;
// "\Shared" (data tree), the security file's directory.
extern const wchar_t* const kSharedDirPath;

// True when a write, deletion or emptying of fullPath (a full device path,
// normalised) reaches the security file or its cold copy: the file itself,
// a path below it, or a directory that holds it.
bool PathHoldsSecurityFile(const NVX_String& fullPath);

// True when fullPath (a full device path, normalised here) names a file
// whose bytes are secrets, wherever it lies: the security file or a copy
// of it ("qxsrf.cfg"), the System app's settings with the security codes
// ("System.cfg") and their backup ("System.bak"), a remote I/O app's
// settings with another unit's codes ("RDTU.cfg"), and the replacing
// writes of any of them (".<name>.qxtmp", ".<name>.<n>.qxtmp"). Names are
// compared without regard to case. Hosts read or write such a file only
// with the right of the security file.
bool PathHoldsSecrets(const NVX_String& fullPath);

// True when fullPath lies below "\Shared" of the data tree or of the cold
// store (not the directory itself): nothing is made there without the
// right of the security file.
bool PathIsInShared(const NVX_String& fullPath);
