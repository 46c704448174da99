// The service's default endpoints: host names of the init-config,
// flexible-config and access-hub services, the main and cloud domains, and
// literal IPv4 fallback addresses, each in a global and a US-region variant.
//
// The domain labels and fallback addresses are settings: a deployment sets
// its own with SetDefaultEndpointValues before the SDK starts. The built-in
// values name reserved documentation domains (".example") and addresses
// (192.0.2.0/24, 198.51.100.0/24) that reach no one.
//
// Every getter returns a fresh string and cannot fail; any thread may call
// any function here at any time.
#ifndef VEXO_BASE_NET_DEFAULT_ENDPOINTS_H_
#define VEXO_BASE_NET_DEFAULT_ENDPOINTS_H_

#include <array>
#include <cstdint>
#include <string>

#include "base/strings/strutf8.h"

struct DefaultEndpointValues {
  using IPv4 = std::array<uint8_t, 4>;

  // Second-level and top-level labels of the main and the cloud domain.
  std::string main_domain_label = "vexortc";
  std::string main_domain_tld = "example";
  std::string cloud_domain_label = "vexocloud";
  std::string cloud_domain_tld = "example";

  IPv4 flexible_ip = {192, 0, 2, 10};
  IPv4 flexible_ip_us = {198, 51, 100, 10};
  IPv4 name_service_ip1 = {192, 0, 2, 21};
  IPv4 name_service_ip2 = {192, 0, 2, 22};
  IPv4 name_service_ip_us1 = {198, 51, 100, 21};
  IPv4 name_service_ip_us2 = {198, 51, 100, 22};
  IPv4 access_hub_ip1 = {192, 0, 2, 31};
  IPv4 access_hub_ip2 = {192, 0, 2, 32};
  IPv4 access_hub_ip_us1 = {198, 51, 100, 31};
  IPv4 access_hub_ip_us2 = {198, 51, 100, 32};
};

// Replaces the values the getters build on, and reads them.
void SetDefaultEndpointValues(const DefaultEndpointValues& values);
DefaultEndpointValues GetDefaultEndpointValues();

// "<label>.<tld>" of the main and the cloud domain.
vexo::strutf8 GetDefaultMainDomain();
vexo::strutf8 GetDefaultCloudBaseDomain();
// "init.", "init-us.", "flexible.", "flexible-us." and "accesshub-global."
// followed by the main domain.
vexo::strutf8 GetDefaultInitDomain();
vexo::strutf8 GetDefaultInitDomainUS();
vexo::strutf8 GetDefaultFlexibleDomain();
vexo::strutf8 GetDefaultFlexibleDomainUS();
vexo::strutf8 GetDefaultAccessHubDomain();

// Dotted-decimal IPv4 texts.
vexo::strutf8 GetDefaultFlexibleIp();
vexo::strutf8 GetDefaultFlexibleIpUS();
vexo::strutf8 GetDefaultNameServiceIp1();
vexo::strutf8 GetDefaultNameServiceIp2();
vexo::strutf8 GetDefaultNameServiceIpUS1();
vexo::strutf8 GetDefaultNameServiceIpUS2();
vexo::strutf8 GetDefaultAccessHubIp1();
vexo::strutf8 GetDefaultAccessHubIp2();
vexo::strutf8 GetDefaultAccessHubIpUS1();
vexo::strutf8 GetDefaultAccessHubIpUS2();

#endif  // VEXO_BASE_NET_DEFAULT_ENDPOINTS_H_
