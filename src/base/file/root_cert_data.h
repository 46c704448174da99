// The two root-certificate bundles embedded in the library, generated at
// build time from the system's public trust store (root_cert_bundler). Each
// bundle is a zlib stream that inflates to exactly its inflated size of PEM
// text. Read-only data; any thread may read it.
#ifndef VEXO_BASE_FILE_ROOT_CERT_DATA_H_
#define VEXO_BASE_FILE_ROOT_CERT_DATA_H_

#include <cstdint>

namespace vexo::root_cert_data {

// Three well-known public roots, PEM blocks back to back.
extern const unsigned char kSmallBundle[];
extern const uint32_t kSmallBundleSize;
extern const uint32_t kSmallInflatedSize;
extern const uint32_t kSmallCertCount;

// The whole public store; each PEM block follows its certificate's name and a
// line of "=".
extern const unsigned char kFullBundle[];
extern const uint32_t kFullBundleSize;
extern const uint32_t kFullInflatedSize;
extern const uint32_t kFullCertCount;

}  // namespace vexo::root_cert_data

#endif  // VEXO_BASE_FILE_ROOT_CERT_DATA_H_
