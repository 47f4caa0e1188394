#pragma once
// The web remote's password: kept only as a salted PBKDF2-HMAC-SHA256 hash in setting Options
// WebPassword, written "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in base64).
#include <QString>

class TIniFile;

namespace WebPassword {

inline constexpr int kIterations = 100000;

// A new hash of password with a fresh random 16-byte salt.
QString MakeHash(const QString& password, int iterations = kIterations);

// Whether password matches a stored hash; false for a hash that cannot be read. The hashes
// are compared in constant time.
bool Verify(const QString& password, const QString& stored);

// Whether text has the stored form (so that a password can be checked against it).
bool IsHash(const QString& text);

// A random password of 20 letters and digits (no look-alikes such as 0 and O).
QString Generate();

// The stored hash, empty when there is none.
QString Stored(const TIniFile& settings);
// Stores the hash of password; false when the settings file could not be written.
bool Store(TIniFile& settings, const QString& password, int iterations = kIterations);

} // namespace WebPassword
