// The built-in root certificates: two zlib-compressed PEM bundles embedded in
// the library, inflated on demand when the SDK has no downloaded root
// certificates of its own.
//
// Concurrency: the loader keeps one process-wide buffer without a lock; it is
// called on the AV kit's start-up path only, one call after the other.
#ifndef VEXO_BASE_FILE_ROOT_CERT_H_
#define VEXO_BASE_FILE_ROOT_CERT_H_

#include <cstdint>

// When no bundle is held, inflates the small bundle (three well-known public
// roots, `small` true) or the full one (the public trust store) into a new
// buffer and keeps it. Returns the held buffer and stores the length of its
// PEM text in `length`; the text fills the buffer exactly and is NOT
// NUL-terminated. A second call before FreeDefaultCACert returns the same
// buffer and length, whichever bundle it asks for. On failure returns an
// empty text and leaves `length` as it was.
const char* LoadDefaultCACert(bool small, uint32_t& length);

// Frees the held buffer, if any.
void FreeDefaultCACert();

#endif  // VEXO_BASE_FILE_ROOT_CERT_H_
