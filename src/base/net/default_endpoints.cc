/*
 * Keeps one process-wide DefaultEndpointValues behind a mutex. Every domain and address text is
 * built from a copy taken under that mutex, so a concurrent SetDefaultEndpointValues never gives a
 * getter a mix of old and new fields. Domains are printf-formatted from a label and a top-level
 * label, and addresses from the four bytes of the chosen field.
 */
#include "base/net/default_endpoints.h"

#include <mutex>

namespace {

std::mutex g_lock;
DefaultEndpointValues g_values;

// The lock covers only the copy; all formatting happens on the caller's private copy, outside the
// lock.
DefaultEndpointValues Values() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_values;
}

// format must hold exactly two %s, filled in the order label, then tld.
vexo::strutf8 Domain(const char* format, const std::string& label, const std::string& tld) {
  vexo::strutf8 out;
  out.Format(format, label.c_str(), tld.c_str());
  return out;
}

vexo::strutf8 MainDomain(const char* format) {
  DefaultEndpointValues v = Values();
  return Domain(format, v.main_domain_label, v.main_domain_tld);
}

// A pointer to member picks the field, so one routine serves all ten addresses.
vexo::strutf8 Address(DefaultEndpointValues::IPv4 DefaultEndpointValues::*field) {
  DefaultEndpointValues v = Values();
  const DefaultEndpointValues::IPv4& ip = v.*field;
  vexo::strutf8 out;
  out.Format("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  return out;
}

}  // namespace

void SetDefaultEndpointValues(const DefaultEndpointValues& values) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_values = values;
}

DefaultEndpointValues GetDefaultEndpointValues() { return Values(); }

vexo::strutf8 GetDefaultMainDomain() { return MainDomain("%s.%s"); }

vexo::strutf8 GetDefaultCloudBaseDomain() {
  DefaultEndpointValues v = Values();
  return Domain("%s.%s", v.cloud_domain_label, v.cloud_domain_tld);
}

// With the built-in values this gives "init.vexortc.example".
vexo::strutf8 GetDefaultInitDomain() { return MainDomain("init.%s.%s"); }
vexo::strutf8 GetDefaultInitDomainUS() { return MainDomain("init-us.%s.%s"); }
vexo::strutf8 GetDefaultFlexibleDomain() { return MainDomain("flexible.%s.%s"); }
vexo::strutf8 GetDefaultFlexibleDomainUS() { return MainDomain("flexible-us.%s.%s"); }

vexo::strutf8 GetDefaultAccessHubDomain() {
  DefaultEndpointValues v = Values();
  vexo::strutf8 out;
  // With the built-in values this gives "accesshub-global.vexortc.example".
  out.Format("%s-global.%s.%s", "accesshub", v.main_domain_label.c_str(),
             v.main_domain_tld.c_str());
  return out;
}

vexo::strutf8 GetDefaultFlexibleIp() { return Address(&DefaultEndpointValues::flexible_ip); }
vexo::strutf8 GetDefaultFlexibleIpUS() { return Address(&DefaultEndpointValues::flexible_ip_us); }
vexo::strutf8 GetDefaultNameServiceIp1() {
  return Address(&DefaultEndpointValues::name_service_ip1);
}
vexo::strutf8 GetDefaultNameServiceIp2() {
  return Address(&DefaultEndpointValues::name_service_ip2);
}
vexo::strutf8 GetDefaultNameServiceIpUS1() {
  return Address(&DefaultEndpointValues::name_service_ip_us1);
}
vexo::strutf8 GetDefaultNameServiceIpUS2() {
  return Address(&DefaultEndpointValues::name_service_ip_us2);
}
vexo::strutf8 GetDefaultAccessHubIp1() { return Address(&DefaultEndpointValues::access_hub_ip1); }
vexo::strutf8 GetDefaultAccessHubIp2() { return Address(&DefaultEndpointValues::access_hub_ip2); }
vexo::strutf8 GetDefaultAccessHubIpUS1() {
  return Address(&DefaultEndpointValues::access_hub_ip_us1);
}
vexo::strutf8 GetDefaultAccessHubIpUS2() {
  return Address(&DefaultEndpointValues::access_hub_ip_us2);
}
