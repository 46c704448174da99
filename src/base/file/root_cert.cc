/*
 * Inflates one of the embedded root-certificate bundles once and keeps it in a process-wide
 * buffer; g_ca_cert and g_ca_cert_length are the shared state, set together by LoadDefaultCACert
 * and reset together by FreeDefaultCACert, after which the next load inflates again and may choose
 * the other bundle.
 */
#include "base/file/root_cert.h"

#include <zlib.h>

#include <cstdlib>

#include "base/file/root_cert_data.h"
#include "base/log/conn_log.h"
#include "base/strings/format_string.h"

namespace {

constexpr const char* kModule = "DefaultCACert";
constexpr const char* kTag = "config";

char* g_ca_cert = nullptr;
uint32_t g_ca_cert_length = 0;

}  // namespace

const char* LoadDefaultCACert(bool small, uint32_t& length) {
  namespace data = vexo::root_cert_data;
  if (g_ca_cert == nullptr) {
    const unsigned char* bundle = small ? data::kSmallBundle : data::kFullBundle;
    uint32_t packed_size = small ? data::kSmallBundleSize : data::kFullBundleSize;
    uint32_t inflated_size = small ? data::kSmallInflatedSize : data::kFullInflatedSize;

    // The buffer is exactly the inflated size with no extra byte, which is why the text is not
    // NUL-terminated.
    auto* buffer = static_cast<char*>(std::calloc(inflated_size, 1));
    if (buffer == nullptr) {
      ConnLog(kConnLogError, kModule, kTag, __LINE__, "LoadDefaultCACert fail. calloc fail");
      return "";
    }
    // uncompress takes the buffer capacity in out_size and replaces it with the bytes actually
    // written; data that would not fit gives an error code instead of an overrun.
    uLongf out_size = inflated_size;
    int rc = uncompress(reinterpret_cast<Bytef*>(buffer), &out_size, bundle, packed_size);
    if (rc != Z_OK) {
      ConnLog(kConnLogError, kModule, kTag, __LINE__,
              FormatString("LoadDefaultCACert fail. uncompress err:%d", rc));
      std::free(buffer);
      return "";
    }
    g_ca_cert = buffer;
    g_ca_cert_length = static_cast<uint32_t>(out_size);
    ConnLog(kConnLogInfo, kModule, kTag, __LINE__,
            FormatString("LoadDefaultCACert. uncompress success, compressCACertLen:%ld, "
                         "CACertLen:%ld",
                         static_cast<long>(packed_size), static_cast<long>(g_ca_cert_length)));
  }
  length = g_ca_cert_length;
  ConnLog(kConnLogInfo, kModule, kTag, __LINE__,
          FormatString("LoadDefaultCACert. pCACert:%p", static_cast<void*>(g_ca_cert)));
  return g_ca_cert;
}

void FreeDefaultCACert() {
  if (g_ca_cert == nullptr) return;
  ConnLog(kConnLogInfo, kModule, kTag, __LINE__,
          FormatString("FreeDefaultCACert. pCACert:%p", static_cast<void*>(g_ca_cert)));
  std::free(g_ca_cert);
  g_ca_cert = nullptr;
  g_ca_cert_length = 0;
}
